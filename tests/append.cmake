# Appending under SIGKILL: append_child appends pages, append_kill_tests kills it at random
# moments and checks that the target is always exactly the old or the new file.
add_executable(append_child ${CMAKE_CURRENT_SOURCE_DIR}/append/append_child.cpp)
target_link_libraries(append_child PRIVATE pcx_core)
target_compile_options(append_child PRIVATE ${PCX_WARNINGS})

add_executable(append_kill_tests ${CMAKE_CURRENT_SOURCE_DIR}/append/kill_test.cpp
                                 ${SUPPORT_SOURCES})
target_link_libraries(append_kill_tests PRIVATE pcx_core GTest::gtest GTest::gtest_main)
target_include_directories(append_kill_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(append_kill_tests PRIVATE ${PCX_WARNINGS})
target_compile_definitions(append_kill_tests PRIVATE ${PCX_TEST_DEFINITIONS}
  APPEND_CHILD_PATH="$<TARGET_FILE:append_child>")
add_dependencies(append_kill_tests append_child)
# One test, registered by hand: tests found by gtest_discover_tests take only one label, and
# this one needs two (the sanitizer run leaves out `slow`).
add_test(NAME AppendKill.TargetIsAlwaysTheOldOrTheNewFile COMMAND append_kill_tests)
set_tests_properties(AppendKill.TargetIsAlwaysTheOldOrTheNewFile PROPERTIES
  LABELS "append;slow" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# Refusing the 65,535-byte copy buffer: a program of its own, as it replaces the nothrow new.
add_executable(append_alloc_tests ${CMAKE_CURRENT_SOURCE_DIR}/append/copy_buffer_test.cpp
                                  ${SUPPORT_SOURCES})
target_link_libraries(append_alloc_tests PRIVATE pcx_core GTest::gtest GTest::gtest_main)
target_include_directories(append_alloc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(append_alloc_tests PRIVATE ${PCX_WARNINGS})
target_compile_definitions(append_alloc_tests PRIVATE ${PCX_TEST_DEFINITIONS})
gtest_discover_tests(append_alloc_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS append)

# Appends that overlap, through the loaded module: a child that appends one page as a host,
# started 16 times beside 16 threads of the test itself.
add_executable(append_module_child ${CMAKE_CURRENT_SOURCE_DIR}/append/append_module_child.cpp)
target_link_libraries(append_module_child PRIVATE pcx_platform ${CMAKE_DL_LIBS})
target_include_directories(append_module_child PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(append_module_child PRIVATE ${PCX_WARNINGS})

add_executable(append_concurrent_tests ${CMAKE_CURRENT_SOURCE_DIR}/append/concurrent_test.cpp
                                       ${SUPPORT_SOURCES})
target_link_libraries(append_concurrent_tests PRIVATE pcx_platform GTest::gtest GTest::gtest_main
                      ${CMAKE_DL_LIBS})
target_include_directories(append_concurrent_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(append_concurrent_tests PRIVATE ${PCX_WARNINGS})
target_compile_definitions(append_concurrent_tests PRIVATE ${PCX_TEST_DEFINITIONS}
  PCXFILTER_MODULE_PATH="$<TARGET_FILE:pcxfilter>"
  APPEND_MODULE_CHILD_PATH="$<TARGET_FILE:append_module_child>")
add_dependencies(append_concurrent_tests pcxfilter append_module_child)
gtest_discover_tests(append_concurrent_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS append)

# The page writer with failing allocations: a program of its own, since it replaces the nothrow
# forms of operator new.
add_executable(writer_alloc_tests ${CMAKE_CURRENT_SOURCE_DIR}/writer/alloc_failure_test.cpp
                                  ${SUPPORT_SOURCES})
target_link_libraries(writer_alloc_tests PRIVATE pcx_core GTest::gtest GTest::gtest_main)
target_include_directories(writer_alloc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(writer_alloc_tests PRIVATE ${PCX_WARNINGS})
target_compile_definitions(writer_alloc_tests PRIVATE ${PCX_TEST_DEFINITIONS})
gtest_discover_tests(writer_alloc_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

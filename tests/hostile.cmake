# Loading under a memory limit: a separate executable, since it replaces the global operator
# new to count what the module allocates for itself.
add_executable(hostile_alloc_tests ${CMAKE_CURRENT_SOURCE_DIR}/hostile/alloc_limit_test.cpp
                                   ${SUPPORT_SOURCES})
target_link_libraries(hostile_alloc_tests PRIVATE pcx_core GTest::gtest GTest::gtest_main)
target_include_directories(hostile_alloc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(hostile_alloc_tests PRIVATE ${PCX_WARNINGS})
target_compile_definitions(hostile_alloc_tests PRIVATE ${PCX_TEST_DEFINITIONS})
gtest_discover_tests(hostile_alloc_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "unit;hostile")

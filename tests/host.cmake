# End-to-end tests of pcxtool: they run the built binary, which loads the built module.
if(TARGET pcxtool)
  file(GLOB HOST_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/*.cpp)
  add_executable(host_tests ${HOST_TEST_SOURCES} ${SUPPORT_SOURCES})
  target_link_libraries(host_tests PRIVATE pcxtool_core GTest::gtest GTest::gtest_main)
  target_include_directories(host_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(host_tests PRIVATE ${PCX_WARNINGS})
  target_compile_definitions(host_tests PRIVATE ${PCX_TEST_DEFINITIONS})
  add_dependencies(host_tests pcxtool pcxfilter)
  # A generous TIMEOUT: a test that should end in seconds (a 2^20-entry page table, signal
  # trials) fails here instead of hanging when something turns quadratic or blocks.
  gtest_discover_tests(host_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS host TIMEOUT 300)

  # No file of host/ includes one of a folder above it, and no two of its folders include each
  # other: what the readers and the commands share lives in host/base/.
  add_test(NAME host.include_graph
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/include_graph --check host)
  set_tests_properties(host.include_graph PROPERTIES LABELS host)

  # Installing into a temporary prefix: the installed tool finds the installed module, and a
  # separate project finds the headers and the module with find_package. Not under the
  # sanitizers, whose runtime a plain consumer program does not load.
  if(NOT PCX_SANITIZE AND NOT PCX_FUZZ)
    add_test(NAME host.install
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/host/install_test.sh
                     ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/samples)
    set_tests_properties(host.install PROPERTIES LABELS host TIMEOUT 300)
  endif()
endif()

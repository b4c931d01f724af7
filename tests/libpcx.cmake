# Tests of libpcx through its installed face: linked against the shared library, including
# only pcx/pcx.h of it, with the filter module loaded by dlopen for the pixels to agree with.
file(GLOB LIBPCX_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/libpcx/*_test.cpp)
add_executable(libpcx_tests ${LIBPCX_TEST_SOURCES} ${SUPPORT_SOURCES})
target_link_libraries(libpcx_tests PRIVATE pcx pcx_platform GTest::gtest GTest::gtest_main
                                           ${CMAKE_DL_LIBS})
target_include_directories(libpcx_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(libpcx_tests PRIVATE ${PCX_WARNINGS})
target_compile_definitions(libpcx_tests PRIVATE ${PCX_TEST_DEFINITIONS}
  PCXFILTER_MODULE_PATH="$<TARGET_FILE:pcxfilter>")
add_dependencies(libpcx_tests pcxfilter)
gtest_discover_tests(libpcx_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS libpcx)

# The installed tree: pkg-config, a C99 consumer under LeakSanitizer, the guide's examples.
# Not under the sanitizers, whose runtime a plain consumer program does not load.
if(NOT PCX_SANITIZE AND NOT PCX_FUZZ)
  add_test(NAME libpcx.install
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/libpcx/install_test.sh
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
                   ${CMAKE_SOURCE_DIR}/samples/badge.pcx)
  set_tests_properties(libpcx.install PROPERTIES LABELS libpcx TIMEOUT 300)
endif()

# Files of indices and palette written exactly through libpcx, read by Pillow, ImageMagick and
# netpbm as the same picture (tests/peers/check_peers.py; 1-bit files as ImageMagick shows them).
add_executable(libpcx_peer_writer ${CMAKE_CURRENT_SOURCE_DIR}/libpcx/peer_writer.cpp
                                  ${SUPPORT_SOURCES})
target_link_libraries(libpcx_peer_writer PRIVATE pcx pcx_platform)
target_include_directories(libpcx_peer_writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(libpcx_peer_writer PRIVATE ${PCX_WARNINGS})
target_compile_definitions(libpcx_peer_writer PRIVATE ${PCX_TEST_DEFINITIONS})
add_test(NAME libpcx.peers_read_exact_files
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/peers/check_peers.py --netpbm
                 $<TARGET_FILE:libpcx_peer_writer> ${PCX_CORPUS_DIR})
set_tests_properties(libpcx.peers_read_exact_files PROPERTIES LABELS peers SKIP_RETURN_CODE 77)

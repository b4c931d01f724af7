# Files written by the module, decoded by independent readers (Pillow and ImageMagick). A
# missing reader is skipped with a message; the test is skipped when none is installed.
add_executable(peer_writer ${CMAKE_CURRENT_SOURCE_DIR}/peers/peer_writer.cpp)
target_link_libraries(peer_writer PRIVATE pcx_platform ${CMAKE_DL_LIBS})
target_include_directories(peer_writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(peer_writer PRIVATE ${PCX_WARNINGS})
target_compile_definitions(peer_writer PRIVATE PCXFILTER_MODULE_PATH="$<TARGET_FILE:pcxfilter>")
add_dependencies(peer_writer pcxfilter)
add_test(NAME peers.decode_saved_files
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/peers/check_peers.py
                 $<TARGET_FILE:peer_writer> ${PCX_CORPUS_DIR})
set_tests_properties(peers.decode_saved_files PROPERTIES LABELS peers SKIP_RETURN_CODE 77)

# The Qt image plugin, loaded by Qt itself from the build's plugin folder and driven through
# QImageReader and QImageWriter: one test program per Qt major version built, from one source.
foreach(major ${PCX_QT_MAJORS})
  set(program qt${major}_plugin_tests)
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/qt/qt_plugin_test.cpp ${SUPPORT_SOURCES})
  target_link_libraries(${program} PRIVATE Qt${major}::Gui pcx pcx_platform GTest::gtest)
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${program} PRIVATE ${PCX_WARNINGS})
  target_compile_definitions(${program} PRIVATE ${PCX_TEST_DEFINITIONS}
    PCX_QT_PLUGIN_DIR="$<TARGET_FILE_DIR:pcx_qt${major}>/.."
    PCX_QT_PLUGIN_NAME="$<TARGET_FILE_NAME:pcx_qt${major}>"
    PCXFILTER_MODULE_PATH="$<TARGET_FILE:pcxfilter>")
  add_dependencies(${program} pcx_qt${major} pcxfilter)
  gtest_discover_tests(${program} TEST_PREFIX qt${major}. DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS qt ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endforeach()

# The Qt image plugin, loaded by Qt itself from the build's plugin folder and driven through
# QImageReader and QImageWriter: one test program per Qt major version built, from one source.
set(QT_NO_CREATE_VERSIONLESS_TARGETS ON)
foreach(major ${PCX_QT_MAJORS})
  find_package(Qt${major} REQUIRED COMPONENTS Gui)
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

# A real application: Gwenview (Qt 5) opens a PCX and a DCX file through the built plugin
# under Xvfb. A sanitized plugin cannot load into the plain viewer.
if(TARGET pcx_qt5)
  if(PCX_SANITIZE OR PCX_FUZZ)
    add_test(NAME qt5.viewer
             COMMAND sh -c "echo 'skipped: the viewer cannot load the sanitized plugin'; exit 77")
  else()
    add_test(NAME qt5.viewer COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/qt/viewer_test.py)
  endif()
  set_tests_properties(qt5.viewer PROPERTIES LABELS "qt;slow" SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "QT_PLUGIN_PATH=$<TARGET_FILE_DIR:pcx_qt5>/..;PCX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;PCX_MIME_XML=${CMAKE_SOURCE_DIR}/pixbuf/pcxfilter-dcx.xml")
endif()

# Installing into a temporary prefix (not under the sanitizers: the installed plugin would
# need their runtime in every program).
if(PCX_QT_MAJORS AND NOT PCX_SANITIZE AND NOT PCX_FUZZ)
  set(probes "")
  foreach(major ${PCX_QT_MAJORS})
    list(APPEND probes $<TARGET_FILE:qt${major}_plugin_tests>)
  endforeach()
  add_test(NAME qt.install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/qt/install_test.sh
           ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/samples/badge.pcx ${probes})
  set_tests_properties(qt.install PROPERTIES LABELS qt TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()

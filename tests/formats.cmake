# Tests of pcxtool's format readers and writers (host/formats): fixtures are made with the
# formats' own libraries, and peers (tiffinfo, ImageMagick, Pillow) read what we write.
if(TARGET pcxtool_formats)
  file(GLOB FORMAT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/formats/*.cpp)
  add_executable(format_tests ${FORMAT_TEST_SOURCES} ${SUPPORT_SOURCES})
  target_link_libraries(format_tests PRIVATE pcxtool_formats GTest::gtest GTest::gtest_main)
  find_package(PkgConfig REQUIRED)
  # Encoders for the fixtures, beside the decoders the readers use.
  pkg_check_modules(FORMAT_TEST_WEBPMUX IMPORTED_TARGET libwebpmux)
  if(FORMAT_TEST_WEBPMUX_FOUND)
    target_link_libraries(format_tests PRIVATE PkgConfig::FORMAT_TEST_WEBPMUX)
    target_compile_definitions(format_tests PRIVATE FORMAT_TESTS_HAVE_WEBPMUX=1)
  endif()
  target_include_directories(format_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(format_tests PRIVATE ${PCX_WARNINGS})
  target_compile_definitions(format_tests PRIVATE ${PCX_TEST_DEFINITIONS}
    PCXFILTER_MODULE_PATH="$<TARGET_FILE:pcxfilter>")
  add_dependencies(format_tests pcxfilter)
  gtest_discover_tests(format_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS formats)
endif()

# The gdk-pixbuf loader, tested through its real clients against the build tree: a loader
# cache and a MIME database made at test time (no system install), GdkPixbuf through Python
# introspection, a C++ host of the GdkPixbuf API, gdk-pixbuf-thumbnailer and an image viewer.
if(NOT TARGET pixbufloader-pcx)
  return()
endif()

set(PIXBUF_TEST_DIR ${CMAKE_BINARY_DIR}/pixbuf-test)
# A sanitized loader needs the sanitizer runtime in gdk-pixbuf-query-loaders, a plain program.
set(pixbuf_preload "")
if(PCX_SANITIZE OR PCX_FUZZ)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE pixbuf_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
add_test(NAME pixbuf.setup
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pixbuf/make_test_env.sh
                 ${PCX_PIXBUF_QUERY_LOADERS} $<TARGET_FILE:pixbufloader-pcx>
                 ${PCX_PIXBUF_SYSTEM_MODULEDIR} ${CMAKE_SOURCE_DIR}/pixbuf/pcxfilter-dcx.xml
                 ${PIXBUF_TEST_DIR} "${pixbuf_preload}")
set_tests_properties(pixbuf.setup PROPERTIES LABELS pixbuf FIXTURES_SETUP pixbuf_env)
set(PIXBUF_TEST_ENV
  GDK_PIXBUF_MODULE_FILE=${PIXBUF_TEST_DIR}/loaders.cache
  XDG_DATA_DIRS=${PIXBUF_TEST_DIR}/share:/usr/local/share:/usr/share
  PCX_CORPUS_DIR=${PCX_CORPUS_DIR}
  PCX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  PCX_BIN_DIR=${CMAKE_BINARY_DIR}/bin
  PCXFILTER_MODULE_PATH=$<TARGET_FILE:pcxfilter>)

# The first image as the module gives it, for the comparisons.
add_executable(pixbuf_module_dump ${CMAKE_CURRENT_SOURCE_DIR}/pixbuf/module_dump.cpp)
target_link_libraries(pixbuf_module_dump PRIVATE pcx_platform ${CMAKE_DL_LIBS})
target_compile_options(pixbuf_module_dump PRIVATE ${PCX_WARNINGS})

# The loader's pixel conversions.
add_executable(pixbuf_pixels_tests ${CMAKE_CURRENT_SOURCE_DIR}/pixbuf/pixels_test.cpp
                                   ${CMAKE_SOURCE_DIR}/pixbuf/pixels.cpp)
target_link_libraries(pixbuf_pixels_tests PRIVATE GTest::gtest GTest::gtest_main)
target_include_directories(pixbuf_pixels_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(pixbuf_pixels_tests PRIVATE ${PCX_WARNINGS})
gtest_discover_tests(pixbuf_pixels_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "pixbuf;unit")

# The hostile table, the crash inputs and the corpus through the GdkPixbuf API.
add_executable(pixbuf_host_tests ${CMAKE_CURRENT_SOURCE_DIR}/pixbuf/pixbuf_host_test.cpp)
target_link_libraries(pixbuf_host_tests PRIVATE PkgConfig::GDK_PIXBUF GTest::gtest)
target_include_directories(pixbuf_host_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(pixbuf_host_tests PRIVATE ${PCX_WARNINGS})
target_compile_definitions(pixbuf_host_tests PRIVATE ${PCX_TEST_DEFINITIONS})
add_dependencies(pixbuf_host_tests pixbufloader-pcx pixbuf_module_dump)
add_test(NAME pixbuf.host COMMAND pixbuf_host_tests)
set_tests_properties(pixbuf.host PROPERTIES LABELS pixbuf FIXTURES_REQUIRED pixbuf_env
  ENVIRONMENT "${PIXBUF_TEST_ENV};LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/pixbuf/lsan.supp")

# Python through GObject introspection, the thumbnailer and the viewer. In the sanitizer build
# these plain programs get the sanitizer runtime preloaded, so that they can load the sanitized
# loader (their own allocations are not leak-checked).
set(pixbuf_python_env ${PIXBUF_TEST_ENV})
if(pixbuf_preload)
  list(APPEND pixbuf_python_env LD_PRELOAD=${pixbuf_preload}
       ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
endif()
foreach(name python viewer)
  if(name STREQUAL viewer AND pixbuf_preload)
    # The viewer, the X server and their helpers do not run with the runtime preloaded.
    add_test(NAME pixbuf.viewer
             COMMAND sh -c "echo 'skipped: the viewer cannot load the sanitized loader'; exit 77")
  else()
    add_test(NAME pixbuf.${name}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pixbuf/${name}_test.py)
  endif()
  set_tests_properties(pixbuf.${name} PROPERTIES LABELS pixbuf FIXTURES_REQUIRED pixbuf_env
    ENVIRONMENT "${pixbuf_python_env}" SKIP_RETURN_CODE 77 TIMEOUT 600)
endforeach()
set_tests_properties(pixbuf.viewer PROPERTIES LABELS "pixbuf;slow")

# Installing into a temporary prefix: the installed loader opens a file through the installed
# module. Not under the sanitizers, whose runtime a plain Python does not load.
if(NOT PCX_SANITIZE AND NOT PCX_FUZZ)
  add_test(NAME pixbuf.install
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pixbuf/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR}/samples)
  set_tests_properties(pixbuf.install PROPERTIES LABELS pixbuf TIMEOUT 300)
endif()

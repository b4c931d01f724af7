# The Python package (python/) through pytest, with Debian's Python, against this build's
# libpcx and pcxtool. A missing pytest, NumPy or Pillow skips with a line saying so. In the
# sanitizer build Python gets the sanitizer runtime preloaded, so that it can load the
# sanitized libpcx (Python's own allocations are not leak-checked).
if(NOT TARGET pcx)
  return()
endif()
set(python_env
  PCXFILTER_LIBPCX=$<TARGET_FILE_DIR:pcx>/libpcx.so.0
  PCX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  PCX_CORPUS_DIR=${PCX_CORPUS_DIR}
  PCX_BIN_DIR=${CMAKE_BINARY_DIR}/bin
  PYTHONDONTWRITEBYTECODE=1)
if(PCX_SANITIZE OR PCX_FUZZ)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE python_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND python_env LD_PRELOAD=${python_asan} ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
endif()
foreach(suite api pillow dask)
  add_test(NAME python.${suite}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/python/run.py
                   ${CMAKE_CURRENT_SOURCE_DIR}/python/test_${suite}.py)
  set_tests_properties(python.${suite} PROPERTIES LABELS python SKIP_RETURN_CODE 77
                       ENVIRONMENT "${python_env}")
  if(TARGET pcxtool)
    set_property(TEST python.${suite} APPEND PROPERTY DEPENDS pcxtool)
  endif()
endforeach()

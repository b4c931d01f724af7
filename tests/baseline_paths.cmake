# The tests labelled `codec` (tests/CMakeLists.txt) once more with the SSSE3/AVX fast paths
# switched off, so the baseline paths that other processors take are checked on this one too;
# and once more with the AVX-512 paths switched off, so the SSSE3/AVX paths are checked on
# machines that have AVX-512. Each run is a CTest run of that label (--no-tests=error: a run
# that finds no test fails), in the tests' own folder so that its logs stay apart.
foreach(run baseline_paths no_avx512_paths)
  if(run STREQUAL baseline_paths)
    set(switch PCX_TEST_BASELINE_PATHS=1)
  else()
    set(switch PCX_TEST_NO_AVX512=1)
  endif()
  add_test(NAME unit.${run}
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_CURRENT_BINARY_DIR} -L "^codec$"
            --no-tests=error --output-on-failure --parallel 4)
  set_tests_properties(unit.${run} PROPERTIES
    ENVIRONMENT ${switch} LABELS "unit;baseline" RESOURCE_LOCK codec_ctest_run TIMEOUT 3000)
endforeach()

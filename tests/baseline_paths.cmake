# The codec's tests once more with the SSSE3/AVX fast paths switched off, so the baseline paths
# that other processors take are checked on this one too.
add_test(NAME unit.baseline_paths
  COMMAND unit_tests --gtest_filter=Perf*:RunDecoder*:WriteRuns*:WritePcxPage*:Load*:Corpus*:Hostile*)
set_tests_properties(unit.baseline_paths PROPERTIES
  ENVIRONMENT PCX_TEST_BASELINE_PATHS=1 LABELS unit)

# And with the AVX-512 paths switched off, so the SSSE3/AVX paths are checked on machines that
# have AVX-512.
add_test(NAME unit.no_avx512_paths
  COMMAND unit_tests --gtest_filter=Perf*:RunDecoder*:WriteRuns*:WritePcxPage*:Load*:Corpus*:Hostile*)
set_tests_properties(unit.no_avx512_paths PROPERTIES
  ENVIRONMENT PCX_TEST_NO_AVX512=1 LABELS unit)

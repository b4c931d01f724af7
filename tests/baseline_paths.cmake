# The codec's tests once more with the SSSE3/AVX fast paths switched off, so the baseline paths
# that other processors take are checked on this one too.
add_test(NAME unit.baseline_paths
  COMMAND unit_tests --gtest_filter=Perf*:RunDecoder*:WriteRuns*:WritePcxPage*:Load*:Corpus*:Hostile*)
set_tests_properties(unit.baseline_paths PROPERTIES
  ENVIRONMENT PCX_TEST_BASELINE_PATHS=1 LABELS unit)

// With PCX_TEST_BASELINE_PATHS set, the codec's tests run its baseline (SSE2) paths instead of
// its SSSE3/AVX/AVX-512 fast paths; with PCX_TEST_NO_AVX512, the SSSE3/AVX paths instead of the
// AVX-512 ones. tests/baseline_paths.cmake runs every test labelled `codec` once with each.
#include <cstdlib>

#include "codec/cpu.h"

namespace {

const bool kBaselineOnly = [] {
  const bool on = std::getenv("PCX_TEST_BASELINE_PATHS") != nullptr;
  pcx::use_baseline_paths_only(on);
  pcx::use_no_avx512(std::getenv("PCX_TEST_NO_AVX512") != nullptr);
  return on;
}();

}  // namespace

// With PCX_TEST_BASELINE_PATHS set, the unit tests run the codec's baseline paths instead of its
// SSSE3/AVX fast paths; with PCX_TEST_NO_AVX512, the SSSE3/AVX paths instead of the AVX-512
// ones (each registered as a separate CTest run in tests/baseline_paths.cmake).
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

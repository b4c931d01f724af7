// With PCX_TEST_BASELINE_PATHS set, the unit tests run the codec's baseline paths instead of its
// SSSE3/AVX fast paths (registered as a separate CTest run in tests/baseline_paths.cmake).
#include <cstdlib>

#include "codec/cpu.h"

namespace {

const bool kBaselineOnly = [] {
  const bool on = std::getenv("PCX_TEST_BASELINE_PATHS") != nullptr;
  pcx::use_baseline_paths_only(on);
  return on;
}();

}  // namespace

// What the processor offers beyond the x86-64 baseline (SSE2), asked once. Fast paths built
// for SSSE3 or AVX are taken only where these say so; the baseline paths stay for the rest.
#pragma once

namespace pcx {

inline bool cpu_has_ssse3() noexcept {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

inline bool cpu_has_avx() noexcept {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}

}  // namespace pcx

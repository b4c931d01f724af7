// What the processor offers beyond the x86-64 baseline (SSE2), asked once. Fast paths built
// for SSSE3, AVX or AVX2 are taken only where these say so; the baseline paths stay for the rest.
#pragma once

namespace pcx {

namespace detail {
inline bool baseline_only = false;
}  // namespace detail

// Makes every fast path step aside for its baseline path, so tests can check both on one
// machine.
inline void use_baseline_paths_only(bool on) noexcept { detail::baseline_only = on; }

// Fast paths that need nothing beyond SSE2 but have a plainer path beside them.
inline bool fast_paths() noexcept { return !detail::baseline_only; }

inline bool cpu_has_ssse3() noexcept {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has && !detail::baseline_only;
}

inline bool cpu_has_avx() noexcept {
  static const bool has = __builtin_cpu_supports("avx");
  return has && !detail::baseline_only;
}

inline bool cpu_has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !detail::baseline_only;
}

}  // namespace pcx

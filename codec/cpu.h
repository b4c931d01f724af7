// What the processor offers beyond the x86-64 baseline (SSE2), asked once, and the switches
// with which the tests make fast paths step aside. Only codec/simd/dispatch.cpp, where every
// fast path is chosen, asks these: fast paths built for SSSE3, AVX, AVX2 or AVX-512 are taken
// only where they say so, and the baseline (SSE2) paths stay for the rest.
#pragma once

namespace pcx {

namespace detail {
inline bool baseline_only = false;
inline bool no_avx512 = false;
}  // namespace detail

// Makes every fast path step aside for its baseline path, so tests can check both on one
// machine.
inline void use_baseline_paths_only(bool on) noexcept { detail::baseline_only = on; }

// Makes the AVX-512 paths step aside for the SSSE3/AVX ones, so tests check those too on a
// machine that has AVX-512.
inline void use_no_avx512(bool on) noexcept { detail::no_avx512 = on; }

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

// Bit deposit and population count (BMI2, POPCNT), which every AVX-512 processor has.
inline bool cpu_has_bmi2() noexcept {
  static const bool has = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return has && !detail::baseline_only;
}

// AVX-512 with byte compares and shuffles (BW).
inline bool cpu_has_avx512bw() noexcept {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has && !detail::baseline_only && !detail::no_avx512;
}

// AVX-512 with byte permutes and compress (VBMI, VBMI2) and byte compares (BW).
inline bool cpu_has_avx512_vbmi2() noexcept {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512vbmi2");
  return has && !detail::baseline_only && !detail::no_avx512;
}

}  // namespace pcx

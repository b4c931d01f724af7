// What the fast-path tests share: a fast path beside its plain rule, named for the test's name,
// with the processor features it needs (asked directly, whatever the switches of codec/cpu.h
// say, so that every path this processor can run is checked in every run).
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace fast_paths {

template <typename Fn>
struct Path {
  const char* name;
  Fn* run;
  bool (*available)();
};

// Shown by the path's name in test output, not by the bytes of the record.
template <typename Fn>
void PrintTo(const Path<Fn>& path, std::ostream* os) {
  *os << path.name;
}

inline bool always() { return true; }
inline bool has_ssse3() { return __builtin_cpu_supports("ssse3"); }
inline bool has_avx() { return __builtin_cpu_supports("avx"); }
inline bool has_avx2() { return __builtin_cpu_supports("avx2"); }
inline bool has_avx512bw() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
inline bool has_avx512_vbmi() { return has_avx512bw() && __builtin_cpu_supports("avx512vbmi"); }
inline bool has_avx512_vbmi2() {
  return has_avx512_vbmi() && __builtin_cpu_supports("avx512vbmi2");
}
// The AVX-512 run coder also takes BMI2 and POPCNT.
inline bool has_avx512_coder() {
  return has_avx512_vbmi2() && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

// Names each instance of a parameterised test after its path.
struct PathName {
  template <typename P>
  std::string operator()(const testing::TestParamInfo<P>& info) const {
    return info.param.name;
  }
};

}  // namespace fast_paths

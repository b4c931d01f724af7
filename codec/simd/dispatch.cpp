#include "codec/simd/dispatch.h"

#include "codec/bit_pack.h"
#include "codec/cpu.h"
#include "codec/simd/bit_pack.h"
#include "codec/simd/compose.h"
#include "codec/simd/runs_decode.h"
#include "codec/simd/runs_encode.h"

namespace pcx {

namespace {

// Streaming stores of 16 bytes need a 16-byte aligned row.
bool aligned16(const glib::RGB32* row) noexcept {
  return (reinterpret_cast<uintptr_t>(row) & 15) == 0;
}

}  // namespace

bool decode_line_fast(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length) noexcept {
  if (cpu_has_avx512_vbmi2()) return decode_line_avx512(source, carry, line, length);
  if (cpu_has_ssse3()) return decode_line_ssse3(source, carry, line, length);
  return decode_line_sse2(source, carry, line, length);
}

bool decode_bits_straight() noexcept { return fast_paths(); }

void write_runs_fast(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept {
  if (cpu_has_avx512_vbmi2() && cpu_has_bmi2()) return write_runs_avx512(sink, bytes, length);
  if (cpu_has_ssse3()) return write_runs_ssse3(sink, bytes, length);
  WriteRuns(sink, bytes, length);
}

void split_rgb_row_fast(const uint8_t* bytes, uint32_t width, PixelOrder order, bool greyscale,
                        uint8_t* line) noexcept {
  split_rgb_row_sse2(bytes, width, order, greyscale, line);
}

void pack_bit_plane_row_fast(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept {
  if (cpu_has_avx512bw()) return pack_bit_plane_row_avx512(indices, width, plane);
  if (cpu_has_ssse3()) return pack_bit_plane_row_ssse3(indices, width, plane);
  pack_bit_plane_row(indices, width, plane);
}

void compose_bits_fast(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                       glib::RGB32* row) noexcept {
  stream = stream && aligned16(row);
  if (cpu_has_avx()) return compose_bits_avx(line, width, pal, stream, row);
  compose_bits_sse2(line, width, pal, stream, row);
}

void compose_index8_fast(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                         glib::RGB32* row) noexcept {
  if (cpu_has_avx512_vbmi2()) return compose_index8_avx512(line, width, pal, stream, row);
  stream = stream && aligned16(row);
  if (cpu_has_avx2()) return compose_index8_avx2(line, width, pal, stream, row);
  compose_index8_sse2(line, width, pal, stream, row);
}

void compose_rgb_fast(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
                      glib::RGB32* row) noexcept {
  if (cpu_has_avx512_vbmi2()) return compose_rgb_avx512(line, bytes_per_line, width, stream, row);
  compose_rgb_sse2(line, bytes_per_line, width, stream && aligned16(row), row);
}

}  // namespace pcx

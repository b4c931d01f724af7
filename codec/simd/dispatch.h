// The one place where a fast path is chosen. Each function here runs the fastest drop-in for
// its plain rule that this processor has and the test switches of codec/cpu.h allow; the
// codec calls these, the tests call the plain rules and each drop-in directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_io.h"
#include "codec/compose.h"
#include "codec/runs.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// DecodeLine (codec/runs.h); line must have length + kLineSlack bytes.
bool decode_line_fast(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length) noexcept;

// Whether one-bit pages whose scan lines are exactly their rows are decoded straight into
// pixels (decode_bit_groups, codec/simd/bits_decode.h) instead of line by line.
bool decode_bits_straight() noexcept;

// WriteRuns (codec/runs.h).
void write_runs_fast(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept;

// pack_bit_plane_row (codec/bit_pack.h).
void pack_bit_plane_row_fast(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept;

// compose_bits, compose_index8 and compose_rgb (codec/compose.h). `stream` asks for streaming
// stores wherever the row allows them (any alignment).
void compose_bits_fast(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                       glib::RGB32* row) noexcept;
void compose_index8_fast(const uint8_t* line, uint32_t width, const Palette& pal, bool stream,
                         glib::RGB32* row) noexcept;
void compose_rgb_fast(const uint8_t* line, uint32_t bytes_per_line, uint32_t width, bool stream,
                      glib::RGB32* row) noexcept;

}  // namespace pcx

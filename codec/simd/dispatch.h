// The one place where a fast path is chosen. Each function here runs the fastest drop-in for
// its plain rule that this processor has and the test switches of codec/cpu.h allow; the
// codec calls these, the tests call the plain rules and each drop-in directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/bit_pack.h"
#include "codec/byte_io.h"
#include "codec/compose.h"
#include "codec/runs.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// DecodeLine (codec/runs.h); line must have length + kLineSlack bytes.
DecodeLineFn decode_line_fast;

// Whether one-bit pages whose scan lines are exactly their rows are decoded straight into
// pixels (decode_bit_groups, codec/simd/bits_decode.h) instead of line by line.
bool decode_bits_straight() noexcept;

// WriteRuns (codec/runs.h).
WriteRunsFn write_runs_fast;

// pack_bit_plane_row and split_rgb_row (codec/bit_pack.h).
PackBitPlaneRowFn pack_bit_plane_row_fast;
SplitRgbRowFn split_rgb_row_fast;

// compose_bits, compose_index8 and compose_rgb (codec/compose.h). `stream` asks for streaming
// stores wherever the row allows them (any alignment).
ComposeBitsFn compose_bits_fast;
ComposeIndex8Fn compose_index8_fast;
ComposeRgbFn compose_rgb_fast;

// Orders the streaming stores of a page before what follows.
void finish_streaming() noexcept;

}  // namespace pcx

// One-bit pages whose scan lines are exactly their rows (8 x BytesPerLine = width): the coded
// bytes form one stream, decoded straight into pixels with no line buffer in between. The same
// result as DecodeLine (codec/runs.h) followed by composing each byte as its eight pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_io.h"
#include "codec/runs.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// Decodes the next `count` bytes straight into their 8 x count pixels at out, the eight pixels
// of byte b being eight[b]. With `stream`, out is 16-byte aligned and the stores go past the
// caches (the caller orders them before it reports). Stores stay inside the 8 x count pixels;
// a run that goes on past them is carried. False when the data ends first, with the bytes
// decoded by then in `done`.
[[nodiscard]] bool decode_bit_groups(ByteSource& source, RunCarry& carry, glib::RGB32* out,
                                     size_t count, const uint32_t (*eight)[8], bool stream,
                                     size_t& done) noexcept;

}  // namespace pcx

// Decoding the image data of one page into scan lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_io.h"
#include "codec/runs.h"
#include "pcxfilter/pixel.h"

namespace pcx {

// Decodes run-length coded data into successive scan lines. A run that goes past the end of a
// line continues at the start of the next one (over several lines, if the lines are short).
class RunDecoder {
 public:
  explicit RunDecoder(ByteSource& source) noexcept : source_(source) {}

  // Fills line[0, length) with the next scan line; line must have length + kLineSlack bytes.
  // False when the data ends first; the line then holds a partial, unusable fill.
  [[nodiscard]] bool next_line(uint8_t* line, size_t length) noexcept;

  // For one-bit pages whose scan lines are exactly their rows: the next `count` bytes straight
  // into their 8 x count pixels (decode_bit_groups in codec/simd/bits_decode.h).
  [[nodiscard]] bool next_groups(glib::RGB32* out, size_t count, const uint32_t (*eight)[8],
                                 bool stream, size_t& done) noexcept;

 private:
  ByteSource& source_;
  RunCarry carry_;  // the part of the last run still to be placed
};

// Reads uncompressed scan lines (Encoding 0).
class RawDecoder {
 public:
  explicit RawDecoder(ByteSource& source) noexcept : source_(source) {}
  [[nodiscard]] bool next_line(uint8_t* line, size_t length) noexcept {
    return source_.read(line, length) == length;
  }

 private:
  ByteSource& source_;
};

}  // namespace pcx

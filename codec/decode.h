// Decoding the image data of one page into scan lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_io.h"

namespace pcx {

// Bytes a line buffer must have beyond the line for RunDecoder::next_line, which stores whole
// 16- and 64-byte blocks and lets the part beyond the line's end fall into this slack.
inline constexpr size_t kLineSlack = 64;

// Decodes run-length coded data into successive scan lines. A run that goes past the end of a
// line continues at the start of the next one (over several lines, if the lines are short).
class RunDecoder {
 public:
  explicit RunDecoder(ByteSource& source) noexcept : source_(source) {}

  // Fills line[0, length) with the next scan line; line must have length + kLineSlack bytes.
  // False when the data ends first; the line then holds a partial, unusable fill.
  [[nodiscard]] bool next_line(uint8_t* line, size_t length) noexcept;

 private:
  // Puts `count` copies of `value` at out (up to end); the part beyond end is carried.
  uint8_t* place(uint8_t* out, uint8_t* end, uint32_t count, uint8_t value) noexcept;

  ByteSource& source_;
  uint32_t carry_ = 0;  // bytes of the last run still to be placed
  uint8_t carry_value_ = 0;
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

// Decoding the image data of one page into scan lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_io.h"
#include "pcxfilter/pixel.h"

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

  // For one-bit pages whose scan lines are exactly their rows (8 x BytesPerLine = width), so
  // that the coded bytes form one stream: decodes the next `count` bytes straight into their
  // 8 x count pixels at out, the eight pixels of byte b being eight[b]. With `stream`, out is
  // 16-byte aligned and the stores go past the caches (the caller orders them before it
  // reports). Stores stay inside the 8 x count pixels; a run that goes on past them is carried.
  // False when the data ends first, with the bytes decoded by then in `done`.
  [[nodiscard]] bool next_groups(glib::RGB32* out, size_t count, const uint32_t (*eight)[8],
                                 bool stream, size_t& done) noexcept;

 private:
  template <bool Stream>
  bool groups(uint8_t* out, size_t count, const uint32_t (*eight)[8], size_t& done) noexcept;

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

#include "codec/decode.h"

#include <algorithm>
#include <cstring>

#include "codec/loader.h"

namespace pcx {

uint8_t* RunDecoder::place(uint8_t* out, uint8_t* end, uint32_t count, uint8_t value) noexcept {
  const size_t room = static_cast<size_t>(end - out);
  if (count <= room) {
    std::memset(out, value, count);
    return out + count;
  }
  std::memset(out, value, room);
  carry_ = static_cast<uint32_t>(count - room);
  carry_value_ = value;
  return end;
}

bool RunDecoder::next_line(uint8_t* line, size_t length) noexcept {
  uint8_t* out = line;
  uint8_t* const end = line + length;
  if (carry_ != 0) {
    const uint32_t count = carry_;
    carry_ = 0;
    out = place(out, end, count, carry_value_);
  }
  while (out != end) {
    const uint8_t* p = source_.cursor();
    const uint8_t* const limit = source_.limit();
    if (limit - p < 2) {
      // At the edge of the buffered window a run may be split: read it byte by byte.
      uint32_t count;
      uint8_t value;
      if (!ReadRun(source_, count, value)) return false;
      out = place(out, end, count, value);
      continue;
    }
    // Every code that starts before `last` has its value byte inside the window.
    const uint8_t* const last = limit - 1;
    while (p < last && out != end) {
      const uint8_t b = *p;
      if (b < 0xC0) {
        // A stretch of literal bytes: copy it until a count byte or the end of the line.
        const uint8_t* q = p + 1;
        const uint8_t* const q_end =
            p + std::min<size_t>(static_cast<size_t>(last - p), static_cast<size_t>(end - out));
        while (q < q_end && *q < 0xC0) ++q;
        const size_t n = static_cast<size_t>(q - p);
        std::memcpy(out, p, n);
        out += n;
        p = q;
        continue;
      }
      out = place(out, end, b & 0x3Fu, p[1]);
      p += 2;
    }
    source_.advance_to(p);
  }
  return true;
}

}  // namespace pcx

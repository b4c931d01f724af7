// DecodeLine with SSE2 block steps (codec/simd/runs_decode.h).
#include "codec/simd/runs_decode.h"

namespace pcx {

bool decode_line_sse2(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length) noexcept {
  return decode_detail::decode_line_in_blocks(
      source, carry, line, length,
      [](const uint8_t*& p, const uint8_t* limit, uint8_t*& out, const uint8_t* end) noexcept {
        while (limit - p >= 65 && end - out >= 64) {
          p += decode_detail::place_one_block(p, limit, out, end, false);
        }
      });
}

}  // namespace pcx

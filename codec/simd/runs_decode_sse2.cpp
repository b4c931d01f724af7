// DecodeLine with SSE2 block steps (codec/simd/runs_decode.h).
#include "codec/simd/runs_decode.h"

namespace pcx {

bool decode_line_sse2(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length) noexcept {
  return decode_detail::decode_line_by_blocks(source, carry, line, length, false);
}

}  // namespace pcx

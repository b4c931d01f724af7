#include "codec/decode.h"

#include "codec/simd/bits_decode.h"
#include "codec/simd/dispatch.h"

namespace pcx {

bool RunDecoder::next_line(uint8_t* line, size_t length) noexcept {
  return decode_line_fast(source_, carry_, line, length);
}

bool RunDecoder::next_groups(glib::RGB32* out, size_t count, const uint32_t (*eight)[8],
                             bool stream, size_t& done) noexcept {
  return decode_bit_groups(source_, carry_, out, count, eight, stream, done);
}

}  // namespace pcx

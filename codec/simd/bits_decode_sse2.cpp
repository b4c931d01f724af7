// One-bit scan lines decoded straight into pixels: the fast path for DecodeLine followed by
// composing each byte as its eight pixels (codec/simd/bits_decode.h).
#include "codec/simd/bits_decode.h"

#include <emmintrin.h>

namespace pcx {

namespace {

// The eight pixels of a byte, as two 16-byte halves.
struct Group {
  __m128i lo, hi;
};

inline Group group_of(const uint32_t (*eight)[8], uint8_t value) noexcept {
  const auto* src = reinterpret_cast<const __m128i*>(eight[value]);
  return Group{_mm_loadu_si128(src), _mm_loadu_si128(src + 1)};
}

template <bool Stream>
inline void put_group(uint8_t* dst, const Group& g) noexcept {
  if (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), g.lo);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), g.hi);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), g.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), g.hi);
  }
}

// Token by token: scanned pages are mostly long runs, each one look-up and a store per byte.
template <bool Stream>
bool groups(ByteSource& source, RunCarry& carry, uint8_t* const begin, size_t count,
            const uint32_t (*eight)[8], size_t& done) noexcept {
  constexpr size_t kGroupBytes = 32;
  uint8_t* out = begin;
  uint8_t* const end = begin + kGroupBytes * count;
  // Places n copies of byte value's pixels, up to end; the rest is carried.
  auto place = [&](uint32_t n, uint8_t value) {
    const size_t room = static_cast<size_t>(end - out) / kGroupBytes;
    const size_t here = n <= room ? n : room;
    const Group g = group_of(eight, value);
    for (size_t k = 0; k < here; ++k) put_group<Stream>(out + kGroupBytes * k, g);
    out += kGroupBytes * here;
    if (n > room) {
      carry.count = static_cast<uint32_t>(n - room);
      carry.value = value;
    }
  };
  if (carry.count != 0) {
    const uint32_t n = carry.count;
    carry.count = 0;
    place(n, carry.value);
  }
  while (out != end) {
    const uint8_t* p = source.cursor();
    const uint8_t* const limit = source.limit();
    if (limit - p < 2) {
      // At the edge of the buffered window a run may be split: read it byte by byte.
      uint32_t n;
      uint8_t value;
      if (!ReadRun(source, n, value)) {
        done = static_cast<size_t>(out - begin) / kGroupBytes;
        return false;
      }
      place(n, value);
      continue;
    }
    while (out != end && limit - p >= 2) {
      const uint32_t b = p[0];
      if (b < kRunMarker) {
        put_group<Stream>(out, group_of(eight, static_cast<uint8_t>(b)));
        out += kGroupBytes;
        ++p;
        continue;
      }
      p += 2;
      place(b & kRunCountMask, p[-1]);
    }
    source.advance_to(p);
  }
  done = count;
  return true;
}

}  // namespace

bool decode_bit_groups(ByteSource& source, RunCarry& carry, glib::RGB32* out, size_t count,
                       const uint32_t (*eight)[8], bool stream, size_t& done) noexcept {
  auto* const dst = reinterpret_cast<uint8_t*>(out);
  return stream ? groups<true>(source, carry, dst, count, eight, done)
                : groups<false>(source, carry, dst, count, eight, done);
}

}  // namespace pcx

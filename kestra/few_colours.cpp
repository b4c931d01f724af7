#include "kestra/few_colours.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "kestra/internal.h"

namespace glib {
namespace kestra {
namespace {

constexpr uintptr_t kPrefetchBytes = 2048;

inline uint32_t word_of(const RGB32* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

FewColours::FewColours(unsigned limit) noexcept : limit_(std::clamp(limit, 1u, kMaxColours)) {
  slot_key_.fill(kEmpty);
}

int FewColours::number_of(uint32_t key) noexcept {
  unsigned s = (key * 0x9E3779B1u) >> (32 - kBits);
  while (slot_key_[s] != kEmpty) {
    if (slot_key_[s] == key) return slot_number_[s];
    s = (s + 1) & (kSlots - 1);
  }
  if (count_ == limit_) return -1;
  slot_key_[s] = key;
  slot_number_[s] = uint8_t(count_);
  keys_[count_] = key;
  return int(count_++);
}

size_t FewColours::recent_blocks(const RGB32* pixels, size_t n, uint8_t* out) const noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i colour_bits = _mm_set1_epi32(int(kColourBits));
  const __m128i first = _mm_set1_epi32(int(recent_word_[0]));
  const __m128i second = _mm_set1_epi32(int(recent_word_[1]));
  const __m128i second_number = _mm_set1_epi8(char(recent_number_[1]));
  const __m128i change = _mm_set1_epi8(char(recent_number_[0] ^ recent_number_[1]));
  auto load = [&](size_t k) {
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + k)),
                         colour_bits);
  };
  for (; i + kBlock <= n; i += kBlock) {
    // 2 KiB ahead: the pixels come from memory, not the cache. A prefetch never faults, so
    // the address is formed as a number rather than a pointer past the end.
    _mm_prefetch(
        reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(pixels + i) + kPrefetchBytes),
        _MM_HINT_T0);
    const __m128i w0 = load(i), w1 = load(i + 4), w2 = load(i + 8), w3 = load(i + 12);
    const __m128i f0 = _mm_cmpeq_epi32(w0, first), f1 = _mm_cmpeq_epi32(w1, first);
    const __m128i f2 = _mm_cmpeq_epi32(w2, first), f3 = _mm_cmpeq_epi32(w3, first);
    const __m128i known =
        _mm_and_si128(_mm_and_si128(_mm_or_si128(f0, _mm_cmpeq_epi32(w0, second)),
                                    _mm_or_si128(f1, _mm_cmpeq_epi32(w1, second))),
                      _mm_and_si128(_mm_or_si128(f2, _mm_cmpeq_epi32(w2, second)),
                                    _mm_or_si128(f3, _mm_cmpeq_epi32(w3, second))));
    if (_mm_movemask_epi8(known) != 0xFFFF) break;
    // The comparison masks narrowed to a byte per pixel select the first number or the second.
    const __m128i select = _mm_packs_epi16(_mm_packs_epi32(f0, f1), _mm_packs_epi32(f2, f3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_xor_si128(second_number, _mm_and_si128(select, change)));
  }
#else
  for (; i + kBlock <= n; i += kBlock) {
    uint8_t numbers[kBlock];
    unsigned others = 0;
    for (size_t k = 0; k < kBlock; ++k) {
      const uint32_t word = word_of(pixels + i + k) & kColourBits;
      others |= unsigned(word != recent_word_[0]) & unsigned(word != recent_word_[1]);
      numbers[k] = word == recent_word_[0] ? recent_number_[0] : recent_number_[1];
    }
    if (others != 0) break;
    std::memcpy(out + i, numbers, kBlock);
  }
#endif
  return i;
}

bool FewColours::add(const RGB32* pixels, size_t n, uint8_t* out) noexcept {
  size_t i = 0;
  while (i < n) {
    // Whole blocks of the last two colours (one run, or the edges between black and white).
    i += recent_blocks(pixels + i, n - i, out + i);
    // Then pixel by pixel up to the end of the next block, where a third colour appears.
    const size_t end = std::min(n, i + kBlock);
    for (; i < end; ++i) {
      const uint32_t word = word_of(pixels + i) & kColourBits;
      if (word != recent_word_[0]) {
        if (word != recent_word_[1]) {
          const RGB32& p = pixels[i];
          const int number = number_of(pack(p.red, p.green, p.blue));
          if (number < 0) return false;
          recent_word_[1] = word;
          recent_number_[1] = uint8_t(number);
        }
        std::swap(recent_word_[0], recent_word_[1]);
        std::swap(recent_number_[0], recent_number_[1]);
      }
      out[i] = recent_number_[0];
    }
  }
  return true;
}

}  // namespace kestra
}  // namespace glib

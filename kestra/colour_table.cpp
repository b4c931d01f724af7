#include "kestra/colour_table.h"

#include <algorithm>
#include <array>
#include <map>

#include <emmintrin.h>
#include <sys/mman.h>

#include "platform/posix/huge_pages.h"

namespace glib {
namespace kestra {
namespace {

constexpr unsigned kInitialBits = 12;
constexpr unsigned kMostInitialBits = 17;

// The hash table starts with room for as many colours as pixels, within these bounds: growing
// costs more than the zeroed slots an image of fewer colours leaves unused.
unsigned initial_bits(uint64_t pixels) {
  unsigned bits = kInitialBits;
  while (bits < kMostInitialBits && (uint64_t(1) << (bits - 1)) < pixels) ++bits;
  return bits;
}

// How many pixels ahead the direct table's entries are fetched.
constexpr size_t kAhead = 16;

// From this many pixels on, the direct table (64 MiB of address space) is used.
constexpr uint64_t kDenseFrom = uint64_t(1) << 20;

inline uint32_t key_of(const RGB32& p) { return pack(p.red, p.green, p.blue); }

// Spreads the 8 bits of v to every third bit, starting at bit `offset`.
constexpr std::array<uint32_t, 256> spread(unsigned offset) {
  std::array<uint32_t, 256> t{};
  for (uint32_t v = 0; v < 256; ++v)
    for (unsigned bit = 0; bit < 8; ++bit)
      if (v & (1u << bit)) t[v] |= uint32_t(1) << (3 * bit + offset);
  return t;
}
constexpr std::array<uint32_t, 256> kSpreadRed = spread(2);
constexpr std::array<uint32_t, 256> kSpreadGreen = spread(1);
constexpr std::array<uint32_t, 256> kSpreadBlue = spread(0);

inline void add_count(uint32_t& value, size_t run) {
  const uint64_t count = uint64_t(value) + run;
  value = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(count);
}

// Calls f(key, run length) for each run of equal colours.
template <typename F>
void for_runs(const RGB32* pixels, size_t n, F f) {
  size_t i = 0;
  while (i < n) {
    const uint32_t key = key_of(pixels[i]);
    size_t run = 1;
    while (i + run < n && key_of(pixels[i + run]) == key) ++run;
    f(i, run);
    i += run;
  }
}

}  // namespace

uint32_t ColourTable::morton(const RGB32& p) {
  return kSpreadRed[p.red] | kSpreadGreen[p.green] | kSpreadBlue[p.blue];
}

uint32_t ColourTable::morton(uint32_t key) {
  return kSpreadRed[red_of(key)] | kSpreadGreen[green_of(key)] | kSpreadBlue[blue_of(key)];
}

namespace {

// The colour of one byte of a Morton code, bits elsewhere clear: unmorton of a whole code is
// the OR of its three bytes' colours.
constexpr uint32_t unmorton_slow(uint32_t m) {
  unsigned r = 0, g = 0, b = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    r |= ((m >> (3 * bit + 2)) & 1u) << bit;
    g |= ((m >> (3 * bit + 1)) & 1u) << bit;
    b |= ((m >> (3 * bit)) & 1u) << bit;
  }
  return (r << 16) | (g << 8) | b;
}
constexpr std::array<uint32_t, 256> unspread(unsigned byte) {
  std::array<uint32_t, 256> t{};
  for (uint32_t v = 0; v < 256; ++v) t[v] = unmorton_slow(v << (8 * byte));
  return t;
}
constexpr std::array<uint32_t, 256> kUnspread0 = unspread(0);
constexpr std::array<uint32_t, 256> kUnspread1 = unspread(1);
constexpr std::array<uint32_t, 256> kUnspread2 = unspread(2);

constexpr size_t kDenseBytes = size_t(1) << 26;  // 2^24 counts of 4 bytes
constexpr size_t kHugePage = size_t(2) << 20;

// Zeroed memory for the direct table, on huge pages where the system offers them: its look-ups
// go all over 64 MiB, and 4 KiB pages would make most of them miss the TLB.
uint32_t* map_dense() {
  const size_t length = kDenseBytes + kHugePage;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Keep only a huge-page-aligned stretch of the length needed.
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = aligned + kDenseBytes;
  if (start + length > end) munmap(reinterpret_cast<void*>(end), start + length - end);
  platform::advise_huge_pages(reinterpret_cast<void*>(aligned), kDenseBytes);
  return reinterpret_cast<uint32_t*>(aligned);
}

}  // namespace

uint32_t ColourTable::unmorton(uint32_t m) {
  return kUnspread0[m & 0xFFu] | kUnspread1[(m >> 8) & 0xFFu] | kUnspread2[(m >> 16) & 0xFFu];
}

ColourTable::ColourTable(uint64_t pixels) {
  static_assert(kDenseBytes == size_t{kDenseSize} * sizeof(uint32_t));
  if (pixels >= kDenseFrom) {
    dense_ = map_dense();
    return;
  }
  const unsigned bits = initial_bits(pixels);
  slots_.assign(size_t(1) << bits, Slot{kEmpty, 0});
  limit_ = slots_.size() / 2;
  shift_ = 32 - bits;
}

ColourTable::~ColourTable() {
  if (dense_ != nullptr) munmap(dense_, kDenseBytes);
}

void ColourTable::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{kEmpty, 0});
  old.swap(slots_);
  --shift_;
  limit_ = slots_.size() / 2;
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.key == kEmpty) continue;
    size_t i = slot_of(s.key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

uint32_t& ColourTable::find_or_insert(uint32_t key) {
  size_t mask = slots_.size() - 1;
  size_t s = slot_of(key);
  while (slots_[s].key != key && slots_[s].key != kEmpty) s = (s + 1) & mask;
  if (slots_[s].key == key) return slots_[s].value;
  if (used_ + 1 > limit_) {
    grow();
    mask = slots_.size() - 1;
    s = slot_of(key);
    while (slots_[s].key != kEmpty) s = (s + 1) & mask;
  }
  slots_[s] = Slot{key, 0};
  ++used_;
  return slots_[s].value;
}

const uint32_t& ColourTable::find(uint32_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t s = slot_of(key);
  while (slots_[s].key != key && slots_[s].key != kEmpty) s = (s + 1) & mask;
  return slots_[s].value;  // an empty slot's value (0) for a colour never added
}

void ColourTable::add(const RGB32* pixels, size_t n) {
  if (dense_ != nullptr) {
    // Pixel by pixel, fetching the count of the pixel kAhead on meanwhile: the look-ups go
    // all over the table, and waiting for each would leave the memory idle.
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(&dense_[morton(pixels[i + kAhead])], 1);
      add_count(dense_[morton(pixels[i])], 1);
    }
  } else {
    for_runs(pixels, n,
             [&](size_t i, size_t run) { add_count(find_or_insert(key_of(pixels[i])), run); });
  }
}

std::vector<WeightedColour> ColourTable::colours() const {
  std::vector<WeightedColour> out;
  if (dense_ != nullptr) {
    // Sixteen counts at a time past the empty stretches.
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t m = 0; m < kDenseSize; m += 16) {
      const auto* v = reinterpret_cast<const __m128i*>(dense_ + m);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_load_si128(v), _mm_load_si128(v + 1)),
                                       _mm_or_si128(_mm_load_si128(v + 2), _mm_load_si128(v + 3)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF) continue;
      for (uint32_t k = m; k < m + 16; ++k)
        if (dense_[k] != 0) out.push_back(WeightedColour{unmorton(k), dense_[k]});
    }
  } else {
    out.reserve(used_);
    for (const Slot& s : slots_)
      if (s.key != kEmpty) out.push_back(WeightedColour{s.key, s.value});
  }
  return out;
}

void ColourTable::sort_as_listed(std::vector<uint32_t>& keys, uint64_t pixels) {
  if (pixels >= kDenseFrom) {
    std::sort(keys.begin(), keys.end(),
              [](uint32_t a, uint32_t b) { return morton(a) < morton(b); });
    return;
  }
  // The hash table's order depends on the order of insertion. Keys few enough for the table
  // never to grow take the slots add() would give them, found with a small map of the slots
  // taken rather than the table itself; more are inserted into a table as add() would.
  const unsigned bits = initial_bits(pixels);
  const size_t slots = size_t(1) << bits;
  if (keys.size() < slots / 2) {
    std::map<size_t, uint32_t> taken;
    for (uint32_t key : keys) {
      size_t s = size_t((key * 0x9E3779B1u) >> (32 - bits));
      while (taken.count(s) != 0) s = (s + 1) & (slots - 1);
      taken.emplace(s, key);
    }
    keys.clear();
    for (const auto& slot : taken) keys.push_back(slot.second);
    return;
  }
  ColourTable table(pixels);
  for (uint32_t key : keys) table.find_or_insert(key) = 1;
  keys.clear();
  for (const WeightedColour& c : table.colours()) keys.push_back(c.key);
}

void ColourTable::map(const RGB32* pixels, size_t n, uint8_t* out) const {
  if (dense_index_ != nullptr) {
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(&dense_index_[morton(pixels[i + kAhead])]);
      out[i] = dense_index_[morton(pixels[i])];
    }
  } else {
    for_runs(pixels, n, [&](size_t i, size_t run) {
      const uint8_t v = uint8_t(find(key_of(pixels[i])));
      for (size_t k = 0; k < run; ++k) out[i + k] = v;
    });
  }
}

}  // namespace kestra
}  // namespace glib

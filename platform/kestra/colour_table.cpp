#include "platform/kestra/colour_table.h"

#include <algorithm>
#include <array>

namespace glib {
namespace kestra {
namespace {

constexpr unsigned kInitialBits = 12;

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

uint32_t ColourTable::unmorton(uint32_t m) {
  unsigned r = 0, g = 0, b = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    r |= ((m >> (3 * bit + 2)) & 1u) << bit;
    g |= ((m >> (3 * bit + 1)) & 1u) << bit;
    b |= ((m >> (3 * bit)) & 1u) << bit;
  }
  return pack(r, g, b);
}

ColourTable::ColourTable(uint64_t pixels) {
  if (pixels >= kDenseFrom) {
    dense_ = static_cast<uint32_t*>(std::calloc(kDenseSize, sizeof(uint32_t)));
    if (dense_ == nullptr) throw std::bad_alloc();
    return;
  }
  slots_.assign(size_t(1) << kInitialBits, Slot{kEmpty, 0});
  limit_ = slots_.size() / 2;
  shift_ = 32 - kInitialBits;
}

ColourTable::~ColourTable() {
  std::free(dense_);
  std::free(dense_index_);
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
    for_runs(pixels, n, [&](size_t i, size_t run) { add_count(dense_[morton(pixels[i])], run); });
  } else {
    for_runs(pixels, n,
             [&](size_t i, size_t run) { add_count(find_or_insert(key_of(pixels[i])), run); });
  }
}

std::vector<WeightedColour> ColourTable::colours() const {
  std::vector<WeightedColour> out;
  if (dense_ != nullptr) {
    for (uint32_t m = 0; m < kDenseSize; ++m)
      if (dense_[m] != 0) out.push_back(WeightedColour{unmorton(m), dense_[m]});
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
  // The hash table's order depends on the order of insertion: insert them as add() would.
  ColourTable table(pixels);
  for (uint32_t key : keys) table.find_or_insert(key) = 1;
  keys.clear();
  for (const WeightedColour& c : table.colours()) keys.push_back(c.key);
}

void ColourTable::map(const RGB32* pixels, size_t n, uint8_t* out) const {
  if (dense_index_ != nullptr) {
    for_runs(pixels, n, [&](size_t i, size_t run) {
      const uint8_t v = dense_index_[morton(pixels[i])];
      for (size_t k = 0; k < run; ++k) out[i + k] = v;
    });
  } else {
    for_runs(pixels, n, [&](size_t i, size_t run) {
      const uint8_t v = uint8_t(find(key_of(pixels[i])));
      for (size_t k = 0; k < run; ++k) out[i + k] = v;
    });
  }
}

}  // namespace kestra
}  // namespace glib

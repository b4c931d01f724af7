#include "platform/kestra/colour_table.h"

namespace glib {
namespace kestra {
namespace {

constexpr unsigned kInitialBits = 12;

inline uint32_t key_of(const RGB32& p) { return pack(p.red, p.green, p.blue); }

}  // namespace

ColourTable::ColourTable()
    : slots_(size_t(1) << kInitialBits, Slot{kEmpty, 0}),
      limit_(slots_.size() / 2),
      shift_(32 - kInitialBits) {}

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

void ColourTable::add(const RGB32* pixels, size_t n) {
  size_t i = 0;
  while (i < n) {
    // A run of equal colours is counted with one look-up.
    const uint32_t key = key_of(pixels[i]);
    size_t run = 1;
    while (i + run < n && key_of(pixels[i + run]) == key) ++run;
    i += run;

    const size_t mask = slots_.size() - 1;
    size_t s = slot_of(key);
    while (slots_[s].key != key && slots_[s].key != kEmpty) s = (s + 1) & mask;
    if (slots_[s].key == kEmpty) {
      if (used_ + 1 > limit_) {
        grow();
        i -= run;  // look the run up again in the larger table
        continue;
      }
      slots_[s] = Slot{key, 0};
      ++used_;
    }
    const uint64_t count = uint64_t(slots_[s].value) + run;
    slots_[s].value = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(count);
  }
}

std::vector<WeightedColour> ColourTable::colours() const {
  std::vector<WeightedColour> out;
  out.reserve(used_);
  for (const Slot& s : slots_)
    if (s.key != kEmpty) out.push_back(WeightedColour{s.key, s.value});
  return out;
}

void ColourTable::map(const RGB32* pixels, size_t n, uint8_t* out) const {
  const size_t mask = slots_.size() - 1;
  uint32_t last_key = kEmpty;
  uint8_t last_value = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = key_of(pixels[i]);
    if (key != last_key) {
      size_t s = slot_of(key);
      while (slots_[s].key != key && slots_[s].key != kEmpty) s = (s + 1) & mask;
      last_key = key;
      last_value = uint8_t(slots_[s].value);
    }
    out[i] = last_value;
  }
}

}  // namespace kestra
}  // namespace glib

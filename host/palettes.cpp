#include "host/palettes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/formats/page_sink.h"
#include "host/formats/stored_palettes.h"
#include "kestra/quantize.h"

namespace pcxtool {

namespace {

bool same_colour(const glib::RGB32& a, const glib::RGB32& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

bool is_white(const glib::RGB32& c) { return c.red == 255 && c.green == 255 && c.blue == 255; }
bool is_black(const glib::RGB32& c) { return c.red == 0 && c.green == 0 && c.blue == 0; }

// Whether the page's pixels are its palette's colours at its indices (or, without indices,
// each a colour of a palette that repeats none).
bool matches(const glib::ImageDesc& page, const PagePalette& p) {
  const size_t n = size_t{page.width} * page.height;
  if (page.pixels == nullptr) return false;  // a page not decoded
  if (p.entries.empty() || p.entries.size() > 256) return false;
  if (p.indices.empty()) {
    if (repeats_colour(p.entries)) return false;
    const PaletteIndex index(p.entries);
    // One look-up a run of equal colours (the fourth byte left out).
    uint32_t last = 0;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      uint32_t word;
      std::memcpy(&word, &page.pixels[i], sizeof word);
      word &= 0x00FFFFFFu;
      if (any && word == last) continue;
      if (index.find(page.pixels[i]) < 0) return false;
      last = word;
      any = true;
    }
    return true;
  }
  if (p.indices.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t k = p.indices[i];
    if (k >= p.entries.size() || !same_colour(p.entries[k], page.pixels[i])) return false;
  }
  return true;
}

glib::RGB24 entry24(const glib::RGB32& c) { return glib::RGB24{c.blue, c.green, c.red}; }

// Clears the quantizer's palettes on every way out.
struct ClearPalettes {
  ~ClearPalettes() { kestra_clear_palettes(); }
};

}  // namespace

bool keeps_palettes(const Options& o) { return !o.no_keep_palette && !o.grey && o.palette.empty(); }

void find_page_palettes(const std::string& path, const glib::ImageData& data, uint32_t first,
                        std::vector<PagePalette>* out) {
  out->resize(data.images.count);
  uint8_t head[16] = {};
  size_t got = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  // A PCX file the module read but the quick look does not name (stored without runs) is
  // left to libpcx to tell.
  Format format = sniff(head, got);
  if (format == Format::unknown) format = Format::pcx;
  std::vector<PagePalette> stored;
  try {
    stored = formats::read_stored_palettes(path, format, data.images.data + first,
                                           data.images.count - first);
  } catch (const std::bad_alloc&) {
    return;  // the pages are reduced as any others
  }
  for (uint32_t i = first; i < data.images.count && i - first < stored.size(); ++i) {
    PagePalette& p = stored[i - first];
    // Black at 0 and white at 1 is what every output writes of a black and white page anyway
    // (a 1-bit PCX, a 1-bit grey PNG, a fax TIFF page): nothing to keep, no pass to pay.
    if (p.entries.size() == 2 && p.indices.empty() && is_black(p.entries[0]) &&
        is_white(p.entries[1])) {
      continue;
    }
    if (matches(data.images.data[i], p)) (*out)[i] = std::move(p);
  }
}

unsigned palette_entries_for(const Options& o) { return o.bits == 1 ? 2 : o.bits == 4 ? 16 : 256; }

bool map_onto_palette(const Options& o, unsigned entries, glib::ImageData& pages,
                      std::vector<uint8_t>& alpha, std::vector<PagePalette>* out,
                      std::string* error) {
  PaletteFile file;
  if (!read_palette_file(o.palette, &file, error)) {
    *error = o.palette + ": " + *error;
    return false;
  }
  const size_t n = std::min<size_t>(file.entries.size(), entries);
  const int transparent = o.transparent_index >= 0 ? o.transparent_index : file.transparent;
  if (transparent >= int(n)) {
    *error = "--transparent-index " + std::to_string(transparent) + " is not an entry of " +
             o.palette + " (" + std::to_string(n) + " entries)";
    return false;
  }
  std::vector<glib::RGB24> palette;
  for (size_t i = 0; i < n; ++i) palette.push_back(entry24(file.entries[i]));
  const KestraPalette given{
      palette.data(), unsigned(n), transparent >= 0 ? transparent : kKestraNoTransparency,
      nullptr,        0,           0};
  out->assign(pages.images.count, PagePalette{});
  alpha.resize(pages.images.count, 0);
  for (uint32_t i = 0; i < pages.images.count; ++i) {
    glib::ImageDesc& page = pages.images.data[i];
    const size_t count = size_t{page.width} * page.height;
    // Transparent pixels to the transparent entry's colour, the rest flattened.
    if (alpha[i] != 0) {
      const glib::RGB32 bg = o.background;
      for (size_t k = 0; k < count; ++k) {
        glib::RGB32& p = page.pixels[k];
        if (transparent >= 0 && p.fourth < 128) {
          p = file.entries[size_t(transparent)];
        } else {
          const unsigned a = p.fourth;
          p = {formats::over(p.blue, a, bg.blue), formats::over(p.green, a, bg.green),
               formats::over(p.red, a, bg.red), 0};
        }
      }
      alpha[i] = 0;
    }
    if (kestra_set_palettes(&given, 1) == 0) {
      *error = "out of memory";
      return false;
    }
    ClearPalettes clear;
    glib::Quantize quantize(o.effort, !o.no_dither, false, true, 0);
    unsigned char* indices = nullptr;
    glib::RGB24* got = nullptr;
    if (quantize.Execute(page.pixels, page.width, page.height, &indices, &got, unsigned(n),
                         nullptr) == 0) {
      *error = "out of memory";
      return false;
    }
    PagePalette& mapped = (*out)[i];
    try {
      mapped.indices.assign(indices, indices + count);
    } catch (const std::bad_alloc&) {
      ::operator delete(indices);
      ::operator delete(got);
      *error = "out of memory";
      return false;
    }
    ::operator delete(indices);
    ::operator delete(got);
    mapped.entries.assign(file.entries.begin(), file.entries.begin() + long(n));
    mapped.transparent = transparent;
    for (size_t k = 0; k < count; ++k) page.pixels[k] = mapped.entries[mapped.indices[k]];
  }
  return true;
}

uint32_t kept_pcx_bits(const PagePalette& p) {
  const Palette& e = p.entries;
  if (e.size() == 2 && ((is_black(e[0]) && is_white(e[1])) || (is_white(e[0]) && is_black(e[1])))) {
    return 1;
  }
  return e.size() <= 16 ? 4 : 8;
}

KeptPalettes::KeptPalettes(const PagePalettes& palettes, const glib::ImageData& data,
                           uint32_t bits) {
  const uint32_t count = data.images.count;
  if (bits > 8) return;
  entries_.resize(count);
  flipped_.resize(count);
  pages_.assign(count, KestraPalette{nullptr, 0, kKestraNoTransparency, nullptr, 0, 0});
  for (uint32_t i = 0; i < count && i < palettes.size(); ++i) {
    const PagePalette* p = palettes[i];
    if (p == nullptr || p->entries.empty()) continue;
    const uint32_t need = kept_pcx_bits(*p);
    if (need > bits || (bits == 1 && need != 1)) continue;
    // Black and white at 1 bit without indices of its own: the quantizer's two-colour choice
    // (white at index 0, shown by a set bit) is that page already.
    if (bits == 1 && p->indices.empty()) continue;
    for (const glib::RGB32& c : p->entries) entries_[i].push_back(entry24(c));
    // Without indices the quantizer gives each pixel the entry of its colour.
    const uint8_t* indices = p->indices.empty() ? nullptr : p->indices.data();
    // A 1-bit page shows a set bit as white and the module sets it for index 0: white first.
    if (bits == 1 && is_black(p->entries[0])) {
      std::swap(entries_[i][0], entries_[i][1]);
    }
    if (bits == 1 && is_black(p->entries[0]) && indices != nullptr) {
      flipped_[i].resize(p->indices.size());
      for (size_t k = 0; k < p->indices.size(); ++k) flipped_[i][k] = uint8_t(1 - p->indices[k]);
      indices = flipped_[i].data();
    }
    int transparent = p->transparent >= 0 && size_t(p->transparent) < p->entries.size()
                          ? p->transparent
                          : kKestraNoTransparency;
    if (bits == 1 && is_black(p->entries[0]) && transparent >= 0) transparent = 1 - transparent;
    const glib::ImageDesc& page = data.images.data[i];
    pages_[i] = KestraPalette{entries_[i].data(), unsigned(entries_[i].size()),
                              transparent,        indices,
                              page.width,         page.height};
    any_ = true;
  }
  if (any_ && kestra_set_palettes(pages_.data(), count) == 0) any_ = false;
}

KeptPalettes::~KeptPalettes() {
  if (any_) kestra_clear_palettes();
}

}  // namespace pcxtool

// Writes PCX and DCX files through the loaded module, as a host would, for the peer decoders to
// read: every layout, colour and grey, single files and DCX files of pages of different sizes.
// Next to each file it writes what the module meant to store, as raw RGB bytes per page, and a
// line per file in cases.tsv: file name, then per page "width x height:expected file".
//
// Every picture has no more colours than its layout holds, so the expected pixels are exact:
// the quantizer's exact mode keeps them, grey is (r + g + b) / 3, and at 1 bit the lighter of
// two colours is white and the darker black.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/base/pixel_alloc.h"
#include "support/module_host.h"

namespace {

struct Page {
  uint32_t width, height;
  std::vector<glib::RGB32> pixels;
  std::vector<uint8_t> expected;  // RGB per pixel
};

Page make_page(uint32_t width, uint32_t height, uint32_t bits, bool grey, uint32_t seed) {
  std::mt19937 gen(seed);
  const uint32_t colours = bits == 24 ? 0 : bits == 1 ? 2 : (1u << bits) - seed % 3;
  std::vector<glib::RGB32> palette;
  if (bits == 1) {
    palette = {glib::RGB32{40, 200, 230, 0}, glib::RGB32{90, 20, 10, 0}};  // light, dark
  }
  for (uint32_t c = palette.size(); c < colours; ++c) {
    palette.push_back(glib::RGB32{static_cast<uint8_t>(gen()), static_cast<uint8_t>(c),
                                  static_cast<uint8_t>(c * 53 + seed), 0});
  }
  Page page{width, height, {}, {}};
  const size_t n = size_t{width} * height;
  for (size_t p = 0; p < n; ++p) {
    glib::RGB32 px;
    if (colours == 0) {
      // Smooth areas with noise, so that both runs and literals occur.
      const uint8_t base = static_cast<uint8_t>((p % width) / 7 * 9);
      px = glib::RGB32{base, static_cast<uint8_t>(p / width * 5),
                       static_cast<uint8_t>(gen() % 4 == 0 ? gen() : 200), 0};
    } else {
      // Horizontal bands of one colour with scattered other colours.
      const size_t band = (p / width / 3 + p % width / 11) % colours;
      px = palette[gen() % 5 == 0 ? gen() % colours : band];
    }
    page.pixels.push_back(px);
    uint8_t r = px.red, g = px.green, b = px.blue;
    if (bits == 1) {
      const bool light =
          px.red == palette[0].red && px.green == palette[0].green && px.blue == palette[0].blue;
      r = g = b = light ? 255 : 0;
    } else if (grey) {
      r = g = b = static_cast<uint8_t>((px.red + px.green + px.blue) / 3);
    }
    page.expected.insert(page.expected.end(), {r, g, b});
  }
  return page;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  testing_support::ModuleHost host;
  std::FILE* cases = std::fopen((out + "/cases.tsv").c_str(), "w");
  if (cases == nullptr) return 1;
  int failures = 0;
  for (const uint32_t bits : {1u, 4u, 8u, 24u}) {
    for (const bool grey : {false, true}) {
      if (bits == 1 && grey) continue;  // a bilevel page has no colours to turn grey
      for (const bool dcx : {false, true}) {
        const std::string name =
            "b" + std::to_string(bits) + (grey ? "_grey" : "_colour") + (dcx ? ".dcx" : ".pcx");
        glib::ImageData data;
        std::vector<Page> pages;
        const uint32_t count = dcx ? 3 : 1;
        for (uint32_t i = 0; i < count; ++i) {
          // Widths that are no multiple of 8 or of 2 check the padding of the planes.
          pages.push_back(make_page(45 + 38 * i, 31 + 10 * i, bits, grey, bits + i + 7 * grey));
          glib::ImageDesc desc;
          desc.width = pages.back().width;
          desc.height = pages.back().height;
          desc.pixels = pcxhost::alloc_heap_pixels(pages.back().pixels.size());
          desc.owns_pixels = 1;
          if (desc.pixels == nullptr) return 1;
          std::copy(pages.back().pixels.begin(), pages.back().pixels.end(), desc.pixels);
          if (!data.images.append(desc)) return 1;
          desc.owns_pixels = 0;
        }
        glib::PCXSave options(dcx ? glib::kFormatDcx : glib::kFormatPcx);
        options.bits_per_pixel = bits;
        options.greyscale = grey;
        const std::string path = out + "/" + name;
        if (!host.save_image_data(path.c_str(), &data, &options)) {
          std::fprintf(stderr, "saving %s failed\n", name.c_str());
          ++failures;
          continue;
        }
        std::fprintf(cases, "%s", name.c_str());
        for (uint32_t i = 0; i < count; ++i) {
          const std::string expected = name + ".page" + std::to_string(i) + ".rgb";
          if (!write_bytes(out + "/" + expected, pages[i].expected)) return 1;
          std::fprintf(cases, "\t%ux%u:%s", pages[i].width, pages[i].height, expected.c_str());
        }
        std::fprintf(cases, "\n");
      }
    }
  }
  return std::fclose(cases) == 0 && failures == 0 ? 0 : 1;
}

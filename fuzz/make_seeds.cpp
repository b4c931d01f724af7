// Writes seed inputs for the fuzz targets: files saved by the module itself (every depth, grey
// and colour, single images and DCX files) and the crafted hostile files of the tests into
// <out>/files, round-trip inputs into <out>/round_trip, and into <out>/formats PNG files whose
// deflate streams zlib refuses (with valid CRCs, so that the reader of images keeps them when it
// repairs CRCs) and BMP files of every layout the reader takes and the crafted damaged ones.
//
//   fuzz_make_seeds OUT_DIR
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/image_list.h"
#include "hostile/bmp_craft.h"
#include "hostile/cases.h"
#include "hostile/png_craft.h"
#include "pcxfilter/filter_api.h"

namespace {

// A picture with smooth areas (long runs), edges and a little noise.
void paint(glib::RGB32* px, uint32_t w, uint32_t h, uint32_t seed) {
  uint32_t noise = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      const bool edge = ((x / 8) + (y / 6)) % 3 == 0;
      const auto r = static_cast<uint8_t>(edge ? 250 : x * 255 / w);
      const auto g = static_cast<uint8_t>(y * 255 / h);
      const auto b = static_cast<uint8_t>((noise >> 24) & (seed % 2 ? 0x0F : 0xFF));
      px[y * w + x] = glib::RGB32{b, g, r, 0};
    }
  }
}

void save(const std::string& path, uint32_t depth, bool grey, uint32_t format,
          const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
  glib::ImageData list;
  uint32_t seed = depth;
  for (const auto& [w, h] : sizes) paint(fuzz::add_owned_image(list, w, h), w, h, ++seed);
  glib::PCXSave options(format);
  options.bits_per_pixel = depth;
  options.greyscale = grey ? 1 : 0;
  if (!SaveImageData(path.c_str(), &list, &options)) {
    std::fprintf(stderr, "could not save %s\n", path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const std::string files = out + "/files";
  const std::string trips = out + "/round_trip";
  const std::string formats = out + "/formats";
  mkdir(out.c_str(), 0755);
  mkdir(files.c_str(), 0755);
  mkdir(trips.c_str(), 0755);
  mkdir(formats.c_str(), 0755);

  for (const uint32_t depth : {1u, 4u, 8u, 24u}) {
    for (const bool grey : {false, true}) {
      const std::string stem = files + "/module-" + std::to_string(depth) + (grey ? "-grey" : "");
      save(stem + "-1x1.pcx", depth, grey, glib::kFormatPcx, {{1, 1}});
      save(stem + "-37x11.pcx", depth, grey, glib::kFormatPcx, {{37, 11}});
      save(stem + "-3pages.dcx", depth, grey, glib::kFormatDcx, {{9, 4}, {64, 2}, {3, 17}});
    }
    // Large enough for progress reports.
    save(files + "/module-" + std::to_string(depth) + "-400x360.pcx", depth, false,
         glib::kFormatPcx, {{400, 360}});
  }

  for (const hostile::Case& c : hostile::load_cases()) {
    const std::string path = files + "/hostile-" + c.name;
    testing_support::write_file(path, c.bytes);
  }

  int kind = 0;
  for (const png_craft::Kind& k : png_craft::kKinds) {
    testing_support::write_file(formats + "/deflate-" + std::to_string(++kind) + ".png",
                                png_craft::png_file(k));
  }
  int bmp = 0;
  for (const bmp_craft::Layout& layout : bmp_craft::kLayouts) {
    bmp_craft::Picture picture;
    testing_support::write_file(formats + "/bmp-" + std::to_string(++bmp) + ".bmp",
                                bmp_craft::file(layout, 23, 9, &picture));
  }
  for (const bmp_craft::Hostile& c : bmp_craft::hostile_files()) {
    testing_support::write_file(formats + "/bmp-" + std::to_string(++bmp) + ".bmp", c.bytes);
  }

  // Round-trip inputs: each depth with and without grey, dithering and DCX.
  for (uint32_t mode = 0; mode < 32; ++mode) {
    std::vector<uint8_t> input{static_cast<uint8_t>(mode | ((mode % 3) << 5)), 8};
    for (uint32_t i = 0; i < 200; ++i) input.push_back(static_cast<uint8_t>(i * 37 + mode));
    const std::string path = trips + "/mode-" + std::to_string(mode);
    testing_support::write_file(path, input);
  }
  return 0;
}

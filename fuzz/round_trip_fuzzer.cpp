// Saves a small fuzzed image list at a fuzzed depth through SaveImageData, then probes and loads
// the file back through GetFileInfo and LoadImageData. What can be stored exactly must come
// back exactly: 24 bits always, 8 and 4 bits for at most 256 and 16 colours, 1 bit for black
// and white; with grey levels, (r + g + b) / 3 in all three.
//
// Input: byte 0 picks the depth (bits 0-1), grey levels (bit 2), dithering (bit 3), DCX
// (bit 4) and 1 to 3 images (bits 5-6); byte 1 the quantizer's effort. Then per image: width,
// height, number of colours, the colours, and one palette index per pixel (24 bits: raw red,
// green, blue per pixel). The input is read cyclically, so every input describes full images.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/image_list.h"
#include "pcxfilter/filter_api.h"

namespace {

class Cycle {
 public:
  Cycle(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return size_ == 0 ? 0 : data_[at_++ % size_]; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr uint32_t kDepths[] = {1, 4, 8, 24};

void fill_image(glib::RGB32* px, uint32_t count, uint32_t depth, Cycle& in) {
  if (depth == 24) {
    for (uint32_t i = 0; i < count; ++i) px[i] = glib::RGB32{in.next(), in.next(), in.next(), 0xFF};
    return;
  }
  // A palette of at most 2, 16 or 256 colours; at 1 bit only black and white read back.
  const uint32_t most = 1u << depth;
  const uint32_t colours = 1 + in.next() % most;
  std::vector<glib::RGB32> palette(colours);
  for (glib::RGB32& c : palette) {
    if (depth == 1) {
      const uint8_t v = (in.next() & 1) != 0 ? 255 : 0;
      c = glib::RGB32{v, v, v, 0};
    } else {
      c = glib::RGB32{in.next(), in.next(), in.next(), in.next()};
    }
  }
  for (uint32_t i = 0; i < count; ++i) px[i] = palette[in.next() % colours];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchDir scratch;
  static const std::string path = scratch.file("round-trip.pcx");
  if (size < 2) return 0;
  Cycle in(data, size);
  const uint8_t mode = in.next();
  const uint32_t depth = kDepths[mode & 3];
  const bool grey = (mode & 4) != 0;
  const uint32_t pages = 1 + ((mode >> 5) & 3) % 3;

  glib::PCXSave options((mode & 16) != 0 ? glib::kFormatDcx : glib::kFormatPcx);
  options.bits_per_pixel = depth;
  options.greyscale = grey ? 1 : 0;
  options.quantizer_switch = (mode & 8) != 0 ? 1 : 0;
  options.quantizer_param = in.next() % 11;

  glib::ImageData source;
  for (uint32_t p = 0; p < pages; ++p) {
    const uint32_t width = 1 + in.next() % 96;
    const uint32_t height = 1 + in.next() % 48;
    glib::RGB32* px = fuzz::add_owned_image(source, width, height, 96.0 + p, 72.0);
    fill_image(px, width * height, depth, in);
  }

  fuzz::require(SaveImageData(path.c_str(), &source, &options), "saving failed");

  glib::BaseFormatDesc* info = nullptr;
  const bool probed = GetFileInfo(path.c_str(), 0, &info);
  fuzz::require(probed && info != nullptr, "the saved file does not probe");
  const bool dcx = pages > 1 || options.format_id == glib::kFormatDcx;
  fuzz::require(info->format_id == (dcx ? glib::kFormatDcx : glib::kFormatPcx), "probed format");
  fuzz::require(info->pages == pages && info->bits_per_pixel == depth, "probed pages or depth");
  fuzz::require(
      info->width == source.images.data[0].width && info->height == source.images.data[0].height,
      "probed size");
  delete info;

  fuzz::GuardedHost host;
  glib::ImageData loaded;
  host.attach(loaded);
  fuzz::require(LoadImageData(path.c_str(), &loaded), "loading the saved file failed");
  host.check_after_load(loaded, 0);
  fuzz::require(loaded.images.count == pages, "pages lost");
  for (uint32_t p = 0; p < pages; ++p) {
    const glib::ImageDesc& got = loaded.images.data[p];
    fuzz::require_same_image(got, source.images.data[p], grey, "round trip");
    // Every page carries the resolution of the first image.
    fuzz::require(got.x_resolution == 96.0 && got.y_resolution == 72.0, "resolution");
  }
  return 0;
}

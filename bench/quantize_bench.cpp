// Timing harness of the colour quantizer, driven by quantize_bench.py.
//
//   quantize_bench IN.ppm OUT.ppm COLOURS EFFORT DITHER [RUNS [PALETTE]]
//
// Reads a binary PPM, quantizes it RUNS times (default 1) and writes the last result, mapped
// back through its palette, as a binary PPM. With PALETTE (COLOURS entries of red, green and
// blue), the image is mapped onto that palette instead, as a host that sets the quantizer's
// palette has it. Prints the median time of the runs in
// milliseconds and the number of palette entries in use.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestra/quantize.h"
#include "pcxfilter/kestra_palette.h"

namespace {

// Gathers characters up to the next whitespace, skipping leading whitespace and # comments up to
// their line end. It returns false only when the input ends before a token has begun.
bool read_token(FILE* f, std::string& out) {
  out.clear();
  int c = std::fgetc(f);
  while (c != EOF) {
    if (c == '#') {
      while (c != EOF && c != '\n') c = std::fgetc(f);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Only the single whitespace byte behind the token is consumed. After maxval the stream
      // therefore stands on the first pixel byte, even if that byte has the value of a space or
      // newline.
      if (!out.empty()) return true;
    } else {
      out.push_back(char(c));
    }
    c = std::fgetc(f);
  }
  return !out.empty();
}

bool read_ppm(const char* path, unsigned& width, unsigned& height,
              std::vector<glib::RGB32>& pixels) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::string magic, w, h, maxval;
  // Maxval must be 255, so that each sample is exactly one byte, as the size of the read below
  // assumes.
  bool ok = read_token(f, magic) && magic == "P6" && read_token(f, w) && read_token(f, h) &&
            read_token(f, maxval) && maxval == "255";
  if (ok) {
    width = unsigned(std::strtoul(w.c_str(), nullptr, 10));
    height = unsigned(std::strtoul(h.c_str(), nullptr, 10));
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    // A file with too few pixel bytes fails here; bytes beyond the last pixel are ignored.
    ok = std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size();
    pixels.resize(size_t(width) * height);
    // RGB32 takes blue first, so the file bytes 10 20 30 become {30, 20, 10, 0}.
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = glib::RGB32{rgb[i * 3 + 2], rgb[i * 3 + 1], rgb[i * 3], 0};
  }
  std::fclose(f);
  return ok;
}

bool write_ppm(const char* path, unsigned width, unsigned height, const unsigned char* indices,
               const glib::RGB24* palette) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%u %u\n255\n", width, height);
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    const glib::RGB24& c = palette[indices[i]];
    rgb[i * 3] = c.red;
    rgb[i * 3 + 1] = c.green;
    rgb[i * 3 + 2] = c.blue;
  }
  bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  // fclose comes first in the condition so that the file is closed even after a short write, and
  // an error while flushing also counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s IN.ppm OUT.ppm COLOURS EFFORT DITHER [RUNS [PALETTE]]\n",
                 argv[0]);
    return 2;
  }
  unsigned width = 0, height = 0;
  std::vector<glib::RGB32> pixels;
  if (!read_ppm(argv[1], width, height, pixels)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const unsigned colours = unsigned(std::atoi(argv[3]));
  const unsigned effort = unsigned(std::atoi(argv[4]));
  const bool dither = std::atoi(argv[5]) != 0;
  const int runs = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
  // PALETTE: COLOURS entries of red, green, blue, which the image is mapped onto.
  std::vector<glib::RGB24> given;
  if (argc > 7) {
    std::FILE* f = std::fopen(argv[7], "rb");
    unsigned char rgb[768] = {};
    const size_t got = f != nullptr ? std::fread(rgb, 1, sizeof rgb, f) : 0;
    if (f != nullptr) std::fclose(f);
    if (colours == 0 || colours > 256 || got < size_t(colours) * 3) {
      std::fprintf(stderr, "cannot read %u entries from %s\n", colours, argv[7]);
      return 1;
    }
    for (unsigned i = 0; i < colours; ++i) {
      given.push_back(glib::RGB24{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]});
    }
    const KestraPalette page{given.data(), colours, kKestraNoTransparency, nullptr, 0, 0};
    if (kestra_set_palettes(&page, 1) == 0) return 1;
  }

  std::vector<double> times;
  unsigned char* indices = nullptr;
  glib::RGB24* palette = nullptr;
  unsigned used = 0;
  for (int i = 0; i < runs; ++i) {
    ::operator delete(indices);
    ::operator delete(palette);
    glib::Quantize q(effort, dither, colours == 2, true, 0);
    auto start = std::chrono::steady_clock::now();
    used = q.Execute(pixels.data(), width, height, &indices, &palette, colours, nullptr);
    auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  if (indices == nullptr || palette == nullptr) {
    std::fprintf(stderr, "quantizer failed\n");
    return 1;
  }
  bool ok = write_ppm(argv[2], width, height, indices, palette);
  ::operator delete(indices);
  ::operator delete(palette);
  std::printf("ms=%.3f used=%u\n", times[times.size() / 2], used);
  return ok ? 0 : 1;
}

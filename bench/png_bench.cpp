// Timing harness of the palette PNG writer, run by bench/png_bench.py as one process per
// conversion, as ImageMagick is: reads a PNG of at most 256 colours with the tool's reader,
// lists its colours and writes it as a palette PNG. With --read, only reads a PNG, through
// read_png's fast path, the same with its plain row code (no SSE4.1), or libpng's path, and
// says on standard output whether the fast path left the file to libpng.
//
//     png_bench [--level N] IN.png OUT.png
//     png_bench --read fast|fast-plain-rows|plain IN.png
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/base/host_memory.h"
#include "host/formats/colours.h"
#include "host/formats/image_write.h"
#include "host/formats/png_fast.h"
#include "host/formats/png_read.h"

namespace {

int read_only(const char* how, const char* file) {
  pcxtool::HostMemory memory;
  pcxtool::set_host_memory(&memory);
  glib::ImageData data;
  std::string error;
  const bool plain = std::strcmp(how, "plain") == 0;
  pcxtool::png_fast::use_plain_rows(std::strcmp(how, "fast-plain-rows") == 0);
  const pcxtool::ReadResult r = plain ? pcxtool::read_png_plain(file, data, {}, &error)
                                      : pcxtool::read_png_fast(file, data, {}, &error);
  if (r != pcxtool::ReadResult::ok) {
    std::fprintf(stderr, "png_bench: %s: %s\n", file, error.c_str());
    return 1;
  }
  pcxtool::release_image(data.images.data[0]);
  if (pcxtool::png_fast::declined_files() != 0) std::printf("left to libpng\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) return read_only(argv[2], argv[3]);
  int level = -1;
  int arg = 1;
  if (argc > 2 && std::strcmp(argv[1], "--level") == 0) {
    level = std::atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg != 2) {
    std::fprintf(
        stderr,
        "usage: png_bench [--level N] IN.png OUT.png | --read fast|fast-plain-rows|plain IN.png\n");
    return 2;
  }
  pcxtool::HostMemory memory;
  pcxtool::set_host_memory(&memory);
  glib::ImageData data;
  std::string error;
  if (pcxtool::read_image(argv[arg], pcxtool::Format::png, data, {}, &error) !=
      pcxtool::ReadResult::ok) {
    std::fprintf(stderr, "png_bench: %s: %s\n", argv[arg], error.c_str());
    return 1;
  }
  const glib::ImageDesc& page = data.images.data[0];
  const pcxtool::ColourScan scan = pcxtool::scan_colours(page);
  if (scan.palette.empty()) {
    std::fprintf(stderr, "png_bench: %s has more than 256 colours\n", argv[arg]);
    return 1;
  }
  const pcxtool::WriteResult r =
      level < 0 ? pcxtool::write_png_indexed(argv[arg + 1], page, scan.palette, &error)
                : pcxtool::write_png_indexed(argv[arg + 1], page, scan.palette, &error, {}, level);
  data.images.data[0].release();
  if (r != pcxtool::WriteResult::ok) {
    std::fprintf(stderr, "png_bench: %s: %s\n", argv[arg + 1], error.c_str());
    return 1;
  }
  return 0;
}

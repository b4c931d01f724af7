// The scan-line decoder against a plain reading of the run-length code: since a run that
// passes the end of a line goes on in the next, the lines are the expanded runs cut into
// lines of the line length, up to the last complete line. The fast decoder must give exactly
// those lines, for any data and any line length, and write nothing beyond its line buffer's
// slack. Decoded straight into pixels (eight per byte, as one-bit pages are), chunks of the
// same length, mixed with lines as the loader mixes them, must give the same bytes and store
// nothing beyond each chunk's pixels.
//
// Input: byte 0 picks the source (bit 0: a file read through its 32 KiB window, else memory)
// and the mode (bit 1: pixels; bit 2: with streaming stores; bit 3: every other chunk a line),
// bytes 1-2 the length (1 to 4,096), the rest is the coded data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/byte_io.h"
#include "codec/decode.h"
#include "fuzz/fuzz_host.h"

namespace {

// The runs expanded one after another; a count byte without its value ends the data.
std::vector<uint8_t> expand(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n;) {
    if ((p[i] & 0xC0) != 0xC0) {
      out.push_back(p[i++]);
      continue;
    }
    if (i + 1 >= n) break;
    out.insert(out.end(), p[i] & 0x3Fu, p[i + 1]);
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  if (size < 3) return 0;
  const bool from_file = (data[0] & 1) != 0;
  const size_t length = 1 + (static_cast<size_t>(data[1] | (data[2] << 8)) % 4096);
  const uint8_t* coded = data + 3;
  const size_t coded_size = size - 3;
  const std::vector<uint8_t> stream = expand(coded, coded_size);
  const size_t lines = stream.size() / length;

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stdio(nullptr, &std::fclose);
  std::unique_ptr<pcx::ByteSource> source;
  if (from_file) {
    file.set(coded, coded_size);
    stdio.reset(std::fopen(file.path(), "rb"));
    fuzz::require(stdio != nullptr, "cannot open the memory file");
    source = std::make_unique<pcx::ByteSource>(stdio.get());
  } else {
    source = std::make_unique<pcx::ByteSource>(coded, coded_size);
  }

  pcx::RunDecoder decoder(*source);
  std::unique_ptr<uint8_t[]> line(new uint8_t[length + pcx::kLineSlack]);
  size_t decoded = 0;
  if ((data[0] & 2) != 0) {
    // Byte b's eight pixels are b, b + 1, ... b + 7 (as 32-bit values).
    static uint32_t eight[256][8];
    for (uint32_t b = 0; b < 256; ++b)
      for (uint32_t k = 0; k < 8; ++k) eight[b][k] = b + k;
    const bool streaming = (data[0] & 4) != 0;
    const bool mixed = (data[0] & 8) != 0;
    // Exactly 8 x length pixels, 16-byte aligned: a store beyond them is a sanitizer report.
    std::unique_ptr<glib::RGB32, decltype(&std::free)> pixels(
        static_cast<glib::RGB32*>(std::aligned_alloc(16, 32 * length)), &std::free);
    fuzz::require(pixels != nullptr, "no memory for the pixels");
    for (size_t chunk = 0;; ++chunk) {
      if (mixed && chunk % 2 == 1) {
        if (!decoder.next_line(line.get(), length)) break;
        fuzz::require(std::memcmp(line.get(), stream.data() + decoded * length, length) == 0,
                      "a line between chunks differs from the runs");
      } else {
        size_t done = 0;
        const bool whole = decoder.next_groups(pixels.get(), length, eight, streaming, done);
        const size_t got = whole ? length : done;
        fuzz::require(decoded * length + got <= stream.size(), "pixels decoded beyond the data");
        for (size_t i = 0; i < 8 * got; ++i) {
          uint32_t v;
          std::memcpy(&v, pixels.get() + i, 4);
          fuzz::require(v == stream[decoded * length + i / 8] + i % 8u,
                        "decoded pixels differ from the runs");
        }
        if (!whole) {
          fuzz::require(decoded * length + done == stream.size(),
                        "the pixels stop before the data ends");
          break;
        }
      }
      ++decoded;
    }
    fuzz::require(decoded == lines, "fewer chunks decoded than the data holds");
    return 0;
  }
  while (decoder.next_line(line.get(), length)) {
    fuzz::require(decoded < lines, "a line decoded beyond the data");
    fuzz::require(std::memcmp(line.get(), stream.data() + decoded * length, length) == 0,
                  "a decoded line differs from the runs");
    ++decoded;
  }
  fuzz::require(decoded == lines, "fewer lines decoded than the data holds");
  return 0;
}

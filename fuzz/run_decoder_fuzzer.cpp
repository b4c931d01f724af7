// The scan-line decoder against a plain reading of the run-length code: since a run that
// passes the end of a line goes on in the next, the lines are the expanded runs cut into
// lines of the line length, up to the last complete line. The fast decoder must give exactly
// those lines, for any data and any line length, and write nothing beyond its line buffer's
// slack.
//
// Input: byte 0 picks the source (bit 0: a file read through its 32 KiB window, else memory),
// bytes 1-2 the line length (1 to 4,096), the rest is the coded data.
#include <cstdint>
#include <cstdio>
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
  while (decoder.next_line(line.get(), length)) {
    fuzz::require(decoded < lines, "a line decoded beyond the data");
    fuzz::require(std::memcmp(line.get(), stream.data() + decoded * length, length) == 0,
                  "a decoded line differs from the runs");
    ++decoded;
  }
  fuzz::require(decoded == lines, "fewer lines decoded than the data holds");
  return 0;
}

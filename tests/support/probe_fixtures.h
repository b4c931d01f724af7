// Headers for the probing tests (made with the tests' own oracle, independent of the codec),
// the fields of a descriptor, and sparse files of several GiB.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pcxfilter/format_desc.h"
#include "support/pcx_oracle.h"

namespace testing_support {

using pcx_oracle::Bytes;

// The header fields that probing looks at, plus two it must ignore.
struct HeaderFields {
  uint8_t manufacturer = 10;
  uint8_t version = 5;
  uint8_t encoding = 1;
  uint8_t bits = 8;  // BitsPerPixel
  uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  uint8_t planes = 1;  // NPlanes
};

// A 128-byte header: the fields at their offsets, every other byte a filler that is not 0, so
// that a reader taking a field from the wrong place notices.
inline Bytes pcx_header(const HeaderFields& f) {
  pcx_oracle::Header h;
  h.fill_unread(0x5A);
  h.manufacturer = f.manufacturer;
  h.version = f.version;
  h.encoding = f.encoding;
  h.bits_per_pixel = f.bits;
  h.xmin = f.xmin;
  h.ymin = f.ymin;
  h.xmax = f.xmax;
  h.ymax = f.ymax;
  h.planes = f.planes;
  return pcx_oracle::header_bytes(h);
}

// A PCX image of w x h pixels: its header and some image bytes (never looked at by a probe).
inline Bytes pcx_image(uint16_t w, uint16_t h, uint8_t bits = 8, uint8_t planes = 1) {
  const Bytes header = pcx_header({.bits = bits,
                                   .xmax = static_cast<uint16_t>(w - 1),
                                   .ymax = static_cast<uint16_t>(h - 1),
                                   .planes = planes});
  Bytes out(header.size() + 40, 0xC5);
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

// Every field of a descriptor but the vtable, for whole-record comparisons.
inline std::array<int64_t, 18> desc_fields(const glib::BaseFormatDesc& d) {
  return {
      d.host_reserved,  d.format_id,      d.width,          d.height,         d.bits_per_pixel,
      d.pages,          d.file_size,      d.host_values[0], d.host_values[1], d.host_values[2],
      d.host_values[3], d.host_values[4], d.host_number,    d.host_flag,      d.quantizer_switch,
      d.greyscale,      d.append_mode,    d.quantizer_param};
}

// What a descriptor holds after construction with `id`, with the probe's figures replaced.
struct Figures {
  uint32_t format_id = 7, width = 0, height = 0, bits_per_pixel = 0, pages = 1, file_size = 0;
};
inline std::array<int64_t, 18> expected_fields(const Figures& f) {
  glib::PCXInfo d(f.format_id);
  d.width = f.width;
  d.height = f.height;
  d.bits_per_pixel = f.bits_per_pixel;
  d.pages = f.pages;
  d.file_size = f.file_size;
  return desc_fields(d);
}

// Creates a sparse file of `length` bytes holding `chunks` at their offsets. False (and no
// file) when the file system allocates the holes, so that tests of very long files can skip.
inline bool write_sparse_file(const std::string& path, uint64_t length,
                              const std::vector<std::pair<uint64_t, Bytes>>& chunks) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  for (const auto& [offset, bytes] : chunks) {
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(bytes.size());
  }
  struct stat st {};
  ok = ok && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_blocks) * 512 < (64u << 20);
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace testing_support

#include "codec/probe.h"

#include <cstdio>
#include <new>

#include "codec/page_plan.h"
#include "codec/page_table.h"
#include "codec/pcx_format.h"

namespace pcx {
namespace {

uint32_t clamp_u32(uint64_t value) noexcept {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

bool ReadPcxInfo(ByteSource& source, glib::BaseFormatDesc& desc) noexcept {
  uint8_t raw[kHeaderSize];
  if (source.read(raw, sizeof raw) != sizeof raw) return false;
  const PcxHeader header = parse_header(raw);
  if (!header.is_pcx()) return false;
  // The extent as a u32 as it is: a wrapped window reports its wrapped size.
  desc.width = static_cast<uint32_t>(window_extent(header.xmin, header.xmax));
  desc.height = static_cast<uint32_t>(window_extent(header.ymin, header.ymax));
  desc.bits_per_pixel = header.depth();
  desc.pages = 1;
  return true;
}

bool ProbeSource(ByteSource& source, glib::BaseFormatDesc& desc) noexcept {
  const uint64_t length = source.size();
  desc.file_size = clamp_u32(length);

  uint8_t word[4];
  if (source.read(word, sizeof word) != sizeof word || read_le32(word) != kDcxSignature) {
    // A single PCX image starting at offset 0.
    return source.seek(0) && ReadPcxInfo(source, desc);
  }

  desc.format_id = glib::kFormatDcx;
  if (source.read(word, sizeof word) != sizeof word || read_le32(word) == 0) {
    desc.pages = 0;
    return true;
  }
  // The first page's header is read at its own offset and nowhere else: an offset that lies
  // at or beyond the end of the file, or that the stream cannot seek to, fails the probe.
  const uint64_t table_position = source.tell();
  const uint32_t first_page = read_le32(word);
  if (first_page >= length || !source.seek(first_page) || !ReadPcxInfo(source, desc)) return false;
  if (!source.seek(table_position)) return false;
  desc.pages = clamp_u32(1 + count_page_table(source));
  return true;
}

bool ProbeFile(const char* path, glib::BaseFormatDesc** out) noexcept {
  if (out == nullptr) return false;
  glib::PCXInfo* desc = new (std::nothrow) glib::PCXInfo(glib::kFormatPcx);
  *out = desc;  // the caller's from here on, whatever the result
  if (desc == nullptr || path == nullptr) return false;

  FileHolder file(std::fopen(path, "rb"));
  if (!file) return false;
  ByteSource source(file.get());
  return ProbeSource(source, *desc);
}

}  // namespace pcx

// GetFileInfo on arbitrary files, checked against a plain reading of the probing rules: the
// descriptor's every field, the result, and that the descriptor is always handed out.
#include <cstdint>
#include <typeinfo>

#include "codec/pcx_format.h"
#include "fuzz/fuzz_host.h"
#include "pcxfilter/filter_api.h"

namespace {

struct Expected {
  bool result = false;
  glib::PCXInfo desc{glib::kFormatPcx};
};

// Reads the header at `at` into desc; false when it is short or not a PCX header.
bool header_facts(const uint8_t* data, size_t size, uint64_t at, glib::BaseFormatDesc& desc) {
  if (at > size || size - at < pcx::kHeaderSize) return false;
  const uint8_t* h = data + at;
  if (h[0] != pcx::kManufacturer) return false;
  desc.width = static_cast<uint32_t>(pcx::read_le16(h + 8)) - pcx::read_le16(h + 4) + 1u;
  desc.height = static_cast<uint32_t>(pcx::read_le16(h + 10)) - pcx::read_le16(h + 6) + 1u;
  desc.bits_per_pixel = static_cast<uint32_t>(h[3]) * h[65];
  desc.pages = 1;
  return true;
}

Expected expect(const uint8_t* data, size_t size) {
  Expected e;
  e.desc.file_size = static_cast<uint32_t>(size);
  if (size < 4 || pcx::read_le32(data) != pcx::kDcxSignature) {
    e.result = header_facts(data, size, 0, e.desc);
    return e;
  }
  e.desc.format_id = glib::kFormatDcx;
  if (size < 8 || pcx::read_le32(data + 4) == 0) {
    e.desc.pages = 0;
    e.result = true;
    return e;
  }
  if (!header_facts(data, size, pcx::read_le32(data + 4), e.desc)) return e;
  uint32_t pages = 0;
  for (size_t at = 4; at + 4 <= size && pcx::read_le32(data + at) != 0; at += 4) ++pages;
  e.desc.pages = pages;
  e.result = true;
  return e;
}

bool same(const glib::BaseFormatDesc& a, const glib::BaseFormatDesc& b) {
  bool host_fields = a.host_reserved == b.host_reserved && a.host_number == b.host_number &&
                     a.host_flag == b.host_flag;
  for (int i = 0; i < 5; ++i) host_fields = host_fields && a.host_values[i] == b.host_values[i];
  return host_fields && a.format_id == b.format_id && a.width == b.width && a.height == b.height &&
         a.bits_per_pixel == b.bits_per_pixel && a.pages == b.pages && a.file_size == b.file_size &&
         a.quantizer_switch == b.quantizer_switch && a.greyscale == b.greyscale &&
         a.append_mode == b.append_mode && a.quantizer_param == b.quantizer_param;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  file.set(data, size);

  glib::BaseFormatDesc* out = nullptr;
  const bool result = GetFileInfo(file.path(), static_cast<uint32_t>(size), &out);
  fuzz::require(out != nullptr, "no descriptor handed out");
  fuzz::require(typeid(*out) == typeid(glib::PCXInfo), "the descriptor is not a PCXInfo");
  const Expected e = expect(data, size);
  fuzz::require(result == e.result, "probe result differs from the rules");
  fuzz::require(same(*out, e.desc), "descriptor fields differ from the rules");
  delete out;
  return 0;
}

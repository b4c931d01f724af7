#include "codec/loader.h"

namespace pcx {

bool ReadRun(ByteSource&, uint32_t&, uint8_t&) noexcept { return false; }
bool ReadPcxPage(ByteSource&, glib::ImageData&, int64_t) { return false; }
bool LoadImage(ByteSource&, glib::ImageData&) { return false; }
bool LoadImageFile(const char*, glib::ImageData&) { return false; }

}  // namespace pcx

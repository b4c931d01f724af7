#include "codec/page_writer.h"

namespace pcx {

void WriteRuns(ByteSink&, const uint8_t*, uint32_t) noexcept {}
bool CanWritePage(const glib::ImageData&, const glib::PCXSave&, uint32_t) { return false; }
bool WritePcxPage(ByteSink&, glib::ImageData&, const glib::PCXSave&, uint32_t) { return false; }

}  // namespace pcx

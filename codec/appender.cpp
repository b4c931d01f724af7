#include "codec/appender.h"

namespace pcx {

bool AppendPages(const char*, glib::ImageData&, const glib::PCXSave&) { return false; }

}  // namespace pcx

#include "codec/saver.h"

namespace pcx {

bool SaveImage(const char*, glib::ImageData&, glib::BaseFormatDesc*) { return false; }

}  // namespace pcx

// Saving the host's image list as a new PCX or DCX file, or handing it to the appender.
#pragma once

#include "pcxfilter/format_desc.h"
#include "pcxfilter/records.h"

namespace pcx {

// The body of SaveImageData.
bool SaveImage(const char* path, glib::ImageData& data, glib::BaseFormatDesc* options);

}  // namespace pcx

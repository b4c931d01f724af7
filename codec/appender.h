// Appending the host's images as new pages to an existing PCX or DCX file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "plugin/format_desc.h"
#include "plugin/records.h"

namespace pcx {

// Adds every image of data.images as a page behind the pages of the file at `path`, which
// becomes a DCX file. The target is only read until the finished file replaces it.
bool AppendPages(const char* path, glib::ImageData& data, const glib::PCXSave& options);

}  // namespace pcx

// The readers behind read_image and read_image_info, one pair per format. Each is built only
// when its library was found (PCXTOOL_HAVE_<FORMAT>).
#pragma once

#include <string>

#include "host/formats/image_read.h"
#include "host/formats/page_sink.h"

namespace pcxtool::formats {

void read_jpeg(const std::string& path, PageSink& sink);
bool jpeg_info(const std::string& path, ImageInfo* info, std::string* error);

void read_tiff(const std::string& path, PageSink& sink);
bool tiff_info(const std::string& path, ImageInfo* info, std::string* error);

void read_gif(const std::string& path, PageSink& sink);
bool gif_info(const std::string& path, ImageInfo* info, std::string* error);

void read_webp(const std::string& path, PageSink& sink);
bool webp_info(const std::string& path, ImageInfo* info, std::string* error);

void read_pnm(const std::string& path, PageSink& sink);
bool pnm_info(const std::string& path, ImageInfo* info, std::string* error);

}  // namespace pcxtool::formats

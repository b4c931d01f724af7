// The readers behind read_image and read_image_info, one pair per format; the table of
// image_read.cpp gives each its row. A reader whose library this build lacks
// (PCXTOOL_HAVE_<FORMAT> is 0) is a pair of null pointers.
#pragma once

#include <string>

#include "host/formats/image_read.h"
#include "host/formats/page_sink.h"

namespace pcxtool::formats {

// Appends the file's pages to the sink, or records why not with sink.fail.
using ReadFn = void (*)(const std::string& path, PageSink& sink);
// Fills info->pages from the headers without decoding pixels. False with a message.
using InfoFn = bool (*)(const std::string& path, ImageInfo* info, std::string* error);

void read_png(const std::string& path, PageSink& sink);
bool png_info(const std::string& path, ImageInfo* info, std::string* error);

#if PCXTOOL_HAVE_JPEG
void read_jpeg(const std::string& path, PageSink& sink);
bool jpeg_info(const std::string& path, ImageInfo* info, std::string* error);
#else
inline constexpr ReadFn read_jpeg = nullptr;
inline constexpr InfoFn jpeg_info = nullptr;
#endif

#if PCXTOOL_HAVE_TIFF
void read_tiff(const std::string& path, PageSink& sink);
bool tiff_info(const std::string& path, ImageInfo* info, std::string* error);
#else
inline constexpr ReadFn read_tiff = nullptr;
inline constexpr InfoFn tiff_info = nullptr;
#endif

#if PCXTOOL_HAVE_GIF
void read_gif(const std::string& path, PageSink& sink);
bool gif_info(const std::string& path, ImageInfo* info, std::string* error);
#else
inline constexpr ReadFn read_gif = nullptr;
inline constexpr InfoFn gif_info = nullptr;
#endif

#if PCXTOOL_HAVE_WEBP
void read_webp(const std::string& path, PageSink& sink);
bool webp_info(const std::string& path, ImageInfo* info, std::string* error);
#else
inline constexpr ReadFn read_webp = nullptr;
inline constexpr InfoFn webp_info = nullptr;
#endif

void read_pnm(const std::string& path, PageSink& sink);
bool pnm_info(const std::string& path, ImageInfo* info, std::string* error);

void read_bmp(const std::string& path, PageSink& sink);
bool bmp_info(const std::string& path, ImageInfo* info, std::string* error);

}  // namespace pcxtool::formats

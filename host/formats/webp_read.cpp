// WebP through libwebp: still images decoded incrementally straight into the page, and
// animations frame by frame through libwebpdemux's composer (which keeps two canvases of its
// own, counted against the pixel limits before it is made).
#include <sys/stat.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/base/host_memory.h"
#include "host/formats/readers.h"

namespace pcxtool::formats {

namespace {

// WebP files cannot exceed 4 GiB; the whole file is held while it is decoded.
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 32;
constexpr size_t kChunk = 64 * 1024;

bool read_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
      *error = "the WebP file is larger than 4 GiB";
      return false;
    }
    try {
      bytes->resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      *error = "out of memory";
      return false;
    }
    if (std::fread(bytes->data(), 1, bytes->size(), f) != bytes->size()) {
      *error = "cannot read the WebP file";
      return false;
    }
    return true;
  }
  // A pipe or device: read to its end.
  try {
    uint8_t chunk[kChunk];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      if (bytes->size() + n > kMaxFileBytes) {
        *error = "the WebP file is larger than 4 GiB";
        return false;
      }
      bytes->insert(bytes->end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  if (std::ferror(f) != 0) {
    *error = "cannot read the WebP file";
    return false;
  }
  return true;
}

// BGRA to blue, green, red, 0 composed onto the background.
void flatten(glib::RGB32* p, size_t count, const glib::RGB32& bg) {
  for (size_t i = 0; i < count; ++i) {
    const unsigned a = p[i].fourth;
    if (a != 255) {
      p[i] = {over(p[i].blue, a, bg.blue), over(p[i].green, a, bg.green), over(p[i].red, a, bg.red),
              0};
    } else {
      p[i].fourth = 0;
    }
  }
}

void read_still(const std::vector<uint8_t>& bytes, const WebPBitstreamFeatures& features,
                PageSink& sink) {
  glib::RGB32* pixels = sink.begin_page(static_cast<uint64_t>(features.width),
                                        static_cast<uint64_t>(features.height), 0, 0);
  if (pixels == nullptr) return;
  const auto width = static_cast<uint32_t>(features.width);
  const auto height = static_cast<uint32_t>(features.height);
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) {
    sink.fail(ReadResult::failed, "the WebP library does not match its headers");
    return;
  }
  config.output.colorspace = MODE_BGRA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<uint8_t*>(pixels);
  config.output.u.RGBA.stride = static_cast<int>(width * 4);
  config.output.u.RGBA.size = static_cast<size_t>(width) * height * 4;
  std::unique_ptr<WebPIDecoder, void (*)(WebPIDecoder*)> dec(WebPIDecode(nullptr, 0, &config),
                                                             &WebPIDelete);
  if (!dec) {
    sink.fail(ReadResult::no_memory, "out of memory");
    return;
  }
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (size_t at = 0; at < bytes.size() && status == VP8_STATUS_SUSPENDED;) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    status = WebPIAppend(dec.get(), bytes.data() + at, n);
    at += n;
    int last_y = 0;
    if (WebPIDecGetRGB(dec.get(), &last_y, nullptr, nullptr, nullptr) != nullptr &&
        !sink.progress(static_cast<uint64_t>(last_y), height)) {
      return;
    }
  }
  if (status == VP8_STATUS_SUSPENDED) {
    sink.fail(ReadResult::failed, "the WebP file is truncated");
    return;
  }
  if (status != VP8_STATUS_OK) {
    sink.fail(ReadResult::failed, "damaged WebP file (error " + std::to_string(status) + ")");
    return;
  }
  flatten(pixels, static_cast<size_t>(width) * height, sink.hooks().background);
}

void read_animation(const std::vector<uint8_t>& bytes, PageSink& sink) {
  WebPAnimDecoderOptions options;
  if (WebPAnimDecoderOptionsInit(&options) == 0) {
    sink.fail(ReadResult::failed, "the WebP library does not match its headers");
    return;
  }
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  const WebPData data = {bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), &WebPDemuxDelete);
  if (!demux) {
    sink.fail(ReadResult::failed, "damaged WebP file");
    return;
  }
  const uint64_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const uint64_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  demux.reset();
  // The first page is allocated before the composer allocates its canvas, so that a header
  // claiming a huge canvas is refused by the tool's allocator first.
  glib::RGB32* pixels = sink.begin_page(width, height, 0, 0);
  if (pixels == nullptr) return;
  // The composer allocates and clears two canvases of the page's size (the frame being made
  // and the one before it) outside the tool's allocator: the run's limits must hold them too.
  // The message says why here, rather than the allocator's note of a request that was never
  // made.
  if (over_limits(2 * width * height)) {
    sink.fail(ReadResult::failed,
              "composing the frames of a " + std::to_string(width) + " x " +
                  std::to_string(height) +
                  " animation takes two more canvases of its size, over the pixel limits "
                  "(raise them with --max-pixels and --max-total-pixels)");
    return;
  }
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(
      WebPAnimDecoderNew(&data, &options), &WebPAnimDecoderDelete);
  if (!dec) {
    sink.fail(ReadResult::failed, "damaged WebP file");
    return;
  }
  const size_t count = static_cast<size_t>(width * height);
  uint32_t frames = 0;
  while (WebPAnimDecoderHasMoreFrames(dec.get()) != 0) {
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) == 0 || frame == nullptr) {
      sink.fail(ReadResult::failed, "damaged WebP file (a frame cannot be decoded)");
      return;
    }
    if (frames++ > 0 && (pixels = sink.begin_page(width, height, 0, 0)) == nullptr) return;
    std::memcpy(pixels, frame, count * 4);
    flatten(pixels, count, sink.hooks().background);
    if (!sink.progress(height, height)) return;
  }
  if (frames == 0) sink.fail(ReadResult::failed, "damaged WebP file (an animation without frames)");
}

}  // namespace

void read_webp(const std::string& path, PageSink& sink) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!read_file(path, &bytes, &error)) {
    sink.fail(ReadResult::failed, error);
    return;
  }
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    sink.fail(ReadResult::failed, "damaged WebP file");
    return;
  }
  if (features.has_animation != 0) {
    read_animation(bytes, sink);
  } else {
    read_still(bytes, features, sink);
  }
}

bool webp_info(const std::string& path, ImageInfo* info, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, &bytes, error)) return false;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    *error = "damaged WebP file";
    return false;
  }
  PageInfo page;
  page.width = static_cast<uint32_t>(features.width);
  page.height = static_cast<uint32_t>(features.height);
  page.alpha = features.has_alpha != 0;
  page.bits_per_pixel = page.alpha ? 32 : 24;
  page.colour = "RGB";
  page.compression = features.format == 1 ? "lossy" : features.format == 2 ? "lossless" : "mixed";
  uint32_t frames = 1;
  if (features.has_animation != 0) {
    const WebPData data = {bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), &WebPDemuxDelete);
    if (!demux) {
      *error = "damaged WebP file";
      return false;
    }
    frames = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
    page.width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    page.height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  }
  for (uint32_t i = 0; i < frames; ++i) info->pages.push_back(page);
  return true;
}

}  // namespace pcxtool::formats

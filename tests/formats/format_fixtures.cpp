#include "format_fixtures.h"

#include <unistd.h>

#if PCXTOOL_HAVE_GIF
#include <gif_lib.h>
#endif
#if PCXTOOL_HAVE_JPEG
#include <jpeglib.h>
#endif
#if PCXTOOL_HAVE_WEBP
#include <webp/encode.h>
#endif
#if PCXTOOL_HAVE_WEBP && FORMAT_TESTS_HAVE_WEBPMUX
#include <webp/mux.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace format_tests {

Rgba pattern(uint32_t width, uint32_t height, bool alpha) {
  Rgba im;
  im.width = width;
  im.height = height;
  im.px.resize(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = im.at(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = static_cast<uint8_t>((x + y) * 7);
      p[3] = alpha ? static_cast<uint8_t>((x * 37 + y * 11) & 0xFF) : 255;
    }
  }
  return im;
}

void FormatTest::SetUp() {
  char tmpl[] = "/tmp/format_tests.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  pcxtool::set_host_memory(&memory_);
}

void FormatTest::TearDown() {
  pcxtool::set_host_memory(nullptr);
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
}

std::string FormatTest::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string p = path(name);
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::vector<uint8_t> FormatTest::bytes_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pcxtool::ReadResult FormatTest::read(const std::string& file, pcxtool::Format expected,
                                     std::string* error) {
  const std::vector<uint8_t> head = bytes_of(file);
  const pcxtool::Format f = pcxtool::sniff(head.data(), std::min<size_t>(head.size(), 16));
  EXPECT_EQ(f, expected) << file;
  std::string message;
  const pcxtool::ReadResult r = pcxtool::read_image(file, f, data_, hooks_, &message);
  if (error != nullptr) *error = message;
  return r;
}

::testing::AssertionResult pixel_is(const glib::ImageData& data, uint32_t page, uint32_t x,
                                    uint32_t y, uint8_t r, uint8_t g, uint8_t b, int tolerance) {
  if (page >= data.images.count) return ::testing::AssertionFailure() << "no page " << page;
  const glib::ImageDesc& im = data.images.data[page];
  if (x >= im.width || y >= im.height) return ::testing::AssertionFailure() << "outside";
  const glib::RGB32 p = im.pixels[static_cast<size_t>(y) * im.width + x];
  if (std::abs(p.red - r) > tolerance || std::abs(p.green - g) > tolerance ||
      std::abs(p.blue - b) > tolerance || p.fourth != 0) {
    return ::testing::AssertionFailure()
           << "page " << page << " (" << x << "," << y << ") is " << int{p.red} << ","
           << int{p.green} << "," << int{p.blue} << "/" << int{p.fourth} << ", expected " << int{r}
           << "," << int{g} << "," << int{b};
  }
  return ::testing::AssertionSuccess();
}

// The encoders exist only where the library does; their tests are built likewise.
#if PCXTOOL_HAVE_JPEG
namespace {

// Compresses rows of `components` samples with libjpeg; `row(y, out)` fills one.
template <typename Row>
void compress(const std::string& path, uint32_t width, uint32_t height, int components,
              J_COLOR_SPACE space, int quality, int dpi, Row row, bool progressive = false) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.write_Adobe_marker = space == JCS_CMYK;
  if (progressive) jpeg_simple_progression(&c);
  if (dpi > 0) {
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(dpi);
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> samples(size_t{width} * components);
  for (uint32_t y = 0; y < height; ++y) {
    row(y, samples.data());
    JSAMPROW r = samples.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

}  // namespace

void write_jpeg(const std::string& path, const Rgba& image, int quality, bool grey, int dpi,
                bool progressive) {
  compress(
      path, image.width, image.height, grey ? 1 : 3, grey ? JCS_GRAYSCALE : JCS_RGB, quality, dpi,
      [&](uint32_t y, uint8_t* out) {
        const uint8_t* p = &image.px[size_t{y} * image.width * 4];
        for (uint32_t x = 0; x < image.width; ++x) {
          if (grey) {
            out[x] = p[x * 4];
          } else {
            for (int k = 0; k < 3; ++k) out[x * 3 + k] = p[x * 4 + k];
          }
        }
      },
      progressive);
}

void write_jpeg_cmyk(const std::string& path, uint32_t width, uint32_t height,
                     const uint8_t cmyk[4]) {
  compress(path, width, height, 4, JCS_CMYK, 100, 0, [&](uint32_t, uint8_t* out) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int k = 0; k < 4; ++k) out[x * 4 + k] = cmyk[k];
    }
  });
}

#endif

#if PCXTOOL_HAVE_GIF
void write_gif(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
               const std::vector<GifFrame>& frames) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  const int colours = static_cast<int>(rgb.size() / 3);
  ColorMapObject* map =
      GifMakeMapObject(colours, reinterpret_cast<const GifColorType*>(rgb.data()));
  ASSERT_NE(map, nullptr);
  EGifSetGifVersion(gif, true);
  ASSERT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, map), GIF_OK);
  for (const GifFrame& fr : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = fr.disposal;
    gcb.TransparentColor = fr.transparent;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
    ASSERT_EQ(EGifPutImageDesc(gif, fr.left, fr.top, fr.width, fr.height, fr.interlace, nullptr),
              GIF_OK);
    // Interlaced frames are stored in pass order: rows 0, 8, ...; 4, 12, ...; 2, ...; 1, ...
    std::vector<int> order;
    if (fr.interlace) {
      const int starts[4] = {0, 4, 2, 1};
      const int steps[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (int y = starts[p]; y < fr.height; y += steps[p]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < fr.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(fr.indexes.begin() + y * fr.width,
                                     fr.indexes.begin() + (y + 1) * fr.width);
      ASSERT_EQ(EGifPutLine(gif, line.data(), fr.width), GIF_OK);
    }
  }
  GifFreeMapObject(map);
  ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
}

#endif

#if PCXTOOL_HAVE_WEBP
void write_webp_lossless(const std::string& path, const Rgba& image) {
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(image.px.data(), static_cast<int>(image.width),
                                          static_cast<int>(image.height),
                                          static_cast<int>(image.width * 4), &out);
  ASSERT_GT(n, 0u);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(out, 1, n, f);
  std::fclose(f);
  WebPFree(out);
}

void write_webp_animation(const std::string& path, const std::vector<Rgba>& frames) {
#if FORMAT_TESTS_HAVE_WEBPMUX
  WebPAnimEncoderOptions options;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&options));
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(frames[0].width),
                                            static_cast<int>(frames[0].height), &options);
  ASSERT_NE(enc, nullptr);
  WebPConfig config;
  ASSERT_TRUE(WebPConfigInit(&config));
  config.lossless = 1;
  int timestamp = 0;
  for (const Rgba& fr : frames) {
    WebPPicture pic;
    ASSERT_TRUE(WebPPictureInit(&pic));
    pic.use_argb = 1;
    pic.width = static_cast<int>(fr.width);
    pic.height = static_cast<int>(fr.height);
    ASSERT_TRUE(WebPPictureImportRGBA(&pic, fr.px.data(), static_cast<int>(fr.width * 4)));
    ASSERT_TRUE(WebPAnimEncoderAdd(enc, &pic, timestamp, &config));
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  ASSERT_TRUE(WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr));
  WebPData data;
  WebPDataInit(&data);
  ASSERT_TRUE(WebPAnimEncoderAssemble(enc, &data));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.bytes, 1, data.size, f);
  std::fclose(f);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
#else
  (void)path;
  (void)frames;
  GTEST_SKIP() << "libwebpmux is not installed";
#endif
}

#endif

}  // namespace format_tests

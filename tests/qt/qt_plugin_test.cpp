// The Qt image plugin as applications use it: loaded by Qt from the build's plugin folder
// (QCoreApplication::addLibraryPath), driven through QImageReader and QImageWriter only, and
// compared with libpcx's own decode of the same bytes. One source, built for Qt 5 and Qt 6.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QLibraryInfo>
#include <QSaveFile>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hostile/cases.h"
#include "pcx/pcx.h"
#include "support/load_fixtures.h"
#include "support/module_host.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

QByteArray qbytes(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

// A device that only goes forward, handing out a few bytes at a time, as a pipe does.
class SequentialDevice : public QIODevice {
 public:
  explicit SequentialDevice(QByteArray data) : data_(std::move(data)) { open(ReadOnly); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    return data_.size() - at_ + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* out, qint64 max) override {
    const qint64 n = std::min<qint64>({max, 7, data_.size() - at_});
    if (n <= 0) return -1;
    std::memcpy(out, data_.constData() + at_, static_cast<size_t>(n));
    at_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 at_ = 0;
};

enum class Device { kFile, kBuffer, kSequential };
const char* name_of(Device d) {
  return d == Device::kFile ? "file" : d == Device::kBuffer ? "buffer" : "sequential";
}

// Opens `bytes` on a device of the given kind and reads it with QImageReader, which must find
// the format by content alone.
struct Opened {
  TempDir dir;
  QFile file;
  QBuffer buffer;
  std::unique_ptr<SequentialDevice> sequential;
  QByteArray data;
  QImageReader reader;

  Opened(const Bytes& bytes, Device kind) : data(qbytes(bytes)) {
    QIODevice* device = nullptr;
    if (kind == Device::kFile) {
      const std::string path = dir.file("image");  // no suffix: found by content
      testing_support::write_file(path, bytes);
      file.setFileName(QString::fromStdString(path));
      device = &file;
    } else if (kind == Device::kBuffer) {
      buffer.setData(data);
      device = &buffer;
    } else {
      sequential = std::make_unique<SequentialDevice>(data);
      device = sequential.get();
    }
    reader.setDevice(device);
  }
};

// libpcx's decode of one page: the facts and the pixels, indices where there is a palette
// and red, green, blue, alpha otherwise.
struct Reference {
  pcx_page_info info;
  Bytes pixels;
  bool truncated = false;
};

Reference reference(const Bytes& file, uint64_t page) {
  Reference ref;
  pcx_page_info_init(&ref.info);
  pcx_reader* reader = nullptr;
  EXPECT_EQ(pcx_open_memory(file.data(), file.size(), nullptr, &reader), PCX_OK);
  EXPECT_EQ(pcx_get_page_info(reader, page, &ref.info), PCX_OK);
  const bool indexed = ref.info.palette_kind != PCX_PALETTE_NONE;
  const size_t bpp = indexed ? 1 : 4;
  ref.pixels.resize(size_t{ref.info.width} * ref.info.height * bpp);
  uint32_t flags = 0;
  EXPECT_EQ(
      pcx_decode_page(reader, page, indexed ? PCX_FORMAT_INDEX8 : PCX_FORMAT_RGBA32,
                      ref.pixels.data(), size_t{ref.info.width} * bpp, nullptr, nullptr, &flags),
      PCX_OK);
  ref.truncated = (flags & PCX_DECODE_TRUNCATED) != 0;
  pcx_close(reader);
  return ref;
}

QImage::Format expected_format(const pcx_page_info& info) {
  if (info.has_alpha) return QImage::Format_ARGB32;
  return info.palette_kind == PCX_PALETTE_NONE ? QImage::Format_RGB32 : QImage::Format_Indexed8;
}

// The image equals libpcx's decode: format, palette, every index or pixel, resolution.
void expect_same(const QImage& image, const Reference& ref, const std::string& what) {
  const pcx_page_info& info = ref.info;
  ASSERT_EQ(image.width(), static_cast<int>(info.width)) << what;
  ASSERT_EQ(image.height(), static_cast<int>(info.height)) << what;
  ASSERT_EQ(image.format(), expected_format(info)) << what;
  EXPECT_EQ(image.dotsPerMeterX(), std::lround(info.hdpi / 0.0254)) << what;
  EXPECT_EQ(image.dotsPerMeterY(), std::lround(info.vdpi / 0.0254)) << what;
  const uint32_t w = info.width;
  if (image.format() == QImage::Format_Indexed8) {
    ASSERT_EQ(image.colorCount(), static_cast<int>(info.palette_size)) << what;
    for (uint32_t i = 0; i < info.palette_size; ++i) {
      ASSERT_EQ(image.color(static_cast<int>(i)),
                qRgb(info.palette[i][0], info.palette[i][1], info.palette[i][2]))
          << what << " entry " << i;
    }
    for (uint32_t y = 0; y < info.height; ++y) {
      ASSERT_EQ(0, std::memcmp(image.constScanLine(static_cast<int>(y)), &ref.pixels[y * w], w))
          << what << " row " << y;
    }
    return;
  }
  for (uint32_t y = 0; y < info.height; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(static_cast<int>(y)));
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &ref.pixels[(size_t{y} * w + x) * 4];
      ASSERT_EQ(row[x], qRgba(p[0], p[1], p[2], info.has_alpha ? p[3] : 255))
          << what << " at " << x << "," << y;
    }
  }
}

// A page of `layout` with random scan lines, a random colour map and, for 8-bit indices, a
// random trailer: every pixel value the layout can hold appears somewhere.
struct Layout {
  uint8_t bits, planes;
};
const Layout kLayouts[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {4, 1},  {8, 1},  {4, 2}, {2, 4},
                           {1, 8}, {8, 3}, {6, 4}, {4, 6}, {3, 8}, {2, 12}, {1, 24}, {8, 4}};

Bytes layout_page(Layout l, uint16_t width, uint16_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  load_fixtures::Page p;
  p.width = width;
  p.height = height;
  p.bits = l.bits;
  p.planes = l.planes;
  p.hdpi = 150;
  p.vdpi = 300;
  for (uint8_t& c : p.colormap) c = static_cast<uint8_t>(rng());
  const size_t line_bytes = size_t{load_fixtures::min_bytes_per_line(p)} * l.planes;
  std::vector<Bytes> lines(height, Bytes(line_bytes));
  for (Bytes& line : lines) {
    for (uint8_t& b : line) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0x55 : rng());
  }
  Bytes trailer;
  if (l.bits * l.planes == 8) {
    Bytes rgb(768);
    for (uint8_t& b : rgb) b = static_cast<uint8_t>(rng());
    trailer = load_fixtures::trailer(pcx_oracle::kTrailerMarker, rgb);
  }
  return load_fixtures::page(p, lines, trailer);
}

std::string layout_name(Layout l) {
  return std::to_string(l.bits) + "x" + std::to_string(l.planes);
}

}  // namespace

// Every layout from every kind of device: Size and ImageFormat told before reading equal the
// image read, whose palette and pixels equal libpcx's.
TEST(QtRead, EveryLayoutFromEveryDevice) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Layout l : kLayouts) files.emplace_back(layout_name(l), layout_page(l, 13, 5, l.bits));
  // A page cut short keeps its size, the rest black, as the codec reads it.
  Bytes cut = layout_page({8, 1}, 40, 30, 7);
  cut.resize(128 + 300);
  files.emplace_back("8x1-truncated", cut);
  for (const auto& [name, bytes] : files) {
    const Reference ref = reference(bytes, 0);
    for (const Device kind : {Device::kFile, Device::kBuffer, Device::kSequential}) {
      const std::string what = name + " from a " + name_of(kind);
      Opened in(bytes, kind);
      ASSERT_TRUE(in.reader.canRead()) << what;
      const QSize size = in.reader.size();
      const QImage::Format format = in.reader.imageFormat();
      QImage image;
      ASSERT_TRUE(in.reader.read(&image)) << what << ": " << in.reader.errorString().toStdString();
      EXPECT_EQ(size, image.size()) << what;
      EXPECT_EQ(format, image.format()) << what;
      expect_same(image, ref, what);
    }
  }
}

// Each page of a DCX file with its own size and palette, walked forwards and by number.
TEST(QtRead, DcxPagesEachWithItsPalette) {
  const std::vector<Bytes> pages = {layout_page({8, 1}, 9, 4, 1), layout_page({4, 1}, 5, 7, 2),
                                    layout_page({8, 1}, 3, 3, 3), layout_page({8, 3}, 6, 2, 4),
                                    layout_page({1, 1}, 17, 2, 5)};
  const Bytes file = load_fixtures::dcx_file(pages);
  for (const Device kind : {Device::kFile, Device::kBuffer, Device::kSequential}) {
    Opened in(file, kind);
    EXPECT_FALSE(in.reader.supportsAnimation()) << name_of(kind);
    ASSERT_EQ(in.reader.imageCount(), static_cast<int>(pages.size())) << name_of(kind);
    for (size_t i = 0; i < pages.size(); ++i) {
      const std::string what =
          std::string("page ") + std::to_string(i + 1) + " from a " + name_of(kind);
      if (i > 0) {
        ASSERT_TRUE(in.reader.jumpToNextImage()) << what;
      }
      EXPECT_EQ(in.reader.currentImageNumber(), static_cast<int>(i)) << what;
      const QSize size = in.reader.size();
      const QImage::Format format = in.reader.imageFormat();
      QImage image;
      ASSERT_TRUE(in.reader.read(&image)) << what;
      EXPECT_EQ(size, image.size()) << what;
      EXPECT_EQ(format, image.format()) << what;
      expect_same(image, reference(file, i), what);
    }
    EXPECT_FALSE(in.reader.jumpToNextImage()) << name_of(kind);
    // Back to a page by number; the first and the third have different palettes.
    ASSERT_TRUE(in.reader.jumpToImage(2)) << name_of(kind);
    QImage third;
    ASSERT_TRUE(in.reader.read(&third));
    expect_same(third, reference(file, 2), "page 3 again");
    EXPECT_FALSE(in.reader.jumpToImage(5));
  }
}

// A page whose pixels would pass the allocation limit is refused before anything is
// allocated or decoded; its size is still told.
TEST(QtRead, AllocationLimitRefusesBeforeDecoding) {
  // 3000 x 3000 at 24 bits: 36 MB as RGB32, claimed by a file of a few hundred bytes.
  hostile::Header h = hostile::with_size(3000, 3000, 8, 3, 3000);
  const Bytes file = hostile::pcx(h, hostile::runs(3000 * 3, 1));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const int before = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(16);
#else
  setenv("QT_IMAGEIO_MAXALLOC", "16", 1);
#endif
  {
    Opened in(file, Device::kBuffer);
    EXPECT_EQ(in.reader.size(), QSize(3000, 3000));
    QImage image;
    EXPECT_FALSE(in.reader.read(&image));
    EXPECT_TRUE(image.isNull());
  }
  {
    // A thumbnail needs the whole page decoded first: refused as well.
    Opened in(file, Device::kBuffer);
    in.reader.setScaledSize(QSize(30, 30));
    EXPECT_TRUE(in.reader.read().isNull());
  }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  QImageReader::setAllocationLimit(before);
#else
  unsetenv("QT_IMAGEIO_MAXALLOC");
#endif
  Opened in(file, Device::kBuffer);
  EXPECT_FALSE(in.reader.read().isNull()) << "within the default limit it reads";
}

// The hostile table: the first page of each file reads exactly when libpcx decodes it (and
// it fits the allocation limit), from a buffer and from a pipe, and nothing crashes.
TEST(QtRead, HostileFiles) {
  for (const hostile::Case& c : hostile::load_cases()) {
    pcx_reader* reader = nullptr;
    pcx_page_info info;
    pcx_page_info_init(&info);
    bool decodes = pcx_open_memory(c.bytes.data(), c.bytes.size(), nullptr, &reader) == PCX_OK &&
                   pcx_page_count(reader) > 0 && pcx_get_page_info(reader, 0, &info) == PCX_OK &&
                   info.decodable == PCX_OK;
    pcx_close(reader);
    decodes = decodes && uint64_t{info.width} * info.height * 4 <= uint64_t{128} << 20;
    if (decodes) decodes = !reference(c.bytes, 0).pixels.empty();
    for (const Device kind : {Device::kBuffer, Device::kSequential}) {
      Opened in(c.bytes, kind);
      QImage image;
      EXPECT_EQ(in.reader.read(&image), decodes) << c.name << " from a " << name_of(kind);
      if (decodes) {
        EXPECT_EQ(image.size(), QSize(static_cast<int>(info.width), static_cast<int>(info.height)))
            << c.name;
      }
    }
  }
}

// A thumbnail through setScaledSize: each target pixel the mean of the block it covers, for a
// 24-bit page, a paletted one and page 2 of a DCX file.
TEST(QtRead, ScaledSizeAveragesBlocks) {
  // 48 x 32, blocks of 4 x 4 of one colour each; scaled to 12 x 8 each block is one pixel.
  auto colour = [](int bx, int by) { return qRgb(bx * 20, by * 30, (bx + by) * 7); };
  QImage rgb(48, 32, QImage::Format_RGB32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 48; ++x) rgb.setPixel(x, y, colour(x / 4, y / 4));
  }
  QImage indexed = rgb.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
  ASSERT_EQ(indexed.convertToFormat(QImage::Format_RGB32), rgb);
  TempDir dir;
  const QString rgb_path = QString::fromStdString(dir.file("rgb.pcx"));
  const QString dcx_path = QString::fromStdString(dir.file("pages.dcx"));
  ASSERT_TRUE(QImageWriter(rgb_path, "pcx").write(rgb));
  {
    QImageWriter writer(dcx_path, "dcx");
    ASSERT_TRUE(writer.write(rgb));
    ASSERT_TRUE(writer.write(indexed));
  }
  for (const auto& [path, page] :
       {std::pair{rgb_path, 0}, std::pair{dcx_path, 0}, std::pair{dcx_path, 1}}) {
    QImageReader reader(path);
    ASSERT_TRUE(reader.jumpToImage(page));
    reader.setScaledSize(QSize(12, 8));
    const QImage thumb = reader.read();
    ASSERT_EQ(thumb.size(), QSize(12, 8)) << path.toStdString();
    EXPECT_EQ(thumb.format(), QImage::Format_RGB32);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 12; ++x) {
        ASSERT_EQ(thumb.pixel(x, y), colour(x, y)) << path.toStdString() << " " << x << "," << y;
      }
    }
  }
}

// A page with a fourth plane scales to the alpha-weighted mean: 8 x 6 pixels to 2 x 1, each
// target pixel the mean of a 4 x 6 block, colour weighted by alpha.
TEST(QtRead, ScaledSizeWeighsColourByAlpha) {
  const Bytes file = layout_page({8, 4}, 8, 6, 11);
  const Reference ref = reference(file, 0);
  Opened in(file, Device::kBuffer);
  in.reader.setScaledSize(QSize(2, 1));
  const QImage thumb = in.reader.read();
  ASSERT_EQ(thumb.size(), QSize(2, 1));
  ASSERT_EQ(thumb.format(), QImage::Format_ARGB32);
  for (int half = 0; half < 2; ++half) {
    uint64_t a = 0, r = 0, g = 0, b = 0;
    for (int y = 0; y < 6; ++y) {
      for (int x = half * 4; x < half * 4 + 4; ++x) {
        const uint8_t* p = &ref.pixels[(size_t(y) * 8 + x) * 4];
        a += p[3], r += p[0] * p[3], g += p[1] * p[3], b += p[2] * p[3];
      }
    }
    ASSERT_GT(a, 0u);
    const auto mean = [a](uint64_t v) { return static_cast<int>((v + a / 2) / a); };
    EXPECT_EQ(thumb.pixel(half, 0),
              qRgba(mean(r), mean(g), mean(b), static_cast<int>((a + 12) / 24)))
        << "half " << half;
  }
}

namespace {

// libpcx's reading of a written file, as the images QImageReader gives.
std::vector<QImage> read_back(const QString& path) {
  std::vector<QImage> pages;
  QImageReader reader(path);
  for (int i = 0; i < reader.imageCount(); ++i) {
    reader.jumpToImage(i);
    pages.push_back(reader.read());
  }
  return pages;
}

// Runs Pillow on a written file against the pages as red, green, blue bytes; false with the
// message when Pillow sees a different picture, skipped without Pillow.
int pillow_check(const QString& path, const std::vector<QImage>& expected, const TempDir& dir) {
  std::string command =
      "/usr/bin/python3 " PCX_SOURCE_DIR "/tests/qt/pillow_read.py '" + path.toStdString() + "'";
  for (size_t i = 0; i < expected.size(); ++i) {
    const QImage rgb = expected[i].convertToFormat(QImage::Format_RGB888);
    Bytes bytes;
    for (int y = 0; y < rgb.height(); ++y) {
      const uchar* row = rgb.constScanLine(y);
      bytes.insert(bytes.end(), row, row + rgb.width() * 3);
    }
    const std::string name = dir.file("expected-" + std::to_string(i));
    testing_support::write_file(name, bytes);
    command += " '" + name + "'";
  }
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A picture of `colours` colours (at most 256), in diagonal stripes.
QImage test_picture(int w, int h, int colours) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = (x * 7 + y * 13) % colours;
      image.setPixel(x, y, qRgb(v * 37 % 256, v * 91 % 256, v * 53 % 256));
    }
  }
  return image;
}

// A picture whose every pixel has a colour of its own (w x h up to 64 x 64).
QImage gradient(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x * 4, y * 4, (x * y) % 256));
  }
  return image;
}

}  // namespace

// QImageWriter's images read back as they were: Indexed8 and Mono with their palette and
// indices, others pixel for pixel (transparency over white), a DCX file page by page; and
// Pillow sees the same pictures.
TEST(QtWrite, RoundTrips) {
  TempDir dir;
  QImage indexed(23, 9, QImage::Format_Indexed8);
  QVector<QRgb> table;
  for (int i = 0; i < 200; ++i) table.append(qRgb(i, 255 - i, (i * 3) % 256));
  indexed.setColorTable(table);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 23; ++x) indexed.setPixel(x, y, static_cast<uint>((x * 9 + y) % 200));
  }
  QImage mono(37, 5, QImage::Format_Mono);
  mono.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 37; ++x) mono.setPixel(x, y, static_cast<uint>((x + y) % 3 == 0));
  }
  QImage grey(19, 7, QImage::Format_Grayscale8);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 19; ++x) grey.scanLine(y)[x] = static_cast<uchar>(x * 13 + y);
  }
  const QImage few = test_picture(21, 6, 12);  // 12 colours: 4 bits
  const QImage many = gradient(64, 40);        // 2560 colours: 24 bits
  QImage argb(15, 4, QImage::Format_ARGB32);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 15; ++x) argb.setPixel(x, y, qRgba(x * 17, y * 60, 100, x * 18));
  }
  QImage flat(argb.size(), QImage::Format_RGB32);
  flat.fill(Qt::white);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 15; ++x) {
      const QRgb c = argb.pixel(x, y);
      const int a = qAlpha(c);
      auto over = [a](int v) { return (v * a + 255 * (255 - a) + 127) / 255; };
      flat.setPixel(x, y, qRgb(over(qRed(c)), over(qGreen(c)), over(qBlue(c))));
    }
  }
  indexed.setDotsPerMeterX(5906);   // 150 dpi
  indexed.setDotsPerMeterY(11811);  // 300 dpi

  struct Case {
    const char* name;
    std::vector<QImage> pages;     // written
    std::vector<QImage> expected;  // as read back, where it differs
    bool exact_palette;
    int bits;     // of the first page, as libpcx tells it
    bool pillow;  // Pillow 9.4 reads it (it cannot change the mode between DCX pages)
  };
  const std::vector<Case> cases = {
      {"mono", {mono}, {}, true, 1, true},
      {"indexed8", {indexed}, {}, true, 8, true},
      {"grayscale8", {grey}, {}, false, 8, true},
      {"rgb32-few-colours", {few}, {}, false, 4, true},
      {"rgb32", {many}, {}, false, 24, true},
      {"argb32", {argb}, {flat}, false, 8, true},
      {"dcx-mixed", {mono, few, many, grey, indexed}, {}, false, 1, false},
      {"dcx", {many, gradient(30, 20), gradient(20, 17)}, {}, false, 24, true},
  };
  for (const Case& c : cases) {
    const bool dcx = c.pages.size() > 1;
    const QString path =
        QString::fromStdString(dir.file(std::string(c.name) + (dcx ? ".dcx" : ".pcx")));
    {
      QImageWriter writer(path);
      for (const QImage& page : c.pages) ASSERT_TRUE(writer.write(page)) << c.name;
    }
    const std::vector<QImage>& expected = c.expected.empty() ? c.pages : c.expected;
    const std::vector<QImage> back = read_back(path);
    ASSERT_EQ(back.size(), expected.size()) << c.name;
    for (size_t i = 0; i < back.size(); ++i) {
      const QImage& want = expected[i];
      if (c.exact_palette) {
        const QImage want8 = want.convertToFormat(QImage::Format_Indexed8);
        ASSERT_EQ(back[i].format(), QImage::Format_Indexed8) << c.name;
        // The file's palette holds the image's colours first; the rest of its entries are black.
        QVector<QRgb> table = want8.colorTable();
        while (table.size() < back[i].colorCount()) table.append(qRgb(0, 0, 0));
        EXPECT_EQ(back[i].colorTable(), table) << c.name;
        for (int y = 0; y < want.height(); ++y) {
          ASSERT_EQ(0, std::memcmp(back[i].constScanLine(y), want8.constScanLine(y),
                                   static_cast<size_t>(want.width())))
              << c.name << " row " << y;
        }
      }
      EXPECT_EQ(back[i].convertToFormat(QImage::Format_RGB32),
                want.convertToFormat(QImage::Format_RGB32))
          << c.name << " page " << i + 1;
      EXPECT_EQ(back[i].dotsPerMeterX(),
                std::lround(std::lround(want.dotsPerMeterX() * 0.0254) / 0.0254))
          << c.name;
    }
    const Bytes bytes = testing_support::read_file(path.toStdString());
    const Reference first = reference(bytes, 0);
    EXPECT_EQ(first.info.depth, static_cast<uint32_t>(c.bits)) << c.name;
    if (!c.pillow) continue;
    const int pillow = pillow_check(path, expected, dir);
    if (pillow == 77) GTEST_SKIP() << "Pillow is not installed (Debian: python3-pil)";
    EXPECT_EQ(pillow, 0) << c.name << ": Pillow reads a different picture";
  }
}

// Quality below 100 lets a page of many colours go to 8 bits through the quantizer; the
// SubType option makes a DCX file of a name without the suffix.
TEST(QtWrite, QualityAndSubType) {
  TempDir dir;
  const QString path = QString::fromStdString(dir.file("photo"));
  QImageWriter writer(path, "pcx");
  writer.setQuality(50);
  writer.setSubType("dcx");
  ASSERT_TRUE(writer.write(gradient(64, 40)));
  const Bytes bytes = testing_support::read_file(path.toStdString());
  ASSERT_EQ(pcx_oracle::le32(bytes, 0), pcx_oracle::kDcxSignature);
  EXPECT_EQ(reference(bytes, 0).info.depth, 8u);
  QImageReader reader(path);
  EXPECT_EQ(reader.imageFormat(), QImage::Format_Indexed8);
}

// DCX pages to a device that is no file by name: each page rewrites the file from where it
// began (a buffer); a device that cannot go back takes the first page only.
TEST(QtWrite, DcxPagesToOtherDevices) {
  const std::vector<QImage> pages = {test_picture(9, 4, 3), gradient(20, 17),
                                     test_picture(5, 5, 200)};
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  buffer.write("xyz");  // the file begins where the device stands
  QImageWriter writer(&buffer, "dcx");
  for (const QImage& page : pages) ASSERT_TRUE(writer.write(page));
  const QByteArray written = buffer.data().mid(3);
  QBuffer in;
  in.setData(written);
  QImageReader reader(&in);
  ASSERT_EQ(reader.imageCount(), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    EXPECT_EQ(reader.read().convertToFormat(QImage::Format_RGB32),
              pages[static_cast<size_t>(i)].convertToFormat(QImage::Format_RGB32))
        << "page " << i + 1;
  }
  // A device that only goes forward.
  class Forward : public QIODevice {
   public:
    Forward() { open(WriteOnly); }
    bool isSequential() const override { return true; }
    QByteArray bytes;

   protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 n) override {
      bytes.append(data, static_cast<int>(n));
      return n;
    }
  } forward;
  QImageWriter once(&forward, "dcx");
  EXPECT_TRUE(once.write(pages[0]));
  EXPECT_FALSE(once.write(pages[1]));
  QBuffer first;
  first.setData(forward.bytes);
  EXPECT_EQ(QImageReader(&first).imageCount(), 1);
}

// A write that fails leaves no half-written file: a QSaveFile keeps the old content, a file
// QImageWriter opened by name is left empty (Qt truncates it before the plugin is asked).
TEST(QtWrite, FailedWriteLeavesNothingHalfWritten) {
  TempDir dir;
  const QString path = QString::fromStdString(dir.file("old.pcx"));
  const Bytes old = layout_page({8, 1}, 9, 4, 1);
  testing_support::write_file(path.toStdString(), old);
  const QImage too_wide(70000, 1, QImage::Format_Mono);  // wider than a header can say
  {
    QSaveFile save(path);
    ASSERT_TRUE(save.open(QIODevice::WriteOnly));
    QImageWriter writer(&save, "pcx");
    EXPECT_FALSE(writer.write(too_wide));
    save.cancelWriting();
    EXPECT_FALSE(save.commit());
  }
  EXPECT_EQ(testing_support::read_file(path.toStdString()), old);
  {
    QImageWriter writer(path, "pcx");
    EXPECT_FALSE(writer.write(too_wide));
  }
  EXPECT_TRUE(testing_support::read_file(path.toStdString()).empty());
  // And a good write replaces the file with a complete one.
  ASSERT_TRUE(QImageWriter(path, "pcx").write(test_picture(8, 8, 5)));
  EXPECT_EQ(QImageReader(path).read().size(), QSize(8, 8));
}

// Qt asks the plugins in order: the folders of QT_PLUGIN_PATH, then Qt's own, each folder's
// files by name. Ours sorts before KDE's kimg_pcx.so, so a folder holding both reads with
// ours: a 2-bit page, which KDE's refuses, opens by its name. Renamed to sort after KDE's,
// ours is not asked, which shows the check tells the two apart.
TEST(QtPlugins, OursIsPickedBeforeKdes) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const QString kde = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/imageformats/kimg_pcx.so";
#else
  const QString kde =
      QLibraryInfo::location(QLibraryInfo::PluginsPath) + "/imageformats/kimg_pcx.so";
#endif
  if (!QFile::exists(kde))
    GTEST_SKIP() << "KDE's kimg_pcx.so is not installed for this Qt (Debian 12 has it for Qt 5 "
                    "only: kimageformat-plugins)";
  TempDir dir;
  const std::string image = dir.file("two-bit.pcx");
  testing_support::write_file(image, layout_page({2, 1}, 11, 3, 9));
  for (const auto& [ours, expect_read] :
       {std::pair{PCX_QT_PLUGIN_NAME, true}, std::pair{"zz_pcx.so", false}}) {
    const QString plugins = QString::fromStdString(dir.file(std::string("plugins-") + ours));
    ASSERT_TRUE(QDir().mkpath(plugins + "/imageformats"));
    ASSERT_TRUE(QFile::copy(kde, plugins + "/imageformats/kimg_pcx.so"));
    ASSERT_TRUE(QFile::copy(PCX_QT_PLUGIN_DIR "/imageformats/" PCX_QT_PLUGIN_NAME,
                            plugins + "/imageformats/" + ours));
    const std::string command = "QT_PLUGIN_PATH='" + plugins.toStdString() + "' '" +
                                QCoreApplication::applicationFilePath().toStdString() +
                                "' --probe-read '" + image + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) == 0, expect_read) << ours;
  }
}

// Every corpus file the filter module decodes gives the module's pixels through QImageReader,
// page by page (the fourth byte where a page has a fourth plane); the others fail to read.
TEST(QtCorpus, EveryFileGivesTheModulesPixels) {
  PCX_SKIP_WITHOUT_CORPUS();
  testing_support::ModuleHost module;
  for (const testing_support::ManifestRow& row : testing_support::corpus_manifest()) {
    const std::string& kind = row.at("kind");
    if (kind != "pcx" && kind != "dcx") continue;
    const std::string path = testing_support::corpus_dir() + "/" + row.at("file");
    SCOPED_TRACE(row.at("file"));
    glib::ImageData data;
    testing_support::init_image_data(data);
    const bool module_ok = module.load_image_data(path.c_str(), &data);
    QImageReader reader(QString::fromStdString(path));
    const int pages = reader.imageCount();
    if (!module_ok) {
      EXPECT_TRUE(reader.read().isNull());
      testing_support::TestAllocator::release_all();
      continue;
    }
    ASSERT_EQ(static_cast<uint32_t>(pages), data.images.count);
    for (int i = 0; i < pages; ++i) {
      ASSERT_TRUE(reader.jumpToImage(i));
      const QImage image = reader.read();
      const glib::ImageDesc& want = data.images.at(static_cast<uint32_t>(i));
      ASSERT_EQ(image.width(), static_cast<int>(want.width)) << "page " << i + 1;
      ASSERT_EQ(image.height(), static_cast<int>(want.height)) << "page " << i + 1;
      const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
      const bool alpha = image.format() == QImage::Format_ARGB32;
      uint64_t differ = 0;
      for (uint32_t y = 0; y < want.height; ++y) {
        const auto* row_px = reinterpret_cast<const QRgb*>(argb.constScanLine(static_cast<int>(y)));
        for (uint32_t x = 0; x < want.width; ++x) {
          const glib::RGB32 p = want.pixels[size_t{y} * want.width + x];
          const QRgb expect = qRgba(p.red, p.green, p.blue, alpha ? p.fourth : 255);
          differ += row_px[x] != expect;
        }
      }
      EXPECT_EQ(differ, 0u) << "page " << i + 1;
    }
    testing_support::TestAllocator::release_all();
  }
}

// Each corpus file KDE's plugin (Qt 5) also reads, compared with ours pixel by pixel. Every file
// where the two differ is listed here with the reason; any other difference fails. Each line
// of the comparison is printed.
const std::map<std::string, std::string> kKdeDiffers = {
    {"kimageformats/ccbug_463951.pcx",
     "20 bytes lie between the image data and the 256-colour trailer: KDE 5.103 takes the "
     "palette from the last 768 bytes of the file (its bug 463951); ours equals the reference "
     "PNG shipped with the file"},
    {"pillow/01r_00.pcx",
     "BytesPerLine 12 cannot hold 88 pixels of 8 bits: the codec refuses the header as the "
     "module does; KDE decodes the short lines into an image"},
};

TEST(QtCorpus, ComparedWithKdesPlugin) {
  PCX_SKIP_WITHOUT_CORPUS();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
  const QString plugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
  if (!QFile::exists(plugins + "/imageformats/kimg_pcx.so")) {
    GTEST_SKIP() << "KDE's kimg_pcx.so is not installed for this Qt (Debian 12 has it for Qt 5 "
                    "only: kimageformat-plugins)";
  }
  TempDir dir;
  const std::string dump = dir.file("kde.argb");
  for (const testing_support::ManifestRow& row : testing_support::corpus_manifest()) {
    if (row.at("kind") != "pcx") continue;  // KDE's plugin has no DCX
    const std::string path = testing_support::corpus_dir() + "/" + row.at("file");
    // A child without our plugin folder: Qt's own folder, where KDE's plugin is.
    const std::string command = "'" + QCoreApplication::applicationFilePath().toStdString() +
                                "' --dump '" + path + "' '" + dump + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    const bool kde_reads = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const QImage ours =
        QImageReader(QString::fromStdString(path)).read().convertToFormat(QImage::Format_ARGB32);
    if (!kde_reads) {
      std::printf("%-50s KDE: refused; ours: %s\n", row.at("file").c_str(),
                  ours.isNull() ? "refused" : "read");
      continue;
    }
    const Bytes kde = testing_support::read_file(dump);
    qint32 size[2] = {0, 0};
    std::memcpy(size, kde.data(), sizeof size);
    std::string result;
    if (ours.isNull()) {
      result = "ours refused";
    } else if (QSize(size[0], size[1]) != ours.size()) {
      result = "size differs";
    } else {
      uint64_t differ = 0;
      const auto* theirs = reinterpret_cast<const QRgb*>(kde.data() + sizeof size);
      for (int y = 0; y < size[1]; ++y) {
        const auto* mine = reinterpret_cast<const QRgb*>(ours.constScanLine(y));
        for (int x = 0; x < size[0]; ++x) differ += mine[x] != theirs[size_t(y) * size[0] + x];
      }
      if (differ != 0) {
        result = std::to_string(differ) + " of " + std::to_string(int64_t{size[0]} * size[1]) +
                 " pixels differ";
      }
    }
    const auto explained = kKdeDiffers.find(row.at("file"));
    if (result.empty()) {
      EXPECT_EQ(explained, kKdeDiffers.end()) << row.at("file") << " no longer differs";
      result = "same";
    } else {
      EXPECT_NE(explained, kKdeDiffers.end()) << row.at("file") << ": " << result;
      if (explained != kKdeDiffers.end()) result += " (" + explained->second + ")";
    }
    std::printf("%-50s KDE: read; %s\n", row.at("file").c_str(), result.c_str());
  }
}

int main(int argc, char** argv) {
  // --probe-read FILE: reads FILE by name with the plugins Qt finds by itself; exit 0 when it
  // gives an image.
  if (argc == 3 && std::string(argv[1]) == "--probe-read") {
    QCoreApplication app(argc, argv);
    return QImageReader(QString::fromLocal8Bit(argv[2])).read().isNull() ? 1 : 0;
  }
  // --dump FILE OUT: the same, writing the image's width, height and ARGB32 pixels to OUT.
  if (argc == 4 && std::string(argv[1]) == "--dump") {
    QCoreApplication app(argc, argv);
    const QImage image =
        QImageReader(QString::fromLocal8Bit(argv[2])).read().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) return 1;
    QFile out(QString::fromLocal8Bit(argv[3]));
    if (!out.open(QIODevice::WriteOnly)) return 1;
    const qint32 size[2] = {image.width(), image.height()};
    out.write(reinterpret_cast<const char*>(size), sizeof size);
    for (int y = 0; y < image.height(); ++y) {
      out.write(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 4);
    }
    return 0;
  }
  QCoreApplication app(argc, argv);
  QCoreApplication::addLibraryPath(QStringLiteral(PCX_QT_PLUGIN_DIR));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "qt/pcx_handler.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qt/image_write.h"

namespace {

constexpr int kReadyWaitMs = 30000;  // a sequential device that stalls longer has ended

// libpcx's read callback over a QIODevice: at least one byte, 0 at the end, -1 on an error.
ptrdiff_t read_device(void* user, void* buffer, size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  const qint64 want = static_cast<qint64>(std::min<size_t>(size, size_t{1} << 30));
  for (;;) {
    const qint64 n = device->read(static_cast<char*>(buffer), want);
    if (n > 0) return static_cast<ptrdiff_t>(n);
    if (n < 0) return device->atEnd() ? 0 : -1;
    // Nothing yet: a pipe or socket may still bring more; a file or buffer has ended.
    if (!device->isSequential() || !device->waitForReadyRead(kReadyWaitMs)) return 0;
  }
}

// Allocates an image within the allocation limit: QImageReader's (Qt 6), or the same rule from
// QT_IMAGEIO_MAXALLOC in megabytes (Qt 5, which has no limit of its own; 0 means none).
bool allocate(QSize size, QImage::Format format, QImage* image) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return QImageIOHandler::allocateImage(size, format, image);
#else
  if (size.isEmpty()) return false;
  qint64 limit_mb = 128;
  if (const char* env = std::getenv("QT_IMAGEIO_MAXALLOC"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(env, &end, 10);
    if (end != env && *end == '\0' && v >= 0) limit_mb = v;
  }
  const int depth = QImage::toPixelFormat(format).bitsPerPixel();
  const qint64 row = ((qint64{size.width()} * depth + 31) / 32) * 4;
  if (limit_mb > 0 && row * size.height() > limit_mb * 1024 * 1024) {
    qWarning("PCX: %dx%d image exceeds the %lld MB allocation limit (QT_IMAGEIO_MAXALLOC)",
             size.width(), size.height(), static_cast<long long>(limit_mb));
    return false;
  }
  *image = QImage(size, format);
  return !image->isNull();
#endif
}

QVector<QRgb> colour_table(const pcx_page_info& info) {
  QVector<QRgb> table(static_cast<int>(info.palette_size));
  for (uint32_t i = 0; i < info.palette_size; ++i) {
    table[static_cast<int>(i)] = qRgb(info.palette[i][0], info.palette[i][1], info.palette[i][2]);
  }
  return table;
}

int dots_per_metre(uint16_t dpi) { return static_cast<int>(std::lround(dpi / 0.0254)); }

// Sets the fourth byte of every pixel to 0xFF, as Format_RGB32 wants it (libpcx leaves 0 there
// on pages without a fourth plane). One pass after the decode: a progress callback per row
// would keep libpcx off its faster path of streaming stores.
void make_opaque(QImage* image) {
  uchar* bits = image->bits();
  const auto stride = static_cast<size_t>(image->bytesPerLine());
  const auto width = static_cast<size_t>(image->width());
  const auto height = static_cast<size_t>(image->height());
  // Eight pixels a step (GCC vectorizes fixed-length inner loops at -O2), then the rest.
  const size_t blocks = width / 8 * 8;
  for (size_t y = 0; y < height; ++y) {
    auto* p = reinterpret_cast<uint32_t*>(bits + y * stride);
    for (size_t x = 0; x < blocks; x += 8) {
      for (size_t i = 0; i < 8; ++i) p[x + i] |= 0xFF000000u;
    }
    for (size_t x = blocks; x < width; ++x) p[x] |= 0xFF000000u;
  }
}

// Counts the rows libpcx has decoded.
struct RowCount {
  uint32_t done = 0;
  static int progress(void* user, uint32_t rows_done, uint32_t) {
    static_cast<RowCount*>(user)->done = rows_done;
    return 1;
  }
};

// Area-averaging scaler: each target pixel is the mean of the source pixels it covers (the
// nearest one when enlarging), colour weighted by alpha. `row` converts source row y into
// ARGB32 values; with `kOpaque` every alpha is 255 and the weighting is left out (the same
// means, faster).
template <bool kOpaque, typename Row>
void scale_area(uint32_t sw, uint32_t sh, Row row, QImage* out) {
  const uint32_t dw = static_cast<uint32_t>(out->width());
  const uint32_t dh = static_cast<uint32_t>(out->height());
  std::vector<QRgb> line(sw);
  std::vector<uint64_t> sum(size_t{dw} * 4);
  std::vector<uint32_t> x0(dw), x1(dw);
  for (uint32_t ox = 0; ox < dw; ++ox) {
    x0[ox] = static_cast<uint32_t>(uint64_t{ox} * sw / dw);
    x1[ox] = std::max(x0[ox] + 1, static_cast<uint32_t>(uint64_t{ox + 1} * sw / dw));
  }
  for (uint32_t oy = 0; oy < dh; ++oy) {
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{oy} * sh / dh);
    const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{oy + 1} * sh / dh));
    std::fill(sum.begin(), sum.end(), 0);
    for (uint32_t y = y0; y < y1; ++y) {
      row(y, line.data());
      for (uint32_t ox = 0; ox < dw; ++ox) {
        uint64_t* s = &sum[size_t{ox} * 4];
        if constexpr (kOpaque) {
          uint32_t r = 0, g = 0, b = 0;  // at most 65,535 pixels of 255: no overflow
          for (uint32_t x = x0[ox]; x < x1[ox]; ++x) {
            const QRgb p = line[x];
            r += qRed(p), g += qGreen(p), b += qBlue(p);
          }
          s[0] += uint64_t{x1[ox] - x0[ox]} * 255, s[1] += uint64_t{r} * 255,
              s[2] += uint64_t{g} * 255, s[3] += uint64_t{b} * 255;
        } else {
          uint64_t a = 0, r = 0, g = 0, b = 0;
          for (uint32_t x = x0[ox]; x < x1[ox]; ++x) {
            const QRgb p = line[x];
            const uint32_t alpha = qAlpha(p);
            a += alpha, r += qRed(p) * alpha, g += qGreen(p) * alpha, b += qBlue(p) * alpha;
          }
          s[0] += a, s[1] += r, s[2] += g, s[3] += b;
        }
      }
    }
    auto* dst = reinterpret_cast<QRgb*>(out->scanLine(static_cast<int>(oy)));
    for (uint32_t ox = 0; ox < dw; ++ox) {
      const uint64_t* s = &sum[size_t{ox} * 4];
      const uint64_t n = uint64_t{x1[ox] - x0[ox]} * (y1 - y0);
      if (s[0] == 0) {
        dst[ox] = 0;
        continue;
      }
      const auto mean = [&](uint64_t v) { return static_cast<int>((v + s[0] / 2) / s[0]); };
      dst[ox] = qRgba(mean(s[1]), mean(s[2]), mean(s[3]), static_cast<int>((s[0] + n / 2) / n));
    }
  }
}

}  // namespace

PcxHandler::PcxHandler() = default;
PcxHandler::~PcxHandler() = default;

bool PcxHandler::canRead(QIODevice* device) {
  if (device == nullptr) return false;
  // libpcx's test of the first bytes: the DCX signature or a PCX header's first byte.
  const QByteArray head = device->peek(4);
  pcx_container container;
  return pcx_sniff(head.constData(), static_cast<size_t>(head.size()), &container) == PCX_OK;
}

bool PcxHandler::canRead() const {
  if (reader_) return page_ < pcx_page_count(reader_.get());
  if (open_failed_ || !canRead(device())) return false;
  return true;
}

bool PcxHandler::open() const {
  if (reader_) return true;
  if (open_failed_ || device() == nullptr) return false;
  pcx_reader* reader = nullptr;
  pcx_result r = PCX_ERR_IO;
  // A regular file read from its start goes to libpcx by descriptor: no copy in memory.
  auto* file = qobject_cast<QFile*>(device());
  if (file != nullptr && !file->isSequential() && file->handle() >= 0 && file->pos() == 0) {
    r = pcx_open_fd(file->handle(), nullptr, &reader);
  } else {
    r = pcx_open_callback(read_device, device(), nullptr, &reader);
  }
  if (r != PCX_OK) {
    open_failed_ = true;
    return false;
  }
  reader_.reset(reader);
  return true;
}

const pcx_page_info* PcxHandler::page() const {
  if (info_) return info_.get();
  if (info_failed_ || !open()) return nullptr;
  auto info = std::make_unique<pcx_page_info>();
  pcx_page_info_init(info.get());
  if (pcx_get_page_info(reader_.get(), page_, info.get()) != PCX_OK || info->decodable != PCX_OK ||
      info->width > INT_MAX || info->height > INT_MAX) {
    info_failed_ = true;
    return nullptr;
  }
  info_ = std::move(info);
  return info_.get();
}

bool PcxHandler::scaling(const pcx_page_info& info) const {
  return scaled_size_.isValid() && !scaled_size_.isEmpty() &&
         scaled_size_ != QSize(static_cast<int>(info.width), static_cast<int>(info.height));
}

QImage::Format PcxHandler::outputFormat(const pcx_page_info& info) const {
  if (info.has_alpha) return QImage::Format_ARGB32;
  if (scaling(info) || info.palette_kind == PCX_PALETTE_NONE) return QImage::Format_RGB32;
  return QImage::Format_Indexed8;
}

bool PcxHandler::read(QImage* image) {
  const pcx_page_info* info = page();
  if (info == nullptr || image == nullptr) return false;
  QImage out;
  if (!(scaling(*info) ? readScaled(*info, &out) : readFull(*info, &out))) return false;
  out.setDotsPerMeterX(dots_per_metre(info->hdpi));
  out.setDotsPerMeterY(dots_per_metre(info->vdpi));
  *image = std::move(out);
  return true;
}

bool PcxHandler::readFull(const pcx_page_info& info, QImage* image) const {
  const QSize size(static_cast<int>(info.width), static_cast<int>(info.height));
  const QImage::Format format = outputFormat(info);
  QImage out;
  if (!allocate(size, format, &out)) return false;
  uchar* bits = out.bits();
  const auto stride = static_cast<size_t>(out.bytesPerLine());
  if (format == QImage::Format_Indexed8) {
    QVector<QRgb> table = colour_table(info);
    RowCount rows;
    uint32_t flags = 0;
    if (pcx_decode_page(reader_.get(), page_, PCX_FORMAT_INDEX8, bits, stride, &RowCount::progress,
                        &rows, &flags) != PCX_OK) {
      return false;
    }
    if ((flags & PCX_DECODE_TRUNCATED) != 0) {
      // The rows a truncated page never reached are black, as the codec gives them in colour;
      // libpcx leaves index 0 there, which need not be black.
      int black = static_cast<int>(table.indexOf(qRgb(0, 0, 0)));
      if (black < 0 && table.size() < 256) {
        black = static_cast<int>(table.size());
        table.append(qRgb(0, 0, 0));
      }
      if (black > 0) {
        for (uint32_t y = rows.done; y < info.height; ++y) {
          std::memset(bits + y * stride, black, info.width);
        }
      }
    }
    out.setColorTable(table);
  } else if (format == QImage::Format_ARGB32) {
    // Blue, green, red and the fourth plane: ARGB32's bytes on a little-endian machine.
    if (pcx_decode_page(reader_.get(), page_, PCX_FORMAT_BGRA32, bits, stride, nullptr, nullptr,
                        nullptr) != PCX_OK) {
      return false;
    }
  } else {
    if (pcx_decode_page(reader_.get(), page_, PCX_FORMAT_BGRA32, bits, stride, nullptr, nullptr,
                        nullptr) != PCX_OK) {
      return false;
    }
    make_opaque(&out);
  }
  *image = std::move(out);
  return true;
}

// A scaled read keeps the page in its own compact form (an index, three or four bytes a
// pixel) until it is scaled, and no full-size 32-bit copy beside the result.
bool PcxHandler::readScaled(const pcx_page_info& info, QImage* image) const {
  const QSize size(static_cast<int>(info.width), static_cast<int>(info.height));
  QImage out;
  if (!allocate(scaled_size_, outputFormat(info), &out)) return false;
  QImage::Format source_format = QImage::Format_RGB888;
  pcx_format decode = PCX_FORMAT_RGB24;
  if (info.has_alpha) {
    source_format = QImage::Format_RGBA8888;
    decode = PCX_FORMAT_RGBA32;
  } else if (info.palette_kind != PCX_PALETTE_NONE) {
    source_format = QImage::Format_Grayscale8;  // one byte a pixel: the palette index
    decode = PCX_FORMAT_INDEX8;
  }
  QImage source;
  if (!allocate(size, source_format, &source)) return false;
  RowCount rows;
  uint32_t flags = 0;
  if (pcx_decode_page(reader_.get(), page_, decode, source.bits(),
                      static_cast<size_t>(source.bytesPerLine()), &RowCount::progress, &rows,
                      &flags) != PCX_OK) {
    return false;
  }
  // Rows a truncated page never reached are black (see readFull).
  const uint32_t decoded = (flags & PCX_DECODE_TRUNCATED) != 0 ? rows.done : info.height;
  const QVector<QRgb> table = colour_table(info);
  const uint32_t width = info.width;
  const auto row = [&](uint32_t y, QRgb* line) {
    const uchar* p = source.constScanLine(static_cast<int>(y));
    if (decode == PCX_FORMAT_INDEX8 && y >= decoded) {
      std::fill(line, line + width, qRgb(0, 0, 0));
    } else if (decode == PCX_FORMAT_INDEX8) {
      for (uint32_t x = 0; x < width; ++x) {
        line[x] = p[x] < static_cast<uint32_t>(table.size()) ? table[p[x]] : qRgb(0, 0, 0);
      }
    } else if (decode == PCX_FORMAT_RGBA32) {
      for (uint32_t x = 0; x < width; ++x, p += 4) line[x] = qRgba(p[0], p[1], p[2], p[3]);
    } else {
      for (uint32_t x = 0; x < width; ++x, p += 3) line[x] = qRgb(p[0], p[1], p[2]);
    }
  };
  if (info.has_alpha) {
    scale_area<false>(info.width, info.height, row, &out);
  } else {
    scale_area<true>(info.width, info.height, row, &out);
  }
  *image = std::move(out);
  return true;
}

namespace {

int write_device(void* user, const void* data, size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  const auto n = static_cast<qint64>(size);
  return device->write(static_cast<const char*>(data), n) == n ? 1 : 0;
}

}  // namespace

// Each call adds one image. A regular file opened by name is written by libpcx aside and
// renamed over the name, as pcxtool replaces a file (further DCX pages through libpcx's
// append): nobody sees it half-written, and a failure leaves what was there. Any other device
// gets the bytes in order; a further DCX page rewrites the file from where it began, which a
// sequential device cannot do.
bool PcxHandler::write(const QImage& image) {
  QIODevice* d = device();
  if (image.isNull() || d == nullptr) return false;
  const bool dcx = (!subtype_.isEmpty() ? subtype_ : format()) == "dcx";
  if (!dcx && pages_written_ > 0) return false;  // a PCX file holds one image
  auto* file = qobject_cast<QFile*>(d);
  if (pages_written_ == 0) {
    by_name_ = file != nullptr && !file->fileName().isEmpty() &&
               QFileInfo(file->fileName()).isFile() && file->pos() == 0 &&
               !(file->openMode() & QIODevice::Append);
    write_start_ = d->pos();
  }
  pcx_writer_options options;
  pcx_writer_options_init(&options);
  options.container = dcx ? PCX_CONTAINER_DCX : PCX_CONTAINER_PCX;
  QList<QImage> pages;
  if (!by_name_) pages = written_;
  pages.append(image);
  options.pages = static_cast<uint64_t>(pages.size());
  pcx_writer* writer = nullptr;
  pcx_result r = PCX_ERR_IO;
  if (by_name_) {
    const QByteArray path = QFile::encodeName(file->fileName());
    r = pages_written_ == 0 ? pcx_create_path(path.constData(), &options, &writer)
                            : pcx_append_path(path.constData(), &options, &writer);
  } else {
    if (pages_written_ > 0 && (d->isSequential() || !d->seek(write_start_))) return false;
    r = pcx_create_callback(write_device, d, &options, &writer);
  }
  if (r != PCX_OK) return false;
  for (const QImage& page : pages) {
    if (r == PCX_OK) r = pcx_qt::add_page(writer, page, quality_);
  }
  if (r == PCX_OK) r = pcx_finish(writer);
  pcx_writer_close(writer);
  if (r != PCX_OK) return false;
  ++pages_written_;
  if (!by_name_) written_ = std::move(pages);
  return true;
}

QVariant PcxHandler::option(ImageOption option) const {
  switch (option) {
    case Size:
    case ImageFormat: {
      const pcx_page_info* info = page();
      if (info == nullptr) return {};
      if (option == ImageFormat) return outputFormat(*info);
      return QSize(static_cast<int>(info->width), static_cast<int>(info->height));
    }
    case ScaledSize:
      return scaled_size_;
    case Quality:
      return quality_;
    case SubType:
      if (!subtype_.isEmpty()) return subtype_;
      if (open()) {
        return pcx_reader_container(reader_.get()) == PCX_CONTAINER_DCX ? QByteArray("dcx")
                                                                        : QByteArray("pcx");
      }
      return {};
    case SupportedSubTypes:
      return QVariant::fromValue(QList<QByteArray>{"pcx", "dcx"});
    case Animation:
      return false;
    default:
      return {};
  }
}

void PcxHandler::setOption(ImageOption option, const QVariant& value) {
  switch (option) {
    case ScaledSize:
      scaled_size_ = value.toSize();
      break;
    case Quality:
      quality_ = value.toInt();
      break;
    case SubType: {
      const QByteArray subtype = value.toByteArray().toLower();
      if (subtype == "pcx" || subtype == "dcx") subtype_ = subtype;
      break;
    }
    default:
      break;
  }
}

bool PcxHandler::supportsOption(ImageOption option) const {
  switch (option) {
    case Size:
    case ImageFormat:
    case ScaledSize:
    case Quality:
    case SubType:
    case SupportedSubTypes:
      return true;
    default:
      return false;
  }
}

int PcxHandler::imageCount() const {
  if (!open()) return 0;
  return static_cast<int>(std::min<uint64_t>(pcx_page_count(reader_.get()), INT_MAX));
}

bool PcxHandler::jumpToImage(int image_number) {
  if (image_number < 0 || image_number >= imageCount()) return false;
  if (static_cast<uint64_t>(image_number) != page_) {
    page_ = static_cast<uint64_t>(image_number);
    info_.reset();
    info_failed_ = false;
  }
  return true;
}

bool PcxHandler::jumpToNextImage() { return jumpToImage(currentImageNumber() + 1); }

int PcxHandler::currentImageNumber() const { return static_cast<int>(page_); }

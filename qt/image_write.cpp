#include "qt/image_write.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/formats/colours.h"

namespace pcx_qt {

namespace {

uint16_t dpi_of(int dots_per_metre) {
  const long dpi = std::lround(dots_per_metre * 0.0254);
  return static_cast<uint16_t>(std::clamp<long>(dpi, 1, 65535));
}

// Over white, as pcxtool flattens transparency for PCX output.
uint8_t over_white(int c, int a) {
  return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
}

pcx_result add_indexed(pcx_writer* writer, const QImage& image, const pcx_page_options& options) {
  const QImage indexed = image.format() == QImage::Format_Indexed8
                             ? image
                             : image.convertToFormat(QImage::Format_Indexed8);
  if (indexed.isNull()) return PCX_ERR_NO_MEMORY;
  // An index past the colour table is drawn black: the table grows to cover it.
  int used = 0;
  for (int y = 0; y < indexed.height(); ++y) {
    const uchar* row = indexed.constScanLine(y);
    used = std::max(used, static_cast<int>(*std::max_element(row, row + indexed.width())) + 1);
  }
  const QVector<QRgb> table = indexed.colorTable();
  const int entries = std::max(used, static_cast<int>(table.size()));
  std::vector<uint8_t> palette(static_cast<size_t>(entries) * 3, 0);
  for (int i = 0; i < table.size(); ++i) {
    const QRgb c = table[i];
    palette[i * 3] = over_white(qRed(c), qAlpha(c));
    palette[i * 3 + 1] = over_white(qGreen(c), qAlpha(c));
    palette[i * 3 + 2] = over_white(qBlue(c), qAlpha(c));
  }
  return pcx_add_indexed(writer, static_cast<uint32_t>(indexed.width()),
                         static_cast<uint32_t>(indexed.height()), indexed.constBits(),
                         static_cast<size_t>(indexed.bytesPerLine()), palette.data(),
                         static_cast<uint32_t>(entries), &options);
}

}  // namespace

pcx_result add_page(pcx_writer* writer, const QImage& image, int quality) {
  pcx_page_options options;
  pcx_page_options_init(&options);
  options.hdpi = dpi_of(image.dotsPerMeterX());
  options.vdpi = dpi_of(image.dotsPerMeterY());
  const QImage::Format format = image.format();
  if (format == QImage::Format_Indexed8 || format == QImage::Format_Mono ||
      format == QImage::Format_MonoLSB) {
    return add_indexed(writer, image, options);
  }

  // Blue, green, red and a fourth byte, back to back: ARGB32's bytes on a little-endian
  // machine and the pixels pcxtool's colour rule scans.
  QImage pixels =
      image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (pixels.isNull()) return PCX_ERR_NO_MEMORY;
  const auto width = static_cast<uint32_t>(pixels.width());
  const auto height = static_cast<uint32_t>(pixels.height());
  auto* bgra = reinterpret_cast<glib::RGB32*>(pixels.bits());
  const size_t count = size_t{width} * height;
  if (image.hasAlphaChannel()) {
    for (size_t i = 0; i < count; ++i) {
      glib::RGB32& p = bgra[i];
      p = {over_white(p.blue, p.fourth), over_white(p.green, p.fourth), over_white(p.red, p.fourth),
           0};
    }
  }
  glib::ImageDesc page;
  page.pixels = bgra;  // not owned: the record does not release it
  page.width = width;
  page.height = height;
  const pcxtool::ColourScan scan = pcxtool::scan_colours(page);
  const pcxtool::PcxDepth depth = pcxtool::smallest_pcx_depth(scan);
  page.pixels = nullptr;

  if (depth.bits == 24 || depth.grey) {
    if (depth.grey) {
      options.bits = 8;
      options.grey = 1;
    } else if (quality >= 0 && quality < 100) {
      options.bits = 8;
      options.effort = static_cast<uint32_t>(1 + quality * 9 / 99);
    }
    return pcx_add_rgb(writer, width, height, PCX_FORMAT_BGRA32, bgra,
                       static_cast<size_t>(pixels.bytesPerLine()), &options);
  }
  // Up to 256 colours: written exactly as palette indices, black and white as 0 and 1.
  pcxtool::Palette palette = scan.palette;
  if (depth.bits == 1) palette = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  const pcxtool::PaletteIndex lookup(palette);
  std::vector<uint8_t> indices(count);
  for (size_t i = 0; i < count; ++i) indices[i] = static_cast<uint8_t>(lookup.find(bgra[i]));
  std::vector<uint8_t> rgb;
  for (const glib::RGB32& c : palette) rgb.insert(rgb.end(), {c.red, c.green, c.blue});
  return pcx_add_indexed(writer, width, height, indices.data(), width, rgb.data(),
                         static_cast<uint32_t>(palette.size()), &options);
}

}  // namespace pcx_qt

#include "codec/loader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "codec/compose.h"
#include "codec/decode.h"
#include "codec/page_table.h"
#include "codec/palette.h"
#include "codec/pcx_format.h"
#include "codec/progress.h"
#include "codec/simd/dispatch.h"
#include "platform/posix/huge_pages.h"

namespace pcx {

void compose_row(const PagePlan& plan, const uint8_t* line, const Palette& palette,
                 glib::RGB32* row) noexcept {
  switch (plan.composition) {
    case Composition::kBits:
      compose_bits_fast(line, plan.width, palette, plan.stream, row);
      return;
    case Composition::kPlanar:
      compose_planar(line, plan.bytes_per_line, plan.planes_used, plan.width, palette, row);
      return;
    case Composition::kPacked:
      compose_packed(line, plan.packed_bits, plan.width, palette, row);
      return;
    case Composition::kIndex8:
      compose_index8_fast(line, plan.width, palette, plan.stream, row);
      return;
    case Composition::kRgb:
      compose_rgb_fast(line, plan.bytes_per_line, plan.width, plan.stream, row);
      return;
    case Composition::kRgba:
      compose_rgba(line, plan.bytes_per_line, plan.width, row);
      return;
  }
}

namespace {

constexpr const char kLoadingMessage[] = "loading...";

// Decodes the scan lines into rows until `height` rows are done, the data ends or the host
// cancels. Returns the rows composed; sets `cancelled` on a cancel. A row that is reported
// becomes pixels only after its report, and a cancel leaves it out. With Straight (one-bit
// pages whose scan lines are exactly their rows), the rows between two reports are decoded
// straight into the image with no line buffer in between; a reported row still goes through
// the line buffer, so the reports, the cancel and the rows counted are the same.
template <bool Straight, typename Decoder>
uint32_t decode_row_loop(Decoder& decoder, const PagePlan& plan, const Palette& palette,
                         uint8_t* line, glib::RGB32* pixels, ProgressReporter& progress,
                         bool& cancelled) {
  const bool stream_groups = plan.stream && (reinterpret_cast<uintptr_t>(pixels) & 15) == 0;
  const uint32_t interval = progress.interval();
  uint32_t rows = 0;
  while (rows < plan.height) {
    if constexpr (Straight) {
      // The rows before the next reported one, or up to the last row.
      uint32_t upto = plan.height;
      if (interval != 0 && plan.height - rows >= interval - rows % interval)
        upto = rows + (interval - rows % interval) - 1;
      if (upto > rows) {
        size_t done = 0;
        if (!decoder.next_groups(pixels + static_cast<size_t>(rows) * plan.width,
                                 static_cast<size_t>(upto - rows) * plan.bytes_per_line,
                                 palette.eight, stream_groups, done)) {
          rows += static_cast<uint32_t>(done / plan.bytes_per_line);
          break;
        }
        rows = upto;
        continue;
      }
    }
    if (!decoder.next_line(line, plan.line_length)) break;
    ++rows;
    if (interval != 0 && rows % interval == 0) {
      // The host may look at the rows done: streaming stores are ordered before the report.
      if (plan.stream) finish_streaming();
      if (!progress.report(static_cast<int32_t>(rows))) {
        cancelled = true;
        return rows - 1;
      }
    }
    compose_row(plan, line, palette, pixels + static_cast<size_t>(rows - 1) * plan.width);
  }
  if (plan.stream) finish_streaming();
  return rows;
}

template <typename Decoder>
uint32_t decode_rows(Decoder& decoder, const PagePlan& plan, const Palette& palette, uint8_t* line,
                     glib::RGB32* pixels, ProgressReporter& progress, bool& cancelled) {
  return decode_row_loop<false>(decoder, plan, palette, line, pixels, progress, cancelled);
}

uint32_t decode_bit_rows(RunDecoder& decoder, const PagePlan& plan, const Palette& palette,
                         uint8_t* line, glib::RGB32* pixels, ProgressReporter& progress,
                         bool& cancelled) {
  return decode_row_loop<true>(decoder, plan, palette, line, pixels, progress, cancelled);
}

}  // namespace

bool ReadPcxPage(ByteSource& source, glib::ImageData& data, int64_t page_end) {
  uint8_t raw[kHeaderSize];
  if (source.read(raw, kHeaderSize) != kHeaderSize) return false;
  const PcxHeader header = parse_header(raw);
  if (!header.is_pcx()) return false;
  PagePlan plan;
  if (plan_page(header, plan) != PlanError::kOk) return false;

  Palette palette;
  read_palette(plan.palette, header, source, page_end, palette);

  // Everything that can fail is settled before the host is asked for pixels: a full list
  // that cannot grow, and the line buffer.
  if (!data.images.can_append() || data.alloc_pixels == nullptr) return false;
  std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[plan.line_length + kLineSlack]);
  if (!line) return false;
  glib::RGB32* const pixels = data.alloc_pixels(plan.pixel_count);
  if (pixels == nullptr) return false;
  platform::advise_huge_pages(pixels, static_cast<size_t>(plan.pixel_count) * sizeof(glib::RGB32));

  // The first report goes out here and the final one when the scope ends: after the rows are
  // done (or cleared), before the image joins the list.
  bool cancelled = false;
  {
    ProgressScope progress(data, plan.width, plan.height, kLoadingMessage);
    uint32_t rows;
    if (plan.raw) {
      RawDecoder decoder(source);
      rows = decode_rows(decoder, plan, palette, line.get(), pixels, progress, cancelled);
    } else if (plan.composition == Composition::kBits &&
               uint64_t{plan.line_length} * 8 == plan.width && decode_bits_straight()) {
      RunDecoder decoder(source);
      rows = decode_bit_rows(decoder, plan, palette, line.get(), pixels, progress, cancelled);
    } else {
      RunDecoder decoder(source);
      rows = decode_rows(decoder, plan, palette, line.get(), pixels, progress, cancelled);
    }
    if (!cancelled && rows < plan.height) {
      // The data ended early: rows never decoded (the incomplete one included) are black, so
      // the image never shows what the buffer held before, not even to the final report.
      const size_t done = static_cast<size_t>(rows) * plan.width;
      std::memset(static_cast<void*>(pixels + done), 0,
                  (static_cast<size_t>(plan.pixel_count) - done) * sizeof(glib::RGB32));
    }
  }
  if (cancelled) return false;

  glib::ImageDesc image;
  image.pixels = pixels;
  image.aux = 0;
  image.owns_pixels = 0;
  image.width = plan.width;
  image.height = plan.height;
  image.tag = 10;
  image.x_resolution = static_cast<double>(header.hdpi);
  image.y_resolution = static_cast<double>(header.vdpi);
  return data.images.append(image);
}

bool LoadImage(ByteSource& source, glib::ImageData& data) {
  uint8_t signature[4];
  if (source.read(signature, 4) != 4 || read_le32(signature) != kDcxSignature) {
    source.seek(0);
    return ReadPcxPage(source, data, -1);
  }
  PageTable table(64, 32);
  if (!read_page_table(source, table)) return false;
  const uint64_t file_length = source.size();
  for (uint32_t i = 0; i < table.count; ++i) {
    const unsigned long offset = table.at(i);
    const int64_t page_end = i + 1 < table.count ? static_cast<int64_t>(table.at(i + 1))
                                                 : static_cast<int64_t>(file_length);
    if (!source.seek(offset)) return false;
    if (!ReadPcxPage(source, data, page_end)) return false;
  }
  return true;
}

bool LoadImageFile(const char* path, glib::ImageData& data) {
  FileHolder file(std::fopen(path, "rb"));
  if (!file) return false;
  ByteSource source(file.get(), kLoadWindowSize);
  return LoadImage(source, data);
}

}  // namespace pcx

// The reading half: opening, page facts and decoding, on the codec's header, plan, palette,
// run decoder and composition rules (the same the filter module's loader runs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "codec/compose.h"
#include "codec/decode.h"
#include "codec/loader.h"  // compose_row
#include "codec/page_plan.h"
#include "codec/palette.h"
#include "codec/pcx_format.h"
#include "codec/simd/dispatch.h"
#include "libpcx/handles.h"
#include "platform/posix/huge_pages.h"

namespace pcx::lib {
namespace {

constexpr size_t kGatherChunk = 65536;

// Reads a stream to its end into `out`, at most `limit` bytes.
template <typename ReadFn>
pcx_result gather(ReadFn&& read_some, uint64_t limit, std::vector<uint8_t>& out) {
  // The data passes through a fixed chunk, so the size of the vector follows what really arrived
  // and not what the stream might claim.
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kGatherChunk]);
  for (;;) {
    const ptrdiff_t got = read_some(chunk.get(), kGatherChunk);
    if (got < 0) return PCX_ERR_IO;
    if (got == 0) break;
    // Compares with the room left instead of adding, so nothing can overflow. With a limit of 100
    // and 90 bytes gathered, 10 more fit and 11 are refused before they are stored. The min keeps
    // the subtraction from going below zero.
    if (static_cast<uint64_t>(got) > limit - std::min<uint64_t>(out.size(), limit))
      return PCX_ERR_LIMIT;
    out.insert(out.end(), chunk.get(), chunk.get() + got);
  }
  // The vector stays with the reader until it is closed, so its spare capacity is given back.
  out.shrink_to_fit();
  return PCX_OK;
}

// What the first `size` bytes say the data is: a DCX file (its signature) or a PCX image (its
// first byte).
pcx_result container_of(const uint8_t* bytes, size_t size, pcx_container* container) noexcept {
  // With fewer than four bytes there is no signature to read, and only the first byte decides.
  if (size >= 4 && read_le32(bytes) == kDcxSignature) {
    *container = PCX_CONTAINER_DCX;
    return PCX_OK;
  }
  if (size == 0 || bytes[0] != kManufacturer) return PCX_ERR_NOT_PCX;
  *container = PCX_CONTAINER_PCX;
  return PCX_OK;
}

// Reads the signature and, for a DCX file, the page table.
pcx_result read_structure(pcx_reader& r) {
  ByteSource& source = *r.source;
  r.file_size = source.size();
  uint8_t word[4];
  // A file shorter than four bytes gives a short count, which container_of() copes with; only a
  // failed source is an I/O error.
  const size_t got = source.read(word, sizeof word);
  if (source.failed()) return PCX_ERR_IO;
  if (const pcx_result kind = container_of(word, got, &r.container); kind != PCX_OK) return kind;
  if (r.container == PCX_CONTAINER_DCX) {
    // The signature has been consumed, so this is where the table begins. Counting moves the
    // source on, and the position is needed to come back for the real read.
    const uint64_t table_position = source.tell();
    const uint64_t count = count_page_table(source);
    if (source.failed()) return PCX_ERR_IO;
    // The count is checked before any room is made for the table, so the limit also bounds the
    // allocation.
    if (count > r.limits.max_pages) return PCX_ERR_LIMIT;
    // The table's capacity is given in 32 bits.
    if (count > UINT32_MAX) return PCX_ERR_TOO_LARGE;
    if (!source.seek(table_position)) return PCX_ERR_IO;
    if (!r.table.set_capacity(static_cast<uint32_t>(count)) || !read_page_table(source, r.table))
      return PCX_ERR_NO_MEMORY;
    if (source.failed()) return PCX_ERR_IO;
    // Table entries may repeat or stand in any order. Offsets 500, 100, 500 become 100, 500 here,
    // while the table itself keeps its order for page numbers.
    r.sorted.assign(r.table.data, r.table.data + r.table.count);
    std::sort(r.sorted.begin(), r.sorted.end());
    r.sorted.erase(std::unique(r.sorted.begin(), r.sorted.end()), r.sorted.end());
    return PCX_OK;
  }
  // A plain PCX file counts as one page, so a limit of 0 pages refuses it too.
  if (r.limits.max_pages < 1) return PCX_ERR_LIMIT;
  return PCX_OK;
}

// Takes over r: a failing result deletes it, and success hands it to the caller through out, which
// is written in no other case.
pcx_result finish_open(pcx_reader* r, pcx_reader** out) {
  const pcx_result result = read_structure(*r);
  if (result != PCX_OK) {
    delete r;
    return result;
  }
  if (r->limits.max_total_pixels == 0) {
    // The total grows with the file, at 64 pixels per byte, and stops at the largest value where
    // the product would overflow. A file of 10,000,000 bytes gets 640,000,000 pixels, more than
    // the floor of 268,435,456. Including max_page_pixels in the maximum lets a single page of the
    // largest permitted size fit.
    const uint64_t by_size = r->file_size > UINT64_MAX / 64 ? UINT64_MAX : r->file_size * 64;
    r->limits.max_total_pixels = std::max({uint64_t{1} << 28, by_size, r->limits.max_page_pixels});
  }
  *out = r;
  return PCX_OK;
}

pcx_result open_file(std::FILE* file, const pcx_limits* limits, pcx_reader** out) {
  auto* r = new pcx_reader;
  r->limits = limits_or_defaults(limits);
  // The holder takes the FILE before anything else can fail. pcx_reader declares file ahead of
  // source, so on destruction the source goes first and the file it reads from after it.
  r->file = std::make_unique<FileHolder>(file);
  r->source = std::make_unique<ByteSource>(file, kLoadWindowSize);
  // Nothing has been read yet, so a source that has already failed is reported as a failed
  // allocation.
  if (r->source->failed()) {
    delete r;
    return PCX_ERR_NO_MEMORY;
  }
  return finish_open(r, out);
}

pcx_result open_gathered(std::vector<uint8_t>&& data, const pcx_limits& limits, pcx_reader** out) {
  auto* r = new pcx_reader;
  r->limits = limits;
  // The move must come before the source is made, because the source is built over the vector's
  // final storage. The vector must not grow or be replaced while the source exists.
  r->gathered = std::move(data);
  r->source = std::make_unique<ByteSource>(r->gathered.data(), r->gathered.size());
  return finish_open(r, out);
}

// A page as the loader sees it: offset, where its trailer is looked for, header and plan.
struct PageAt {
  uint64_t offset = 0;
  int64_t page_end = -1;  // -1: the end of the data
  PcxHeader header;
  PagePlan plan;
  // A page that cannot be planned is still located, so its header facts can be reported.
  PlanError plan_error = PlanError::kOk;
};

// Finds the page, reads its header and plans it, leaving the source just behind the header. A
// failed plan is not an error here but is kept in plan_error for decodable() to judge.
pcx_result locate(pcx_reader& r, uint64_t page, PageAt& at) {
  if (page >= pcx_page_count(&r)) return PCX_ERR_NO_SUCH_PAGE;
  if (r.container == PCX_CONTAINER_DCX) {
    const auto i = static_cast<uint32_t>(page);
    at.offset = r.table.data[i];
    // The end is the next entry in table order, or the file's size for the last page. Offsets 100
    // and 900 in a file of 2000 bytes give the ends 900 and 2000.
    at.page_end = i + 1 < r.table.count ? static_cast<int64_t>(r.table.data[i + 1])
                                        : static_cast<int64_t>(r.file_size);
    // Checked before the seek, so that a damaged table entry counts as a bad page and not as an
    // I/O error.
    if (at.offset >= r.file_size) return PCX_ERR_BAD_PAGE;
  }
  ByteSource& source = *r.source;
  uint8_t raw[kHeaderSize];
  if (!source.seek(at.offset)) return PCX_ERR_IO;
  if (source.read(raw, kHeaderSize) != kHeaderSize) {
    // A short read without a failure means that the data ends inside the header.
    return source.failed() ? PCX_ERR_IO : PCX_ERR_BAD_PAGE;
  }
  at.header = parse_header(raw);
  if (!at.header.is_pcx()) return PCX_ERR_BAD_PAGE;
  at.plan_error = plan_page(at.header, at.plan);
  return PCX_OK;
}

pcx_result decodable(const pcx_reader& r, const PageAt& at) {
  // The plan's error comes first, since the pixel count below is of use only when there is a plan.
  if (at.plan_error != PlanError::kOk) return PCX_ERR_BAD_PAGE;
  if (at.plan.pixel_count > r.limits.max_page_pixels) return PCX_ERR_LIMIT;
  return PCX_OK;
}

uint32_t palette_size(const PagePlan& plan) {
  switch (plan.palette) {
    case PaletteSource::kNone:
      return 0;
    case PaletteSource::kBlackWhite:
      return 2;
    case PaletteSource::kColormap:
      // Planar pages take one index bit from each plane, packed pages take all bits from one
      // place: 4 planes give 16 entries, 2 packed bits give 4.
      return plan.composition == Composition::kPlanar ? 1u << plan.planes_used
                                                      : 1u << plan.packed_bits;
    case PaletteSource::kTrailer:
      return 256;
  }
  return 0;
}

// Brings an extent that is zero or negative to 0, so that the cast cannot turn it into a huge
// width.
uint32_t extent(int64_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

// One decoded scan line into one row of the caller's format. `scratch` holds a row of
// pixels for the formats that are derived from the module's pixels.
void put_row(const PagePlan& plan, pcx_format format, const uint8_t* line, const Palette& palette,
             glib::RGB32* scratch, uint8_t* out) {
  // This format and the next write straight into the caller's row; decode() passes a null scratch
  // for both, so they must return before it is used.
  if (format == PCX_FORMAT_INDEX8) {
    compose_indices(plan, line, out);
    return;
  }
  if (format == PCX_FORMAT_BGRA32) {
    compose_row(plan, line, palette, reinterpret_cast<glib::RGB32*>(out));
    return;
  }
  compose_row(plan, line, palette, scratch);
  const bool alpha = plan.composition == Composition::kRgba;
  const uint32_t w = plan.width;
  switch (format) {
    case PCX_FORMAT_GREY8:
      for (uint32_t i = 0; i < w; ++i) {
        const glib::RGB32 p = scratch[i];
        // Taken from the composed colour, so palette pages are converted through their palette and
        // not by index.
        out[i] = grey_level(p.red, p.green, p.blue);
      }
      break;
    case PCX_FORMAT_RGB24:
      for (uint32_t i = 0; i < w; ++i) {
        const glib::RGB32 p = scratch[i];
        out[3 * size_t{i}] = p.red;
        out[3 * size_t{i} + 1] = p.green;
        out[3 * size_t{i} + 2] = p.blue;
      }
      break;
    case PCX_FORMAT_RGBA32:
      for (uint32_t i = 0; i < w; ++i) {
        const glib::RGB32 p = scratch[i];
        uint8_t* o = out + 4 * size_t{i};
        o[0] = p.red;
        o[1] = p.green;
        o[2] = p.blue;
        // The fourth byte counts as alpha only in the RGBA composition; every other page is given
        // as opaque.
        o[3] = alpha ? p.fourth : 255;
      }
      break;
    default:
      break;
  }
}

// The rows a page's data did not reach: what a black pixel of the module (all bytes 0) is
// in the caller's format.
void clear_rows(const PagePlan& plan, pcx_format format, uint8_t* pixels, size_t stride,
                uint32_t from) {
  // Only the pixels of a row are cleared; bytes between them and the stride are left as they were.
  const size_t bytes = size_t{plan.width} * pcx_format_bytes(format);
  // Matches put_row(), which gives opaque pixels for pages without alpha. A BGRA32 row stays all
  // zero.
  const bool opaque = format == PCX_FORMAT_RGBA32 && plan.composition != Composition::kRgba;
  for (uint32_t r = from; r < plan.height; ++r) {
    uint8_t* row = pixels + r * stride;
    std::memset(row, 0, bytes);
    if (opaque) {
      for (size_t i = 3; i < bytes; i += 4) row[i] = 255;
    }
  }
}

// Returns the number of rows written. It falls short of the height when the data runs out or when
// progress returns 0, and the cancelled flag tells the two apart.
template <typename Decoder>
uint32_t decode_lines(Decoder& decoder, const PagePlan& plan, pcx_format format,
                      const Palette& palette, uint8_t* line, glib::RGB32* scratch, uint8_t* pixels,
                      size_t stride, pcx_progress_fn progress, void* user, bool& cancelled) {
  uint32_t rows = 0;
  while (rows < plan.height) {
    if (!decoder.next_line(line, plan.line_length)) break;
    put_row(plan, format, line, palette, scratch, pixels + rows * stride);
    ++rows;
    // Called after the row is in place, so the first call reports 1. A return of 0 cancels even
    // after the last row.
    if (progress != nullptr && progress(user, rows, plan.height) == 0) {
      cancelled = true;
      break;
    }
  }
  // Both breaks lead here, so streamed rows are completed on a cancel or a short page as well.
  if (plan.stream) finish_streaming();
  return rows;
}

pcx_result decode(pcx_reader& r, uint64_t page, pcx_format format, uint8_t* pixels, size_t stride,
                  pcx_progress_fn progress, void* user, uint32_t* flags) {
  if (flags != nullptr) *flags = 0;
  const size_t pixel_bytes = pcx_format_bytes(format);
  if (pixel_bytes == 0) return PCX_ERR_INVALID_ARGUMENT;
  PageAt at;
  if (const pcx_result found = locate(r, page, at); found != PCX_OK) return found;
  if (const pcx_result ok = decodable(r, at); ok != PCX_OK) return ok;
  PagePlan plan = at.plan;
  // Without a palette the pixels are not indices, so there is nothing to give in this format.
  if (format == PCX_FORMAT_INDEX8 && plan.palette == PaletteSource::kNone)
    return PCX_ERR_UNSUPPORTED;
  // The stride must hold a full row even when the page has only one.
  if (pixels == nullptr || stride < plan.width * pixel_bytes) return PCX_ERR_INVALID_ARGUMENT;
  // Compares with what is left of the total: with a limit of 100 and 80 already counted, a page of
  // 21 pixels is refused. The min keeps the subtraction from wrapping.
  if (plan.pixel_count >
      r.limits.max_total_pixels - std::min(r.pixels_decoded, r.limits.max_total_pixels))
    return PCX_ERR_LIMIT;
  // Counted before decoding, so a page that is cancelled or damaged uses up its share, and
  // decoding a page twice counts twice.
  r.pixels_decoded += plan.pixel_count;

  // Streaming stores (for a page too large for the caches) only straight into the caller's
  // rows; the fast compositions take them at any alignment, as the loader's host buffers.
  plan.stream = plan.stream && format == PCX_FORMAT_BGRA32;

  ByteSource& source = *r.source;
  Palette palette;
  // No seek follows, so the decoders depend on the source standing at the page's pixel data again
  // after this call.
  read_palette(plan.palette, at.header, source, at.page_end, palette);
  // As the loader does for the host's buffer: the rows are about to be written in full.
  platform::advise_huge_pages(pixels, stride * (plan.height - 1) + plan.width * pixel_bytes);

  std::unique_ptr<uint8_t[]> line(new uint8_t[plan.line_length + kLineSlack]);
  std::unique_ptr<glib::RGB32[]> scratch;
  // The two formats left out are those that put_row() composes directly into the caller's row.
  if (format != PCX_FORMAT_INDEX8 && format != PCX_FORMAT_BGRA32)
    scratch.reset(new glib::RGB32[plan.width]);

  bool cancelled = false;
  uint32_t rows;
  if (plan.raw) {
    RawDecoder decoder(source);
    rows = decode_lines(decoder, plan, format, palette, line.get(), scratch.get(), pixels, stride,
                        progress, user, cancelled);
  } else if (format == PCX_FORMAT_BGRA32 && progress == nullptr &&
             plan.composition == Composition::kBits && stride == size_t{plan.width} * 4 &&
             uint64_t{plan.line_length} * 8 == plan.width && decode_bits_straight()) {
    // One-bit rows that are exactly their scan lines, back to back: all at once.
    RunDecoder decoder(source);
    // Counts the bytes decoded, each giving eight pixels. A page 640 wide has 80 bytes to the line
    // and must have a stride of 2560. There is no stop between rows here, which is why a progress
    // callback rules this path out.
    size_t done = 0;
    // Streaming also needs the caller's buffer to be on a 16-byte boundary; otherwise ordinary
    // stores are asked for.
    const bool stream = plan.stream && (reinterpret_cast<uintptr_t>(pixels) & 15) == 0;
    auto* out = reinterpret_cast<glib::RGB32*>(pixels);
    // When the data ends early only complete rows count: 250 bytes at 80 to the line make 3 rows,
    // and the part of the fourth is cleared below.
    rows = decoder.next_groups(out, size_t{plan.height} * plan.bytes_per_line, palette.eight,
                               stream, done)
               ? plan.height
               : static_cast<uint32_t>(done / plan.bytes_per_line);
    if (plan.stream) finish_streaming();
  } else {
    RunDecoder decoder(source);
    rows = decode_lines(decoder, plan, format, palette, line.get(), scratch.get(), pixels, stride,
                        progress, user, cancelled);
  }
  // A cancel returns before the clearing, so the rows not reached keep what the buffer held.
  if (cancelled) return PCX_ERR_CANCELLED;
  // Tested before the row count, so that a read error is not passed off as a truncated page.
  if (source.failed()) return PCX_ERR_IO;
  // Data that ends early is no error: the rest is filled in, the flag is set and the result is
  // PCX_OK.
  if (rows < plan.height) {
    clear_rows(plan, format, pixels, stride, rows);
    if (flags != nullptr) *flags |= PCX_DECODE_TRUNCATED;
  }
  return PCX_OK;
}

}  // namespace
}  // namespace pcx::lib

using namespace pcx;
using namespace pcx::lib;

extern "C" {

pcx_result pcx_sniff(const void* data, size_t size, pcx_container* container) {
  // A null pointer is accepted for empty data, which then comes out as PCX_ERR_NOT_PCX.
  if (container == nullptr || (data == nullptr && size != 0)) return PCX_ERR_INVALID_ARGUMENT;
  return container_of(static_cast<const uint8_t*>(data), size, container);
}

// The handle is set to null before the other checks and written again only on success, so a failed
// open leaves the caller with null.
pcx_result pcx_open_path(const char* path, const pcx_limits* limits, pcx_reader** reader) {
  if (reader == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  *reader = nullptr;
  if (path == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return PCX_ERR_IO;
    return open_file(file, limits, reader);
  });
}

// A regular file is read in place through a descriptor of the reader's own. Anything else, such as
// a pipe, is gathered into memory first, because finding pages needs seeks. The caller's fd is
// never closed here.
pcx_result pcx_open_fd(int fd, const pcx_limits* limits, pcx_reader** reader) {
  if (reader == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  *reader = nullptr;
  if (fd < 0) return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    struct stat st {};
    if (fstat(fd, &st) != 0) return PCX_ERR_IO;
    if (S_ISREG(st.st_mode)) {
      // The file opened anew through /proc has an offset of its own, so the caller may go on
      // reading and seeking `fd` between our calls. Where /proc is missing, a duplicate
      // shares the caller's offset, which the caller must then leave alone.
      const std::string again = "/proc/self/fd/" + std::to_string(fd);
      int own = ::open(again.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat own_st {};
      // The device and inode numbers must match those of fd; if the path led to another file, it
      // is closed and the duplicate is used.
      if (own >= 0 &&
          (fstat(own, &own_st) != 0 || own_st.st_dev != st.st_dev || own_st.st_ino != st.st_ino)) {
        ::close(own);
        own = -1;
      }
      if (own < 0) own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) return PCX_ERR_IO;
      std::FILE* file = fdopen(own, "rb");
      // fdopen() takes over the descriptor only when it succeeds, so on failure it has to be
      // closed by hand; after that, fclose() closes both.
      if (file == nullptr) {
        ::close(own);
        return PCX_ERR_IO;
      }
      // Reading starts at the first byte wherever the descriptor stood. With a duplicate this
      // moves the caller's offset as well.
      if (fseeko(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return PCX_ERR_IO;
      }
      return open_file(file, limits, reader);
    }
    // The limits are settled before there is a reader, since gathering already needs
    // max_stream_bytes.
    const pcx_limits chosen = limits_or_defaults(limits);
    std::vector<uint8_t> data;
    const pcx_result got = gather(
        [fd](uint8_t* buffer, size_t size) -> ptrdiff_t {
          for (;;) {
            const ssize_t n = ::read(fd, buffer, size);
            // A read interrupted by a signal is tried again; other errors go back as negative and
            // end in PCX_ERR_IO.
            if (n >= 0 || errno != EINTR) return n;
          }
        },
        chosen.max_stream_bytes, data);
    if (got != PCX_OK) return got;
    return open_gathered(std::move(data), chosen, reader);
  });
}

pcx_result pcx_open_memory(const void* data, size_t size, const pcx_limits* limits,
                           pcx_reader** reader) {
  if (reader == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  *reader = nullptr;
  if (data == nullptr && size != 0) return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    auto* r = new pcx_reader;
    r->limits = limits_or_defaults(limits);
    // Unlike a gathered stream, the bytes are not moved into the reader: the source is built
    // directly over the caller's data.
    r->source = std::make_unique<ByteSource>(static_cast<const uint8_t*>(data), size);
    return finish_open(r, reader);
  });
}

pcx_result pcx_open_callback(pcx_read_fn read, void* user, const pcx_limits* limits,
                             pcx_reader** reader) {
  if (reader == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  *reader = nullptr;
  if (read == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    const pcx_limits chosen = limits_or_defaults(limits);
    std::vector<uint8_t> data;
    const pcx_result got = gather(
        [read, user](uint8_t* buffer, size_t size) -> ptrdiff_t {
          const ptrdiff_t n = read(user, buffer, size);
          // A callback that claims more bytes than it was offered is treated as failed, as
          // gather() would otherwise copy from beyond its chunk.
          return n > static_cast<ptrdiff_t>(size) ? -1 : n;
        },
        chosen.max_stream_bytes, data);
    if (got != PCX_OK) return got;
    return open_gathered(std::move(data), chosen, reader);
  });
}

// Null is allowed, since delete ignores it.
void pcx_close(pcx_reader* reader) { delete reader; }

pcx_container pcx_reader_container(const pcx_reader* reader) {
  return reader == nullptr ? PCX_CONTAINER_PCX : reader->container;
}

uint64_t pcx_page_count(const pcx_reader* reader) {
  if (reader == nullptr) return 0;
  // Counts table entries, so an offset listed twice makes two pages.
  return reader->container == PCX_CONTAINER_DCX ? reader->table.count : 1;
}

void pcx_page_info_init(pcx_page_info* info) {
  if (info == nullptr) return;
  std::memset(static_cast<void*>(info), 0, sizeof *info);
  // pcx_get_page_info() refuses a size of 0, so callers need this call, or the size set by hand,
  // first.
  info->struct_size = sizeof *info;
}

// Gathers the facts in a full local struct and copies out what the caller's has room for. A page
// that cannot be decoded still succeeds here as long as its header can be read.
pcx_result pcx_get_page_info(pcx_reader* reader, uint64_t page, pcx_page_info* info) {
  if (reader == nullptr || info == nullptr || info->struct_size == 0)
    return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    pcx_page_info facts;
    pcx_page_info_init(&facts);
    PageAt at;
    const pcx_result found = locate(*reader, page, at);
    if (found != PCX_OK) return found;
    const PcxHeader& h = at.header;
    // Holds a result code, not a yes or no: PCX_OK, PCX_ERR_BAD_PAGE or PCX_ERR_LIMIT. The
    // reader's running total of pixels is not considered.
    facts.decodable = decodable(*reader, at);
    // Computed from the header, not the plan, so the size is there even when planning failed.
    facts.width = extent(window_extent(h.xmin, h.xmax));
    facts.height = extent(window_extent(h.ymin, h.ymax));
    facts.xmin = h.xmin;
    facts.ymin = h.ymin;
    facts.xmax = h.xmax;
    facts.ymax = h.ymax;
    facts.version = h.version;
    facts.encoding = h.encoding;
    facts.bits_per_pixel = h.bits_per_pixel;
    facts.planes = h.planes;
    facts.bytes_per_line = h.bytes_per_line;
    facts.palette_info = h.palette_info;
    facts.hdpi = h.hdpi;
    facts.vdpi = h.vdpi;
    facts.depth = h.depth();
    facts.offset = at.offset;
    if (reader->container == PCX_CONTAINER_DCX) {
      const std::vector<uint32_t>& sorted = reader->sorted;
      // The search always finds the page, because sorted holds every offset of the table. The
      // sorted list is used because pages that are neighbours in the file need not be neighbours
      // in the table.
      const auto k = static_cast<uint32_t>(
          std::lower_bound(sorted.begin(), sorted.end(), static_cast<uint32_t>(at.offset)) -
          sorted.begin());
      facts.length = page_extent_end(sorted.data(), static_cast<uint32_t>(sorted.size()), k,
                                     reader->file_size) -
                     at.offset;
    } else {
      facts.length = reader->file_size;
    }
    // The layout decides the palette and the fourth plane even of a page too large to
    // decode; only a page without a layout has neither.
    if (const Layout* layout = find_layout(h); layout != nullptr) {
      PagePlan plan = at.plan;
      plan.composition = layout->composition;
      plan.palette = layout->palette;
      // palette_size() works from these two members, so after a failed plan they are taken from
      // the header.
      if (at.plan_error != PlanError::kOk) {
        plan.planes_used = h.planes;
        plan.packed_bits = h.bits_per_pixel;
      }
      facts.has_alpha = layout->composition == Composition::kRgba;
      // The cast needs PaletteSource and pcx_palette_kind to keep the same numbering.
      facts.palette_kind = static_cast<pcx_palette_kind>(layout->palette);
      facts.palette_size = palette_size(plan);
      Palette palette;
      read_palette(layout->palette, h, *reader->source, at.page_end, palette);
      for (uint32_t i = 0; i < facts.palette_size; ++i) {
        // An entry holds red in bits 16 to 23, then green, then blue: 0x102030 gives 16, 32, 48.
        facts.palette[i][0] = static_cast<uint8_t>(palette.entry[i] >> 16);
        facts.palette[i][1] = static_cast<uint8_t>(palette.entry[i] >> 8);
        facts.palette[i][2] = static_cast<uint8_t>(palette.entry[i]);
      }
    }
    const uint32_t size = info->struct_size < sizeof facts ? info->struct_size : sizeof facts;
    std::memcpy(static_cast<void*>(info), &facts, size);
    // Tells the caller how much of the struct was filled.
    info->struct_size = size;
    return PCX_OK;
  });
}

pcx_result pcx_decode_page(pcx_reader* reader, uint64_t page, pcx_format format, void* pixels,
                           size_t stride, pcx_progress_fn progress, void* user, uint32_t* flags) {
  // Cleared ahead of every check, so the flags are defined even when the call fails at once.
  if (flags != nullptr) *flags = 0;
  if (reader == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    return decode(*reader, page, format, static_cast<uint8_t*>(pixels), stride, progress, user,
                  flags);
  });
}

}  // extern "C"

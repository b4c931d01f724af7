// The writing half: pages through the codec's page writer, one at a time, so memory stays
// within one page. Where the target can take it, pages go straight into it: a path's new file
// beside the target, a regular file's descriptor, or, for a single PCX without a progress
// function, a write callback (a DCX's table then goes first with zero offsets and is filled
// in by pcx_finish). Elsewhere (a DCX of unknown length, pipes and devices, a callback
// needing its table first or able to cancel, appending) they are gathered in a temporary file
// until pcx_finish puts them into the target. Either way a page that fails or is cancelled is
// cut off again, so it never reaches a target complete with pages of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/appender.h"
#include "codec/byte_io.h"
#include "codec/page_plan.h"
#include "codec/page_table.h"
#include "codec/page_writer.h"
#include "codec/pcx_format.h"
#include "libpcx/handles.h"
#include "platform/posix/file_replace.h"
#include "platform/posix/temp_dir.h"

enum class Target { kPath, kFd, kCallback, kAppend };

struct pcx_writer {
  Target target = Target::kPath;
  pcx_writer_options options{};
  std::string path;   // kPath, kAppend: the target
  std::string aside;  // kPath: the new file beside the target, until it is renamed
  std::unique_ptr<pcx::FileHolder> out;    // kPath: the aside file; kFd: a duplicate;
                                           // kCallback: a stream over the callback
  std::unique_ptr<pcx::FileHolder> stage;  // the pages so far, back to back (unnamed)
  bool straight = false;                   // the pages go into `out` itself instead of the stage
  bool seekable = false;         // `out` is a regular file that can seek (a table can be filled in)
  uint64_t base = 0;             // straight: where the file starts in `out`
  std::vector<uint64_t> starts;  // where each page starts in the stage (or in `out`)
  uint64_t end = 0;              // where the last complete page ends there
  bool device = false;           // kPath: no regular file (a device, a FIFO): opened by pcx_finish
  bool done = false;             // pcx_finish was called
  bool broken = false;           // a failed page could not be cut off again
  pcx_write_fn write = nullptr;
  void* user = nullptr;

  ~pcx_writer() {
    stage.reset();
    out.reset();
    if (!aside.empty()) ::unlink(aside.c_str());
  }
};

namespace pcx::lib {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

// The buffer of a sink into the target: a callback is called once a mebibyte (each call may
// cost a caller such as Python more than copying its bytes), a file written every 32 KiB.
size_t target_buffer(const pcx_writer& w) noexcept {
  return w.target == Target::kCallback ? kCopyChunk : kStreamBufferSize;
}

pcx_writer_options options_or_defaults(const pcx_writer_options* given) noexcept {
  pcx_writer_options defaults;
  pcx_writer_options_init(&defaults);
  return read_struct(given, defaults);
}

// An unnamed file for the pages in the directory for temporary files.
std::FILE* open_stage() noexcept {
  const char* dir = platform::temp_directory();
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = std::string(dir) + "/pcxstage-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    ::unlink(name.c_str());
  }
  std::FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) ::close(fd);
  return file;
}

// A new file beside `path` that nobody else has: ".<name>.pcx-<pid>-<n>" in the same folder,
// created with the mode a new file gets (0666 less the umask).
std::FILE* open_aside(const std::string& path, std::string& aside) noexcept {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = dir + "." + base + ".pcx-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1));
    const int fd = ::open(aside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file != nullptr) return file;
    ::close(fd);
    ::unlink(aside.c_str());
    break;
  }
  aside.clear();
  return nullptr;
}

ssize_t cookie_write(void* cookie, const char* data, size_t size) {
  auto* w = static_cast<pcx_writer*>(cookie);
  if (size == 0) return 0;
  return w->write(w->user, data, size) == 1 ? static_cast<ssize_t>(size) : -1;
}

// The complement of bit 0 of each index of row r of the caller's page, into the row buffer.
struct FlipRows {
  const uint8_t* indices;
  size_t stride;
  uint32_t width;
  uint8_t* row;
  void fill(uint32_t r) const {
    const uint8_t* in = indices + r * stride;
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(in[x] ^ 1);
  }
};

// Before each row of a page: the caller's progress, with the rows done so far, and the row
// buffer of a 1-bit page.
class CallerGate final : public RowGate {
 public:
  CallerGate(const pcx_page_options& options, uint32_t height, const FlipRows* flip) noexcept
      : options_(options), height_(height), flip_(flip) {}
  bool before_row(uint32_t row) override {
    if (row != 0 && !report(row)) return false;
    if (flip_ != nullptr) flip_->fill(row);
    return true;
  }
  bool report(uint32_t rows) {
    if (options_.progress == nullptr || options_.progress(options_.progress_user, rows, height_))
      return true;
    cancelled = true;
    return false;
  }
  bool cancelled = false;

 private:
  const pcx_page_options& options_;
  uint32_t height_;
  const FlipRows* flip_;
};

// The bytes of a DCX table of `count` pages: signature, offsets, 0.
constexpr uint64_t table_bytes(uint64_t count) noexcept { return (count + 2) * 4; }

// Whether the pages can go straight into the target: a single PCX, or a DCX of a known number
// of pages whose table then goes first, into a regular file that can seek (a callback only for
// a single PCX whose page cannot be cancelled, since what it has taken cannot be taken back).
bool can_write_straight(const pcx_writer& w, const pcx_page_options& options) noexcept {
  if (w.target == Target::kAppend || w.device || !w.out) return false;
  const bool pcx = w.options.container == PCX_CONTAINER_PCX;
  if (w.target == Target::kCallback) return pcx && options.progress == nullptr;
  return w.seekable &&
         (pcx || (w.options.pages != 0 && table_bytes(w.options.pages) <= UINT32_MAX));
}

// Before the first page: the pages go straight into `out` (behind a table of zeros for a DCX)
// or into a new stage.
pcx_result choose_destination(pcx_writer& w, const pcx_page_options& options) {
  // A callback's only page failed before its first byte and comes again, now cancellable.
  if (w.straight && w.target == Target::kCallback && !can_write_straight(w, options))
    w.straight = false;
  if (w.straight || w.stage) return PCX_OK;
  if (can_write_straight(w, options)) {
    // The sink buffers; a second buffer in the stream would only copy every byte again.
    std::setvbuf(w.out->get(), nullptr, _IONBF, 0);
    ByteSink sink(w.out->get());
    w.base = w.end = sink.tell();
    if (w.options.container == PCX_CONTAINER_DCX) {
      static const uint8_t zeros[4096] = {};
      for (uint64_t left = table_bytes(w.options.pages); left != 0;) {
        const size_t n = left < sizeof zeros ? static_cast<size_t>(left) : sizeof zeros;
        sink.write(zeros, n);
        left -= n;
      }
    }
    if (!sink.flush()) {  // the target holds part of a table of zeros
      w.broken = true;
      return PCX_ERR_IO;
    }
    w.end = sink.tell();
    w.straight = true;
    return PCX_OK;
  }
  std::FILE* stage = open_stage();
  if (stage == nullptr) return PCX_ERR_IO;
  w.stage = std::make_unique<FileHolder>(stage);
  return PCX_OK;
}

// Writes one page into the stage or straight into the target; a page that fails or is
// cancelled is cut off again (where it cannot be, as on a callback, the writer is broken).
pcx_result write_page(pcx_writer& w, const PageInput& page, const Layout& layout,
                      const pcx_page_options& options, const FlipRows* flip = nullptr) {
  if (!window_fits(layout, page.width, page.height)) return PCX_ERR_TOO_LARGE;
  if (const pcx_result chosen = choose_destination(w, options); chosen != PCX_OK) return chosen;
  if (w.straight && w.end - w.base > UINT32_MAX) return PCX_ERR_TOO_LARGE;  // no table offset
  std::FILE* file = w.straight ? w.out->get() : w.stage->get();
  glib::PCXSave save;
  save.bits_per_pixel = layout.bits;
  save.quantizer_param = options.effort;
  save.quantizer_switch = options.dither != 0 ? 1 : 0;
  save.greyscale = options.grey != 0 ? 1 : 0;
  CallerGate gate(options, page.height, flip);
  bool written;
  bool sink_failed;
  uint64_t end;
  {
    ByteSink sink(file, w.straight ? target_buffer(w) : kStreamBufferSize);
    written = WritePage(sink, page, layout, save, gate) && gate.report(page.height);
    sink_failed = !sink.flush();
    end = sink.tell();
  }
  if (written && !sink_failed) {
    w.starts.push_back(w.end);
    w.end = end;
    return PCX_OK;
  }
  if (end != w.end) {  // bytes of the page went out: back to the end of the last complete page
    const bool can_cut = !w.straight || w.seekable;
    if (!can_cut || ftruncate(fileno(file), static_cast<off_t>(w.end)) != 0 ||
        fseeko(file, static_cast<off_t>(w.end), SEEK_SET) != 0) {
      w.broken = true;
      return gate.cancelled ? PCX_ERR_CANCELLED : PCX_ERR_IO;
    }
  }
  clearerr(file);
  if (gate.cancelled) return PCX_ERR_CANCELLED;
  return sink_failed ? PCX_ERR_IO : PCX_ERR_NO_MEMORY;
}

pcx_result check_page_call(const pcx_writer* w, uint32_t width, uint32_t height, const void* data) {
  if (w == nullptr || w->done || w->broken) return PCX_ERR_INVALID_ARGUMENT;
  if (w->options.container == PCX_CONTAINER_PCX && !w->starts.empty())
    return PCX_ERR_INVALID_ARGUMENT;
  if (data == nullptr && uint64_t{width} * height != 0) return PCX_ERR_INVALID_ARGUMENT;
  return PCX_OK;
}

pcx_page_options page_options_or_defaults(const pcx_page_options* given) noexcept {
  pcx_page_options defaults;
  pcx_page_options_init(&defaults);
  return read_struct(given, defaults);
}

// Copies bytes [start, end) of the stage to `sink`.
bool copy_stage(pcx_writer& w, uint64_t start, uint64_t end, ByteSink& sink) {
  std::FILE* stage = w.stage->get();
  if (std::fflush(stage) != 0 || fseeko(stage, static_cast<off_t>(start), SEEK_SET) != 0)
    return false;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
  if (buffer == nullptr) return false;
  for (uint64_t left = end - start; left != 0;) {
    const size_t ask = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
    const size_t got = std::fread(buffer.get(), 1, ask, stage);
    if (got == 0) return false;
    sink.write(buffer.get(), got);
    left -= got;
  }
  return !sink.failed();
}

// The DCX table of the pages: signature, offsets, 0. Staged pages go behind the table; pages
// written straight are behind it already.
pcx_result dcx_table(const pcx_writer& w, PageTable& table) {
  const uint64_t count = w.starts.size();
  if (count + 2 > UINT32_MAX) return PCX_ERR_TOO_LARGE;
  const uint64_t lead = w.straight ? 0 : table_bytes(count);
  if (!table.set_capacity(static_cast<uint32_t>(count + 2)) || !table.append(kDcxSignature))
    return PCX_ERR_NO_MEMORY;
  for (uint64_t start : w.starts) {
    const uint64_t offset = start - w.base + lead;
    if (offset > UINT32_MAX) return PCX_ERR_TOO_LARGE;
    if (!table.append(static_cast<unsigned long>(offset))) return PCX_ERR_NO_MEMORY;
  }
  if (!table.append(0)) return PCX_ERR_NO_MEMORY;
  return PCX_OK;
}

// Completes the file in `file`: the single page, or the table and the pages, from the stage;
// for pages written straight, the table filled in at the start of a DCX, `file` left at the
// end.
pcx_result write_out(pcx_writer& w, std::FILE* file) {
  PageTable table(64, 32);
  const bool dcx = w.options.container == PCX_CONTAINER_DCX;
  if (dcx) {
    if (const pcx_result made = dcx_table(w, table); made != PCX_OK) return made;
  }
  if (w.straight) {
    if (!dcx) return PCX_OK;
    if (fseeko(file, static_cast<off_t>(w.base), SEEK_SET) != 0) return PCX_ERR_IO;
    {
      ByteSink sink(file);
      write_page_table(sink, table);
      if (!sink.flush()) return PCX_ERR_IO;
    }
    return fseeko(file, static_cast<off_t>(w.end), SEEK_SET) == 0 ? PCX_OK : PCX_ERR_IO;
  }
  ByteSink sink(file, target_buffer(w));
  if (dcx) write_page_table(sink, table);
  if ((w.stage && !copy_stage(w, 0, w.end, sink)) || !sink.flush()) return PCX_ERR_IO;
  return PCX_OK;
}

// Puts the finished file at `path`: written beside it, synced and renamed over it (an existing
// target keeps its permission bits and, where allowed, its owner and group).
pcx_result finish_path(pcx_writer& w) {
  if (w.device) {  // /dev/stdout, a FIFO: nothing to replace, the file goes straight in
    FileHolder file(std::fopen(w.path.c_str(), "wb"));
    if (!file) return PCX_ERR_IO;
    const pcx_result written = write_out(w, file.get());
    return !file.close() && written == PCX_OK ? PCX_ERR_IO : written;
  }
  if (!w.out) {
    std::FILE* file = open_aside(w.path, w.aside);
    if (file == nullptr) return PCX_ERR_IO;
    w.out = std::make_unique<FileHolder>(file);
  }
  if (const pcx_result written = write_out(w, w.out->get()); written != PCX_OK) return written;
  if (fsync(fileno(w.out->get())) != 0 || !w.out->close()) return PCX_ERR_IO;
  struct stat st {};
  const bool replace = ::stat(w.path.c_str(), &st) == 0;
  const bool placed = replace ? platform::replace_by_rename(w.aside.c_str(), w.path.c_str())
                              : ::rename(w.aside.c_str(), w.path.c_str()) == 0;
  if (!placed) return PCX_ERR_IO;
  if (::access(w.aside.c_str(), F_OK) == 0) ::unlink(w.aside.c_str());
  w.aside.clear();
  return PCX_OK;
}

// The staged pages as the appender's new pages.
class StagedPages final : public PageProducer {
 public:
  explicit StagedPages(pcx_writer& w) noexcept : w_(w) {}
  uint32_t count() const override { return static_cast<uint32_t>(w_.starts.size()); }
  bool write(ByteSink& sink, uint32_t j) override {
    const uint64_t end = j + 1 < w_.starts.size() ? w_.starts[j + 1] : w_.end;
    return copy_stage(w_, w_.starts[j], end, sink);
  }

 private:
  pcx_writer& w_;
};

pcx_result finish_append(pcx_writer& w) {
  if (::access(w.path.c_str(), F_OK) != 0) return finish_path(w);  // a new DCX file
  if (w.starts.size() > UINT32_MAX) return PCX_ERR_TOO_LARGE;
  StagedPages pages(w);
  errno = 0;
  if (AppendPages(w.path.c_str(), pages, std::chrono::milliseconds(w.options.lock_wait_ms)))
    return PCX_OK;
  if (errno == EWOULDBLOCK) return PCX_ERR_LOCKED;
  struct stat st {};
  if (::stat(w.path.c_str(), &st) != 0) return PCX_ERR_IO;
  if (!S_ISREG(st.st_mode) || st.st_size < 4) return PCX_ERR_BAD_TARGET;
  return PCX_ERR_IO;
}

pcx_result new_writer(Target target, const pcx_writer_options* options,
                      std::unique_ptr<pcx_writer>& w) {
  w.reset(new pcx_writer);
  w->target = target;
  w->options = options_or_defaults(options);
  if (w->options.container != PCX_CONTAINER_PCX && w->options.container != PCX_CONTAINER_DCX)
    return PCX_ERR_INVALID_ARGUMENT;
  if (target == Target::kAppend) w->options.container = PCX_CONTAINER_DCX;
  return PCX_OK;
}

// Whether `file` is a regular file that can seek and is not in append mode (where every write
// goes to the end, and a table could not be filled in).
bool seekable_file(std::FILE* file) noexcept {
  struct stat st {};
  const int fd = fileno(file);
  const int flags = fcntl(fd, F_GETFL);
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 &&
         ::lseek(fd, 0, SEEK_CUR) >= 0;
}

template <typename Setup>
pcx_result create(Target target, const pcx_writer_options* options, pcx_writer** writer,
                  Setup&& setup) {
  if (writer == nullptr) return PCX_ERR_INVALID_ARGUMENT;
  *writer = nullptr;
  return guarded([&] {
    std::unique_ptr<pcx_writer> w;
    pcx_result made = new_writer(target, options, w);
    if (made == PCX_OK) made = setup(*w);
    if (made == PCX_OK) *writer = w.release();
    return made;
  });
}

}  // namespace
}  // namespace pcx::lib

using namespace pcx;
using namespace pcx::lib;

extern "C" {

void pcx_writer_options_init(pcx_writer_options* options) {
  if (options == nullptr) return;
  *options = pcx_writer_options{};
  options->struct_size = sizeof *options;
  options->container = PCX_CONTAINER_PCX;
  options->lock_wait_ms = 30000;
}

void pcx_page_options_init(pcx_page_options* options) {
  if (options == nullptr) return;
  *options = pcx_page_options{};
  options->struct_size = sizeof *options;
  options->bits = 24;
  options->effort = 8;
  options->dither = 1;
  options->hdpi = 72;
  options->vdpi = 72;
}

pcx_result pcx_create_path(const char* path, const pcx_writer_options* options,
                           pcx_writer** writer) {
  return create(Target::kPath, options, writer, [&](pcx_writer& w) {
    if (path == nullptr || *path == '\0') return PCX_ERR_INVALID_ARGUMENT;
    w.path = path;
    struct stat st {};
    if (::stat(path, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return PCX_ERR_IO;
      }
      if (!S_ISREG(st.st_mode)) {
        w.device = true;
        return PCX_OK;
      }
      // A file the caller may not write is not replaced behind its back.
      if (::access(path, W_OK) != 0) return PCX_ERR_IO;
    }
    // The new file is made now, so that a folder that cannot take it fails here.
    std::FILE* file = open_aside(w.path, w.aside);
    if (file == nullptr) return PCX_ERR_IO;
    w.out = std::make_unique<FileHolder>(file);
    w.seekable = true;
    return PCX_OK;
  });
}

pcx_result pcx_create_fd(int fd, const pcx_writer_options* options, pcx_writer** writer) {
  return create(Target::kFd, options, writer, [&](pcx_writer& w) {
    if (fd < 0) return PCX_ERR_INVALID_ARGUMENT;
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return PCX_ERR_IO;
    std::FILE* file = fdopen(own, "wb");
    if (file == nullptr) {
      ::close(own);
      return PCX_ERR_IO;
    }
    w.out = std::make_unique<FileHolder>(file);
    w.seekable = seekable_file(file);
    return PCX_OK;
  });
}

pcx_result pcx_create_callback(pcx_write_fn write, void* user, const pcx_writer_options* options,
                               pcx_writer** writer) {
  return create(Target::kCallback, options, writer, [&](pcx_writer& w) {
    if (write == nullptr) return PCX_ERR_INVALID_ARGUMENT;
    w.write = write;
    w.user = user;
    cookie_io_functions_t io{};
    io.write = cookie_write;
    std::FILE* file = fopencookie(&w, "wb", io);
    if (file == nullptr) return PCX_ERR_NO_MEMORY;
    w.out = std::make_unique<FileHolder>(file);
    return PCX_OK;
  });
}

pcx_result pcx_append_path(const char* path, const pcx_writer_options* options,
                           pcx_writer** writer) {
  return create(Target::kAppend, options, writer, [&](pcx_writer& w) {
    if (path == nullptr || *path == '\0') return PCX_ERR_INVALID_ARGUMENT;
    w.path = path;
    return PCX_OK;
  });
}

pcx_result pcx_add_indexed(pcx_writer* writer, uint32_t width, uint32_t height,
                           const uint8_t* indices, size_t stride, const uint8_t* palette,
                           uint32_t palette_size, const pcx_page_options* options) {
  if (const pcx_result ok = check_page_call(writer, width, height, indices); ok != PCX_OK)
    return ok;
  if (palette == nullptr || palette_size == 0 || palette_size > 256 ||
      (height > 1 && stride < width))
    return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = indices + y * stride;
      for (uint32_t x = 0; x < width; ++x) {
        if (row[x] >= palette_size) return PCX_ERR_INVALID_ARGUMENT;
      }
    }
    // 1 bit stores no palette: only black (and white) can go there.
    const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
    const bool black_white = palette_size <= 2 && std::memcmp(palette, black, 3) == 0 &&
                             (palette_size == 1 || std::memcmp(palette + 3, white, 3) == 0);
    const Layout& layout = *find_layout(black_white ? 1u : palette_size <= 16 ? 4u : 8u);
    uint8_t entries[256 * 3] = {};
    std::memcpy(entries, palette, size_t{palette_size} * 3);
    PageInput page;
    page.width = width;
    page.height = height;
    page.indices = indices;
    page.index_stride = stride;
    // The 1-bit writer sets the bit for index 0 (the lighter of the quantizer's two colours),
    // which the reader shows as white, entry 1: a caller's index i goes in as 1 - i, one row
    // at a time through a row buffer that the writer reads for every row (stride 0).
    std::unique_ptr<uint8_t[]> flipped;
    if (black_white) {
      flipped.reset(new uint8_t[width == 0 ? 1 : width]);
      page.indices = flipped.get();
      page.index_stride = 0;
    }
    page.palette = reinterpret_cast<const glib::RGB24*>(entries);
    const pcx_page_options chosen = page_options_or_defaults(options);
    page.hdpi = chosen.hdpi;
    page.vdpi = chosen.vdpi;
    FlipRows flip{indices, stride, width, flipped.get()};
    return write_page(*writer, page, layout, chosen, black_white ? &flip : nullptr);
  });
}

pcx_result pcx_add_rgb(pcx_writer* writer, uint32_t width, uint32_t height, pcx_format format,
                       const void* pixels, size_t stride, const pcx_page_options* options) {
  if (const pcx_result ok = check_page_call(writer, width, height, pixels); ok != PCX_OK) return ok;
  const size_t pixel_bytes = pcx_format_bytes(format);
  if (pixel_bytes < 3 || (height > 1 && stride < width * pixel_bytes))
    return PCX_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    const pcx_page_options chosen = page_options_or_defaults(options);
    const Layout* layout = find_layout(chosen.bits);
    if (layout == nullptr || chosen.effort < 1 || chosen.effort > 10)
      return PCX_ERR_INVALID_ARGUMENT;
    if (!window_fits(*layout, width, height)) return PCX_ERR_TOO_LARGE;
    const auto* in = static_cast<const uint8_t*>(pixels);
    PageInput page;
    page.width = width;
    page.height = height;
    page.pixels = in;
    page.pixel_stride = stride;
    page.order = format == PCX_FORMAT_BGRA32   ? PixelOrder::kBgrx
                 : format == PCX_FORMAT_RGBA32 ? PixelOrder::kRgbx
                                               : PixelOrder::kRgb;
    page.hdpi = chosen.hdpi;
    page.vdpi = chosen.vdpi;
    // The 24-bit writer takes the caller's rows as they are; the quantizer takes the module's
    // pixels back to back, copied unless the caller's rows already are that.
    std::unique_ptr<glib::RGB32[]> copy;
    if (layout->palette != PaletteSource::kNone &&
        (format != PCX_FORMAT_BGRA32 || (height > 1 && stride != size_t{width} * 4))) {
      copy.reset(new glib::RGB32[size_t{width} * height]);
      for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = in + y * stride;
        glib::RGB32* o = copy.get() + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x) {
          const uint8_t* p = row + x * pixel_bytes;
          o[x] = format == PCX_FORMAT_BGRA32 ? glib::RGB32{p[0], p[1], p[2], 0}
                                             : glib::RGB32{p[2], p[1], p[0], 0};
        }
      }
      page.pixels = copy.get();
      page.pixel_stride = size_t{width} * 4;
      page.order = PixelOrder::kBgrx;
    }
    return write_page(*writer, page, *layout, chosen);
  });
}

pcx_result pcx_finish(pcx_writer* writer) {
  if (writer == nullptr || writer->done || writer->broken) return PCX_ERR_INVALID_ARGUMENT;
  pcx_writer& w = *writer;
  if (w.options.container == PCX_CONTAINER_PCX && w.starts.size() != 1)
    return PCX_ERR_INVALID_ARGUMENT;
  if (w.options.pages != 0 && w.options.pages != w.starts.size()) return PCX_ERR_INVALID_ARGUMENT;
  w.done = true;
  return guarded([&] {
    switch (w.target) {
      case Target::kPath:
        return finish_path(w);
      case Target::kAppend:
        return finish_append(w);
      case Target::kFd:
      case Target::kCallback: {
        const pcx_result written = write_out(w, w.out->get());
        const bool closed = w.out->close();
        return written != PCX_OK ? written : closed ? PCX_OK : PCX_ERR_IO;
      }
    }
    return PCX_ERR_INVALID_ARGUMENT;
  });
}

void pcx_writer_close(pcx_writer* writer) { delete writer; }

}  // extern "C"

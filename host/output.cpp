#include "host/output.h"

#include <algorithm>
#include <memory>

#include "host/base/host_memory.h"
#include "host/base/signals.h"
#include "host/formats/colours.h"
#include "host/formats/image_write.h"
#include "host/leftovers.h"
#include "host/paths.h"
#include "host/phase_watch.h"
#include "host/progress_bar.h"

namespace pcxtool {

PageLimits pcx_limits(uint32_t bits) {
  PageLimits l;
  l.max_width = bits == 1 || bits == 4 ? 65536 : 65535;
  l.max_height = 65536;
  l.output = "a PCX page at " + std::to_string(bits) + " bits";
  return l;
}

uint32_t output_bits(const Options& o) { return o.bits != 0 ? o.bits : (o.grey ? 8 : 24); }

Depth output_depth(const Options& o, const glib::ImageData& data) {
  Depth d;
  if (o.bits != 0) {
    d.bits = o.bits;
    d.grey = o.grey;
    return d;
  }
  d.bits = 1;
  bool grey = true;
  for (uint32_t i = 0; i < data.images.count; ++i) {
    const ColourScan scan = scan_colours(data.images.data[i]);
    let_go_of(data.images.data[i]);
    d.bits = std::max(d.bits, smallest_pcx_depth(scan).bits);
    grey = grey && scan.grey;
  }
  d.grey = grey && d.bits == 8;
  return d;
}

glib::PCXSave save_options(const Options& o, bool dcx, const Depth& depth) {
  glib::PCXSave save(dcx ? glib::kFormatDcx : glib::kFormatPcx);
  save.bits_per_pixel = depth.bits;
  save.greyscale = depth.grey ? 1 : 0;
  save.quantizer_switch = o.no_dither ? 0 : 1;
  save.quantizer_param = o.effort;
  return save;
}

std::string save_failure(const glib::ImageData& data, uint32_t bits,
                         const std::vector<std::pair<std::string, std::string>>& folders,
                         uint64_t extra_bytes) {
  const PageLimits l = pcx_limits(bits);
  for (uint32_t i = 0; i < data.images.count; ++i) {
    const glib::ImageDesc& image = data.images.data[i];
    if (image.width > l.max_width || image.height > l.max_height) {
      return (data.images.count > 1 ? "page " + std::to_string(i + 1) + " is " : "the image is ") +
             std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels; " +
             l.output + " holds at most " + std::to_string(l.max_width) + " x " +
             std::to_string(l.max_height);
    }
  }
  // At most a little over 3 bytes a pixel at 24 bits, less at fewer bits.
  uint64_t bytes = extra_bytes;
  for (uint32_t i = 0; i < data.images.count; ++i) {
    bytes += uint64_t{data.images.data[i].width} * data.images.data[i].height * 33 / 10 + 1024;
  }
  for (const auto& [dir, what] : folders) {
    if (short_of_space(dir, bytes)) return "no space left in " + what;
  }
  return "the images could not be saved at " + std::to_string(bits) + " bits";
}

namespace {

// Row reports of the writers.
bool rows_written(uint64_t done, uint64_t total) {
  return rows_progress("writing...", done, total);
}

// PCX or DCX, through the module.
bool save_pcx(Session& s, OutKind kind, const std::string& path, const std::string& shown,
              const std::string& folder, glib::ImageData& pages, std::string* error) {
  const Depth depth = output_depth(s.o, pages);
  glib::PCXSave save = save_options(s.o, kind == OutKind::dcx, depth);
  // The colour reduction of 4- and 8-bit output reports nothing and cannot be stopped.
  PhaseWatch watch(shown, depth.bits == 4 || depth.bits == 8 ? "quantizing..." : "saving...",
                   s.showing(), true);
  const ModuleCall call =
      s.guarded(shown, [&] { return s.module.save_image_data(path.c_str(), &pages, &save); });
  if (call == ModuleCall::failed) {
    error->clear();
    return false;
  }
  const bool ok = call == ModuleCall::done;
  if (!ok && !cancel_requested()) {
    *error = "cannot write the file (" +
             save_failure(pages, save.bits_per_pixel, {{folder, "the folder " + folder}}) + ")";
  }
  return ok;
}

// How each page goes into a TIFF file: the smallest kind that keeps it, or what --bits and
// --grey force. False with the message when a page does not fit the kind asked for.
bool tiff_kinds(const Options& o, const glib::ImageData& pages, std::vector<TiffPageKind>* kinds,
                std::string* error) {
  for (uint32_t i = 0; i < pages.images.count; ++i) {
    const ColourScan scan = scan_colours(pages.images.data[i]);
    let_go_of(pages.images.data[i]);
    TiffPageKind k = smallest_tiff_kind(scan);
    if (o.bits == 1) {
      k = TiffPageKind::bilevel;
    } else if (o.grey) {
      k = TiffPageKind::grey;
    } else if (o.bits == 24) {
      k = TiffPageKind::rgb;
    } else if (o.bits == 4 || o.bits == 8) {
      if (scan.colours > 256) {
        *error = "a TIFF page at " + std::to_string(o.bits) +
                 " bits holds at most 256 colours; page " + std::to_string(i + 1) +
                 " has more (leave out --bits, or give --bits 24)";
        return false;
      }
      k = TiffPageKind::palette;
    }
    kinds->push_back(k);
  }
  return true;
}

bool save_tiff(const Options& o, const std::string& path, const glib::ImageData& pages,
               std::string* error) {
  std::vector<const glib::ImageDesc*> list;
  for (uint32_t i = 0; i < pages.images.count; ++i) list.push_back(&pages.images.data[i]);
  std::vector<TiffPageKind> kinds;
  if (!tiff_kinds(o, pages, &kinds, error)) return false;
  return write_tiff(path, list, kinds, error, rows_written) == WriteResult::ok;
}

// PNG: one page. A page with transparency keeps it; one of at most 256 colours goes through
// its palette.
bool save_png(const Options& o, const std::string& path, const glib::ImageDesc& page, bool alpha,
              std::string* error) {
  if (alpha) return write_png_rgba(path, page, error, rows_written, o.png_level) == WriteResult::ok;
  const ColourScan scan = scan_colours(page);
  if (scan.colours <= 256) {
    return write_png_indexed(path, page, scan.palette, error, rows_written, o.png_level) ==
           WriteResult::ok;
  }
  return write_png(path, page, error, rows_written, o.png_level);
}

// Writes the pages into one file of the given kind at `path` (a temporary name). False with
// the message in *error; a cancel shows as cancel_requested(). `folder`: where the file goes,
// for messages.
bool write_file(Session& s, OutKind kind, const std::string& path, const std::string& shown,
                const std::string& folder, glib::ImageData& pages,
                const std::vector<uint8_t>& alpha, std::string* error) {
  set_progress_label(shown);
  struct EndLine {
    ~EndLine() { end_progress_line(); }
  } end_line;
  if (kind == OutKind::pcx || kind == OutKind::dcx) {
    return save_pcx(s, kind, path, shown, folder, pages, error);
  }
  PhaseWatch watch(shown, kind == OutKind::tiff ? "writing TIFF..." : "writing PNG...", s.showing(),
                   true);
  if (kind == OutKind::tiff) return save_tiff(s.o, path, pages, error);
  return save_png(s.o, path, pages.images.data[0], !alpha.empty() && alpha[0] != 0, error);
}

// The message and status of a stop: nothing of the output was put in place.
int cancelled_output(const std::string& shown) {
  say(shown, "cancelled; nothing was written");
  return cancel_status();
}

// The file of page `i`; false with the message when it would replace another file of the
// batch.
bool page_name(const Session& s, const NamePattern& pattern, uint32_t count, uint32_t i,
               const std::vector<uint32_t>& numbers, std::string* name) {
  *name = count == 1 && !pattern.numbered ? plain_file_name(pattern)
                                          : page_file_name(pattern, numbers[i]);
  // In a batch, the page files of one input must not land on another input or output.
  if (*name != s.o.output && s.batch_files.find(file_identity(*name)) != nullptr) {
    say(s.o.files.empty() ? *name : s.o.files.front(),
        "its page file " + *name +
            " would overwrite another file of this batch; nothing was "
            "written (convert it alone, or into another folder with -O)");
    return false;
  }
  return true;
}

// Writes page `i` of data aside into *out, made for `name`. Returns the exit status.
int write_page_aside(Session& s, OutKind kind, const glib::ImageData& data, uint32_t i,
                     const std::vector<uint8_t>& alpha, const std::string& name,
                     AtomicOutput* out) {
  std::string error;
  if (!out->create(name, &error, s.o.force)) {
    say("", error);
    return kExitFailed;
  }
  glib::ImageData one;
  one.alloc_pixels = &alloc_pixels;
  one.progress = &tool_report;
  glib::ImageDesc copy = data.images.data[i];
  copy.owns_pixels = 0;
  if (!one.images.append(copy)) {
    say("", "out of memory");
    return kExitFailed;
  }
  const std::vector<uint8_t> page_alpha = {i < alpha.size() ? alpha[i] : uint8_t{0}};
  if (!write_file(s, kind, out->temp_path(), name, folder_of(name), one, page_alpha, &error)) {
    if (cancel_requested()) return cancelled_output(name);
    if (!error.empty()) say(name, error);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int save_new(Session& s, const Destination& dest, OutKind kind, glib::ImageData& data,
             const std::vector<uint8_t>& alpha, bool* existed) {
  AtomicOutput out;
  std::string error;
  const std::string target = dest.target();
  const std::string shown = dest.shown();
  if (!out.create(target, &error, s.o.force)) {
    say("", error);
    return kExitFailed;
  }
  const bool ok =
      write_file(s, kind, out.temp_path(), shown, folder_of(target), data, alpha, &error);
  if (cancel_requested()) {
    out.discard();
    return cancelled_output(shown);
  }
  if (!ok) {
    if (!error.empty()) say(shown, error);
    return kExitFailed;
  }
  if (!out.commit(&error, existed == nullptr)) {
    if (existed != nullptr && out.existed()) {
      *existed = true;
      return kExitFailed;
    }
    say("", error);
    return cancel_requested() ? cancel_status() : kExitFailed;
  }
  return kExitOk;
}

int write_pages(Session& s, const NamePattern& pattern, OutKind kind, const glib::ImageData& data,
                const std::vector<uint32_t>& numbers, const std::vector<uint8_t>& alpha) {
  std::vector<std::unique_ptr<AtomicOutput>> outs;
  std::string name;
  for (uint32_t i = 0; i < data.images.count; ++i) {
    if (!page_name(s, pattern, data.images.count, i, numbers, &name)) return kExitFailed;
    if (cancel_requested()) return cancelled_output(name);
    outs.push_back(std::make_unique<AtomicOutput>());
    const int rc = write_page_aside(s, kind, data, i, alpha, name, outs.back().get());
    if (rc != kExitOk) return rc;
  }
  if (cancel_requested()) return cancelled_output(name);
  // Held back from here on: the renames are quick, and a stop between two of them would leave
  // some pages new and some old.
  SignalHold hold;
  for (const auto& out : outs) {
    std::string error;
    if (!out->commit(&error)) {
      say("", error);
      return cancel_requested() ? cancel_status() : kExitFailed;
    }
  }
  return kExitOk;
}

}  // namespace pcxtool

#include "host/inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_set>

#include "host/destination.h"
#include "host/file_facts.h"
#include "host/formats/colours.h"
#include "host/formats/grey.h"
#include "host/formats/page_sink.h"
#include "host/names.h"
#include "host/pcx_pages.h"
#include "host/phase_watch.h"
#include "host/progress_bar.h"

namespace pcxtool {

namespace {

// The outcome of a read by the tool's own readers, with its message.
Outcome read_outcome(const Session& s, const std::string& shown, bool ok, bool too_large,
                     std::string error) {
  // A stop that came meanwhile is what ended the read, whatever else it ran into.
  if (cancel_requested()) {
    say(shown, "cancelled");
    return Outcome::cancelled;
  }
  if (ok) return Outcome::ok;
  if (too_large && s.memory.refused != Refusal::none) error = refusal_message(s.memory);
  say(shown, error);
  return Outcome::failed;
}

// Whether page `page` of the input whose first page is `first` of the run (both 0-based) is
// asked for, or with `or_later` any page from it on; null when every page is.
std::function<bool(uint32_t, bool)> wanted_pages(const Session& s, uint32_t first) {
  if (s.o.pages.empty()) return nullptr;
  return [&ranges = s.o.pages, first](uint32_t page, bool or_later) {
    return uint64_t{first} + page + 1 > UINT32_MAX ||
           names_page(ranges, first + page + 1, or_later);
  };
}

// The formats of the tool's own readers.
Outcome load_by_reader(Session& s, const std::string& path, const std::string& shown,
                       const FileFacts& facts, glib::ImageData& data, const PageLimits& limits,
                       bool keep_alpha, std::vector<uint8_t>* alpha) {
  ReadHooks hooks;
  hooks.background = s.o.background;
  hooks.wanted = wanted_pages(s, data.images.count);
  hooks.progress = [](uint64_t done, uint64_t total) {
    return rows_progress("reading...", done, total);
  };
  // Transparency stays in the fourth byte for an output that keeps it, as for a 4-plane PCX
  // page.
  if (keep_alpha) hooks.alpha = alpha;
  hooks.limits = limits;
  set_progress_label(shown);
  std::string error;
  ReadResult r = ReadResult::failed;
  std::string warning;
  hooks.keep_truncated = s.o.keep_truncated;
  hooks.warning = &warning;
  {
    PhaseWatch watch(shown, "reading...", s.showing(), true, "cancelled");
    r = read_image(path, facts.kind, data, hooks, &error);
  }
  end_progress_line();
  if (r == ReadResult::ok && !warning.empty() && !s.o.quiet) say(shown, "warning: " + warning);
  return read_outcome(s, shown, r == ReadResult::ok, r == ReadResult::too_large, error);
}

// Why the module loaded no page, or not every page, of a file of `pages` pages; `loaded` came.
std::string load_failure(const Session& s, const FileFacts& facts, uint32_t loaded, bool ok) {
  if (s.memory.refused != Refusal::none) {
    const std::string where =
        facts.pages > 1 ? "page " + std::to_string(loaded + 1) + ": " : std::string();
    return where + refusal_message(s.memory);
  }
  if (ok && loaded == 0 && facts.format == "DCX") return "the DCX file has no pages";
  if (facts.pages > 1) {
    return "page " + std::to_string(loaded + 1) + " of " + std::to_string(facts.pages) +
           " is damaged";
  }
  return "the image is damaged";
}

// The headers of the pages loaded, for their layouts; pages of 8 bits in 4 planes carry
// transparency in the fourth byte.
void note_pcx_pages(const std::vector<PcxPageHeader>& headers, uint32_t first, uint32_t loaded,
                    std::vector<uint8_t>* alpha, std::vector<PcxPageHeader>* layouts) {
  alpha->resize(first, 0);
  for (uint32_t i = 0; i < loaded; ++i) {
    alpha->push_back(i < headers.size() && headers[i].alpha ? 1 : 0);
  }
  if (layouts == nullptr) return;
  layouts->resize(first);
  for (uint32_t i = 0; i < loaded; ++i) {
    layouts->push_back(i < headers.size() ? headers[i] : PcxPageHeader{});
  }
}

// PCX and DCX, through the module.
Outcome load_by_module(Session& s, const std::string& path, const std::string& shown,
                       const FileFacts& facts, glib::ImageData& data, std::vector<uint8_t>* alpha,
                       std::vector<PcxPageHeader>* layouts) {
  // The list's storage for every page the table names, at once rather than 32 at a time; the
  // table is no longer than the file, so neither is this.
  const uint32_t first = data.images.count;
  if (facts.pages > 1 && uint64_t{first} + facts.pages <= UINT32_MAX &&
      data.images.capacity < first + facts.pages) {
    data.images.set_capacity(first + facts.pages);
  }
  set_progress_label(shown);
  ModuleCall call = ModuleCall::failed;
  // Pages not asked for are decoded into a scratch buffer and dropped, and the load stops at
  // the first page after the last one asked for.
  s.memory.wanted = wanted_pages(s, first);
  s.memory.next_page = 0;
  // Only a page with bytes of its own gets the allowance of a document's page: not one whose
  // table entry repeats an earlier one, nor one past the pages the table lists for us.
  std::vector<PcxPageHeader> headers;
  std::string error;
  if (!read_pcx_headers(path, &headers, &error)) headers.clear();
  std::unordered_set<uint64_t> offsets;
  s.memory.own_data.clear();
  for (const PcxPageHeader& h : headers) {
    s.memory.own_data.push_back(offsets.insert(h.offset).second);
  }
  {
    PhaseWatch watch(shown, "loading...", s.showing(), true, "cancelled");
    call = s.guarded(shown, [&] { return s.module.load_image_data(path.c_str(), &data); });
  }
  adopt_buffers(data, first);
  end_progress_line();
  if (end_page_choice(data, first) && call == ModuleCall::refused &&
      s.memory.refused == Refusal::none) {
    // The pages after it are counted, not read.
    call = ModuleCall::done;
    for (uint32_t n = data.images.count - first; n < facts.pages; ++n) {
      if (!data.images.append(glib::ImageDesc())) {
        say(shown, "out of memory");
        return Outcome::failed;
      }
    }
  }
  if (call == ModuleCall::failed) return Outcome::failed;
  const bool ok = call == ModuleCall::done;
  if (cancel_requested()) {
    say(shown, "cancelled");
    return Outcome::cancelled;
  }
  const uint32_t loaded = data.images.count - first;
  if (s.memory.refused != Refusal::none || !ok || loaded == 0) {
    say(shown, load_failure(s, facts, loaded, ok));
    return Outcome::failed;
  }
  note_pcx_pages(headers, first, loaded, alpha, layouts);
  return Outcome::ok;
}

// Each input is read once if it is not a regular file, and stays readable for the run;
// *bytes gets their length.
Outcome open_inputs(Session& s, const std::vector<std::string>& inputs,
                    std::vector<std::unique_ptr<InputFile>>* files, uint64_t* bytes) {
  for (const std::string& input : inputs) {
    files->push_back(std::make_unique<InputFile>());
    std::string error;
    if (!files->back()->open(input_path(input), &error, input_bound(s))) {
      say(shown_name(input), error);
      return cancel_requested() ? Outcome::cancelled : Outcome::failed;
    }
    struct stat st {};
    if (stat(files->back()->path().c_str(), &st) == 0) *bytes += static_cast<uint64_t>(st.st_size);
  }
  return Outcome::ok;
}

// --max-total-pixels, or the default for inputs of `input_bytes` bytes.
uint64_t run_budget(const Options& o, uint64_t input_bytes) {
  if (o.max_total_pixels != 0) return o.max_total_pixels;
  const uint64_t by_size = input_bytes > (uint64_t{1} << 48) / kPixelsPerInputByte
                               ? uint64_t{1} << 48
                               : input_bytes * kPixelsPerInputByte;
  return std::max({kDefaultTotalPixels, by_size, o.max_pixels});
}

// Flattens transparent pages onto the background unless the output keeps alpha, and turns
// pages into grey levels for --grey.
void prepare_pages(const Options& o, bool keep_alpha, Pages* pages) {
  glib::ImageData& all = pages->all;
  pages->alpha.resize(all.images.count, 0);
  for (uint32_t i = 0; i < all.images.count; ++i) {
    glib::ImageDesc& page = all.images.data[i];
    if (page.pixels == nullptr) continue;  // not asked for
    const uint64_t count = uint64_t{page.width} * page.height;
    if (pages->alpha[i] != 0 && !keep_alpha) {
      const glib::RGB32 bg = o.background;
      for (uint64_t k = 0; k < count; ++k) {
        glib::RGB32& p = page.pixels[k];
        const unsigned a = p.fourth;
        p = {formats::over(p.blue, a, bg.blue), formats::over(p.green, a, bg.green),
             formats::over(p.red, a, bg.red), 0};
      }
      pages->alpha[i] = 0;
    }
    if (o.grey) to_grey(page);
    let_go_of(page);
  }
}

// The pages asked for into pages->picked: records that do not own their pixels.
Outcome pick_pages(const Options& o, const std::vector<std::string>& inputs, Pages* pages) {
  std::string error;
  if (!select_pages(o.pages, pages->all.images.count, &pages->numbers, &error)) {
    say(inputs.size() == 1 ? shown_name(inputs[0]) : std::string(), error);
    return Outcome::failed;
  }
  if (!pages->picked.images.set_capacity(static_cast<uint32_t>(pages->numbers.size()))) {
    say("", "out of memory");
    return Outcome::failed;
  }
  for (const uint32_t n : pages->numbers) {
    glib::ImageDesc copy = pages->all.images.data[n - 1];
    copy.owns_pixels = 0;
    pages->picked_alpha.push_back(n - 1 < pages->alpha.size() ? pages->alpha[n - 1] : 0);
    pages->picked_layouts.push_back(n - 1 < pages->layouts.size() ? pages->layouts[n - 1]
                                                                  : PcxPageHeader{});
    if (o.dpi_x > 0) {
      copy.x_resolution = o.dpi_x;
      copy.y_resolution = o.dpi_y;
    }
    if (!pages->picked.images.append(copy)) {
      say("", "out of memory");
      return Outcome::failed;
    }
  }
  return Outcome::ok;
}

}  // namespace

Outcome load_file(Session& s, const InputFile& input, const std::string& name,
                  glib::ImageData& data, const PageLimits& limits, bool keep_alpha,
                  std::vector<uint8_t>* alpha, std::vector<PcxPageHeader>* layouts) {
  const std::string& path = input.path();
  const std::string shown = shown_name(name);
  FileFacts facts;
  std::string error;
  Outcome r = Outcome::failed;
  if (!probe_file(s, path, shown, &facts, &error)) {
    if (!error.empty()) say(shown, error);
  } else {
    clear_refusal(&s.memory);
    r = facts.kind != Format::pcx && facts.kind != Format::dcx
            ? load_by_reader(s, path, shown, facts, data, limits, keep_alpha, alpha)
            : load_by_module(s, path, shown, facts, data, alpha, layouts);
  }
  // Pages read so far carry no transparency unless a 4-plane PCX page says otherwise.
  alpha->resize(data.images.count, 0);
  if (layouts != nullptr) layouts->resize(data.images.count);
  return r;
}

Outcome gather(Session& s, const std::vector<std::string>& inputs, const PageLimits& limits,
               bool keep_alpha, Pages* pages) {
  pages->all.alloc_pixels = pages->picked.alloc_pixels = &alloc_pixels;
  pages->all.progress = pages->picked.progress = &tool_report;
  std::vector<std::unique_ptr<InputFile>> files;
  uint64_t input_bytes = 0;
  if (const Outcome r = open_inputs(s, inputs, &files, &input_bytes); r != Outcome::ok) return r;
  s.memory.max_total_pixels = run_budget(s.o, input_bytes);
  s.memory.grant_pages = s.o.max_total_pixels == 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Outcome r = load_file(s, *files[i], inputs[i], pages->all, limits, keep_alpha,
                                &pages->alpha, &pages->layouts);
    if (r != Outcome::ok) return r;
  }
  prepare_pages(s.o, keep_alpha, pages);
  return pick_pages(s.o, inputs, pages);
}

}  // namespace pcxtool

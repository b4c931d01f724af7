#include "host/commands.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/base/signals.h"
#include "host/destination.h"
#include "host/file_facts.h"
#include "host/formats/colours.h"
#include "host/info_text.h"
#include "host/inputs.h"
#include "host/paths.h"

namespace pcxtool {

namespace {

// --verbose: decodes the pages and counts their colours. False when the file cannot be read
// (the message is given).
bool count_colours(Session& s, const InputFile& input, const std::string& name,
                   std::vector<PageFacts>* pages) {
  glib::ImageData data;
  data.alloc_pixels = &alloc_pixels;
  data.progress = &tool_report;
  s.memory.max_total_pixels = s.o.max_total_pixels != 0
                                  ? s.o.max_total_pixels
                                  : std::max(kDefaultTotalPixels, s.o.max_pixels);
  s.memory.grant_pages = s.o.max_total_pixels == 0;
  std::vector<uint8_t> alpha;
  const Outcome r = load_file(s, input, name, data, PageLimits{}, false, &alpha);
  if (r != Outcome::ok) return false;
  for (uint32_t k = 0; k < data.images.count; ++k) {
    if (k < pages->size()) (*pages)[k].colours = scan_colours(data.images.data[k]).colours;
    release_image(data.images.data[k]);
  }
  return true;
}

// The text lines of a file: its own, and one a page when asked for or when its pages differ.
void print_lines(const Options& o, const std::string& name, const FileFacts& f,
                 const std::vector<PageFacts>& pages) {
  std::printf("%s\n", file_line(name, f).c_str());
  bool differ = false;
  for (const PageFacts& p : pages) {
    differ = differ || p.damaged || p.width != f.width || p.height != f.height ||
             p.bits_per_pixel != f.bits_per_pixel;
  }
  if (o.verbose || (differ && pages.size() > 1)) {
    for (size_t k = 0; k < pages.size(); ++k) {
      std::printf("  page %zu: %s\n", k + 1, page_line(pages[k]).c_str());
    }
  }
}

}  // namespace

int run_info(Session& s) {
  if (s.o.files.empty()) return usage_error("info: no file");
  int status = kExitOk;
  std::string json = "[";
  for (size_t i = 0; i < s.o.files.size(); ++i) {
    const std::string& name = s.o.files[i];
    const std::string shown = shown_name(name);
    FileFacts f;
    std::string error;
    InputFile input;
    bool ok = input.open(input_path(name), &error, input_bound(s));
    if (ok) ok = probe_file(s, input.path(), shown, &f, &error);
    if (!ok) {
      status = kExitFailed;
      if (error.empty()) {
        error = "the filter module failed";
      } else {
        say(shown, error);
      }
    }
    std::vector<PageFacts> pages;
    if (ok) pages = page_facts(input.path(), f);
    if (ok && s.o.verbose && !count_colours(s, input, name, &pages)) status = kExitFailed;
    if (cancel_requested()) return cancel_status();
    if (s.o.json) {
      json += i == 0 ? "\n  " : ",\n  ";
      json += ok ? file_json(name, f, pages)
                 : "{\"file\": " + json_string(name) + ", \"error\": " + json_string(error) + "}";
    } else if (ok) {
      print_lines(s.o, name, f, pages);
    }
  }
  if (s.o.json) std::printf("%s\n]\n", json.c_str());
  return status;
}

}  // namespace pcxtool

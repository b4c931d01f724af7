#include "host/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/batch.h"
#include "host/destination.h"
#include "host/inputs.h"
#include "host/names.h"
#include "host/output.h"
#include "host/paths.h"
#include "host/pcx_pages.h"

namespace pcxtool {

namespace {

// The usage error for more pages than the output takes; kGoOn when they fit.
int check_page_count(const Destination& dest, uint32_t count) {
  if (count > 1 && dest.kind == OutKind::pcx) {
    const std::string stem = dest.to_stdout ? "page" : dest.name.substr(0, dest.name.size() - 4);
    return usage_error(std::to_string(count) + " pages do not fit one PCX file: write a DCX (" +
                       (dest.to_stdout ? std::string("--to dcx") : stem + ".dcx") +
                       ") or one PCX a page (" + stem + "-%d.pcx)");
  }
  if (count > 1 && dest.kind == OutKind::png && dest.to_stdout) {
    return usage_error(std::to_string(count) +
                       " pages do not fit one PNG on standard output; pick one with --pages");
  }
  return kGoOn;
}

// Pages that all come from PCX or DCX files keep their layout in a PCX or DCX output (the
// deepest page's, as the pages of one file share it) unless --bits or --grey asks otherwise:
// o->bits is set to it.
void keep_layout(Options* o, OutKind kind, const Pages& pages) {
  if ((kind != OutKind::pcx && kind != OutKind::dcx) || o->bits != 0 || o->grey) return;
  const std::vector<PcxPageHeader>& layouts = pages.picked_layouts;
  if (layouts.empty() || layouts.size() != pages.picked.images.count) return;
  uint32_t bits = 0;
  for (const PcxPageHeader& h : layouts) {
    if (!h.valid) return;
    bits = std::max(bits, save_bits_of_layout(h));
  }
  o->bits = bits;
}

// The inputs' pages into the output of -o.
int convert_files(Session& s) {
  if (s.o.output.empty()) {
    return usage_error(s.o.command +
                       ": no output file (-o OUTPUT, or --to FORMAT for one output per input)");
  }
  Destination dest;
  if (const int bad = choose_destination(s.o, &dest); bad != kGoOn) return bad;
  // An explicit --background flattens for PNG output too.
  const bool keep_alpha = dest.kind == OutKind::png && s.o.given.count("background") == 0;
  NamePattern pattern;
  std::string error;
  if (!dest.to_stdout && dest.kind != OutKind::dcx) {
    if (!parse_name_pattern(dest.name, &pattern, &error)) return usage_error(error);
  }
  if (s.o.bits != 0 && dest.kind == OutKind::png) {
    return usage_error("--bits does not go with a PNG output (its depth follows the colours)");
  }
  Pages pages;
  PageLimits limits;
  if (dest.kind == OutKind::pcx || dest.kind == OutKind::dcx) limits = pcx_limits(output_bits(s.o));
  const Outcome r = gather(s, s.o.files, limits, keep_alpha, &pages);
  if (r == Outcome::cancelled) return cancel_status();
  if (r == Outcome::failed) return kExitFailed;
  keep_layout(&s.o, dest.kind, pages);
  if (pattern.numbered) {
    return write_pages(s, pattern, dest.kind, pages.picked, pages.numbers, pages.picked_alpha);
  }
  const uint32_t count = pages.picked.images.count;
  if (const int bad = check_page_count(dest, count); bad != kGoOn) return bad;
  // Several pages to a PNG name without a number: "-N" before its extension.
  if (count > 1 && dest.kind == OutKind::png) {
    return write_pages(s, pattern, dest.kind, pages.picked, pages.numbers, pages.picked_alpha);
  }
  return save_new(s, dest, dest.kind, pages.picked, pages.picked_alpha);
}

}  // namespace

int run_convert(Session& s) {
  if (s.o.files.empty()) return usage_error(s.o.command + ": no input file");
  return convert_files(s);
}

int run_extract(Session& s) {
  if (s.o.files.empty()) return usage_error(s.o.command + ": no input file");
  if (s.o.files.size() != 1) return usage_error("extract takes one input file");
  return convert_files(s);
}

int run_batch_convert(Session& s) {
  if (s.o.files.empty()) return usage_error("convert: no input file");
  const OutKind kind = kind_named(s.o.to);
  if (kind == OutKind::none) {
    return usage_error("several outputs, one per input, need their format: give --to");
  }
  if (!s.o.out_dir.empty()) {
    struct stat st {};
    if (stat(s.o.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      say(s.o.out_dir, "is not a folder (-O names the folder of the outputs)");
      return kExitFailed;
    }
  }
  std::vector<BatchJob> jobs;
  FileSet inputs;
  FileSet outputs;
  for (const std::string& input : s.o.files) {
    if (input == "-") return usage_error("standard input has no name to make an output's from");
    BatchJob job{input, batch_output_name(input, s.o.out_dir, extension_of(kind))};
    const FileIdentity in = file_identity(job.input);
    const FileIdentity out = file_identity(job.output);
    if (const std::string* other = inputs.find(in)) {
      return usage_error("two inputs would both write " + job.output + ": " + *other + " and " +
                         input + " are the same file");
    }
    if (const std::string* other = outputs.find(out)) {
      return usage_error(*other + " and " + input + " would both write " + job.output);
    }
    inputs.insert(in, job.input);
    outputs.insert(out, job.input);
    jobs.push_back(std::move(job));
  }
  // No output may replace an input: another job's, ever; its own only with --in-place.
  for (const BatchJob& job : jobs) {
    const std::string* input = inputs.find(file_identity(job.output));
    if (input == nullptr) continue;
    if (*input != job.input) {
      return usage_error("the output of " + job.input + ", " + job.output +
                         ", would replace the input " + *input);
    }
    if (!s.o.in_place) {
      return usage_error(job.input + ": its output would replace it (give --in-place to " +
                         "rewrite it, or -O DIR to write the outputs elsewhere)");
    }
  }
  s.batch_files = inputs;
  for (const BatchJob& job : jobs) s.batch_files.insert(file_identity(job.output), job.output);
  const unsigned parallel = s.o.jobs != 0 ? s.o.jobs : available_processors();
  return run_batch(jobs, static_cast<unsigned>(std::min<size_t>(parallel, jobs.size())), !s.o.quiet,
                   [&s](const BatchJob& job) {
                     s.o.output = job.output;
                     s.o.files = {job.input};
                     return run_convert(s);
                   });
}

}  // namespace pcxtool

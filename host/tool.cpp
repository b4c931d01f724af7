#include "host/tool.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>

#include "host/batch.h"
#include "host/filters.h"
#include "host/formats/colours.h"
#include "host/formats/grey.h"
#include "host/formats/image_read.h"
#include "host/formats/image_write.h"
#include "host/formats/page_sink.h"
#include "host/host_memory.h"
#include "host/leftovers.h"
#include "host/names.h"
#include "host/paths.h"
#include "host/pcx_headers.h"
#include "host/phase_watch.h"
#include "host/png_io.h"
#include "host/progress_bar.h"
#include "host/signals.h"
#include "platform/posix/temp_dir.h"

namespace pcxtool {

namespace {

constexpr const char* kUsage =
    "Usage: pcxtool [OPTION]... COMMAND [OPTION]... FILE...\n"
    "Reads and writes PCX images and multi-page DCX files, and converts them to and from PNG\n"
    "and TIFF; reads JPEG, GIF, WebP and PNM/PAM too. Inputs are recognised by their content.\n"
    "\n"
    "Commands:\n"
    "  info FILE...                 format, size, depth, pages and length of each file\n"
    "  convert INPUT... -o OUTPUT   convert images to PCX, DCX, PNG or TIFF\n"
    "  convert --to FORMAT INPUT... one output per input, beside it or in -O DIR\n"
    "  append TARGET INPUT...       add the inputs' pages to a PCX or DCX file (making a DCX)\n"
    "  extract FILE -o OUTPUT       write pages of a file, e.g. --pages 2-4 -o page-%02d.png\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE     the output: .pcx/.pcc, .dcx, .png or .tif/.tiff, or - for standard\n"
    "                        output; a prefix such as pcx:- or tiff:scan names the format. A\n"
    "                        DCX or TIFF file holds several pages; FILE may hold one %d or\n"
    "                        %0Nd for one file a page (PNG pages are numbered without it)\n"
    "      --to FORMAT       the output format: pcx, dcx, png or tiff\n"
    "  -O, --output-dir DIR  batch mode: the folder of the outputs\n"
    "  -j, --jobs N          batch mode: files converted at once (default: every processor)\n"
    "      --bits N          depth of PCX/DCX/TIFF output: 1, 4, 8 or 24 (default: the\n"
    "                        smallest that keeps every pixel)\n"
    "      --grey            write grey levels, the luma of each pixel (also --gray)\n"
    "      --background COLOUR\n"
    "                        colour that transparent input is flattened onto: a name (white,\n"
    "                        black, red, ...) or #rrggbb (default white); PNG output keeps\n"
    "                        transparency unless it is given\n"
    "      --no-dither       reduce colours without dithering\n"
    "      --effort N        colour reduction effort, 1 (fast) to 10 (best); default 8\n"
    "      --dcx             write a DCX file even for one page\n"
    "      --dpi X[,Y]       resolution to store, dots per inch\n"
    "      --png-level N     PNG compression, 0 (none, fastest) to 9 (smallest); default 4, 9 for\n"
    "                        palette and grey PNGs, 6 for PNGs with transparency\n"
    "      --pages LIST      pages to use, counted over all inputs: 1,3-5,7-\n"
    "      --json            info: print JSON\n"
    "  -v, --verbose         info: every page, palette, resolution, version and encoding\n"
    "  -q, --quiet           no progress bar\n"
    "      --module PATH     the filter module (default: libpcxfilter.so beside pcxtool, or the\n"
    "                        installed plug-in folder)\n"
    "      --max-pixels N    refuse images of more than N pixels (default 268435456)\n"
    "      --max-total-pixels N\n"
    "                        refuse to hold more than N pixels over all pages of the run\n"
    "                        (default 268435456, or 64 a byte of input, or --max-pixels,\n"
    "                        whichever is most)\n"
    "      --map-above MIB   map pixel buffers larger than MIB MiB from a temporary file\n"
    "                        (in $TMPDIR or /tmp; default 512)\n"
    "      --force           replace, or add pages to, a file even when it is read-only\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "An input named - is read from standard input.\n"
    "Ctrl-C, SIGTERM or SIGHUP stops the work in progress; no partial output is left behind.\n"
    "A second one stops at once.\n"
    "Environment: TMPDIR (folder of mapped pixel buffers and of the file an append builds),\n"
    "PCXTOOL_CANCEL_AFTER=N (testing aid: cancel at the N-th progress report, as Ctrl-C would).\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 usage error, 128 + the\n"
    "signal when stopped (130 for Ctrl-C and the testing aid).\n";

struct Options {
  std::string command;
  std::vector<std::string> files;
  std::set<std::string> given;  // long names of the options given
  std::string output;
  uint32_t bits = 0;
  bool grey = false;
  bool no_dither = false;
  uint32_t effort = 8;
  bool dcx = false;
  double dpi_x = 0;
  double dpi_y = 0;
  std::vector<PageRange> pages;
  bool json = false;
  bool quiet = false;
  std::string module;
  uint64_t max_pixels = uint64_t{1} << 28;
  uint64_t max_total_pixels = 0;  // 0: worked out from the inputs
  uint64_t map_above_mib = 512;
  bool force = false;
  int png_level = -1;                           // the PNG writer's own default
  std::string to;                               // --to: the output format
  glib::RGB32 background = {255, 255, 255, 0};  // transparent input is flattened onto it
  bool verbose = false;
  unsigned jobs = 0;    // -j: files converted at once in batch mode; 0: every processor
  std::string out_dir;  // -O: the folder of batch outputs
};

// The formats pcxtool writes.
enum class OutKind { none, pcx, dcx, png, tiff };

OutKind kind_named(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "pcx" || name == "pcc") return OutKind::pcx;
  if (name == "dcx") return OutKind::dcx;
  if (name == "png") return OutKind::png;
  if (name == "tif" || name == "tiff") return OutKind::tiff;
  return OutKind::none;
}

// The output as the command line names it: "-" (standard output), a name, either with a
// format prefix as in "pcx:-" or "tiff:scan.dat".
struct Destination {
  OutKind kind = OutKind::none;
  std::string name;  // as given, without the prefix
  bool to_stdout = false;
  // The file AtomicOutput writes.
  std::string target() const { return to_stdout ? "/dev/stdout" : name; }
  std::string shown() const { return to_stdout ? "standard output" : name; }
};

// Splits a known format prefix ("png:") off a name; none when there is none.
OutKind split_prefix(std::string* name) {
  const size_t colon = name->find(':');
  if (colon == std::string::npos || colon < 3 || colon > 4) return OutKind::none;
  const OutKind k = kind_named(name->substr(0, colon));
  if (k != OutKind::none) name->erase(0, colon + 1);
  return k;
}

// The format of a file name from its extension; none when it names no output format.
OutKind kind_of_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return OutKind::none;
  }
  return kind_named(name.substr(dot + 1));
}

// The file an input names: a format prefix as in "png:-" is dropped unless a file has the
// whole name (the format is told by content all the same).
std::string input_path(const std::string& name) {
  std::string rest = name;
  struct stat st {};
  if (split_prefix(&rest) == OutKind::none || stat(name.c_str(), &st) == 0) return name;
  return rest;
}

// Colour names and #rgb / #rrggbb for --background.
bool parse_colour(const std::string& text, glib::RGB32* out) {
  static const struct {
    const char* name;
    uint8_t r, g, b;
  } kNames[] = {{"white", 255, 255, 255}, {"black", 0, 0, 0},      {"red", 255, 0, 0},
                {"green", 0, 128, 0},     {"lime", 0, 255, 0},     {"blue", 0, 0, 255},
                {"yellow", 255, 255, 0},  {"cyan", 0, 255, 255},   {"magenta", 255, 0, 255},
                {"grey", 128, 128, 128},  {"gray", 128, 128, 128}, {"silver", 192, 192, 192}};
  std::string t = text;
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& n : kNames) {
    if (t == n.name) {
      *out = {n.b, n.g, n.r, 0};
      return true;
    }
  }
  if (t.size() != 4 && t.size() != 7) return false;
  if (t[0] != '#') return false;
  for (size_t i = 1; i < t.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  auto hex = [&](size_t at, size_t len) {
    return static_cast<uint8_t>(std::stoul(t.substr(at, len), nullptr, 16) * (len == 1 ? 17 : 1));
  };
  const size_t len = t.size() == 4 ? 1 : 2;
  *out = {hex(1 + 2 * len, len), hex(1 + len, len), hex(1, len), 0};
  return true;
}

// The budget of a run without --max-total-pixels: 2^28 pixels (1 GiB of pixel memory), more
// for inputs large enough to justify it, and at least one image of --max-pixels.
constexpr uint64_t kDefaultTotalPixels = uint64_t{1} << 28;
constexpr uint64_t kPixelsPerInputByte = 64;

enum class Outcome { ok, failed, cancelled };

// A name under which two spellings of one path compare equal ("./a.png", "a.png", links).
std::string same_file_key(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(name, ec);
  return ec ? name : p.string();
}

void say(const std::string& file, const std::string& text) {
  end_progress_line();
  if (file.empty()) {
    std::fprintf(stderr, "pcxtool: %s\n", text.c_str());
  } else {
    std::fprintf(stderr, "pcxtool: %s: %s\n", file.c_str(), text.c_str());
  }
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "pcxtool: %s\nTry 'pcxtool --help' for more information.\n", text.c_str());
  return kExitUsage;
}

bool parse_unsigned(const char* text, uint64_t low, uint64_t high, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

bool parse_dpi(const std::string& text, double* x, double* y) {
  const size_t comma = text.find(',');
  uint64_t a = 0;
  uint64_t b = 0;
  const std::string first = text.substr(0, comma);
  if (!parse_unsigned(first.c_str(), 1, 65535, &a)) return false;
  b = a;
  if (comma != std::string::npos) {
    const std::string second = text.substr(comma + 1);
    if (!parse_unsigned(second.c_str(), 1, 65535, &b)) return false;
  }
  *x = static_cast<double>(a);
  *y = static_cast<double>(b);
  return true;
}

// Parses the command line. Returns -1 to go on, or an exit status.
int parse_options(int argc, char** argv, Options* o) {
  enum : int {
    kBits = 256,
    kGrey,
    kNoDither,
    kEffort,
    kDcx,
    kDpi,
    kPages,
    kJson,
    kModule,
    kMaxPixels,
    kMaxTotalPixels,
    kMapAbove,
    kForce,
    kPngLevel,
    kTo,
    kBackground,
    kJobs = 'j',
    kOutputDir = 'O'
  };
  static const option kLong[] = {{"output", required_argument, nullptr, 'o'},
                                 {"bits", required_argument, nullptr, kBits},
                                 {"grey", no_argument, nullptr, kGrey},
                                 {"gray", no_argument, nullptr, kGrey},
                                 {"no-dither", no_argument, nullptr, kNoDither},
                                 {"effort", required_argument, nullptr, kEffort},
                                 {"dcx", no_argument, nullptr, kDcx},
                                 {"dpi", required_argument, nullptr, kDpi},
                                 {"pages", required_argument, nullptr, kPages},
                                 {"json", no_argument, nullptr, kJson},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"module", required_argument, nullptr, kModule},
                                 {"max-pixels", required_argument, nullptr, kMaxPixels},
                                 {"max-total-pixels", required_argument, nullptr, kMaxTotalPixels},
                                 {"map-above", required_argument, nullptr, kMapAbove},
                                 {"force", no_argument, nullptr, kForce},
                                 {"png-level", required_argument, nullptr, kPngLevel},
                                 {"to", required_argument, nullptr, kTo},
                                 {"background", required_argument, nullptr, kBackground},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"jobs", required_argument, nullptr, kJobs},
                                 {"output-dir", required_argument, nullptr, kOutputDir},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  optind = 1;
  int c = 0;
  int index = -1;
  while ((c = getopt_long(argc, argv, ":o:qvhVj:O:", kLong, &index)) != -1) {
    const std::string name = index >= 0 ? kLong[index].name : std::string(1, static_cast<char>(c));
    index = -1;
    uint64_t n = 0;
    std::string error;
    switch (c) {
      case 'h':
        std::fputs(kUsage, stdout);
        return kExitOk;
      case 'V':
        std::printf("pcxtool %s\n", PCXTOOL_VERSION);
        return kExitOk;
      case 'o':
        o->output = optarg;
        o->given.insert("output");
        continue;
      case 'q':
        o->quiet = true;
        continue;
      case 'v':
        o->verbose = true;
        o->given.insert("verbose");
        continue;
      case kTo:
        if (kind_named(optarg) == OutKind::none) {
          return usage_error(std::string("--to must be pcx, dcx, png or tiff, not '") + optarg +
                             "'");
        }
        o->to = optarg;
        break;
      case kJobs:
        if (!parse_unsigned(optarg, 1, 1024, &n)) {
          return usage_error(std::string("-j must be from 1 to 1024, not '") + optarg + "'");
        }
        o->jobs = static_cast<unsigned>(n);
        o->given.insert("jobs");
        continue;
      case kOutputDir:
        o->out_dir = optarg;
        o->given.insert("output-dir");
        continue;
      case kBackground:
        if (!parse_colour(optarg, &o->background)) {
          return usage_error(std::string("--background must be a colour name (white, black, "
                                         "...) or #rrggbb, not '") +
                             optarg + "'");
        }
        break;
      case kBits:
        if (!parse_unsigned(optarg, 1, 24, &n) || (n != 1 && n != 4 && n != 8 && n != 24)) {
          return usage_error(std::string("--bits must be 1, 4, 8 or 24, not '") + optarg + "'");
        }
        o->bits = static_cast<uint32_t>(n);
        break;
      case kGrey:
        o->grey = true;
        break;
      case kNoDither:
        o->no_dither = true;
        break;
      case kEffort:
        if (!parse_unsigned(optarg, 1, 10, &n)) {
          return usage_error(std::string("--effort must be from 1 to 10, not '") + optarg + "'");
        }
        o->effort = static_cast<uint32_t>(n);
        break;
      case kDcx:
        o->dcx = true;
        break;
      case kDpi:
        if (!parse_dpi(optarg, &o->dpi_x, &o->dpi_y)) {
          return usage_error(std::string("--dpi must be X or X,Y (1 to 65535), not '") + optarg +
                             "'");
        }
        break;
      case kPages:
        if (!parse_page_list(optarg, &o->pages, &error)) return usage_error(error);
        break;
      case kJson:
        o->json = true;
        break;
      case kModule:
        o->module = optarg;
        break;
      case kMaxPixels:
        if (!parse_unsigned(optarg, 1, UINT32_MAX, &n)) {
          return usage_error(std::string("--max-pixels must be from 1 to 4294967295, not '") +
                             optarg + "'");
        }
        o->max_pixels = n;
        break;
      case kMaxTotalPixels:
        if (!parse_unsigned(optarg, 1, uint64_t{1} << 48, &n)) {
          return usage_error(std::string("--max-total-pixels must be from 1 to 2^48, not '") +
                             optarg + "'");
        }
        o->max_total_pixels = n;
        break;
      case kForce:
        o->force = true;
        break;
      case kPngLevel:
        if (!parse_unsigned(optarg, 0, 9, &n)) {
          return usage_error(std::string("--png-level must be from 0 to 9, not '") + optarg + "'");
        }
        o->png_level = static_cast<int>(n);
        break;
      case kMapAbove:
        if (!parse_unsigned(optarg, 0, uint64_t{1} << 40, &n)) {
          return usage_error(std::string("--map-above must be a number of MiB, not '") + optarg +
                             "'");
        }
        o->map_above_mib = n;
        break;
      case ':':
        return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
    }
    o->given.insert(name);
  }
  for (int i = optind; i < argc; ++i) o->files.emplace_back(argv[i]);
  return -1;
}

// Options that only some commands take.
int check_options(const Options& o) {
  static const std::set<std::string> kSave = {
      "bits",   "grey", "no-dither",  "effort", "dcx",        "dpi",      "pages",
      "output", "to",   "background", "jobs",   "output-dir", "png-level"};
  std::set<std::string> allowed;
  if (o.command == "info") {
    allowed = {"json", "verbose"};
  } else if (o.command == "append") {
    allowed = kSave;
    allowed.erase("output");
    allowed.erase("dcx");
    allowed.erase("png-level");
    allowed.erase("to");
    allowed.erase("jobs");
    allowed.erase("output-dir");
  } else {
    allowed = kSave;
  }
  // Options of every command.
  allowed.insert({"quiet", "q", "module", "max-pixels", "max-total-pixels", "map-above"});
  if (o.command != "info") allowed.insert("force");
  for (const std::string& name : o.given) {
    if (name == "output" && o.command == "info") return usage_error("info takes no --output");
    if (allowed.count(name) == 0) {
      return usage_error("--" + name + " is not an option of '" + o.command + "'");
    }
  }
  return -1;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

struct FileFacts {
  bool png = false;
  Format kind = Format::unknown;  // by content
  std::string format;             // "PCX", "DCX", "PNG", "JPEG", ...
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits_per_pixel = 0;
  uint32_t pages = 1;
  uint64_t bytes = 0;
};

// What the user calls a file in messages: "-" is standard input.
std::string shown_name(const std::string& name) { return name == "-" ? "standard input" : name; }

// The largest page the PCX writer takes at a depth (BytesPerLine and Xmax are 16-bit fields).
PngLimits pcx_limits(uint32_t bits) {
  PngLimits l;
  l.max_width = bits == 1 || bits == 4 ? 65536 : 65535;
  l.max_height = 65536;
  l.output = "a PCX page at " + std::to_string(bits) + " bits";
  return l;
}

// Sets an environment variable while alive, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class Tool {
 public:
  explicit Tool(Options options) : o_(std::move(options)) {}
  ~Tool() { set_host_memory(nullptr); }

  int run() {
    memory_.max_pixels = o_.max_pixels;
    memory_.map_above_bytes = o_.map_above_mib << 20;
    set_host_memory(&memory_);
    init_progress(!o_.quiet);
    std::string error;
    const std::string path = o_.module.empty() ? default_module_path() : o_.module;
    if (!module_.open(path, &error)) {
      say("", error);
      return kExitFailed;
    }
    if (o_.command == "info") return info();
    if (o_.command == "append") return append();
    if (o_.command == "convert" && o_.output.empty() && (!o_.to.empty() || !o_.out_dir.empty())) {
      return batch();
    }
    return convert();
  }

  // One output per input, beside it or in -O DIR, converted in parallel.
  int batch() {
    if (o_.files.empty()) return usage_error("convert: no input file");
    const OutKind kind = kind_named(o_.to);
    if (kind == OutKind::none) {
      return usage_error("several outputs, one per input, need their format: give --to");
    }
    const char* extension = kind == OutKind::pcx   ? ".pcx"
                            : kind == OutKind::dcx ? ".dcx"
                            : kind == OutKind::png ? ".png"
                                                   : ".tif";
    if (!o_.out_dir.empty()) {
      struct stat st {};
      if (stat(o_.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say(o_.out_dir, "is not a folder (-O names the folder of the outputs)");
        return kExitFailed;
      }
    }
    std::vector<BatchJob> jobs;
    std::set<std::string> outputs;
    for (const std::string& input : o_.files) {
      if (input == "-") return usage_error("standard input has no name to make an output's from");
      BatchJob job{input, batch_output_name(input, o_.out_dir, extension)};
      if (!outputs.insert(job.output).second) {
        return usage_error("two inputs would both write " + job.output);
      }
      batch_files_.insert(same_file_key(job.input));
      batch_files_.insert(same_file_key(job.output));
      jobs.push_back(std::move(job));
    }
    const unsigned parallel = o_.jobs != 0 ? o_.jobs : available_processors();
    return run_batch(jobs, static_cast<unsigned>(std::min<size_t>(parallel, jobs.size())),
                     !o_.quiet, [this](const BatchJob& job) {
                       o_.output = job.output;
                       o_.files = {job.input};
                       return convert();
                     });
  }

 private:
  // Runs a call into the module, turning what it lets pass into a message.
  template <typename Call>
  bool guarded(const std::string& file, Call call) {
    try {
      return call();
    } catch (const gen::genlib_out_of_range& e) {
      say(file, "the filter module failed: index " + std::to_string(e.index) +
                    " out of range (size " + std::to_string(e.size) + ")");
    } catch (const gen::genlib_error&) {
      say(file, "the filter module failed");
    } catch (const std::exception& e) {
      say(file, std::string("the filter module failed: ") + e.what());
    } catch (...) {
      say(file, "the filter module failed with an unknown error");
    }
    failed_in_module_ = true;
    return false;
  }

  // Format, size and pages of the file at `path` (named `name` in messages). False with the
  // message in *error (empty when already given).
  bool probe(const std::string& path, const std::string& name, FileFacts* facts,
             std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      *error = errno == ENOENT ? "no such file" : std::string("cannot open: ") + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *error = "is a folder, not a file";
      return false;
    }
    facts->bytes = static_cast<uint64_t>(st.st_size);
    uint8_t head[16] = {};
    size_t got = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      got = std::fread(head, 1, sizeof head, f);
      std::fclose(f);
    } else {
      *error = std::string("cannot open: ") + strerror(errno);
      return false;
    }
    facts->kind = sniff(head, got);
    if (facts->kind == Format::png) {
      PngInfo png;
      if (!read_png_info(path, &png, error)) return false;
      facts->png = true;
      facts->format = "PNG";
      facts->width = png.width;
      facts->height = png.height;
      facts->bits_per_pixel = png.bits_per_pixel;
      return true;
    }
    if (facts->kind != Format::pcx && facts->kind != Format::dcx &&
        facts->kind != Format::unknown) {
      // Read by the tool's own readers; their headers say the rest.
      facts->format = pcxtool::format_name(facts->kind);
      if (!format_readable(facts->kind)) {
        *error = facts->kind == Format::bmp
                     ? "BMP files are not supported"
                     : "pcxtool was built without " + facts->format + " support";
        return false;
      }
      ImageInfo info;
      if (!read_image_info(path, facts->kind, &info, error)) return false;
      if (info.pages.empty()) {
        *error = "the file holds no image";
        return false;
      }
      facts->width = info.pages[0].width;
      facts->height = info.pages[0].height;
      facts->bits_per_pixel = info.pages[0].bits_per_pixel;
      facts->pages = static_cast<uint32_t>(info.pages.size());
      return true;
    }
    const FormatFilter* filter = module_.choose(head, got, name);
    if (filter == nullptr) {
      *error = "not an image file pcxtool reads (PCX, DCX, PNG, JPEG, TIFF, GIF, WebP or PNM)";
      return false;
    }
    glib::BaseFormatDesc* raw = nullptr;
    const bool ok = guarded(name, [&] { return module_.get_file_info(path.c_str(), 0, &raw); });
    // The descriptor is ours from the moment it is handed out, and goes through its base.
    std::unique_ptr<glib::BaseFormatDesc> desc(raw);
    if (failed_in_module_) {
      failed_in_module_ = false;
      *error = "";
      return false;
    }
    if (!ok || desc == nullptr) {
      *error = "not a readable " + format_name(*filter) + " file (damaged or unsupported header)";
      return false;
    }
    facts->format = desc->format_id == glib::kFormatDcx ? "DCX" : "PCX";
    facts->kind = desc->format_id == glib::kFormatDcx ? Format::dcx : Format::pcx;
    facts->width = desc->width;
    facts->height = desc->height;
    facts->bits_per_pixel = desc->bits_per_pixel;
    facts->pages = desc->pages;
    return true;
  }

  // The message for the allocator's last refusal.
  std::string limit_message() const {
    const std::string pixels = std::to_string(memory_.refused_pixels);
    const std::string dir = platform::temp_directory();
    switch (memory_.refused) {
      case Refusal::over_limit:
        return "an image of " + pixels + " pixels is over the limit of " +
               std::to_string(memory_.max_pixels) + " pixels (raise it with --max-pixels)";
      case Refusal::over_budget:
        return "an image of " + pixels + " pixels would take the pages of this run to " +
               std::to_string(memory_.used_pixels + memory_.refused_pixels) +
               " pixels, over the total limit of " + std::to_string(memory_.max_total_pixels) +
               " pixels (raise it with --max-total-pixels)";
      case Refusal::no_temp_dir:
        return "cannot make a mapped pixel buffer for an image of " + pixels +
               " pixels: the folder for temporary files " + dir +
               " (TMPDIR): " + strerror(memory_.refused_errno);
      case Refusal::no_space:
        return "no space in the folder for temporary files " + dir +
               " (TMPDIR) for a mapped pixel buffer of an image of " + pixels + " pixels (" +
               std::to_string((memory_.refused_pixels * 4) >> 20) + " MiB)";
      case Refusal::no_memory:
      case Refusal::none:
        break;
    }
    return "not enough memory for an image of " + pixels + " pixels (try a smaller --map-above)";
  }

  bool refused() const { return memory_.refused != Refusal::none; }

  void reset_memory_flags() {
    memory_.refused = Refusal::none;
    memory_.refused_errno = 0;
    memory_.refused_pixels = 0;
  }

  // Appends every image of an input to data.images.
  Outcome load(const InputFile& input, const std::string& name, glib::ImageData& data,
               const PngLimits& limits) {
    const Outcome r = load_pages(input, name, data, limits);
    // Pages read so far carry no transparency unless a 4-plane PCX page says otherwise.
    alpha_.resize(data.images.count, 0);
    return r;
  }

  // Row reports of the tool's own readers and writers, through the progress callback.
  static bool rows_progress(const char* what, uint64_t done, uint64_t total) {
    glib::ProgressInfo info;
    info.message.assign(what);
    info.total = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    info.current = static_cast<int32_t>(std::min<uint64_t>(done, INT32_MAX));
    return tool_report(&info);
  }

  // The progress callback of every step: the bar, and a sign for PhaseWatch that reports come.
  static bool tool_report(glib::ProgressInfo* info) {
    note_progress_report();
    return report_progress(info);
  }

  // Whether the bar is drawn.
  bool showing() const { return !o_.quiet && isatty(STDERR_FILENO) == 1; }

  // The outcome of a read by the tool's own readers, with its message.
  Outcome read_outcome(const std::string& shown, bool ok, bool too_large, std::string error) {
    // A stop that came meanwhile is what ended the read, whatever else it ran into.
    if (cancel_requested()) {
      say(shown, "cancelled");
      return Outcome::cancelled;
    }
    if (ok) return Outcome::ok;
    if (too_large && refused()) error = limit_message();
    say(shown, error);
    return Outcome::failed;
  }

  Outcome load_pages(const InputFile& input, const std::string& name, glib::ImageData& data,
                     const PngLimits& limits) {
    const std::string& path = input.path();
    const std::string shown = shown_name(name);
    FileFacts facts;
    std::string error;
    if (!probe(path, shown, &facts, &error)) {
      if (!error.empty()) say(shown, error);
      return Outcome::failed;
    }
    reset_memory_flags();
    if (facts.kind != Format::pcx && facts.kind != Format::dcx) {
      ReadHooks hooks;
      hooks.background = o_.background;
      hooks.progress = [](uint64_t done, uint64_t total) {
        return rows_progress("reading...", done, total);
      };
      set_progress_label(shown);
      if (facts.png) {
        // Transparency stays in the fourth byte for an output that keeps it, as for a
        // 4-plane PCX page.
        bool alpha = false;
        PngRead r = PngRead::failed;
        {
          PhaseWatch watch(shown, "reading PNG...", showing(), true, "cancelled");
          r = read_png(path, data, limits, &error, hooks, keep_alpha_ ? &alpha : nullptr);
        }
        end_progress_line();
        if (r == PngRead::ok && alpha) {
          alpha_.resize(data.images.count - 1, 0);
          alpha_.push_back(1);
        }
        return read_outcome(shown, r == PngRead::ok, r == PngRead::too_large, error);
      }
      ReadResult r = ReadResult::failed;
      {
        PhaseWatch watch(shown, "reading...", showing(), true, "cancelled");
        r = read_image(path, facts.kind, data, hooks, &error);
      }
      end_progress_line();
      return read_outcome(shown, r == ReadResult::ok, r == ReadResult::too_large, error);
    }
    // The list's storage for every page the table names, at once rather than 32 at a time;
    // the table is no longer than the file, so neither is this.
    const uint32_t first = data.images.count;
    if (facts.pages > 1 && uint64_t{first} + facts.pages <= UINT32_MAX &&
        data.images.capacity < first + facts.pages) {
      data.images.set_capacity(first + facts.pages);
    }
    set_progress_label(shown);
    bool ok = false;
    {
      PhaseWatch watch(shown, "loading...", showing(), true, "cancelled");
      ok = guarded(shown, [&] { return module_.load_image_data(path.c_str(), &data); });
    }
    adopt_buffers(data, first);
    end_progress_line();
    if (failed_in_module_) {
      failed_in_module_ = false;
      return Outcome::failed;
    }
    if (cancel_requested()) {
      say(shown, "cancelled");
      return Outcome::cancelled;
    }
    const uint32_t loaded = data.images.count - first;
    if (refused()) {
      const std::string where =
          facts.pages > 1 ? "page " + std::to_string(loaded + 1) + ": " : std::string();
      say(shown, where + limit_message());
      return Outcome::failed;
    }
    if (ok && loaded == 0 && facts.format == "DCX") {
      say(shown, "the DCX file has no pages");
      return Outcome::failed;
    }
    if (!ok || loaded == 0) {
      if (facts.pages > 1) {
        say(shown, "page " + std::to_string(loaded + 1) + " of " + std::to_string(facts.pages) +
                       " is damaged");
      } else {
        say(shown, "the image is damaged");
      }
      return Outcome::failed;
    }
    // Pages of 8 bits in 4 planes carry transparency in the fourth byte.
    std::vector<PcxPageHeader> headers;
    if (read_pcx_headers(path, &headers, &error)) {
      alpha_.resize(first, 0);
      for (uint32_t i = 0; i < loaded; ++i) {
        alpha_.push_back(i < headers.size() && headers[i].has_alpha_plane() ? 1 : 0);
      }
    }
    return Outcome::ok;
  }

  // Loads every input and picks the pages asked for into `picked` (records that do not own
  // their pixels; `all` keeps them). `numbers` gets the 1-based page numbers.
  Outcome gather(const std::vector<std::string>& inputs, const PngLimits& limits,
                 glib::ImageData& all, glib::ImageData& picked, std::vector<uint32_t>* numbers) {
    all.alloc_pixels = picked.alloc_pixels = &alloc_pixels;
    all.progress = picked.progress = &tool_report;
    // Each input is read once if it is not a regular file, and stays readable for the run.
    std::vector<std::unique_ptr<InputFile>> files;
    uint64_t input_bytes = 0;
    for (const std::string& input : inputs) {
      files.push_back(std::make_unique<InputFile>());
      std::string error;
      if (!files.back()->open(input_path(input), &error)) {
        say(shown_name(input), error);
        return cancel_requested() ? Outcome::cancelled : Outcome::failed;
      }
      struct stat st {};
      if (stat(files.back()->path().c_str(), &st) == 0) {
        input_bytes += static_cast<uint64_t>(st.st_size);
      }
    }
    memory_.max_total_pixels = o_.max_total_pixels;
    if (memory_.max_total_pixels == 0) {
      const uint64_t by_size = input_bytes > (uint64_t{1} << 48) / kPixelsPerInputByte
                                   ? uint64_t{1} << 48
                                   : input_bytes * kPixelsPerInputByte;
      memory_.max_total_pixels = std::max({kDefaultTotalPixels, by_size, o_.max_pixels});
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Outcome r = load(*files[i], inputs[i], all, limits);
      if (r != Outcome::ok) return r;
    }
    prepare_pages(all);
    std::string error;
    if (!select_pages(o_.pages, all.images.count, numbers, &error)) {
      say(inputs.size() == 1 ? shown_name(inputs[0]) : std::string(), error);
      return Outcome::failed;
    }
    if (!picked.images.set_capacity(static_cast<uint32_t>(numbers->size()))) {
      say("", "out of memory");
      return Outcome::failed;
    }
    for (const uint32_t n : *numbers) {
      glib::ImageDesc copy = all.images.data[n - 1];
      copy.owns_pixels = 0;
      picked_alpha_.push_back(n - 1 < alpha_.size() ? alpha_[n - 1] : 0);
      if (o_.dpi_x > 0) {
        copy.x_resolution = o_.dpi_x;
        copy.y_resolution = o_.dpi_y;
      }
      if (!picked.images.append(copy)) {
        say("", "out of memory");
        return Outcome::failed;
      }
    }
    return Outcome::ok;
  }

  // Flattens transparent pages onto the background unless the output keeps alpha, and turns
  // pages into grey levels for --grey.
  void prepare_pages(glib::ImageData& all) {
    alpha_.resize(all.images.count, 0);
    for (uint32_t i = 0; i < all.images.count; ++i) {
      glib::ImageDesc& page = all.images.data[i];
      const uint64_t count = uint64_t{page.width} * page.height;
      if (alpha_[i] != 0 && !keep_alpha_) {
        const glib::RGB32 bg = o_.background;
        for (uint64_t k = 0; k < count; ++k) {
          glib::RGB32& p = page.pixels[k];
          const unsigned a = p.fourth;
          p = {formats::over(p.blue, a, bg.blue), formats::over(p.green, a, bg.green),
               formats::over(p.red, a, bg.red), 0};
        }
        alpha_[i] = 0;
      }
      if (o_.grey) to_grey(page);
    }
  }

  // The depth of PCX and DCX output: --bits, else the smallest that keeps every pixel of
  // every page.
  struct Depth {
    uint32_t bits = 24;
    bool grey = false;
  };
  Depth output_depth(const glib::ImageData& data) const {
    Depth d;
    if (o_.bits != 0) {
      d.bits = o_.bits;
      d.grey = o_.grey;
      return d;
    }
    d.bits = 1;
    bool grey = true;
    for (uint32_t i = 0; i < data.images.count; ++i) {
      const ColourScan scan = scan_colours(data.images.data[i]);
      d.bits = std::max(d.bits, smallest_pcx_depth(scan).bits);
      grey = grey && scan.grey;
    }
    d.grey = grey && d.bits == 8;
    return d;
  }

  glib::PCXSave save_options(bool dcx, const Depth& depth) const {
    glib::PCXSave save(dcx ? glib::kFormatDcx : glib::kFormatPcx);
    save.bits_per_pixel = depth.bits;
    save.greyscale = depth.grey ? 1 : 0;
    save.quantizer_switch = o_.no_dither ? 0 : 1;
    save.quantizer_param = o_.effort;
    return save;
  }

  uint32_t output_bits() const { return o_.bits != 0 ? o_.bits : (o_.grey ? 8 : 24); }

  // Why the module could not write the images: a page larger than the format holds, a folder
  // without room for the file (`folders`: where it is written, with what to call each), or,
  // when neither, a failure of the save itself.
  std::string save_failure(const glib::ImageData& data, uint32_t bits,
                           const std::vector<std::pair<std::string, std::string>>& folders,
                           uint64_t extra_bytes = 0) const {
    const PngLimits l = pcx_limits(bits);
    for (uint32_t i = 0; i < data.images.count; ++i) {
      const glib::ImageDesc& image = data.images.data[i];
      if (image.width > l.max_width || image.height > l.max_height) {
        return (data.images.count > 1 ? "page " + std::to_string(i + 1) + " is "
                                      : "the image is ") +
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

  // Writes the pages into one file of the given kind at `path` (a temporary name). False with
  // the message in *error; a cancel shows as cancel_requested().
  // `folder`: where the file goes, for messages.
  bool write_file(OutKind kind, const std::string& path, const std::string& shown,
                  const std::string& folder, glib::ImageData& pages,
                  const std::vector<uint8_t>& alpha, std::string* error) {
    auto rows = [](uint64_t done, uint64_t total) {
      return rows_progress("writing...", done, total);
    };
    set_progress_label(shown);
    struct EndLine {
      ~EndLine() { end_progress_line(); }
    } end_line;
    if (kind == OutKind::pcx || kind == OutKind::dcx) {
      const Depth depth = output_depth(pages);
      glib::PCXSave save = save_options(kind == OutKind::dcx, depth);
      // The colour reduction of 4- and 8-bit output reports nothing and cannot be stopped.
      PhaseWatch watch(shown, depth.bits == 4 || depth.bits == 8 ? "quantizing..." : "saving...",
                       showing(), true);
      const bool ok =
          guarded(shown, [&] { return module_.save_image_data(path.c_str(), &pages, &save); });
      if (failed_in_module_) {
        error->clear();
        return false;
      }
      if (!ok && !cancel_requested()) {
        *error = "cannot write the file (" +
                 save_failure(pages, save.bits_per_pixel, {{folder, "the folder " + folder}}) + ")";
      }
      return ok;
    }
    PhaseWatch watch(shown, kind == OutKind::tiff ? "writing TIFF..." : "writing PNG...", showing(),
                     true);
    if (kind == OutKind::tiff) {
      std::vector<const glib::ImageDesc*> list;
      std::vector<TiffPageKind> kinds;
      for (uint32_t i = 0; i < pages.images.count; ++i) {
        const glib::ImageDesc& page = pages.images.data[i];
        list.push_back(&page);
        const ColourScan scan = scan_colours(page);
        TiffPageKind k = smallest_tiff_kind(scan);
        if (o_.bits == 1) {
          k = TiffPageKind::bilevel;
        } else if (o_.grey) {
          k = TiffPageKind::grey;
        } else if (o_.bits == 24) {
          k = TiffPageKind::rgb;
        } else if (o_.bits == 4 || o_.bits == 8) {
          if (scan.colours > 256) {
            *error = "a TIFF page at " + std::to_string(o_.bits) +
                     " bits holds at most 256 colours; page " + std::to_string(i + 1) +
                     " has more (leave out --bits, or give --bits 24)";
            return false;
          }
          k = TiffPageKind::palette;
        }
        kinds.push_back(k);
      }
      return write_tiff(path, list, kinds, error, rows) == WriteResult::ok;
    }
    // PNG: one page. A page with transparency keeps it; one of at most 256 colours goes
    // through its palette.
    const glib::ImageDesc& page = pages.images.data[0];
    if (!alpha.empty() && alpha[0] != 0) {
      return write_png_rgba(path, page, error, rows, o_.png_level) == WriteResult::ok;
    }
    const ColourScan scan = scan_colours(page);
    if (scan.colours <= 256) {
      return write_png_indexed(path, page, scan.palette, error, rows, o_.png_level) ==
             WriteResult::ok;
    }
    return write_png(path, page, error, rows, o_.png_level);
  }

  // Writes a new file; the target appears only when complete.
  // With `existed` given, an existing target is left alone: *existed tells that another writer
  // made the file first, and nothing is said.
  int save_new(const Destination& dest, OutKind kind, glib::ImageData& data,
               bool* existed = nullptr) {
    AtomicOutput out;
    std::string error;
    const std::string target = dest.target();
    const std::string shown = dest.shown();
    if (!out.create(target, &error, o_.force)) {
      say("", error);
      return kExitFailed;
    }
    const bool ok =
        write_file(kind, out.temp_path(), shown, folder_of(target), data, picked_alpha_, &error);
    if (cancel_requested()) {
      out.discard();
      say(shown, "cancelled; nothing was written");
      return cancel_status();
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

  // One file a page. Every page is written aside first; only when all are complete are they
  // renamed into place, so a stop or a failure leaves every old page file as it was and adds
  // none.
  int write_pages(const NamePattern& pattern, OutKind kind, const glib::ImageData& data,
                  const std::vector<uint32_t>& numbers) {
    std::vector<std::unique_ptr<AtomicOutput>> outs;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < data.images.count; ++i) {
      const std::string name = data.images.count == 1 && !pattern.numbered
                                   ? plain_file_name(pattern)
                                   : page_file_name(pattern, numbers[i]);
      // In a batch, the page files of one input must not land on another input or output.
      if (name != o_.output && batch_files_.count(same_file_key(name)) != 0) {
        say(o_.files.empty() ? name : o_.files.front(),
            "its page file " + name +
                " would overwrite another file of this batch; nothing was "
                "written (convert it alone, or into another folder with -O)");
        return kExitFailed;
      }
      if (cancel_requested()) {
        say(name, "cancelled; nothing was written");
        return cancel_status();
      }
      outs.push_back(std::make_unique<AtomicOutput>());
      names.push_back(name);
      std::string error;
      if (!outs.back()->create(name, &error, o_.force)) {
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
      const std::vector<uint8_t> alpha = {i < picked_alpha_.size() ? picked_alpha_[i] : uint8_t{0}};
      if (!write_file(kind, outs.back()->temp_path(), name, folder_of(name), one, alpha, &error)) {
        if (cancel_requested()) {
          say(name, "cancelled; nothing was written");
          return cancel_status();
        }
        if (!error.empty()) say(name, error);
        return kExitFailed;
      }
    }
    if (cancel_requested()) {
      say(names.empty() ? std::string() : names.back(), "cancelled; nothing was written");
      return cancel_status();
    }
    // Held back from here on: the renames are quick, and a stop between two of them would
    // leave some pages new and some old.
    SignalHold hold;
    for (size_t i = 0; i < outs.size(); ++i) {
      std::string error;
      if (!outs[i]->commit(&error)) {
        say("", error);
        return cancel_requested() ? cancel_status() : kExitFailed;
      }
    }
    return kExitOk;
  }

  // The output named on the command line, its format from --to, a prefix or its name.
  int choose_destination(Destination* dest) {
    dest->name = o_.output;
    const OutKind prefix = split_prefix(&dest->name);
    dest->to_stdout = dest->name == "-";
    dest->kind = !o_.to.empty() ? kind_named(o_.to) : prefix;
    if (dest->kind == OutKind::none && !dest->to_stdout) dest->kind = kind_of_name(dest->name);
    if (dest->kind == OutKind::none && o_.dcx) dest->kind = OutKind::dcx;
    if (dest->kind == OutKind::none) {
      if (dest->to_stdout) {
        return usage_error(
            "writing to standard output needs its format: --to pcx|dcx|png|tiff, or a prefix "
            "as in pcx:-");
      }
      return usage_error("cannot tell the output format from '" + o_.output +
                         "': name it .pcx, .dcx, .png or .tif, or give --to");
    }
    if (o_.dcx && dest->kind == OutKind::png) {
      return usage_error("--dcx does not go with a PNG output");
    }
    if (o_.dcx && dest->kind == OutKind::pcx) dest->kind = OutKind::dcx;
    // An explicit --background flattens for PNG output too.
    keep_alpha_ = dest->kind == OutKind::png && o_.given.count("background") == 0;
    return -1;
  }

  int convert() {
    if (o_.files.empty()) return usage_error(o_.command + ": no input file");
    if (o_.command == "extract" && o_.files.size() != 1) {
      return usage_error("extract takes one input file");
    }
    if (o_.output.empty())
      return usage_error(o_.command +
                         ": no output file (-o OUTPUT, or --to FORMAT for one output per input)");
    Destination dest;
    const int bad = choose_destination(&dest);
    if (bad >= 0) return bad;
    NamePattern pattern;
    std::string error;
    if (!dest.to_stdout && dest.kind != OutKind::dcx) {
      if (!parse_name_pattern(dest.name, &pattern, &error)) return usage_error(error);
    }
    if (o_.bits != 0 && dest.kind == OutKind::png) {
      return usage_error("--bits does not go with a PNG output (its depth follows the colours)");
    }
    glib::ImageData all;
    glib::ImageData picked;
    std::vector<uint32_t> numbers;
    PngLimits limits;
    if (dest.kind == OutKind::pcx || dest.kind == OutKind::dcx) limits = pcx_limits(output_bits());
    const Outcome r = gather(o_.files, limits, all, picked, &numbers);
    if (r == Outcome::cancelled) return cancel_status();
    if (r == Outcome::failed) return kExitFailed;
    const uint32_t count = picked.images.count;
    if (pattern.numbered) return write_pages(pattern, dest.kind, picked, numbers);
    if (count > 1 && dest.kind == OutKind::pcx) {
      const std::string stem = dest.to_stdout ? "page" : dest.name.substr(0, dest.name.size() - 4);
      return usage_error(std::to_string(count) + " pages do not fit one PCX file: write a DCX (" +
                         (dest.to_stdout ? std::string("--to dcx") : stem + ".dcx") +
                         ") or one PCX a page (" + stem + "-%d.pcx)");
    }
    if (count > 1 && dest.kind == OutKind::png) {
      if (dest.to_stdout) {
        return usage_error(std::to_string(count) +
                           " pages do not fit one PNG on standard output; pick one with --pages");
      }
      return write_pages(pattern, dest.kind, picked, numbers);
    }
    return save_new(dest, dest.kind, picked);
  }

  // Whether pages may be added to the existing file `target` (whose status is `st`); says why
  // not. Also clears stale temporary files of earlier appends there.
  int check_append_target(const std::string& target, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
      say(target, S_ISDIR(st.st_mode) ? "is a folder; pages can only be added to a file"
                                      : "is not a regular file; pages can only be added to one");
      return kExitFailed;
    }
    // Refused as writing over it would be: its owner made it read-only.
    if (!o_.force && access(target.c_str(), W_OK) != 0) {
      say(target, std::string("cannot add pages: ") + strerror(errno) +
                      " (the file is read-only; --force adds them all the same)");
      return kExitFailed;
    }
    FileFacts facts;
    std::string error;
    if (!probe(target, target, &facts, &error)) {
      if (!error.empty()) say(target, error + "; cannot add pages to it");
      return kExitFailed;
    }
    if (facts.kind != Format::pcx && facts.kind != Format::dcx) {
      say(target, "is a " + facts.format + " file; pages can only be added to a PCX or DCX file");
      return kExitFailed;
    }
    // The module builds the new file in a folder of its own there.
    const std::string tmp = platform::temp_directory();
    const std::string problem = temp_dir_problem(tmp);
    if (!problem.empty()) {
      say(target,
          "cannot add pages: the folder for temporary files " + tmp + " (TMPDIR) " + problem);
      return kExitFailed;
    }
    remove_stale_append_files(target, tmp);
    return kExitOk;
  }

  int append() {
    if (o_.files.size() < 2) return usage_error("append needs a target and at least one input");
    const std::string target = o_.files[0];
    const std::vector<std::string> inputs(o_.files.begin() + 1, o_.files.end());
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists) {
      if (const int rc = check_append_target(target, st); rc != kExitOk) return rc;
    }
    glib::ImageData all;
    glib::ImageData picked;
    std::vector<uint32_t> numbers;
    const Outcome r = gather(inputs, pcx_limits(output_bits()), all, picked, &numbers);
    if (r == Outcome::cancelled) return cancel_status();
    if (r == Outcome::failed) return kExitFailed;
    if (!exists) {
      Destination dest;
      dest.kind = OutKind::dcx;
      dest.name = target;
      bool existed = false;
      const int rc = save_new(dest, OutKind::dcx, picked, &existed);
      if (!existed) return rc;
      // Another run made the file meanwhile: the pages are added to it like to any other.
      if (stat(target.c_str(), &st) != 0) {
        say(target, std::string("cannot add pages: ") + strerror(errno));
        return kExitFailed;
      }
      if (const int check = check_append_target(target, st); check != kExitOk) return check;
    }
    glib::PCXSave save = save_options(true, output_depth(picked));
    save.append_mode = 1;
    // The module works in a private folder of ours, so that a second signal, which ends the
    // tool at once, removes its files too.
    const std::string tmp = platform::temp_directory();
    TrackedTempDir work;
    if (!work.create(tmp, "pcxtool-")) {
      say(target, "cannot add pages: the folder for temporary files " + tmp +
                      " (TMPDIR): " + strerror(errno));
      return kExitFailed;
    }
    set_progress_label(target);
    bool ok = false;
    {
      ScopedEnv env("TMPDIR", work.path());
      // Not abandoned: the module replaces the target itself at the end, and its result says
      // whether it did.
      PhaseWatch watch(target, "adding pages...", showing(), false);
      ok = guarded(target, [&] { return module_.save_image_data(target.c_str(), &picked, &save); });
    }
    work.remove();
    end_progress_line();
    if (failed_in_module_) return kExitFailed;
    // The module's result says what happened to the file, whenever the stop came.
    if (ok && cancel_requested()) {
      say(target, "cancelled too late; the pages were added");
      return kExitOk;
    }
    if (cancel_requested()) {
      say(target, "cancelled; the file is unchanged");
      return cancel_status();
    }
    if (!ok) {
      const bool writable = access(target.c_str(), W_OK) == 0;
      const std::string dir = folder_of(target);
      struct stat now {};
      const uint64_t old_size = stat(target.c_str(), &now) == 0 ? uint64_t(now.st_size) : 0;
      std::string why = save_failure(picked, save.bits_per_pixel,
                                     {{tmp, "the folder for temporary files " + tmp + " (TMPDIR)"},
                                      {dir, "the folder " + dir}},
                                     old_size);
      if (!writable) why = "the file is not writable";
      say(target, "cannot add the pages (" + why + "); the file is unchanged");
      return kExitFailed;
    }
    return kExitOk;
  }

  // What info tells of one page.
  struct PageFacts {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits_per_pixel = 0;
    std::string colour;  // "bilevel", "16-colour palette", "RGB", ...
    bool alpha = false;
    double x_dpi = 0;  // 0: the file gives none
    double y_dpi = 0;
    std::string compression;
    int version = -1;  // PCX only
    int encoding = -1;
    uint32_t planes = 0;
    uint32_t bits_per_plane = 0;
    bool damaged = false;  // a DCX page whose header cannot be read
    int64_t colours = -1;  // distinct colours (257: more than 256); -1 unless --verbose
  };

  static std::string pcx_colour(const PcxPageHeader& h) {
    if (h.depth() == 1) return "bilevel";
    if (h.depth() == 4) return "16-colour palette";
    if (h.bits_per_plane == 8 && h.planes == 1) return "256-colour palette";
    if (h.bits_per_plane == 8 && h.planes == 3) return "RGB";
    if (h.has_alpha_plane()) return "RGBA";
    return std::to_string(h.bits_per_plane) + " bits x " + std::to_string(h.planes) + " planes";
  }

  // The pages of a probed file, from their headers.
  std::vector<PageFacts> page_facts(const std::string& path, const FileFacts& f) {
    std::vector<PageFacts> pages;
    std::string error;
    if (f.kind == Format::pcx || f.kind == Format::dcx) {
      std::vector<PcxPageHeader> headers;
      if (!read_pcx_headers(path, &headers, &error)) return pages;
      for (const PcxPageHeader& h : headers) {
        PageFacts p;
        p.damaged = !h.valid;
        if (h.valid) {
          p.width = h.width;
          p.height = h.height;
          p.bits_per_pixel = h.depth();
          p.colour = pcx_colour(h);
          p.alpha = h.has_alpha_plane();
          p.x_dpi = h.x_dpi;
          p.y_dpi = h.y_dpi;
          p.compression = h.encoding == 1 ? "run-length" : "none";
          p.version = static_cast<int>(h.version);
          p.encoding = static_cast<int>(h.encoding);
          p.planes = h.planes;
          p.bits_per_plane = h.bits_per_plane;
        }
        pages.push_back(p);
      }
      return pages;
    }
    if (f.kind == Format::png) {
      PageFacts p;
      p.width = f.width;
      p.height = f.height;
      p.bits_per_pixel = f.bits_per_pixel;
      p.compression = "deflate";
      pages.push_back(p);
      return pages;
    }
    ImageInfo info;
    if (!read_image_info(path, f.kind, &info, &error)) return pages;
    for (const PageInfo& i : info.pages) {
      PageFacts p;
      p.width = i.width;
      p.height = i.height;
      p.bits_per_pixel = i.bits_per_pixel;
      p.colour = i.colour;
      p.alpha = i.alpha;
      p.x_dpi = i.x_resolution;
      p.y_dpi = i.y_resolution;
      p.compression = i.compression;
      pages.push_back(p);
    }
    return pages;
  }

  // --verbose: decodes the pages and counts their colours. False when the file cannot be read
  // (the message is given).
  bool count_colours(const InputFile& input, const std::string& name,
                     std::vector<PageFacts>* pages) {
    glib::ImageData data;
    data.alloc_pixels = &alloc_pixels;
    data.progress = &tool_report;
    memory_.max_total_pixels = o_.max_total_pixels != 0
                                   ? o_.max_total_pixels
                                   : std::max(kDefaultTotalPixels, o_.max_pixels);
    const size_t before = alpha_.size();
    const Outcome r = load(input, name, data, PngLimits{});
    alpha_.resize(before);
    if (r != Outcome::ok) return false;
    for (uint32_t k = 0; k < data.images.count; ++k) {
      if (k < pages->size()) {
        (*pages)[k].colours = scan_colours(data.images.data[k]).colours;
      }
      release_image(data.images.data[k]);
    }
    return true;
  }

  static std::string dpi_text(const PageFacts& p) {
    if (p.x_dpi <= 0) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%gx%g dpi", p.x_dpi, p.y_dpi);
    return buf;
  }

  static std::string page_line(const PageFacts& p) {
    if (p.damaged) return "damaged header";
    std::string line = std::to_string(p.width) + "x" + std::to_string(p.height) + ", " +
                       std::to_string(p.bits_per_pixel) + plural(p.bits_per_pixel, " bit", " bits");
    if (p.planes != 0) {
      line += " (" + std::to_string(p.bits_per_plane) + " x " + std::to_string(p.planes) +
              plural(p.planes, " plane)", " planes)");
    }
    if (!p.colour.empty()) line += ", " + p.colour;
    if (p.alpha && p.colour != "RGBA") line += " with alpha";
    if (p.colours >= 0) {
      line += p.colours > 256 ? ", more than 256 colours"
                              : ", " + std::to_string(p.colours) +
                                    plural(static_cast<uint64_t>(p.colours), " colour", " colours");
    }
    const std::string dpi = dpi_text(p);
    if (!dpi.empty()) line += ", " + dpi;
    if (p.version >= 0) line += ", version " + std::to_string(p.version);
    if (p.compression == "none") {
      line += ", uncompressed";
    } else if (!p.compression.empty()) {
      line += ", " + p.compression + " compression";
    }
    return line;
  }

  static std::string page_json(const PageFacts& p) {
    if (p.damaged) return "{\"damaged\": true}";
    std::string j = "{\"width\": " + std::to_string(p.width) +
                    ", \"height\": " + std::to_string(p.height) +
                    ", \"bits_per_pixel\": " + std::to_string(p.bits_per_pixel);
    if (p.planes != 0) {
      j += ", \"planes\": " + std::to_string(p.planes) +
           ", \"bits_per_plane\": " + std::to_string(p.bits_per_plane);
    }
    if (!p.colour.empty()) j += ", \"colour\": " + json_string(p.colour);
    j += std::string(", \"alpha\": ") + (p.alpha ? "true" : "false");
    if (p.colours >= 0) j += ", \"colours\": " + std::to_string(p.colours);
    if (p.x_dpi > 0) {
      char buf[96];
      std::snprintf(buf, sizeof buf, ", \"x_dpi\": %g, \"y_dpi\": %g", p.x_dpi, p.y_dpi);
      j += buf;
    }
    if (p.version >= 0) {
      j += ", \"version\": " + std::to_string(p.version) +
           ", \"encoding\": " + std::to_string(p.encoding);
    }
    if (!p.compression.empty()) j += ", \"compression\": " + json_string(p.compression);
    return j + "}";
  }

  int info() {
    if (o_.files.empty()) return usage_error("info: no file");
    int status = kExitOk;
    std::string json = "[";
    for (size_t i = 0; i < o_.files.size(); ++i) {
      const std::string& name = o_.files[i];
      const std::string shown = shown_name(name);
      FileFacts f;
      std::string error;
      InputFile input;
      bool ok = input.open(input_path(name), &error);
      if (ok) ok = probe(input.path(), shown, &f, &error);
      if (!ok) {
        status = kExitFailed;
        if (error.empty())
          error = "the filter module failed";
        else
          say(shown, error);
      }
      std::vector<PageFacts> pages;
      if (ok) pages = page_facts(input.path(), f);
      if (ok && o_.verbose && !count_colours(input, name, &pages)) status = kExitFailed;
      if (cancel_requested()) return cancel_status();
      if (o_.json) {
        json += i == 0 ? "\n  {" : ",\n  {";
        json += "\"file\": " + json_string(name);
        if (ok) {
          json +=
              ", \"format\": " + json_string(f.format) + ", \"width\": " + std::to_string(f.width) +
              ", \"height\": " + std::to_string(f.height) +
              ", \"bits_per_pixel\": " + std::to_string(f.bits_per_pixel) +
              ", \"pages\": " + std::to_string(f.pages) + ", \"bytes\": " + std::to_string(f.bytes);
          json += ", \"page_list\": [";
          for (size_t k = 0; k < pages.size(); ++k) {
            json += (k == 0 ? "" : ", ") + page_json(pages[k]);
          }
          json += "]";
        } else {
          json += ", \"error\": " + json_string(error);
        }
        json += "}";
      } else if (ok) {
        std::printf("%s: %s %ux%u, %u %s, %u %s, %llu %s\n", name.c_str(), f.format.c_str(),
                    f.width, f.height, f.bits_per_pixel, plural(f.bits_per_pixel, "bit", "bits"),
                    f.pages, plural(f.pages, "page", "pages"),
                    static_cast<unsigned long long>(f.bytes), plural(f.bytes, "byte", "bytes"));
        // Every page when asked, and always when the pages of a file differ.
        bool differ = false;
        for (const PageFacts& p : pages) {
          differ = differ || p.damaged || p.width != f.width || p.height != f.height ||
                   p.bits_per_pixel != f.bits_per_pixel;
        }
        if (o_.verbose || (differ && pages.size() > 1)) {
          for (size_t k = 0; k < pages.size(); ++k) {
            std::printf("  page %zu: %s\n", k + 1, page_line(pages[k]).c_str());
          }
        }
      }
    }
    if (o_.json) std::printf("%s\n]\n", json.c_str());
    return status;
  }

  Options o_;
  HostMemory memory_;
  FilterModule module_;
  bool failed_in_module_ = false;
  // Per page of the run (alpha_) and of the pages picked (picked_alpha_): 1 when the page
  // carries transparency in the fourth byte.
  std::vector<uint8_t> alpha_;
  std::vector<uint8_t> picked_alpha_;
  // Batch mode: the inputs and outputs of every job, so that no job's page files replace them.
  std::set<std::string> batch_files_;
  bool keep_alpha_ = false;
};

}  // namespace

namespace {

// What the tool printed on standard output (info, --help, --version) must have arrived: a full
// disk or a closed pipe there is a failure, not a success.
int checked_stdout(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int e = errno;
  std::fprintf(stderr, "pcxtool: cannot write to standard output: %s\n", std::strerror(e));
  return status == kExitOk ? kExitFailed : status;
}

int run_command(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  Options o;
  // Options may come before the command as well as after it: the command is the first word
  // that is not an option or an option's value.
  const int parsed = parse_options(argc, argv, &o);
  if (parsed >= 0) return parsed;
  if (o.files.empty()) return usage_error("no command (info, convert, append or extract)");
  const std::string first = o.files.front();
  if (first != "info" && first != "convert" && first != "append" && first != "extract") {
    return usage_error("unknown command '" + first + "' (info, convert, append or extract)");
  }
  o.files.erase(o.files.begin());
  o.command = first;
  const int checked = check_options(o);
  if (checked >= 0) return checked;
  Tool tool(std::move(o));
  return tool.run();
}

}  // namespace

int run(int argc, char** argv) { return checked_stdout(run_command(argc, argv)); }

}  // namespace pcxtool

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
#include <memory>
#include <set>

#include "host/filters.h"
#include "host/host_memory.h"
#include "host/leftovers.h"
#include "host/names.h"
#include "host/paths.h"
#include "host/png_io.h"
#include "host/progress_bar.h"
#include "host/signals.h"
#include "platform/posix/temp_dir.h"

namespace pcxtool {

namespace {

constexpr const char* kUsage =
    "Usage: pcxtool COMMAND [OPTION]... FILE...\n"
    "Reads and writes PCX images and multi-page DCX files, and converts them to and from PNG.\n"
    "\n"
    "Commands:\n"
    "  info FILE...                 format, size, depth, pages and length of each file\n"
    "  convert INPUT... -o OUTPUT   convert PCX, DCX or PNG files to PCX, DCX or PNG\n"
    "  append TARGET INPUT...       add the inputs' pages to a PCX or DCX file (making a DCX)\n"
    "  extract FILE -o OUTPUT       write pages of a file, e.g. --pages 2-4 -o page-%02d.png\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE     the output; .pcx/.pcc, .dcx or .png; several pages make a DCX, or\n"
    "                        one PNG a page (FILE may hold one %d or %0Nd for the page number)\n"
    "      --bits N          depth of PCX/DCX output: 1, 4, 8 or 24 (default 24, 8 with --grey)\n"
    "      --grey            write grey levels (also --gray)\n"
    "      --no-dither       reduce colours without dithering\n"
    "      --effort N        colour reduction effort, 1 (fast) to 10 (best); default 8\n"
    "      --dcx             write a DCX file even for one page\n"
    "      --dpi X[,Y]       resolution to store, dots per inch\n"
    "      --png-level N     PNG compression, 0 (none, fastest) to 9 (smallest); default 4\n"
    "      --pages LIST      pages to use, counted over all inputs: 1,3-5,7-\n"
    "      --json            info: print JSON\n"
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
  int png_level = -1;  // the PNG writer's own default
};

// The budget of a run without --max-total-pixels: 2^28 pixels (1 GiB of pixel memory), more
// for inputs large enough to justify it, and at least one image of --max-pixels.
constexpr uint64_t kDefaultTotalPixels = uint64_t{1} << 28;
constexpr uint64_t kPixelsPerInputByte = 64;

enum class Outcome { ok, failed, cancelled };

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
    kPngLevel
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
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  optind = 1;
  int c = 0;
  int index = -1;
  while ((c = getopt_long(argc, argv, ":o:qhV", kLong, &index)) != -1) {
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
  static const std::set<std::string> kSave = {"bits", "grey",  "no-dither", "effort",   "dcx",
                                              "dpi",  "pages", "output",    "png-level"};
  std::set<std::string> allowed;
  if (o.command == "info") {
    allowed = {"json"};
  } else if (o.command == "append") {
    allowed = kSave;
    allowed.erase("output");
    allowed.erase("dcx");
    allowed.erase("png-level");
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
  std::string format;  // "PCX", "DCX" or "PNG"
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
    return convert();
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
    uint8_t head[8] = {};
    size_t got = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      got = std::fread(head, 1, sizeof head, f);
      std::fclose(f);
    } else {
      *error = std::string("cannot open: ") + strerror(errno);
      return false;
    }
    if (got == sizeof head && std::memcmp(head, kPngSignature, sizeof head) == 0) {
      PngInfo png;
      if (!read_png_info(path, &png, error)) return false;
      facts->png = true;
      facts->format = "PNG";
      facts->width = png.width;
      facts->height = png.height;
      facts->bits_per_pixel = png.bits_per_pixel;
      return true;
    }
    const FormatFilter* filter = module_.choose(head, got, name);
    if (filter == nullptr) {
      *error = "not a PCX, DCX or PNG file";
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
    const std::string& path = input.path();
    const std::string shown = shown_name(name);
    FileFacts facts;
    std::string error;
    if (!probe(path, shown, &facts, &error)) {
      if (!error.empty()) say(shown, error);
      return Outcome::failed;
    }
    reset_memory_flags();
    if (facts.png) {
      const PngRead r = read_png(path, data, limits, &error);
      // A stop that came meanwhile is what ended the read, whatever else it ran into.
      if (cancel_requested()) {
        say(shown, "cancelled");
        return Outcome::cancelled;
      }
      if (r == PngRead::ok) return Outcome::ok;
      if (r == PngRead::too_large && refused()) error = limit_message();
      say(shown, error);
      return Outcome::failed;
    }
    // The list's storage for every page the table names, at once rather than 32 at a time;
    // the table is no longer than the file, so neither is this.
    const uint32_t first = data.images.count;
    if (facts.pages > 1 && uint64_t{first} + facts.pages <= UINT32_MAX &&
        data.images.capacity < first + facts.pages) {
      data.images.set_capacity(first + facts.pages);
    }
    set_progress_label(shown);
    const bool ok = guarded(shown, [&] { return module_.load_image_data(path.c_str(), &data); });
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
    return Outcome::ok;
  }

  // Loads every input and picks the pages asked for into `picked` (records that do not own
  // their pixels; `all` keeps them). `numbers` gets the 1-based page numbers.
  Outcome gather(const std::vector<std::string>& inputs, const PngLimits& limits,
                 glib::ImageData& all, glib::ImageData& picked, std::vector<uint32_t>* numbers) {
    all.alloc_pixels = picked.alloc_pixels = &alloc_pixels;
    all.progress = picked.progress = &report_progress;
    // Each input is read once if it is not a regular file, and stays readable for the run.
    std::vector<std::unique_ptr<InputFile>> files;
    uint64_t input_bytes = 0;
    for (const std::string& input : inputs) {
      files.push_back(std::make_unique<InputFile>());
      std::string error;
      if (!files.back()->open(input, &error)) {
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

  glib::PCXSave save_options(bool dcx) const {
    glib::PCXSave save(dcx ? glib::kFormatDcx : glib::kFormatPcx);
    save.bits_per_pixel = output_bits();
    save.greyscale = o_.grey ? 1 : 0;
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

  // Writes a new PCX or DCX file; the target appears only when complete.
  int save_new(const std::string& target, glib::ImageData& data, bool dcx) {
    AtomicOutput out;
    std::string error;
    if (!out.create(target, &error, o_.force)) {
      say("", error);
      return kExitFailed;
    }
    glib::PCXSave save = save_options(dcx);
    set_progress_label(target);
    const bool ok = guarded(
        target, [&] { return module_.save_image_data(out.temp_path().c_str(), &data, &save); });
    end_progress_line();
    if (cancel_requested()) {
      out.discard();
      say(target, "cancelled; nothing was written");
      return cancel_status();
    }
    if (failed_in_module_) return kExitFailed;
    if (!ok) {
      const std::string dir = folder_of(target);
      say(target, "cannot write the file (" +
                      save_failure(data, save.bits_per_pixel, {{dir, "the folder " + dir}}) + ")");
      return kExitFailed;
    }
    if (!out.commit(&error)) {
      say("", error);
      return cancel_requested() ? cancel_status() : kExitFailed;
    }
    return kExitOk;
  }

  // One PNG a page. Every page is written aside first; only when all are complete are they
  // renamed into place, so a stop or a failure leaves every old page file as it was and adds
  // none.
  int write_pngs(const NamePattern& pattern, const glib::ImageData& data,
                 const std::vector<uint32_t>& numbers) {
    std::vector<std::unique_ptr<AtomicOutput>> outs;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < data.images.count; ++i) {
      const std::string name = data.images.count == 1 && !pattern.numbered
                                   ? plain_file_name(pattern)
                                   : page_file_name(pattern, numbers[i]);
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
      if (!write_png(outs.back()->temp_path(), data.images.data[i], &error, o_.png_level)) {
        if (cancel_requested()) {
          say(name, "cancelled; nothing was written");
          return cancel_status();
        }
        say(name, error);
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

  static bool has_extension(const std::string& path, const char* ext) {
    return extension_matches(ext, path);
  }

  int convert() {
    if (o_.files.empty()) return usage_error(o_.command + ": no input file");
    if (o_.command == "extract" && o_.files.size() != 1) {
      return usage_error("extract takes one input file");
    }
    if (o_.output.empty()) return usage_error(o_.command + ": no output file (-o OUTPUT)");
    const bool png = has_extension(o_.output, "png");
    NamePattern pattern;
    std::string error;
    if (png) {
      if (o_.dcx) return usage_error("--dcx does not go with a PNG output");
      if (!parse_name_pattern(o_.output, &pattern, &error)) return usage_error(error);
    } else if (!o_.dcx && !has_extension(o_.output, "pcx\npcc\ndcx")) {
      return usage_error("cannot tell the output format from '" + o_.output +
                         "': name it .pcx, .dcx or .png, or give --dcx");
    }
    glib::ImageData all;
    glib::ImageData picked;
    std::vector<uint32_t> numbers;
    PngLimits limits;
    if (!png) limits = pcx_limits(output_bits());
    const Outcome r = gather(o_.files, limits, all, picked, &numbers);
    if (r == Outcome::cancelled) return cancel_status();
    if (r == Outcome::failed) return kExitFailed;
    if (png) return write_pngs(pattern, picked, numbers);
    const bool dcx = o_.dcx || has_extension(o_.output, "dcx") || picked.images.count > 1;
    return save_new(o_.output, picked, dcx);
  }

  int append() {
    if (o_.files.size() < 2) return usage_error("append needs a target and at least one input");
    const std::string target = o_.files[0];
    const std::vector<std::string> inputs(o_.files.begin() + 1, o_.files.end());
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists) {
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
      if (facts.png) {
        say(target, "is a PNG file; pages can only be added to a PCX or DCX file");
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
    }
    glib::ImageData all;
    glib::ImageData picked;
    std::vector<uint32_t> numbers;
    const Outcome r = gather(inputs, pcx_limits(output_bits()), all, picked, &numbers);
    if (r == Outcome::cancelled) return cancel_status();
    if (r == Outcome::failed) return kExitFailed;
    if (!exists) return save_new(target, picked, true);
    glib::PCXSave save = save_options(true);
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
      bool ok = input.open(name, &error);
      if (ok) ok = probe(input.path(), shown, &f, &error);
      if (!ok) {
        status = kExitFailed;
        if (error.empty())
          error = "the filter module failed";
        else
          say(shown, error);
      }
      if (o_.json) {
        json += i == 0 ? "\n  {" : ",\n  {";
        json += "\"file\": " + json_string(name);
        if (ok) {
          json +=
              ", \"format\": " + json_string(f.format) + ", \"width\": " + std::to_string(f.width) +
              ", \"height\": " + std::to_string(f.height) +
              ", \"bits_per_pixel\": " + std::to_string(f.bits_per_pixel) +
              ", \"pages\": " + std::to_string(f.pages) + ", \"bytes\": " + std::to_string(f.bytes);
        } else {
          json += ", \"error\": " + json_string(error);
        }
        json += "}";
      } else if (ok) {
        std::printf("%s: %s %ux%u, %u %s, %u %s, %llu %s\n", name.c_str(), f.format.c_str(),
                    f.width, f.height, f.bits_per_pixel, plural(f.bits_per_pixel, "bit", "bits"),
                    f.pages, plural(f.pages, "page", "pages"),
                    static_cast<unsigned long long>(f.bytes), plural(f.bytes, "byte", "bytes"));
      }
    }
    if (o_.json) std::printf("%s\n]\n", json.c_str());
    return status;
  }

  Options o_;
  HostMemory memory_;
  FilterModule module_;
  bool failed_in_module_ = false;
};

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  Options o;
  const std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (first == "-V" || first == "--version") {
    std::printf("pcxtool %s\n", PCXTOOL_VERSION);
    return kExitOk;
  }
  if (first != "info" && first != "convert" && first != "append" && first != "extract") {
    return usage_error("unknown command '" + first + "' (info, convert, append or extract)");
  }
  o.command = first;
  const int parsed = parse_options(argc - 1, argv + 1, &o);
  if (parsed >= 0) return parsed;
  const int checked = check_options(o);
  if (checked >= 0) return checked;
  Tool tool(std::move(o));
  return tool.run();
}

}  // namespace pcxtool

#include "host/options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/destination.h"
#include "host/messages.h"

namespace pcxtool {

namespace {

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

// The usage error for a value an option does not take: "<rule>, not '<value>'".
int bad_value(const char* rule, const char* value) {
  return usage_error(std::string(rule) + ", not '" + value + "'");
}

// A whole number from `low` to `high` for an option, or the usage error `rule`.
template <typename T>
int take_number(const char* value, uint64_t low, uint64_t high, const char* rule, T* out) {
  uint64_t n = 0;
  if (!parse_unsigned(value, low, high, &n)) return bad_value(rule, value);
  *out = static_cast<T>(n);
  return kGoOn;
}

// The options whose value is checked, each taking it into the options; kGoOn, or the exit
// status that ends the run.
int take_to(const char* v, Options* o) {
  if (kind_named(v) == OutKind::none) {
    const std::string unwritten = unwritten_to_message(v);
    if (!unwritten.empty()) return usage_error(unwritten);
    return bad_value("--to must be pcx, dcx, png or tiff", v);
  }
  o->to = v;
  return kGoOn;
}
int take_jobs(const char* v, Options* o) {
  return take_number(v, 1, 1024, "-j must be from 1 to 1024", &o->jobs);
}
int take_background(const char* v, Options* o) {
  if (parse_colour(v, &o->background)) return kGoOn;
  return bad_value("--background must be a colour name (white, black, ...) or #rrggbb", v);
}
int take_bits(const char* v, Options* o) {
  uint64_t n = 0;
  if (!parse_unsigned(v, 1, 24, &n) || (n != 1 && n != 4 && n != 8 && n != 24)) {
    return bad_value("--bits must be 1, 4, 8 or 24", v);
  }
  o->bits = static_cast<uint32_t>(n);
  return kGoOn;
}
int take_effort(const char* v, Options* o) {
  return take_number(v, 1, 10, "--effort must be from 1 to 10", &o->effort);
}
int take_dpi(const char* v, Options* o) {
  if (parse_dpi(v, &o->dpi_x, &o->dpi_y)) return kGoOn;
  return bad_value("--dpi must be X or X,Y (1 to 65535)", v);
}
int take_pages(const char* v, Options* o) {
  std::string error;
  return parse_page_list(v, &o->pages, &error) ? kGoOn : usage_error(error);
}
int take_max_pixels(const char* v, Options* o) {
  return take_number(v, 1, UINT32_MAX, "--max-pixels must be from 1 to 4294967295", &o->max_pixels);
}
int take_max_total_pixels(const char* v, Options* o) {
  return take_number(v, 1, uint64_t{1} << 48, "--max-total-pixels must be from 1 to 2^48",
                     &o->max_total_pixels);
}
int take_map_above(const char* v, Options* o) {
  return take_number(v, 0, uint64_t{1} << 40, "--map-above must be a number of MiB",
                     &o->map_above_mib);
}
int take_png_level(const char* v, Options* o) {
  return take_number(v, 0, 9, "--png-level must be from 0 to 9", &o->png_level);
}
int show_help(const char*, Options*) {
  std::fputs(usage_text().c_str(), stdout);
  return kExitOk;
}
int show_version(const char*, Options*) {
  std::printf("pcxtool %s\n", PCXTOOL_VERSION);
  return kExitOk;
}

// The options. A new option is a row here and the line that applies it; the test of the
// documents then asks for its entry in README.md, docs/pcxtool.1 and completion/pcxtool.bash.
const OptionRule kRules[] = {
    {.name = "output",
     .letter = 'o',
     .value = "FILE",
     .help = "the output: .pcx/.pcc, .dcx, .png or .tif/.tiff, or - for standard output; a prefix "
             "such as pcx:- or tiff:scan names the format. A DCX or TIFF file holds several "
             "pages; FILE may hold one %d or %0Nd for one file a page (PNG pages are numbered "
             "without it)",
     .commands = kOutputCommands,
     .text = &Options::output},
    {.name = "to",
     .value = "FORMAT",
     .help = "the output format: pcx, dcx, png or tiff",
     .commands = kOutputCommands,
     .take = take_to},
    {.name = "output-dir",
     .letter = 'O',
     .value = "DIR",
     .help = "batch mode: the folder of the outputs",
     .commands = kConvert,
     .text = &Options::out_dir},
    {.name = "jobs",
     .letter = 'j',
     .value = "N",
     .help = "batch mode: files converted at once (default: every processor)",
     .commands = kConvert,
     .take = take_jobs},
    {.name = "in-place",
     .help = "batch mode: let an output replace its own input (convert --to pcx a.pcx rewrites "
             "a.pcx); refused without it",
     .commands = kConvert,
     .flag = &Options::in_place},
    {.name = "bits",
     .value = "N",
     .help = "depth of PCX/DCX/TIFF output: 1, 4, 8 or 24 (default: the smallest that keeps "
             "every pixel; PCX/DCX to PCX/DCX keeps the input's layout)",
     .commands = kWritingCommands,
     .take = take_bits},
    {.name = "grey",
     .help = "write grey levels, the luma of each pixel",
     .commands = kWritingCommands,
     .flag = &Options::grey},
    {.name = "gray", .same_as = "grey", .commands = kWritingCommands, .flag = &Options::grey},
    {.name = "background",
     .value = "COLOUR",
     .help = "colour that transparent input is flattened onto: a name (white, black, red, ...) "
             "or #rrggbb (default white); PNG output keeps transparency unless it is given",
     .commands = kWritingCommands,
     .take = take_background},
    {.name = "no-dither",
     .help = "reduce colours without dithering",
     .commands = kWritingCommands,
     .flag = &Options::no_dither},
    {.name = "effort",
     .value = "N",
     .help = "colour reduction effort, 1 (fast) to 10 (best); default 8",
     .commands = kWritingCommands,
     .take = take_effort},
    {.name = "dcx",
     .help = "write a DCX file even for one page",
     .commands = kOutputCommands,
     .flag = &Options::dcx},
    {.name = "dpi",
     .value = "X[,Y]",
     .help = "resolution to store, dots per inch",
     .commands = kWritingCommands,
     .take = take_dpi},
    {.name = "png-level",
     .value = "N",
     .help = "PNG compression, 0 (none, fastest) to 9 (smallest); default 4, 9 for palette and "
             "grey PNGs, 6 for PNGs with transparency",
     .commands = kOutputCommands,
     .take = take_png_level},
    {.name = "pages",
     .value = "LIST",
     .help = "pages to use, counted over all inputs: 1,3-5,7-",
     .commands = kWritingCommands,
     .take = take_pages},
    {.name = "keep-truncated",
     .help = "keep the rows a truncated JPEG file holds, the rest of the page black, with a "
             "warning (default: refuse the file)",
     .commands = kWritingCommands,
     .flag = &Options::keep_truncated},
    {.name = "json", .help = "info: print JSON", .commands = kInfo, .flag = &Options::json},
    {.name = "verbose",
     .letter = 'v',
     .help = "info: every page, palette, resolution, version and encoding",
     .commands = kInfo,
     .flag = &Options::verbose},
    {.name = "quiet", .letter = 'q', .help = "no progress bar", .flag = &Options::quiet},
    {.name = "module",
     .value = "PATH",
     .help = "the filter module (default: libpcxfilter.so beside pcxtool, or the installed "
             "plug-in folder)",
     .text = &Options::module},
    {.name = "max-pixels",
     .value = "N",
     .help = "refuse images of more than N pixels (default 268435456)",
     .take = take_max_pixels},
    {.name = "max-total-pixels",
     .value = "N",
     .help = "refuse to hold more than N pixels over all pages of the run (default 268435456, "
             "or 64 a byte of input, or --max-pixels, whichever is most; pages of up to "
             "16777216 pixels with data of their own add themselves to it, up to 1073741824 "
             "more)",
     .take = take_max_total_pixels},
    {.name = "map-above",
     .value = "MIB",
     .help = "map pixel buffers from a temporary file once the run's buffers in memory would "
             "pass MIB MiB (in $TMPDIR or /tmp; default 512)",
     .take = take_map_above},
    {.name = "force",
     .help = "replace, or add pages to, a file even when it is read-only",
     .commands = kWritingCommands,
     .flag = &Options::force},
    {.name = "help", .letter = 'h', .help = "this text", .take = show_help},
    {.name = "version", .letter = 'V', .help = "the version", .take = show_version},
};
constexpr int kRuleCount = sizeof kRules / sizeof kRules[0];

constexpr char kUsageHead[] =
    "Usage: pcxtool [OPTION]... COMMAND [OPTION]... FILE...\n"
    "Reads and writes PCX images and multi-page DCX files, and converts them to and from PNG\n"
    "and TIFF; reads JPEG, GIF, WebP, PNM/PAM and BMP too.\n"
    "Inputs are recognised by their content.\n"
    "\n"
    "Commands:\n"
    "  info FILE...                 format, size, depth, pages and length of each file\n"
    "  convert INPUT... -o OUTPUT   convert images to PCX, DCX, PNG or TIFF\n"
    "  convert --to FORMAT INPUT... one output per input, beside it or in -O DIR\n"
    "  append TARGET INPUT...       add the inputs' pages to a PCX or DCX file (making a DCX)\n"
    "  extract FILE -o OUTPUT       write pages of a file, e.g. --pages 2-4 -o page-%02d.png\n"
    "\n"
    "Options:\n";

constexpr char kUsageTail[] =
    "\n"
    "An input named - is read from standard input.\n"
    "Ctrl-C, SIGTERM or SIGHUP stops the work in progress; no partial output is left behind.\n"
    "A second one stops at once.\n"
    "Environment: TMPDIR (folder of mapped pixel buffers and of the file an append builds),\n"
    "PCXTOOL_CANCEL_AFTER=N (testing aid: cancel at the N-th progress report, as Ctrl-C would).\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 usage error, 128 + the\n"
    "signal when stopped (130 for Ctrl-C and the testing aid).\n";

// An option's line in the usage text: its synopsis, then its help from this column on, in
// lines shorter than kUsageWidth.
constexpr size_t kHelpColumn = 24;
constexpr size_t kUsageWidth = 96;  // as wide as the text around the options

// Appends `text` wrapped at spaces, every line but the first indented to kHelpColumn; the
// first goes on from `column`.
void append_wrapped(std::string* out, size_t column, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.size();
    if (column + end - at >= kUsageWidth) {
      end = text.rfind(' ', at + (kUsageWidth - 1 - column));
      if (end == std::string::npos || end <= at) end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
    }
    *out += text.substr(at, end - at) + "\n";
    at = end + 1;
    if (at < text.size()) *out += std::string(kHelpColumn, ' ');
    column = kHelpColumn;
  }
}

std::string make_usage() {
  std::string usage = kUsageHead;
  for (const OptionRule& r : kRules) {
    if (r.same_as != nullptr) continue;
    const std::string left = (r.letter != 0 ? "  " : "      ") + option_synopsis(r);
    usage += left;
    if (left.size() + 2 > kHelpColumn) {
      usage += "\n" + std::string(kHelpColumn, ' ');
    } else {
      usage += std::string(kHelpColumn - left.size(), ' ');
    }
    append_wrapped(&usage, kHelpColumn, r.help);
  }
  return usage + kUsageTail;
}

// Takes one option given on the command line (its value or null); kGoOn, or the exit status.
int apply(const OptionRule& rule, const char* value, Options* o) {
  if (rule.flag != nullptr) {
    o->*rule.flag = true;
  } else if (rule.text != nullptr) {
    o->*rule.text = value;
  } else if (const int status = rule.take(value, o); status != kGoOn) {
    return status;
  }
  // Recorded under one name, so that the checks of which command takes it see one option.
  o->given.insert(rule.same_as != nullptr ? rule.same_as : rule.name);
  return kGoOn;
}

// getopt's value for a rule: its letter, or a number past every letter. Rules that do the
// same (--grey and --gray) share one, so that getopt takes an abbreviation of both ("--gr")
// for the first rather than calling it ambiguous.
int getopt_value(int rule) {
  const OptionRule& r = kRules[rule];
  if (r.letter != 0) return r.letter;
  int first = 0;
  while (kRules[first].flag != r.flag || kRules[first].text != r.text ||
         kRules[first].take != r.take) {
    ++first;
  }
  return 256 + first;
}

// The rule of a short option getopt_long answered with `value`, or -1 for none.
int rule_of(int value) {
  for (int i = 0; i < kRuleCount; ++i) {
    if (kRules[i].letter != 0 && kRules[i].letter == value) return i;
  }
  return -1;
}

// The tables getopt_long reads, made from kRules.
struct GetoptTables {
  std::vector<option> longs;
  std::string shorts = ":";  // a missing value answers ':'
  GetoptTables() {
    for (int i = 0; i < kRuleCount; ++i) {
      const OptionRule& r = kRules[i];
      longs.push_back(
          {r.name, r.value != nullptr ? required_argument : no_argument, nullptr, getopt_value(i)});
      if (r.letter != 0) shorts += std::string(1, r.letter) + (r.value != nullptr ? ":" : "");
    }
    longs.push_back({nullptr, 0, nullptr, 0});
  }
};

}  // namespace

uint8_t command_bit(std::string_view command) {
  return command == "info"      ? kInfo
         : command == "convert" ? kConvert
         : command == "append"  ? kAppend
         : command == "extract" ? kExtract
                                : 0;
}

std::span<const OptionRule> option_rules() { return kRules; }

std::string option_synopsis(const OptionRule& rule) {
  std::string s;
  if (rule.letter != 0) s = std::string("-") + rule.letter + ", ";
  s += std::string("--") + rule.name;
  for (const OptionRule& r : kRules) {
    if (r.same_as != nullptr && std::string_view(r.same_as) == rule.name) {
      s += std::string(", --") + r.name;
    }
  }
  if (rule.value != nullptr) s += std::string(" ") + rule.value;
  return s;
}

const std::string& usage_text() {
  static const std::string usage = make_usage();
  return usage;
}

int parse_options(int argc, char** argv, Options* o) {
  static const GetoptTables tables;
  opterr = 0;
  optind = 1;
  int c = 0;
  int index = -1;  // the long option getopt_long found, as it sets it
  while ((c = getopt_long(argc, argv, tables.shorts.c_str(), tables.longs.data(), &index)) != -1) {
    const int rule = index >= 0 ? index : rule_of(c);
    index = -1;
    if (c == ':') {
      return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
    }
    if (c == '?' || rule < 0) {
      return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
    }
    if (const int status = apply(kRules[rule], optarg, o); status != kGoOn) return status;
  }
  for (int i = optind; i < argc; ++i) o->files.emplace_back(argv[i]);
  return kGoOn;
}

int check_options(const Options& o) {
  const uint8_t command = command_bit(o.command);
  for (const OptionRule& r : kRules) {
    if ((r.commands & command) == 0 && o.given.count(r.name) != 0) {
      return usage_error(std::string("--") + r.name + " is not an option of '" + o.command + "'");
    }
  }
  return kGoOn;
}

}  // namespace pcxtool

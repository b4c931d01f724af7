// The command line of pcxtool: the options, the usage text, parsing, and which command takes
// which option. Each option is one row of the table in options.cpp; the usage text and the
// check of which command takes it are made from the rows, and a test holds the man page, the
// README and the bash completion to them.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/names.h"
#include "pcxfilter/pixel.h"

namespace pcxtool {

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
  bool in_place = false;                        // batch mode: an output may replace its own input
  int png_level = -1;                           // the PNG writer's own default
  std::string to;                               // --to: the output format
  glib::RGB32 background = {255, 255, 255, 0};  // transparent input is flattened onto it
  bool verbose = false;
  unsigned jobs = 0;             // -j: files converted at once in batch mode; 0: every processor
  std::string out_dir;           // -O: the folder of batch outputs
  bool keep_truncated = false;   // keep the rows a truncated JPEG holds
  std::string palette;           // --palette: the file whose palette every page is mapped onto
  int transparent_index = -1;    // --transparent-index: the entry of transparent pixels, or -1
  bool no_keep_palette = false;  // --no-keep-palette: reduce paletted pages as any other
};

// The commands, as bits of OptionRule::commands.
enum CommandBit : uint8_t {
  kInfo = 1,
  kConvert = 2,
  kAppend = 4,
  kExtract = 8,
  kEveryCommand = kInfo | kConvert | kAppend | kExtract,
  kWritingCommands = kConvert | kAppend | kExtract,  // those that save pages
  kOutputCommands = kConvert | kExtract,             // those that write an output of their own
};

// The bit of a command ("info", ...), or 0 for a word that is none.
uint8_t command_bit(std::string_view command);

// One option: its names, its value, its line in the usage text and the commands that take it,
// with what it does: a switch that sets a member, a value kept as given, or a value checked
// and taken by a function (which may also end the run, as --help does). Rows name their fields
// (.name = ..., in this order) and leave out those that keep the default.
struct OptionRule {
  const char* name;               // the long name
  const char* same_as = nullptr;  // the option this one spells differently, or null
  char letter = 0;                // the short form, or 0
  const char* value = nullptr;    // the value's name in the usage text ("FILE"); null: a switch
  const char* help = "";          // its text in the usage, one sentence, wrapped when printed
  uint8_t commands = kEveryCommand;
  bool Options::*flag = nullptr;
  std::string Options::*text = nullptr;
  int (*take)(const char* value, Options* o) = nullptr;
};

// Every option, in the order of the usage text.
std::span<const OptionRule> option_rules();

// How the usage text and the documents name an option: "-o, --output FILE", "--grey, --gray"
// (its other spellings follow it), "--dpi X[,Y]".
std::string option_synopsis(const OptionRule& rule);

// What --help prints, and a bare `pcxtool` on stderr.
const std::string& usage_text();

// What parse_options and check_options return to go on.
inline constexpr int kGoOn = -1;

// Parses every option of the command line, before and after the command, into *o; the words
// that are not options go to o->files in order (the command first). Returns kGoOn, or an exit
// status once the run is over (--help, --version, a usage error, each already printed).
int parse_options(int argc, char** argv, Options* o);

// Refuses an option that o.command does not take. Returns kGoOn, or the usage error's status.
int check_options(const Options& o);

}  // namespace pcxtool

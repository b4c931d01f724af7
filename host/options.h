// The command line of pcxtool: the options, the usage text, parsing, and which command takes
// which option.
#pragma once

#include <cstdint>
#include <set>
#include <string>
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
  std::string palette;           // --palette: the file whose palette every page is mapped onto
  int transparent_index = -1;    // --transparent-index: the entry of transparent pixels, or -1
  bool no_keep_palette = false;  // --no-keep-palette: reduce paletted pages as any other
};

// What --help prints, and a bare `pcxtool` on stderr.
extern const char* const kUsage;

// What parse_options and check_options return to go on.
inline constexpr int kGoOn = -1;

// Parses every option of the command line, before and after the command, into *o; the words
// that are not options go to o->files in order (the command first). Returns kGoOn, or an exit
// status once the run is over (--help, --version, a usage error, each already printed).
int parse_options(int argc, char** argv, Options* o);

// Refuses an option that o->command does not take. Returns kGoOn, or the usage error's status.
int check_options(const Options& o);

}  // namespace pcxtool

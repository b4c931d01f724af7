// Helpers of the end-to-end tests: running the built pcxtool, and PNG files made and read
// with libpng directly (independently of the tool's own PNG code).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host_tests {

// Whether this build runs under AddressSanitizer (tests of gigabytes of pixels skip there).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs build/bin/pcxtool with `args`; `env` entries ("NAME=value") are added to the environment.
RunResult run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& path);

// A run's status and output, for failure messages.
std::string describe(const RunResult& r);

// Runs any program (argv[0] a path) the same way, with `stdin_path` as its standard input.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {},
                      const std::string& stdin_path = "/dev/null");

// The built pcxtool's path.
std::string tool_path();

// Starts pcxtool without waiting, its output going to the two files; wait_tool gives its status.
pid_t start_tool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& out_path, const std::string& err_path);
int wait_tool(pid_t pid);

// Waits up to `timeout_ms` until process `pid` holds a file open whose path starts with
// `prefix` (an unnamed temporary file in a folder shows there too). False on timeout.
bool wait_for_open_file(pid_t pid, const std::string& prefix, int timeout_ms = 5000);

// Runs pcxtool with a terminal as stdin, stdout and stderr; returns all it wrote there.
RunResult run_tool_on_terminal(const std::vector<std::string>& args);

// A PNG of any colour type and bit depth; `rows` holds the packed scan lines as PNG stores them
// (big-endian samples), top to bottom.
struct RawPng {
  uint32_t width = 0;
  uint32_t height = 0;
  int colour_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint8_t> rows;
  std::vector<uint8_t> palette;  // r,g,b triples
  std::vector<uint8_t> trns;     // palette alphas, or a 2-byte grey / 6-byte RGB value
};
void write_raw_png(const std::string& path, const RawPng& png);

// An opaque 8-bit RGB image.
struct Rgb {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // r,g,b per pixel
};
Rgb read_png_rgb(const std::string& path);  // composes alpha on white
void write_png_rgb(const std::string& path, const Rgb& image);

// A test picture: smooth gradients with a few sharp features.
Rgb test_picture(uint32_t width, uint32_t height);
// Pseudo-random pixels, slow to reduce to a palette.
Rgb noise_picture(uint32_t width, uint32_t height);

}  // namespace host_tests

// What the tool says: errors on stderr naming the file, usage errors, and the words of both.
#pragma once

#include <cstdint>
#include <string>

namespace pcxtool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;

// "pcxtool: FILE: TEXT" on stderr (without "FILE: " when `file` is empty), after clearing a
// progress bar.
void say(const std::string& file, const std::string& text);

// Prints a usage error with the hint to --help; returns kExitUsage.
int usage_error(const std::string& text);

// What the user calls a file in messages: "-" is standard input.
std::string shown_name(const std::string& name);

// `one` when n is 1, else `many`.
inline const char* plural(uint64_t n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

}  // namespace pcxtool

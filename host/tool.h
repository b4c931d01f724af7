// The commands of pcxtool.
#pragma once

#include <string>
#include <vector>

namespace pcxtool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;

// Runs the tool on a command line; returns the exit status.
int run(int argc, char** argv);

}  // namespace pcxtool

#include "host/messages.h"

#include <cstdio>

#include "host/progress_bar.h"

namespace pcxtool {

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

std::string shown_name(const std::string& name) { return name == "-" ? "standard input" : name; }

}  // namespace pcxtool

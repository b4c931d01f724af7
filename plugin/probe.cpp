#include "plugin/probe.h"

namespace pcx {

bool ReadPcxInfo(ByteSource&, glib::BaseFormatDesc&) noexcept { return false; }
bool ProbeFile(const char*, glib::BaseFormatDesc** out) noexcept {
  if (out != nullptr) *out = nullptr;
  return false;
}

}  // namespace pcx

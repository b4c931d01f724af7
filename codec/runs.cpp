#include "codec/runs.h"

namespace pcx {

bool ReadRun(ByteSource& source, uint32_t& count, uint8_t& value) noexcept {
  const int b = source.get();
  if (b < 0) return false;
  if ((b & kRunMarker) == kRunMarker) {
    const int v = source.get();
    if (v < 0) return false;
    count = static_cast<uint32_t>(b & kRunCountMask);
    value = static_cast<uint8_t>(v);
    return true;
  }
  count = 1;
  value = static_cast<uint8_t>(b);
  return true;
}

bool DecodeLine(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length) noexcept {
  uint8_t* out = line;
  uint8_t* const end = line + length;
  out = place_carry(out, end, carry);
  while (out != end) {
    uint32_t count;
    uint8_t value;
    if (!ReadRun(source, count, value)) return false;
    out = place_run(out, end, count, value, carry);
  }
  return true;
}

void WriteRuns(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept {
  write_runs_in_chunks(
      sink, bytes, length,
      [](const uint8_t* p, const uint8_t*, const uint8_t*, uint8_t*&) noexcept { return p; });
}

}  // namespace pcx

// The fast run coders: drop-ins for WriteRuns (codec/runs.h) with its signature. Each codes
// windows of the line at once inside the plain coder's frame (write_runs_in_chunks), whose
// plain steps code what the windows leave.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"
#include "codec/runs.h"

namespace pcx {

// Windows of 16 bytes with SSSE3 byte shuffles.
WriteRunsFn write_runs_ssse3;
// Windows of 64 bytes with AVX-512 (VBMI, VBMI2, BMI2), then the SSSE3 windows.
WriteRunsFn write_runs_avx512;

// The SSSE3 windows: codes the line from p while stop - p >= 16 (p[16] must be readable),
// writing at out and moving it on; returns where it stopped. `end` is the end of the line.
// Stores up to 8 bytes beyond the codes it writes.
const uint8_t* code_windows_ssse3(const uint8_t* p, const uint8_t* stop, const uint8_t* end,
                                  uint8_t*& out_ref) noexcept;

}  // namespace pcx

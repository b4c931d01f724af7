// The fast bit plane packers: drop-ins for pack_bit_plane_row (codec/bit_pack.h) with its
// signature, writing the same bytes.
#pragma once

#include <cstdint>

#include "codec/bit_pack.h"

namespace pcx {

// Sixteen indices at a time with SSSE3, the plain rule for the rest.
PackBitPlaneRowFn pack_bit_plane_row_ssse3;
// Sixty-four indices at a time with AVX-512 (BW), then the SSSE3 packer.
PackBitPlaneRowFn pack_bit_plane_row_avx512;

}  // namespace pcx

// The fast line builders: drop-ins for pack_bit_plane_row and split_rgb_row (codec/bit_pack.h)
// with their signatures, writing the same bytes.
#pragma once

#include <cstdint>

#include "codec/bit_pack.h"

namespace pcx {

// Sixteen indices at a time with SSSE3, the plain rule for the rest.
PackBitPlaneRowFn pack_bit_plane_row_ssse3;
// Sixty-four indices at a time with AVX-512 (BW), then the SSSE3 packer.
PackBitPlaneRowFn pack_bit_plane_row_avx512;

// The baseline drop-in: sixteen four-byte pixels at a time with SSE2, then eight through
// registers (three-byte pixels widened to four a block at a time); greyscale rows go to the
// plain rule.
SplitRgbRowFn split_rgb_row_sse2;

}  // namespace pcx

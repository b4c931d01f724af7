// The fast bit plane packers: drop-ins for pack_bit_plane_row (codec/bit_pack.h) with its
// signature, writing the same bytes.
#pragma once

#include <cstdint>

namespace pcx {

// Sixteen indices at a time with SSSE3, the plain rule for the rest.
void pack_bit_plane_row_ssse3(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept;
// Sixty-four indices at a time with AVX-512 (BW), then the SSSE3 packer.
void pack_bit_plane_row_avx512(const uint8_t* indices, uint32_t width, uint8_t* plane) noexcept;

}  // namespace pcx

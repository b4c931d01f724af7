// Pixel conversions between the module's glib::RGB32 rows (bytes blue, green, red, fourth) and
// gdk-pixbuf's rows (red, green, blue[, alpha]), in one pass each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcxpixbuf {

// Bytes of one packed RGB row of `width` pixels, rounded up to 4 as gdk-pixbuf's own rows are.
size_t rgb_rowstride(uint32_t width);

// Turns `height` rows of `width` RGB32 pixels, stored back to back at `buffer`, into RGB rows
// of `rgb_rowstride(width)` bytes in the same buffer. Works front to back: every row and pixel
// lands at or before where it was read, and is read before anything is written over it.
void rgb32_to_rgb_in_place(uint8_t* buffer, uint32_t width, uint32_t height);
// The same with SSSE3 byte shuffles, 16 pixels a step; needs a processor with SSSE3.
void rgb32_to_rgb_in_place_ssse3(uint8_t* buffer, uint32_t width, uint32_t height);
// rgb32_to_rgb_in_place_ssse3 where the processor has SSSE3, else rgb32_to_rgb_in_place.
void rgb32_to_rgb_in_place_fast(uint8_t* buffer, uint32_t width, uint32_t height);

// Turns `count` RGB32 pixels at `buffer` into RGBA pixels in place (the fourth byte is the
// alpha). Returns true when some alpha byte is not 0.
bool rgb32_to_rgba_in_place(uint8_t* buffer, size_t count);

// Turns RGBA pixels (as rgb32_to_rgba_in_place left them) back into packed RGB rows.
void rgba_to_rgb_in_place(uint8_t* buffer, uint32_t width, uint32_t height);

// Turns gdk-pixbuf rows (3 or 4 channels of 8 bits, `rowstride` bytes apart) into RGB32 pixels
// with a fourth byte of 0. Alpha is flattened on white.
void pixbuf_to_rgb32(const uint8_t* rows, size_t rowstride, int channels, uint32_t width,
                     uint32_t height, uint8_t* out);

}  // namespace pcxpixbuf

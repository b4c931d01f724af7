// The image data of the common PNG, 8-bit RGB or RGBA without interlacing, decoded without
// libpng's row machinery: the IDAT chunks are gathered, inflated in one pass by zlib (the library
// libpng reads with, so that both refuse the same streams) and unfiltered here. libpng still reads
// the header and every chunk before the image data.
//
// This reader takes only files it is sure of and declines the rest, leaving them to libpng:
// when it succeeds, libpng would have read the same file without error into the same pixels.
// It declines anything libpng reads with a warning or refuses: a bad CRC anywhere, a zlib
// stream that is not exactly the image's bytes in the IDAT chunks (short, long, trailing data,
// a window other than 32 KiB, a wrong check value), a filter type above 4, a critical chunk
// after the image data, an ancillary chunk there of more than 1 MiB, or no IEND. All of this is
// settled before the first row is written, so rows are reported once, in order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "pcxfilter/records.h"

namespace pcxtool::png_fast {

enum class Result { ok, declined, cancelled };

// The most bytes of a chunk other than IDAT that the PNG reader lets libpng hold; libpng
// allocates a chunk's whole length before reading it.
inline constexpr uint32_t kMaxChunkBytes = uint32_t{4} << 20;

// Called after every row written; false cancels.
using RowProgress = std::function<bool(uint64_t rows_done, uint64_t rows_total)>;

// Whether decode takes an image of this size: RGB of any size, RGBA up to 256 MiB of rows,
// which need a buffer of their own beside the pixels (larger ones are left to libpng, which
// needs none).
bool takes(uint32_t width, uint32_t height, unsigned channels);

// Reads from `f`, a regular file whose next bytes are the data of the first IDAT chunk
// (`first_length` bytes; its length and type were read by libpng), up to IEND, and writes
// `width` x `height` pixels of blue, green, red and a fourth byte to `pixels`: alpha for
// `channels` 4, 0 for `channels` 3. The caller has checked the size against its limits and
// allocated `pixels`; nothing else of the image's size is allocated here but the file's
// remaining bytes (for RGBA also the inflated rows), each checked before it is asked for.
Result decode(std::FILE* f, uint32_t first_length, uint32_t width, uint32_t height,
              unsigned channels, glib::RGB32* pixels, const RowProgress& progress);

// How many files decode has declined in this process, for the tests and the benchmark.
uint64_t declined_files();

// Makes the row code take its plain form where it has one for newer processors (Paeth and the
// byte order with SSE4.1), so that tests check both on one machine.
void use_plain_rows(bool on);

}  // namespace pcxtool::png_fast

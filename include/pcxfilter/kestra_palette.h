// Giving the colour quantizer of libkestra.so a palette of the host's.
//
// By default glib::Quantize::Execute chooses a palette for each image. A host that wants its
// pages on a palette of its own (a game's palette, the palette a page was read with) sets it
// here before saving: every Execute call that follows on the same thread then returns that
// palette, in its order, and maps the image onto it, until the host clears it. The filter
// module needs no change: it quantizes its 1-, 4- and 8-bit pages as always.
//
// The functions have plain C names, so a host that loads the module with dlopen finds them
// through the module's own handle (dlsym searches the libraries the module loaded), and so
// reaches the very libkestra.so the module uses.
#pragma once

#include "pcxfilter/pixel.h"

#if defined(__GNUC__)
#define KESTRA_PALETTE_EXPORT __attribute__((visibility("default")))
#else
#define KESTRA_PALETTE_EXPORT
#endif

// No transparency index.
inline constexpr int kKestraNoTransparency = -1;

// The palette of one page.
//
// entries            `count` colours (1 to 256), blue, green, red in memory as Execute returns
//                    them. Copied by kestra_set_palettes. Null with a count of 0: this page
//                    gets a palette of the quantizer's own choice, as without this header.
// transparent_index  an index kept for transparency, or kKestraNoTransparency: exactly the
//                    pixels of that entry's colour get it (the host flattens its transparent
//                    pixels onto that colour), and no other pixel does, neither as the
//                    nearest entry nor in diffusion.
// indices            optional (may be null): the index the host already has for each pixel,
//                    width x height bytes, rows from the top. Where a pixel's colour is that of
//                    its given entry, the pixel keeps it; so a page whose palette repeats a
//                    colour keeps every index exactly. Not copied: it must stay valid until
//                    the palettes are cleared. Ignored unless width and height are the image's.
struct KestraPalette {
  const glib::RGB24* entries;
  unsigned int count;
  int transparent_index;
  const unsigned char* indices;
  unsigned int width;
  unsigned int height;
};

extern "C" {

// Sets the palettes for the Execute calls that follow on the calling thread: the n-th call
// after this one (counting from 0) uses pages[n], and every call past the last page uses the
// last one, so a single palette serves every page of a multi-page save. A call asking for
// fewer colours than a palette has uses its first `colours` entries.
//
// With a palette, Execute returns its entries in their order (the entries it does not use
// black), and maps each pixel whose colour is an entry's to that entry (the lowest index where
// entries repeat, unless `indices` says otherwise), and every other pixel to the nearest entry
// by squared RGB distance, or through serpentine Floyd-Steinberg diffusion when the quantizer
// dithers (pixels of a palette colour keep their entry and pass no error on). Effort and the
// two-colour mode change nothing. The result is the number of entries used.
//
// Returns 0, and leaves the state as it was, when `pages` is null, `page_count` is 0, a page has
// entries without a count, a count without entries, or more than 256 entries, a transparent index
// is not below its count, or memory cannot be had; 1 otherwise.
KESTRA_PALETTE_EXPORT int kestra_set_palettes(const KestraPalette* pages,
                                              unsigned int page_count) noexcept;

// Back to choosing a palette for each image, on the calling thread.
KESTRA_PALETTE_EXPORT void kestra_clear_palettes() noexcept;

}  // extern "C"

// Function types, for dlsym.
using KestraSetPalettesFn = int (*)(const KestraPalette*, unsigned int) noexcept;
using KestraClearPalettesFn = void (*)() noexcept;

// glib::Quantize: the colour quantizer of the host maker's runtime library (libkestra.so).
//
// Reduces a 32-bit image to at most `colours` palette entries and one index byte per pixel.
#pragma once

#include "pcxfilter/pixel.h"

#if defined(__GNUC__)
#define KESTRA_EXPORT __attribute__((visibility("default")))
#else
#define KESTRA_EXPORT
#endif

namespace glib {

class KESTRA_EXPORT Quantize {
 public:
  // Progress callback: (0, done, total), at the start, now and then, and at the end, in units
  // of rows and refinement passes; returning false stops the quantizer.
  using ProgressFn = bool (*)(unsigned long, unsigned int, unsigned int);

  // How it works: an image of no more distinct colours than entries asked for is found in one
  // pass that also writes its indices. Otherwise the image's distinct colours are counted at
  // full precision; variance-minimising cuts of the colours themselves (Wu's cuts, at full
  // precision) give the first palette, which k-means (Lloyd) passes over the distinct colours,
  // weighted by their counts, then refine; palettes of up to 16 entries for images of few
  // colours beside their pixels (graphics) then try moving single entries out of local minima.
  // An image of more than 65,536 distinct colours is cut on a 32-level moment histogram and
  // refined on as many boxes of similar colours instead (each at the weighted mean of its
  // colours), and still mapped at full precision. An image of fewer than four pixels per
  // colour gets proportionally fewer passes: its cost follows its pixels.
  // Each pixel gets its nearest entry (exact search, squared RGB distance), or the entry chosen
  // by error diffusion; for diffusion the entries are first moved to the mean of the colours
  // the diffusion asks of them (two entries are spread apart instead).
  //
  // effort     1 to 10 (values outside are clamped; the page writer's default is 8): higher
  //            is slower and better. It sets the number of k-means passes (none at 1; at 8, 30
  //            for more than 16 colours and 90 for up to 16; at 10, 200 and 600); they stop
  //            early once no colour changes its entry.
  // dither     serpentine Floyd-Steinberg error diffusion on or off (a second pass over the
  //            image, for the palette that serves it).
  // two_colour bilevel mode for 2 colours: the first palette comes from Otsu's threshold on
  //            lightness, refined in RGB, so that without dithering the two classes are split
  //            by a plane chosen from the image; index 0 is always the lighter colour, index 1
  //            the darker (a single dark colour gets index 1, with white at index 0).
  // exact      when the image has no more distinct colours than asked for, the palette is
  //            exactly those colours and every index maps back to its pixel's exact colour,
  //            with no dithering. This is always done (no palette is better), so the
  //            argument changes nothing.
  // reserved   ignored.
  Quantize(unsigned int effort, bool dither, bool two_colour, bool exact,
           unsigned long reserved) noexcept;

  // Quantizes width x height pixels (rows top to bottom). On return *indices holds
  // width x height bytes, each below `colours`, and *palette at least `colours` entries (unused
  // ones black), both allocated with the global ::operator new (raw storage) and
  // owned by the caller (release with ::operator delete). Returns the number of palette entries
  // in use, or 0 (then both pointers are null) when stopped by the callback, when `colours` is
  // 0, `indices` or `palette` is null, `pixels` is null for a non-empty image, or memory for
  // the work cannot be had.
  unsigned int Execute(const RGB32* pixels, unsigned int width, unsigned int height,
                       unsigned char** indices, RGB24** palette, unsigned int colours,
                       ProgressFn progress);

 private:
  friend struct QuantizeTestPeer;  // compares the two ways of each pair below

  // Execute, with or without the first pass that finds images of few enough colours for an
  // exact palette and writes their indices at once; without it, every image goes through the
  // colour table (the result is the same).
  unsigned int Execute(const RGB32* pixels, unsigned int width, unsigned int height,
                       unsigned char** indices, RGB24** palette, unsigned int colours,
                       ProgressFn progress, bool few_colours_first);

  // Searches eight palette entries at a time where the processor can (the default), or four
  // (the same results); for the whole process. False when eight cannot be done.
  static bool SearchByEight(bool on);

  // Makes k-means' neighbour lists again from the centres of the old lists (the default) or
  // from every centre (the same results); for the whole process.
  static void ListsFromOld(bool on);

  unsigned int effort_;
  bool dither_;
  bool two_colour_;
};

}  // namespace glib

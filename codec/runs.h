// The run code of scan lines, in its plain form: reading one run, placing runs into successive
// scan lines (a run that passes a line's end goes on in the next line), and coding a line as
// runs. The codes themselves are described with kRunMarker in codec/pcx_format.h.
//
// These are the rules. The fast paths in codec/simd/ are drop-ins with the same signatures,
// checked against these by the tests, and chosen in codec/simd/dispatch.cpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/byte_io.h"
#include "codec/pcx_format.h"

namespace pcx {

// Reads one run of coded data: a count byte (top two bits set) with its value, or a literal.
// False at the end of the data, a count byte without its value byte included.
bool ReadRun(ByteSource& source, uint32_t& count, uint8_t& value) noexcept;

// Bytes a line buffer must have beyond the line for the fast line decoders (codec/simd/), which
// store whole 16- and 64-byte blocks and let the part beyond the line's end fall into them.
inline constexpr size_t kLineSlack = 64;

// The part of a run that did not fit the line it was read for: it begins the next line.
struct RunCarry {
  uint32_t count = 0;
  uint8_t value = 0;
};

// Puts `count` copies of `value` at out, up to end; the part beyond end goes to `carry`.
// Returns the position behind the bytes placed. The one place where a run is carried.
inline uint8_t* place_run(uint8_t* out, uint8_t* end, uint32_t count, uint8_t value,
                          RunCarry& carry) noexcept {
  const size_t room = static_cast<size_t>(end - out);
  if (count <= room) {
    std::memset(out, value, count);
    return out + count;
  }
  std::memset(out, value, room);
  carry.count = static_cast<uint32_t>(count - room);
  carry.value = value;
  return end;
}

// Places what `carry` holds at the start of a line [out, end); what still does not fit stays
// carried. Returns the position behind the bytes placed.
inline uint8_t* place_carry(uint8_t* out, uint8_t* end, RunCarry& carry) noexcept {
  const RunCarry held = carry;
  carry.count = 0;
  return held.count == 0 ? out : place_run(out, end, held.count, held.value, carry);
}

// Fills line[0, length) with the next scan line: first what `carry` holds, then run after run
// from `source`, the part of the last run beyond the line's end carried. False when the data
// ends first; the line then holds a partial, unusable fill. Writes only line[0, length).
bool DecodeLine(ByteSource& source, RunCarry& carry, uint8_t* line, size_t length) noexcept;
// The signature of DecodeLine and of every drop-in for it.
using DecodeLineFn = decltype(DecodeLine);

// Codes `length` bytes of one scan line as runs: greedy, at most kMaxRun bytes a run, a single
// byte of kRunMarker or above as a run of one. A line of no bytes writes nothing.
void WriteRuns(ByteSink& sink, const uint8_t* bytes, uint32_t length) noexcept;
// The signature of WriteRuns and of every drop-in for it.
using WriteRunsFn = decltype(WriteRuns);

// The frame every run coder shares, the plain one included: the line is taken in chunks of at
// most kCodeChunk bytes whose codes go to a local staging buffer first (stores through a local
// pointer keep the sink's bookkeeping, which a byte store could otherwise alias, out of the hot
// loop). In each chunk, `windows(p, stop, end, out)` codes as much as it can from p, short of
// stop, and returns where it stopped (the plain coder's windows code nothing); the plain steps
// code the rest: a run of two or more equal bytes (at most kMaxRun) as kRunMarker | count and
// the value, a single byte as itself, or as a run of one when it would read as a count. The
// chunk stops one byte short of the line's end, so that every byte looked at has a successor to
// compare with; a run that starts in a chunk may end beyond it, and its codes still fit the
// buffer. The line's last byte, when no run took it, is coded on its own.
inline constexpr size_t kCodeChunk = 2048;
inline constexpr size_t kCodeSlack = 64;  // the most a window coder stores beyond its codes

namespace runs_detail {

static_assert(std::endian::native == std::endian::little,
              "the run coder loads eight bytes as a little-endian word");

// The length of the run of v that starts at p (p[0] is v), at most up to cap.
inline size_t run_length(const uint8_t* p, const uint8_t* cap, uint8_t v) noexcept {
  const uint64_t pattern = v * 0x0101010101010101ull;  // v in every byte
  const uint8_t* q = p;
  while (cap - q >= 8) {
    uint64_t word;
    std::memcpy(&word, q, sizeof word);
    const uint64_t diff = word ^ pattern;
    if (diff != 0) return static_cast<size_t>(q - p) + std::countr_zero(diff) / 8;
    q += 8;
  }
  while (q < cap && *q == v) ++q;
  return static_cast<size_t>(q - p);
}

}  // namespace runs_detail

// Codes the run of at least two equal bytes at p (up to end, at most kMaxRun of them) at out;
// returns the position behind it.
inline const uint8_t* put_run(const uint8_t* p, const uint8_t* end, uint8_t*& out) noexcept {
  const uint8_t v = *p;
  const size_t count = runs_detail::run_length(p, end - p > kMaxRun ? p + kMaxRun : end, v);
  out[0] = static_cast<uint8_t>(kRunMarker | count);
  out[1] = v;
  out += 2;
  return p + count;
}

template <typename Windows>
inline void write_runs_in_chunks(ByteSink& sink, const uint8_t* bytes, uint32_t length,
                                 Windows&& windows) noexcept {
  if (length == 0) return;
  uint8_t stage[2 * kCodeChunk + 2 + kCodeSlack];
  const uint8_t* p = bytes;
  const uint8_t* const last = bytes + length - 1;
  while (p < last) {
    const uint8_t* const stop =
        last - p > static_cast<ptrdiff_t>(kCodeChunk) ? p + kCodeChunk : last;
    uint8_t* out = stage;
    p = windows(p, stop, last + 1, out);
    while (p < stop) {
      const uint8_t v = *p;
      if (p[1] == v) {
        p = put_run(p, last + 1, out);
      } else {
        // A single byte of kRunMarker or above would read as a count: it goes as a run of one.
        const bool high = v >= kRunMarker;
        out[0] = high ? kRunMarker | 1 : v;
        out[1] = v;
        out += 1 + high;
        ++p;
      }
    }
    sink.write(stage, static_cast<size_t>(out - stage));
  }
  if (p == last) {
    // The last byte on its own.
    uint8_t tail[2] = {kRunMarker | 1, *p};
    const bool high = *p >= kRunMarker;
    sink.write(high ? tail : tail + 1, high ? 2 : 1);
  }
}

}  // namespace pcx

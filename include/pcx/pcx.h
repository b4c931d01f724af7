/* libpcx: reading and writing PCX images and multi-page DCX files.
 *
 * C99; usable from C++ (extern "C"). Every handle is opaque and owned by the caller from the
 * call that made it until the call that frees it (pcx_close, pcx_writer_close).
 *
 * Threading: calls on different handles may run at the same time on different threads; one
 * handle is used by one thread at a time. pcx_version, pcx_strerror, pcx_format_bytes and the
 * ..._init functions may be called from any thread at any time. The library keeps no global
 * state.
 *
 * ABI rule: the library is libpcx.so.0. Within major version 0, existing functions, their
 * signatures, the values of existing enumerators and the layout of existing struct members
 * never change; new functions, enumerators and members are only added. Every struct passed
 * across the boundary starts with `struct_size`: the caller sets it to sizeof the struct it
 * was compiled with (the ..._init functions do), and the library reads and writes only
 * that many bytes, so new members can be added at the end without breaking older callers
 * (members a caller's struct lacks take their defaults). Any other change is a new major
 * version, a new soname (libpcx.so.1) and a new pkg-config name. Each enum has a last member
 * ..._MAX_ENUM, which is no value but keeps the type as wide as an int, so that a caller's
 * out-of-range value reaches the library as the unknown value it is. PCX_VERSION_MINOR grows
 * with every addition; pcx_version() tells what the loaded library is.
 */
#ifndef PCX_PCX_H
#define PCX_PCX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && !defined(PCX_STATIC)
#define PCX_API __attribute__((visibility("default")))
#else
#define PCX_API
#endif

/* ---- Version ---------------------------------------------------------------------------- */

#define PCX_VERSION_MAJOR 0
#define PCX_VERSION_MINOR 1
#define PCX_VERSION_PATCH 0
/* The version this header describes, as pcx_version() encodes it. */
#define PCX_VERSION ((PCX_VERSION_MAJOR << 16) | (PCX_VERSION_MINOR << 8) | PCX_VERSION_PATCH)

/* The version of the loaded library: major << 16 | minor << 8 | patch. */
PCX_API uint32_t pcx_version(void);

/* ---- Results ---------------------------------------------------------------------------- */

typedef enum pcx_result {
  PCX_OK = 0,
  /* A null handle or pointer, an unknown format or option, a stride below the row's bytes,
     an index outside the palette, or a call the handle cannot take (a second page to a
     single PCX, a page after pcx_finish). */
  PCX_ERR_INVALID_ARGUMENT = 1,
  /* Memory could not be had. */
  PCX_ERR_NO_MEMORY = 2,
  /* A read, write, seek, open or replace failed; errno tells why where the system set it. */
  PCX_ERR_IO = 3,
  /* The data is neither a PCX image (first byte 10) nor a DCX file (its signature). */
  PCX_ERR_NOT_PCX = 4,
  /* A page's header is cut short or cannot be decoded: an empty or wrapped window, more
     pixels than 32 bits count, scan lines too short for the width, an unknown layout; or a
     DCX entry that points outside the file. */
  PCX_ERR_BAD_PAGE = 5,
  /* A limit of pcx_limits is passed: pixels of a page, pixels over all decoded pages,
     pages of a file, or bytes of a gathered stream. */
  PCX_ERR_LIMIT = 6,
  /* A page number at or beyond pcx_page_count. */
  PCX_ERR_NO_SUCH_PAGE = 7,
  /* The progress callback asked to stop. Nothing was written to a target. */
  PCX_ERR_CANCELLED = 8,
  /* The page cannot be given in the format asked for: INDEX8 of a page without a palette. */
  PCX_ERR_UNSUPPORTED = 9,
  /* The picture cannot be stored: a page wider or higher than the header's 16-bit fields
     allow, or a DCX file whose offsets pass 32 bits. */
  PCX_ERR_TOO_LARGE = 10,
  /* Appending: other appends held the target longer than the wait. Nothing was changed. */
  PCX_ERR_LOCKED = 11,
  /* Appending: the target is no regular file or is shorter than a PCX or DCX file can be. */
  PCX_ERR_BAD_TARGET = 12,
  PCX_RESULT_MAX_ENUM = 0x7FFFFFFF /* keeps every int value valid; no result */
} pcx_result;

/* A constant English sentence for a result (never null; "unknown result" for values this
   version does not know). */
PCX_API const char* pcx_strerror(pcx_result result);

/* ---- Limits ----------------------------------------------------------------------------- */

#define PCX_NO_LIMIT UINT64_MAX

typedef struct pcx_limits {
  uint32_t struct_size;
  uint32_t reserved0;
  /* Most pixels of one page (width x height) that may be decoded. Default 2^28. */
  uint64_t max_page_pixels;
  /* Most pixels over all pages decoded through one reader. 0 (the default): 2^28, or 64 for
     each byte of the file, or max_page_pixels, whichever is most (pcxtool's budget). */
  uint64_t max_total_pixels;
  /* Most pages a file may have; a DCX table with more fails pcx_open_... with PCX_ERR_LIMIT.
     Default PCX_NO_LIMIT (a table cannot list more pages than its file has room for). */
  uint64_t max_pages;
  /* Most bytes of a stream (pcx_open_callback, or a descriptor that cannot seek) the library
     gathers in memory. Default 2^30. */
  uint64_t max_stream_bytes;
} pcx_limits;

/* Fills *limits with the defaults and struct_size. */
PCX_API void pcx_limits_init(pcx_limits* limits);

/* ---- Reading ---------------------------------------------------------------------------- */

typedef struct pcx_reader pcx_reader;

/* A read callback for a sequential stream: copies up to `size` bytes to `buffer` and returns
   how many (at least 1), 0 at the end of the stream, or -1 on an error. */
typedef ptrdiff_t (*pcx_read_fn)(void* user, void* buffer, size_t size);

/* Each opens a PCX or DCX file, reads its page table and sets *reader (null on failure).
   `limits` may be null for the defaults. The page headers are read when asked for.

   pcx_open_path: a file by name, kept open until pcx_close.
   pcx_open_fd: an open descriptor. The library reads through a duplicate of its own (dup),
     so the caller may close `fd` after the call; the offset the two share is left anywhere.
     A regular file is read from offset 0; anything else (a pipe) is read from where it
     stands to its end and gathered in memory, within max_stream_bytes.
   pcx_open_memory: `size` bytes at `data`, which are not copied and must stay unchanged
     until pcx_close.
   pcx_open_callback: a stream read through `read` (with `user`), from where it stands; the
     library gathers it in memory as far as it needs, within max_stream_bytes. The callback
     may be called during any call on the reader until pcx_close, each byte read once. */
PCX_API pcx_result pcx_open_path(const char* path, const pcx_limits* limits, pcx_reader** reader);
PCX_API pcx_result pcx_open_fd(int fd, const pcx_limits* limits, pcx_reader** reader);
PCX_API pcx_result pcx_open_memory(const void* data, size_t size, const pcx_limits* limits,
                                   pcx_reader** reader);
PCX_API pcx_result pcx_open_callback(pcx_read_fn read, void* user, const pcx_limits* limits,
                                     pcx_reader** reader);

/* Frees the reader and everything it holds; null is allowed. */
PCX_API void pcx_close(pcx_reader* reader);

typedef enum pcx_container {
  PCX_CONTAINER_PCX = 0, /* one image */
  PCX_CONTAINER_DCX = 1, /* a page table and pages */
  PCX_CONTAINER_MAX_ENUM = 0x7FFFFFFF
} pcx_container;

PCX_API pcx_container pcx_reader_container(const pcx_reader* reader);

/* What the first `size` bytes of some data say it is, by the rule the pcx_open_... functions
   use: *container is PCX_CONTAINER_DCX for the DCX signature, PCX_CONTAINER_PCX for a first
   byte of 10; otherwise PCX_ERR_NOT_PCX. For a quick test before opening (4 bytes decide). */
PCX_API pcx_result pcx_sniff(const void* data, size_t size, pcx_container* container);

/* The number of pages: 1 for a PCX file, the entries of the page table for a DCX file (0 for
   a table without entries). */
PCX_API uint64_t pcx_page_count(const pcx_reader* reader);

/* Where a page's colours come from. */
typedef enum pcx_palette_kind {
  PCX_PALETTE_NONE = 0,        /* direct colour (24 bits, or 8 bits in 4 planes) */
  PCX_PALETTE_BLACK_WHITE = 1, /* 1 bit in 1 plane: entry 0 black, entry 1 white */
  PCX_PALETTE_COLORMAP = 2,    /* the header's 16-entry colour map */
  PCX_PALETTE_TRAILER = 3,     /* the 256-colour trailer behind the page's scan lines */
  PCX_PALETTE_MAX_ENUM = 0x7FFFFFFF
} pcx_palette_kind;

/* The facts of one page, from its header (and its trailer, for the palette) alone. */
typedef struct pcx_page_info {
  uint32_t struct_size;
  /* PCX_OK when the page can be decoded; otherwise why not (PCX_ERR_BAD_PAGE or
     PCX_ERR_LIMIT). The header's fields below are filled whenever the header could be read. */
  pcx_result decodable;
  uint32_t width;  /* Xmax - Xmin + 1, 0 for an empty or wrapped window */
  uint32_t height; /* Ymax - Ymin + 1, 0 for an empty or wrapped window */
  uint16_t xmin, ymin, xmax, ymax;
  uint8_t version;         /* the header's Version (the library writes 5) */
  uint8_t encoding;        /* 1: run-length coded; 0: stored as is */
  uint8_t bits_per_pixel;  /* bits of one pixel in one plane */
  uint8_t planes;          /* NPlanes */
  uint16_t bytes_per_line; /* of one plane */
  uint16_t palette_info;
  uint16_t hdpi, vdpi;
  uint32_t depth; /* bits_per_pixel x planes */
  /* 1 for 8 bits in 4 planes: the fourth plane (transparency) is decoded as alpha. */
  int has_alpha;
  uint64_t offset; /* where the page starts in the file */
  /* The page's byte extent: up to the next larger offset in the page table, or the end of
     the file. The 256-colour trailer is read as the filter module reads it: the 769 bytes
     before the next entry's offset (the end of the file for a PCX file and a last page). */
  uint64_t length;
  pcx_palette_kind palette_kind;
  /* The entries a pixel of the page can name: 2 for black and white, 2^depth of the colour
     map (4, 8 or 16), 256 for the trailer, 0 without a palette. */
  uint32_t palette_size;
  /* Red, green, blue of each entry, as the decoder uses them (a trailer without its marker
     holds 6-bit components, read times 4); entries past palette_size are 0. */
  uint8_t palette[256][3];
} pcx_page_info;

/* Fills struct_size and clears the rest. */
PCX_API void pcx_page_info_init(pcx_page_info* info);

/* Reads the facts of page `page` (from 0) into *info (whose struct_size the caller set).
   PCX_OK when the header was read (see info->decodable for whether the page decodes);
   PCX_ERR_BAD_PAGE when the page has no complete PCX header; PCX_ERR_NO_SUCH_PAGE. */
PCX_API pcx_result pcx_get_page_info(pcx_reader* reader, uint64_t page, pcx_page_info* info);

/* Pixel formats: the bytes of one pixel in memory. */
typedef enum pcx_format {
  /* Palette index, 1 byte: every paletted page (1, 2, 4 and 8 bits, planar ones too). */
  PCX_FORMAT_INDEX8 = 0,
  /* Grey level, 1 byte: (red + green + blue) / 3, rounded down, exact for grey pages. */
  PCX_FORMAT_GREY8 = 1,
  /* Red, green, blue. */
  PCX_FORMAT_RGB24 = 2,
  /* Red, green, blue, alpha: alpha is the fourth plane of an 8-bit 4-plane page, else 255. */
  PCX_FORMAT_RGBA32 = 3,
  /* Blue, green, red, and a fourth byte that is the fourth plane of an 8-bit 4-plane page
     and 0 on every other page: the filter module's pixels. */
  PCX_FORMAT_BGRA32 = 4,
  PCX_FORMAT_MAX_ENUM = 0x7FFFFFFF
} pcx_format;

/* Bytes of one pixel of `format` (1, 3 or 4), 0 for an unknown format. */
PCX_API size_t pcx_format_bytes(pcx_format format);

/* Called after each decoded or encoded row with the rows done and the page's rows; a return
   of 0 stops the call, which then returns PCX_ERR_CANCELLED. */
typedef int (*pcx_progress_fn)(void* user, uint32_t rows_done, uint32_t rows_total);

/* Set in *flags by pcx_decode_page: the data ended before the last row; the rows that could
   not be decoded are black (0 bytes: index 0 in INDEX8, and in RGBA32 alpha 0 where the
   page has a fourth plane, else 255). */
#define PCX_DECODE_TRUNCATED 1u

/* Decodes page `page` into `pixels`: info.height rows from the top, each info.width pixels of
   `format`, row r at pixels + r x stride (stride at least width x pcx_format_bytes). As the
   filter module reads it: a run may run across lines, a page cut short keeps its size.
   `progress` may be null. `flags` may be null; otherwise it receives PCX_DECODE_... bits.
   The buffer is the caller's; on an error its content is unspecified. */
PCX_API pcx_result pcx_decode_page(pcx_reader* reader, uint64_t page, pcx_format format,
                                   void* pixels, size_t stride, pcx_progress_fn progress,
                                   void* user, uint32_t* flags);

/* ---- Choosing a depth ------------------------------------------------------------------- */

/* What a picture's colours allow, as every writer of ours chooses a depth by it. */
typedef struct pcx_colours {
  uint32_t struct_size;
  /* Distinct colours, counted up to 257 (257 means more than 256). */
  uint32_t count;
  /* Nonzero: red = green = blue in every pixel. */
  int grey;
  /* Nonzero: only black and white (at least one of them). */
  int bilevel;
  /* The smallest depth that keeps every pixel: 1 for black and white, 4 for up to 16
     colours, 8 for up to 256 (written as grey levels where `grey` is set), else 24. */
  uint32_t bits;
  /* The colours in order of first appearance, red, green, blue (count <= 256). */
  uint8_t palette[256][3];
} pcx_colours;

PCX_API void pcx_colours_init(pcx_colours* colours);

/* The rule behind pcx_colours.bits, on colours already counted (`count` up to 257). */
PCX_API uint32_t pcx_smallest_depth(uint32_t count, int bilevel);

/* Counts the colours of `height` rows of `width` pixels of `format` (RGB24, RGBA32 or BGRA32;
   alpha and the fourth byte are ignored), row r at pixels + r x stride. */
PCX_API pcx_result pcx_count_colours(uint32_t width, uint32_t height, pcx_format format,
                                     const void* pixels, size_t stride, pcx_colours* colours);

/* ---- Writing ---------------------------------------------------------------------------- */

typedef struct pcx_writer pcx_writer;

/* A write callback: takes all `size` bytes and returns 1, or returns 0 on an error. */
typedef int (*pcx_write_fn)(void* user, const void* data, size_t size);

typedef struct pcx_writer_options {
  uint32_t struct_size;
  /* PCX_CONTAINER_PCX: one page (a second is refused); PCX_CONTAINER_DCX: any number,
     page by page. Default PCX. Appending always makes a DCX file. */
  pcx_container container;
  /* The number of pages to come when known, else 0; when given, pcx_finish checks it
     (another count is PCX_ERR_INVALID_ARGUMENT). Memory stays within one page: a single PCX,
     or a DCX whose count is given here, goes straight into a target that can seek (a path's
     new file, a regular file's descriptor not in append mode), the DCX table first with zero
     offsets, filled in by pcx_finish; so does a single PCX to a callback when its page has no
     progress function. Otherwise pages are gathered in an unnamed temporary file in $TMPDIR
     (or /tmp) until pcx_finish. A page that fails or is cancelled is cut off again either way,
     and the next page may follow; where that cannot be done (a callback has taken the bytes,
     a file cannot be truncated), later calls but pcx_writer_close are refused
     (PCX_ERR_INVALID_ARGUMENT). */
  uint64_t pages;
  /* Appending: milliseconds to wait for other appends to the same file. Default 30000. */
  uint32_t lock_wait_ms;
} pcx_writer_options;

PCX_API void pcx_writer_options_init(pcx_writer_options* options);

/* Each makes a writer and sets *writer (null on failure). `options` may be null for the
   defaults. Nothing of the file is complete before pcx_finish.

   pcx_create_path: a new file at `path`, written aside in the same folder and renamed over
     `path` by pcx_finish only; a failed or abandoned writer leaves `path` as it was. An
     existing file the caller may not write is refused (PCX_ERR_IO, errno EACCES); a path that
     names no regular file (/dev/stdout, a FIFO) is opened and written by pcx_finish.
   pcx_create_fd: written to `fd` from where it stands (DCX offsets count from there); the
     library writes through a duplicate (dup), so the caller may close `fd` after the call, and
     after pcx_finish `fd` stands at the end of the file. Where pages go straight in (see
     pcx_writer_options.pages), the file holds, while pages are added and after a failed or
     cancelled page, the pages so far (behind a table of zeros for a DCX, which names no page)
     and ends there: a failed page is cut off with ftruncate. Only pcx_finish makes the table
     name the pages.
   pcx_create_callback: every byte goes through `write` (with `user`), in order. A single PCX
     whose page has no progress function goes out while the page is written (it can fail then
     only by `write` failing, which breaks the writer); otherwise nothing goes out before
     pcx_finish.
   pcx_append_path: adds the pages to the existing PCX or DCX file at `path`, which becomes
     a DCX file: its pages are kept byte for byte (a page runs up to the next larger offset
     of its table or the end of the file; entries naming one offset share one copy), the new
     file is built aside and replaces `path` in pcx_finish, keeping its permission bits
     (without set-id and sticky bits) and, where allowed, its owner and group. pcx_finish
     holds an exclusive lock (flock) on `path` from reading it until the new file is in
     place, so appends to one file queue. A missing `path` is created as a new DCX file. */
PCX_API pcx_result pcx_create_path(const char* path, const pcx_writer_options* options,
                                   pcx_writer** writer);
PCX_API pcx_result pcx_create_fd(int fd, const pcx_writer_options* options, pcx_writer** writer);
PCX_API pcx_result pcx_create_callback(pcx_write_fn write, void* user,
                                       const pcx_writer_options* options, pcx_writer** writer);
PCX_API pcx_result pcx_append_path(const char* path, const pcx_writer_options* options,
                                   pcx_writer** writer);

/* Options of one page. */
typedef struct pcx_page_options {
  uint32_t struct_size;
  /* pcx_add_rgb: depth to write, 1, 4, 8 (through the colour quantizer to 2, 16 or 256
     colours) or 24. Default 24. pcx_add_indexed ignores it. */
  uint32_t bits;
  /* Nonzero: write grey levels, each colour as (red + green + blue) / 3 rounded down. */
  int grey;
  /* Quantizer effort, 1 (fast) to 10 (best). Default 8. */
  uint32_t effort;
  /* Nonzero: the quantizer dithers. Default 1. */
  int dither;
  /* Resolution stored in the header. Default 72 x 72. */
  uint16_t hdpi, vdpi;
  pcx_progress_fn progress; /* may be null */
  void* progress_user;
} pcx_page_options;

PCX_API void pcx_page_options_init(pcx_page_options* options);

/* Adds a page of palette indices, exactly: `palette` holds `palette_size` entries of red,
   green, blue (3 bytes each), every index must be below palette_size, and the indices and
   entries land in the file unchanged. Written at 1 bit when the palette is black, white (or
   just black), at 4 bits (the header's colour map) for up to 16 entries, at 8 bits (the
   trailer) for up to 256; unused entries are black. Row r of `width` indices is at
   indices + r x stride. */
PCX_API pcx_result pcx_add_indexed(pcx_writer* writer, uint32_t width, uint32_t height,
                                   const uint8_t* indices, size_t stride, const uint8_t* palette,
                                   uint32_t palette_size, const pcx_page_options* options);

/* Adds a page of pixels in `format` (RGB24, RGBA32 or BGRA32; alpha is not stored: flatten
   transparency before), written at options->bits through the colour quantizer as the filter
   module writes it. */
PCX_API pcx_result pcx_add_rgb(pcx_writer* writer, uint32_t width, uint32_t height,
                               pcx_format format, const void* pixels, size_t stride,
                               const pcx_page_options* options);

/* Completes the file: writes the page table, and for a path replaces the target. A writer
   without pages writes nothing for a PCX (PCX_ERR_INVALID_ARGUMENT) and a table without
   entries for a DCX. After it only pcx_writer_close may follow. */
PCX_API pcx_result pcx_finish(pcx_writer* writer);

/* Frees the writer; without pcx_finish, abandons the file (a path target, or an appended
   file, stays as it was; a descriptor or callback has received a partial file). Null is
   allowed. */
PCX_API void pcx_writer_close(pcx_writer* writer);

#ifdef __cplusplus
}
#endif

#endif /* PCX_PCX_H */

// libpcx's writing half through its installed face: pages of indices land exactly, pages of
// pixels give the filter module's bytes for the same options, DCX files are written page by
// page and appended to by the module's rules, and a failed or cancelled page never reaches a
// target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpcx/pcx_test_support.h"
#include "pcx/pcx.h"
#include "pcxfilter/format_desc.h"
#include "support/layout_files.h"
#include "support/module_host.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using pcx_test::Decoded;
using pcx_test::Reader;

int to_vector(void* user, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(user);
  // The data is copied, since the pointer belongs to the writer. Returning 1 accepts the block; a
  // callback that returns 0 makes the writer fail, as a test further down shows.
  out->insert(out->end(), static_cast<const uint8_t*>(data),
              static_cast<const uint8_t*>(data) + size);
  return 1;
}

// A writer into memory, finished and freed by take().
struct MemoryWriter {
  // The writer holds the address of this vector as its callback's user pointer, so a MemoryWriter
  // has to stay where it was built and must not be copied or moved.
  Bytes bytes;
  pcx_writer* handle = nullptr;
  explicit MemoryWriter(pcx_container container) {
    pcx_writer_options options;
    pcx_writer_options_init(&options);
    options.container = container;
    EXPECT_EQ(pcx_create_callback(to_vector, &bytes, &options, &handle), PCX_OK);
  }
  // Closes the handle whether or not take() was called. A writer closed without being finished is
  // simply abandoned.
  ~MemoryWriter() { pcx_writer_close(handle); }
  Bytes take() {
    // Finishing works once: a second pcx_finish on the same writer is refused, so take() may be
    // called only one time. It returns a copy, and `bytes` stays readable.
    EXPECT_EQ(pcx_finish(handle), PCX_OK);
    return bytes;
  }
};

// A page as indices and palette, read back through libpcx.
struct IndexedPage {
  Decoded indices;
  pcx_page_info info;
};

IndexedPage read_indexed(pcx_reader* reader, uint64_t page) {
  IndexedPage out;
  pcx_page_info_init(&out.info);
  // EXPECT lets the function return even after a failure, since ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_EQ(pcx_get_page_info(reader, page, &out.info), PCX_OK);
  EXPECT_EQ(out.indices.decode(reader, page, PCX_FORMAT_INDEX8), PCX_OK);
  return out;
}

// Encodes every paletted page of `bytes` exactly, alone and all as one DCX, and reads them
// back: the same indices, and the same palette for every entry the page had.
void expect_exact_round_trip(const Bytes& bytes) {
  Reader reader;
  if (pcx_open_memory(bytes.data(), bytes.size(), nullptr, &reader.handle) != PCX_OK)
    return;  // a file of another format in the corpus
  // Gathers the pages that are paletted, in their order in the source, beside the single files
  // made in the loop.
  MemoryWriter dcx(PCX_CONTAINER_DCX);
  std::vector<IndexedPage> originals;
  for (uint64_t page = 0; page < pcx_page_count(reader.handle); ++page) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    // Pages that are bad, over a limit or without a palette are left out of both outputs, so later
    // page numbers in the DCX may differ from those in the source.
    if (pcx_get_page_info(reader.handle, page, &info) != PCX_OK || info.decodable != PCX_OK ||
        info.palette_kind == PCX_PALETTE_NONE)
      continue;
    IndexedPage original = read_indexed(reader.handle, page);
    MemoryWriter single(PCX_CONTAINER_PCX);
    // The same indices go to a file of their own and to the common DCX, so both containers are
    // tested with equal input.
    for (pcx_writer* w : {single.handle, dcx.handle}) {
      ASSERT_EQ(
          pcx_add_indexed(w, info.width, info.height, original.indices.rows.data(),
                          original.indices.stride, &info.palette[0][0], info.palette_size, nullptr),
          PCX_OK);
    }
    const Bytes written = single.take();
    Reader again;
    ASSERT_EQ(pcx_open_memory(written.data(), written.size(), nullptr, &again.handle), PCX_OK);
    const IndexedPage copy = read_indexed(again.handle, 0);
    EXPECT_EQ(copy.indices.bytes, original.indices.bytes);
    // The copy may have more entries than the original. A palette of two colours other than black
    // and white, for example, is written in 4 planes and reads back with 16 entries.
    ASSERT_GE(copy.info.palette_size, info.palette_size);
    // Three bytes an entry, over the original's entries only; what fills the rest of a larger
    // palette is not compared.
    EXPECT_EQ(std::memcmp(copy.info.palette, info.palette, 3 * size_t{info.palette_size}), 0);
    originals.push_back(std::move(original));
  }
  const Bytes all = dcx.take();
  Reader again;
  ASSERT_EQ(pcx_open_memory(all.data(), all.size(), nullptr, &again.handle), PCX_OK);
  // `originals` has one entry for each page handed to the DCX. A source without paletted pages
  // gives a table without pages, which must still open and count 0.
  ASSERT_EQ(pcx_page_count(again.handle), originals.size());
  for (size_t i = 0; i < originals.size(); ++i) {
    EXPECT_EQ(read_indexed(again.handle, i).indices.bytes, originals[i].indices.bytes);
  }
}

TEST(LibpcxWrite, IndicesAndPaletteLandExactly) {
  for (const layout_files::Layout& l : layout_files::kLayouts) {
    SCOPED_TRACE(l.name);
    expect_exact_round_trip(layout_files::file_of(l));
  }
}

TEST(LibpcxWrite, EveryPalettedCorpusPageRoundTripsExactly) {
  PCX_SKIP_WITHOUT_CORPUS();
  for (const testing_support::ManifestRow& row : testing_support::corpus_manifest()) {
    SCOPED_TRACE(row.at("file"));
    expect_exact_round_trip(
        testing_support::read_file(testing_support::corpus_dir() + "/" + row.at("file")));
  }
}

TEST(LibpcxWrite, ThePaletteDecidesTheDepth) {
  struct Case {
    std::vector<uint8_t> palette;
    uint8_t bits, planes;
  };
  const Case cases[] = {
      {{0, 0, 0, 255, 255, 255}, 1, 1},        {{0, 0, 0}, 1, 1},
      {{255, 255, 255, 0, 0, 0}, 1, 4},  // white first: 1 bit would show it black
      {{10, 20, 30, 40, 50, 60}, 1, 4},        {std::vector<uint8_t>(16 * 3, 7), 1, 4},
      {std::vector<uint8_t>(17 * 3, 7), 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.palette.size() / 3) + " entries");
    // A palette of one entry allows index 0 alone, so the second pixel uses index 1 only when
    // there is an entry for it.
    const uint8_t second = c.palette.size() > 3 ? 1 : 0;
    const uint8_t indices[3 * 2] = {0, second, 0, 0, 0, 0};
    MemoryWriter w(PCX_CONTAINER_PCX);
    ASSERT_EQ(pcx_add_indexed(w.handle, 3, 2, indices, 3, c.palette.data(),
                              static_cast<uint32_t>(c.palette.size() / 3), nullptr),
              PCX_OK);
    const Bytes bytes = w.take();
    // The PCX header is 128 bytes long; this guards the two reads below, where byte 3 holds the
    // bits per pixel and byte 65 the number of planes.
    ASSERT_GT(bytes.size(), 128u);
    // The table covers both sides of the limit: 16 entries still fit 1 bit in 4 planes, while 17
    // need 8 bits in one plane. One bit in one plane is kept for black followed by white, or black
    // alone.
    EXPECT_EQ(bytes[3], c.bits);
    EXPECT_EQ(bytes[65], c.planes);
  }
}

// The module's bytes for a list of images saved with these options.
Bytes module_save(testing_support::ModuleHost& module, const std::string& path,
                  const std::vector<std::vector<uint32_t>>& pages, uint32_t width, uint32_t height,
                  const glib::PCXSave& save) {
  glib::ImageData data;
  testing_support::init_image_data(data);
  for (const std::vector<uint32_t>& page : pages) {
    glib::ImageDesc& image = testing_support::add_image(data, width, height);
    // Four bytes a pixel, taken as they lie in memory; the page must have exactly width * height
    // values to match the image made above.
    std::memcpy(image.pixels, page.data(), page.size() * 4);
  }
  // The module takes a pointer to options it may change, so it gets a copy and the caller's
  // settings stay as they were.
  glib::PCXSave options = save;
  EXPECT_TRUE(module.save_image_data(path.c_str(), &data, &options));
  // The images made for the save are released once the module is done with them; the result is
  // then read from disk.
  testing_support::TestAllocator::release_all();
  return testing_support::read_file(path);
}

// A picture without randomness, so the module and the library can be given the same input. Blue,
// green and red sit in the low three bytes and the top byte is 0. With seed 3, x = 1 and y = 2
// they are 40, 25 and 15, so the value is 0x0F1928.
std::vector<uint32_t> picture(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The term with x >> 8 matters on wide pages. Without it, columns 256 apart would have equal
      // colours, as the other terms repeat modulo 256, and an encoder that mixed up such columns
      // could go unnoticed.
      out.push_back(((x * 37 + seed) & 0xFF) | (((y * 11 + x * seed) & 0xFF) << 8) |
                    ((((x ^ y) * 5 + (x >> 8) * 71) & 0xFF) << 16));
    }
  }
  return out;
}

class LibpcxModuleBytes : public ::testing::Test {
 protected:
  testing_support::ModuleHost module_;
  testing_support::TempDir dir_;
};

TEST_F(LibpcxModuleBytes, PagesOfPixelsAreTheModulesBytesInEveryFormat) {
  // A narrow page, and one whose rows the 24-bit writer takes in several blocks.
  for (const uint32_t width : {21u, 517u}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const uint32_t height = 9;
    const std::vector<std::vector<uint32_t>> pages = {picture(width, height, 3),
                                                      picture(width, height, 8)};
    struct Options {
      uint32_t bits;
      bool grey, dither;
      uint32_t effort;
    };
    // Covers the four depths, grey at 8 and 24 bits, and several efforts with dithering on and
    // off. The same values are set on the module's and the library's options below.
    const Options all[] = {{1, false, true, 8},  {4, false, true, 8}, {8, false, true, 8},
                           {24, false, true, 8}, {8, true, false, 3}, {24, true, true, 8},
                           {4, false, false, 10}};
    for (const Options& o : all) {
      SCOPED_TRACE("bits " + std::to_string(o.bits) + (o.grey ? " grey" : "") +
                   (o.dither ? "" : " no dither") + " effort " + std::to_string(o.effort));
      glib::PCXSave save;
      save.bits_per_pixel = o.bits;
      save.greyscale = o.grey;
      save.quantizer_switch = o.dither;
      save.quantizer_param = o.effort;
      pcx_page_options options;
      pcx_page_options_init(&options);
      options.bits = o.bits;
      options.grey = o.grey;
      options.dither = o.dither;
      options.effort = o.effort;
      const Bytes single =
          module_save(module_, dir_.file("one.pcx"), {pages[0]}, width, height, save);
      // Changed only after the single file has been saved: the same settings now produce the DCX
      // with both pages.
      save.format_id = glib::kFormatDcx;
      const Bytes both = module_save(module_, dir_.file("two.dcx"), pages, width, height, save);

      // BGRA as the module's pixels; RGB and RGBA with padded rows.
      for (pcx_format format : {PCX_FORMAT_BGRA32, PCX_FORMAT_RGB24, PCX_FORMAT_RGBA32}) {
        // Three extra bytes end each row, so the rows are not packed. For width 21 in RGB the
        // stride is 21 * 3 + 3 = 66.
        const size_t bytes = pcx_format_bytes(format), stride = width * bytes + 3;
        std::vector<std::vector<uint8_t>> rows;
        for (const std::vector<uint32_t>& page : pages) {
          // The padding is filled with a value of its own, so a writer that read past the pixels
          // of a row would give other bytes than the module.
          std::vector<uint8_t> r(stride * height, 0xEE);
          for (uint32_t i = 0; i < width * height; ++i) {
            // Pixel i stands in row i / width and column i % width. For width 21 in RGB, i = 22 is
            // row 1, column 1, at byte 66 + 3 = 69.
            uint8_t* p = &r[(i / width) * stride + (i % width) * bytes];
            const uint32_t v = page[i];
            const uint8_t red = v >> 16, green = v >> 8, blue = v & 0xFF;
            if (format == PCX_FORMAT_BGRA32) {
              p[0] = blue, p[1] = green, p[2] = red, p[3] = 0;
            } else {
              p[0] = red, p[1] = green, p[2] = blue;
              // An arbitrary fourth byte. The output must match the module's file just as with 0
              // in BGRA, so this byte may not influence the page.
              if (bytes == 4) p[3] = 99;
            }
          }
          rows.push_back(std::move(r));
        }
        MemoryWriter one(PCX_CONTAINER_PCX);
        ASSERT_EQ(pcx_add_rgb(one.handle, width, height, format, rows[0].data(), stride, &options),
                  PCX_OK);
        EXPECT_EQ(one.take(), single);
        MemoryWriter dcx(PCX_CONTAINER_DCX);
        // The pages go in one at a time in the order the module was given them, since the
        // comparison covers the offsets in the table too.
        for (const std::vector<uint8_t>& r : rows) {
          ASSERT_EQ(pcx_add_rgb(dcx.handle, width, height, format, r.data(), stride, &options),
                    PCX_OK);
        }
        EXPECT_EQ(dcx.take(), both);
      }
    }
  }
}

TEST_F(LibpcxModuleBytes, AppendingGivesTheModulesFile) {
  const uint32_t width = 6, height = 5;
  glib::PCXSave save;
  save.bits_per_pixel = 8;
  save.format_id = glib::kFormatDcx;
  const std::vector<std::vector<uint32_t>> old_pages = {picture(width, height, 1),
                                                        picture(width, height, 2)};
  const std::vector<uint32_t> added = picture(width, height, 5);
  // Two kinds of target: a DCX that already has two pages, and a single PCX with one page. In both
  // cases the module's own append tells what the file must become.
  for (const char* name : {"target.dcx", "target.pcx"}) {
    SCOPED_TRACE(name);
    const std::string by_module = dir_.file(std::string("module-") + name);
    const std::string by_library = dir_.file(std::string("library-") + name);
    glib::PCXSave first = save;
    if (std::string(name).ends_with(".pcx")) first.format_id = glib::kFormatPcx;
    const Bytes old = module_save(module_, by_module,
                                  first.format_id == glib::kFormatPcx
                                      ? std::vector<std::vector<uint32_t>>{old_pages[0]}
                                      : old_pages,
                                  width, height, first);
    // The library starts from the very bytes the module wrote, in a file of its own, so the two
    // appends do not touch each other.
    testing_support::write_file(by_library, old);
    // An unusual mode, so the check at the end can tell a kept mode from a default one.
    chmod(by_library.c_str(), 0640);
    // The append asks for the DCX format for both targets, even for the one whose first page was
    // saved as a single PCX.
    glib::PCXSave append = save;
    append.append_mode = 1;
    // This changes the module's file in place. `old` was read before it and still holds the
    // earlier content.
    const Bytes want = module_save(module_, by_module, {added}, width, height, append);

    pcx_writer* w = nullptr;
    ASSERT_EQ(pcx_append_path(by_library.c_str(), nullptr, &w), PCX_OK);
    std::vector<uint8_t> bgra(width * height * 4);
    // The values are copied as they lie in memory, which gives blue, green, red and the fourth
    // byte on a little-endian machine.
    std::memcpy(bgra.data(), added.data(), bgra.size());
    pcx_page_options options;
    pcx_page_options_init(&options);
    options.bits = 8;
    ASSERT_EQ(pcx_add_rgb(w, width, height, PCX_FORMAT_BGRA32, bgra.data(), width * 4, &options),
              PCX_OK);
    EXPECT_EQ(testing_support::read_file(by_library), old);  // nothing before pcx_finish
    ASSERT_EQ(pcx_finish(w), PCX_OK);
    pcx_writer_close(w);
    EXPECT_EQ(testing_support::read_file(by_library), want);
    struct stat st {};
    // The mode is read after the writer is closed, so it is that of the finished file, which must
    // have kept 0640 through the append.
    ASSERT_EQ(stat(by_library.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // A missing target becomes a new DCX file; a folder is no target.
  pcx_writer* w = nullptr;
  ASSERT_EQ(pcx_append_path(dir_.file("new.dcx").c_str(), nullptr, &w), PCX_OK);
  const uint8_t black[3] = {0, 0, 0}, index = 0;
  ASSERT_EQ(pcx_add_indexed(w, 1, 1, &index, 1, black, 1, nullptr), PCX_OK);
  ASSERT_EQ(pcx_finish(w), PCX_OK);
  pcx_writer_close(w);
  Reader reader;
  ASSERT_EQ(pcx_open_path(dir_.file("new.dcx").c_str(), nullptr, &reader.handle), PCX_OK);
  EXPECT_EQ(pcx_reader_container(reader.handle), PCX_CONTAINER_DCX);
  EXPECT_EQ(pcx_page_count(reader.handle), 1u);
  // Appending to a folder is accepted here and when the page is added; the target is judged at
  // pcx_finish, which gives PCX_ERR_BAD_TARGET.
  ASSERT_EQ(pcx_append_path(dir_.path().c_str(), nullptr, &w), PCX_OK);
  ASSERT_EQ(pcx_add_indexed(w, 1, 1, &index, 1, black, 1, nullptr), PCX_OK);
  EXPECT_EQ(pcx_finish(w), PCX_ERR_BAD_TARGET);
  pcx_writer_close(w);
}

// Goes on while `done` is below the number behind `user`. With 2 there, row 1 passes and the
// report of row 2 cancels.
int cancel_at(void* user, uint32_t done, uint32_t) { return done < *static_cast<uint32_t*>(user); }

TEST(LibpcxWriteTargets, APathTargetChangesOnlyWhenFinished) {
  testing_support::TempDir dir;
  const std::string path = dir.file("out.pcx");
  // Three bytes that are no PCX file: they make it plain whether the old content is still in
  // place.
  testing_support::write_file(path, Bytes{1, 2, 3});
  chmod(path.c_str(), 0604);
  const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
  const uint8_t indices[4 * 3] = {1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1};
  // Lists the folder at the moment of the call, so a temporary file left beside the target would
  // show up as a second name.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename());
    return names;
  };

  // Abandoned, and cancelled: the old file stays, nothing is left beside it.
  for (uint32_t stop : {0u, 2u}) {
    pcx_writer* w = nullptr;
    ASSERT_EQ(pcx_create_path(path.c_str(), nullptr, &w), PCX_OK);
    pcx_page_options options;
    pcx_page_options_init(&options);
    options.progress = cancel_at;
    // `stop` is a fresh variable in each round and lives until the writer has been closed, so the
    // pointer stays good for the callback.
    options.progress_user = &stop;
    // With 0 no page is added and the writer is just closed; with 2 the page is cancelled in the
    // second of its three rows.
    if (stop != 0) {
      EXPECT_EQ(pcx_add_indexed(w, 4, 3, indices, 4, palette, 2, &options), PCX_ERR_CANCELLED);
    }
    pcx_writer_close(w);
    EXPECT_EQ(testing_support::read_file(path), (Bytes{1, 2, 3}));
    EXPECT_EQ(entries(), std::vector<std::string>{"out.pcx"});
  }

  pcx_writer* w = nullptr;
  ASSERT_EQ(pcx_create_path(path.c_str(), nullptr, &w), PCX_OK);
  ASSERT_EQ(pcx_add_indexed(w, 4, 3, indices, 4, palette, 2, nullptr), PCX_OK);
  // A single PCX holds one page, so the second is refused. The refusal does no harm to the first:
  // pcx_finish still succeeds and the page reads back.
  EXPECT_EQ(pcx_add_indexed(w, 4, 3, indices, 4, palette, 2, nullptr), PCX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(testing_support::read_file(path), (Bytes{1, 2, 3}));
  ASSERT_EQ(pcx_finish(w), PCX_OK);
  // A finished writer cannot be finished again, but it still has to be closed to free the handle.
  EXPECT_EQ(pcx_finish(w), PCX_ERR_INVALID_ARGUMENT);
  pcx_writer_close(w);
  EXPECT_EQ(entries(), std::vector<std::string>{"out.pcx"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The finished file takes the place of the old one and must keep its mode, 0604.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  Reader reader;
  ASSERT_EQ(pcx_open_path(path.c_str(), nullptr, &reader.handle), PCX_OK);
  Decoded d;
  ASSERT_EQ(d.decode(reader.handle, 0, PCX_FORMAT_INDEX8), PCX_OK);
  EXPECT_EQ(d.bytes, Bytes(indices, indices + 12));
}

TEST(LibpcxWriteTargets, ADcxKeepsItsGoodPagesWhenOneIsCancelled) {
  testing_support::TempDir dir;
  const int fd = open(dir.file("out.dcx").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  pcx_writer_options wo;
  pcx_writer_options_init(&wo);
  wo.container = PCX_CONTAINER_DCX;
  // The number of pages is promised in advance, and pcx_finish holds the caller to it.
  wo.pages = 2;
  pcx_writer* w = nullptr;
  ASSERT_EQ(pcx_create_fd(fd, &wo, &w), PCX_OK);
  // The descriptor is closed before a page is added, which works because the writer keeps one of
  // its own.
  close(fd);
  const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
  std::vector<uint8_t> a(8 * 6, 1), b(8 * 6, 0);
  // The callback stops at row 3 of 6, in the middle of the second page.
  uint32_t stop = 3;
  pcx_page_options cancelling;
  pcx_page_options_init(&cancelling);
  cancelling.progress = cancel_at;
  cancelling.progress_user = &stop;
  ASSERT_EQ(pcx_add_indexed(w, 8, 6, a.data(), 8, palette, 2, nullptr), PCX_OK);
  EXPECT_EQ(pcx_add_indexed(w, 8, 6, b.data(), 8, palette, 2, &cancelling), PCX_ERR_CANCELLED);
  // This refusal leaves the writer usable: the missing page is added next and the second
  // pcx_finish succeeds.
  EXPECT_EQ(pcx_finish(w), PCX_ERR_INVALID_ARGUMENT);  // one page of the two announced
  ASSERT_EQ(pcx_add_indexed(w, 8, 6, b.data(), 8, palette, 2, nullptr), PCX_OK);
  ASSERT_EQ(pcx_finish(w), PCX_OK);
  pcx_writer_close(w);
  Reader reader;
  ASSERT_EQ(pcx_open_path(dir.file("out.dcx").c_str(), nullptr, &reader.handle), PCX_OK);
  ASSERT_EQ(pcx_page_count(reader.handle), 2u);
  Decoded d;
  ASSERT_EQ(d.decode(reader.handle, 0, PCX_FORMAT_INDEX8), PCX_OK);
  EXPECT_EQ(d.bytes, a);
  ASSERT_EQ(d.decode(reader.handle, 1, PCX_FORMAT_INDEX8), PCX_OK);
  // The page that was added again must have taken the second place, with no trace of the cancelled
  // attempt.
  EXPECT_EQ(d.bytes, b);
}

// Every target gets the same file, whether the pages go straight into it (a path, a regular
// file's descriptor, a callback taking a single PCX) or are gathered first (a DCX of unknown
// length, a descriptor in append mode, a callback that needs the table first or whose page
// may cancel); a cancelled page is cut off again, and a descriptor then holds no byte of it.
TEST(LibpcxWriteTargets, EveryTargetGetsTheSameFileAndLosesACancelledPage) {
  const uint32_t width = 19, height = 7;
  std::vector<uint8_t> rgb(width * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 29 + (i >> 4));
  const uint8_t palette[9] = {0, 0, 0, 200, 10, 10, 255, 255, 255};
  std::vector<uint8_t> indices(width * height);
  // Indices run 0, 1, 2, 0 and so on, so the three palette entries are all in use.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i % 3);
  uint32_t stop = 3;
  pcx_page_options cancelling, counting;
  pcx_page_options_init(&cancelling);
  cancelling.progress = cancel_at;
  cancelling.progress_user = &stop;
  pcx_page_options_init(&counting);  // reports, never cancels
  // The writer cannot know that this callback will not cancel, so its mere presence makes a page
  // count as one that may be cancelled.
  counting.progress = [](void*, uint32_t, uint32_t) { return 1; };

  // The targets: a path, a descriptor of a new file, one standing after existing bytes, one opened
  // in append mode, and a callback.
  enum Kind { kPath, kFd, kFdAfterBytes, kFdAppending, kCallback };
  const Bytes prefix = {'k', 'e', 'e', 'p'};
  for (pcx_container container : {PCX_CONTAINER_PCX, PCX_CONTAINER_DCX}) {
    const bool dcx = container == PCX_CONTAINER_DCX;
    // The reference: gathered in full, then written to a callback.
    Bytes want;
    {
      pcx_writer_options options;
      pcx_writer_options_init(&options);
      options.container = container;
      pcx_writer* w = nullptr;
      ASSERT_EQ(pcx_create_callback(to_vector, &want, &options, &w), PCX_OK);
      ASSERT_EQ(pcx_add_rgb(w, width, height, PCX_FORMAT_RGB24, rgb.data(), width * 3, &counting),
                PCX_OK);
      if (dcx) {
        ASSERT_EQ(pcx_add_indexed(w, width, height, indices.data(), width, palette, 3, nullptr),
                  PCX_OK);
      }
      ASSERT_EQ(pcx_finish(w), PCX_OK);
      pcx_writer_close(w);
    }
    // 0 leaves the number of pages open; the other value announces it exactly, 2 for the DCX and 1
    // for the PCX.
    for (uint64_t announced : {uint64_t{0}, dcx ? uint64_t{2} : uint64_t{1}}) {
      for (Kind kind : {kPath, kFd, kFdAfterBytes, kFdAppending, kCallback}) {
        SCOPED_TRACE(std::string(dcx ? "DCX" : "PCX") + " of " + std::to_string(announced) +
                     " pages, target " + std::to_string(kind));
        testing_support::TempDir dir;
        const std::string path = dir.file("out");
        pcx_writer_options options;
        pcx_writer_options_init(&options);
        options.container = container;
        options.pages = announced;
        pcx_writer* w = nullptr;
        Bytes got;
        int fd = -1;
        if (kind == kPath) {
          ASSERT_EQ(pcx_create_path(path.c_str(), &options, &w), PCX_OK);
        } else if (kind == kCallback) {
          ASSERT_EQ(pcx_create_callback(to_vector, &got, &options, &w), PCX_OK);
        } else {
          // Three descriptor kinds share this branch. kFd starts with no file, while the other two
          // find four bytes that have to survive.
          if (kind != kFd) testing_support::write_file(path, prefix);
          fd = open(path.c_str(), O_RDWR | O_CREAT | (kind == kFdAppending ? O_APPEND : 0), 0644);
          ASSERT_GE(fd, 0);
          // Moves to byte 4, the end of the prefix. The appending descriptor needs no move, since
          // O_APPEND sends its writes to the end.
          if (kind == kFdAfterBytes) lseek(fd, 0, SEEK_END);
          ASSERT_EQ(pcx_create_fd(fd, &options, &w), PCX_OK);
        }
        auto written = [&]() -> uint64_t {
          struct stat st {};
          // The size so far: of the file behind the descriptor, or of what the callback has
          // received. A path target has no descriptor and an empty `got`, so it gives 0.
          return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : got.size();
        };
        // A single PCX's page is cancelled before it is written; a DCX's second page.
        if (dcx) {
          ASSERT_EQ(pcx_add_rgb(w, width, height, PCX_FORMAT_RGB24, rgb.data(), width * 3, nullptr),
                    PCX_OK);
        }
        const uint64_t before = written();
        if (dcx) {
          EXPECT_EQ(
              pcx_add_indexed(w, width, height, indices.data(), width, palette, 3, &cancelling),
              PCX_ERR_CANCELLED);
        } else {
          EXPECT_EQ(
              pcx_add_rgb(w, width, height, PCX_FORMAT_RGB24, rgb.data(), width * 3, &cancelling),
              PCX_ERR_CANCELLED);
        }
        // After the cancelled page the target must be exactly as long as before it.
        EXPECT_EQ(written(), before);
        // The cancelled page is added once more without a callback, so the file can be completed
        // and compared with the reference.
        if (dcx) {
          ASSERT_EQ(pcx_add_indexed(w, width, height, indices.data(), width, palette, 3, nullptr),
                    PCX_OK);
        } else {
          ASSERT_EQ(pcx_add_rgb(w, width, height, PCX_FORMAT_RGB24, rgb.data(), width * 3, nullptr),
                    PCX_OK);
        }
        ASSERT_EQ(pcx_finish(w), PCX_OK);
        pcx_writer_close(w);
        if (fd >= 0) {
          // The descriptor stands at the end of the file.
          EXPECT_EQ(static_cast<uint64_t>(lseek(fd, 0, SEEK_CUR)), written());
          close(fd);
          // The file is read through its path, as the descriptor stands at the end after writing.
          got = testing_support::read_file(path);
          if (kind != kFd) {
            ASSERT_GE(got.size(), prefix.size());
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), prefix);
            // With the prefix removed the rest must equal the reference. For a DCX this also means
            // that the table counts its offsets from the start of the DCX and not from the start
            // of the file.
            got.erase(got.begin(), got.begin() + 4);
          }
        } else if (kind == kPath) {
          got = testing_support::read_file(path);
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// A single PCX goes out through the callback while it is written: once the callback fails,
// part of the page is gone, and the writer takes nothing more.
TEST(LibpcxWriteTargets, AFailedCallbackEndsTheWriter) {
  pcx_writer* w = nullptr;
  // The callback refuses its very first block. Creating the writer still succeeds, so the failure
  // shows when the page is written.
  ASSERT_EQ(pcx_create_callback([](void*, const void*, size_t) { return 0; }, nullptr, nullptr, &w),
            PCX_OK);
  const uint8_t rgb[2 * 3] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(pcx_add_rgb(w, 2, 1, PCX_FORMAT_RGB24, rgb, 6, nullptr), PCX_ERR_IO);
  // The first failure is PCX_ERR_IO; from then on the writer refuses calls as
  // PCX_ERR_INVALID_ARGUMENT, and closing it is what remains.
  EXPECT_EQ(pcx_add_rgb(w, 2, 1, PCX_FORMAT_RGB24, rgb, 6, nullptr), PCX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pcx_finish(w), PCX_ERR_INVALID_ARGUMENT);
  pcx_writer_close(w);
}

TEST(LibpcxWriteTargets, BadPagesAreRefusedBeforeAnythingIsWritten) {
  // One writer takes all the refused pages, so the check at the end shows that none of them left a
  // byte behind.
  MemoryWriter w(PCX_CONTAINER_DCX);
  const uint8_t palette[6] = {0, 0, 0, 255, 255, 255};
  const uint8_t indices[4] = {0, 1, 2, 0};
  EXPECT_EQ(pcx_add_indexed(w.handle, 4, 1, indices, 4, palette, 2, nullptr),
            PCX_ERR_INVALID_ARGUMENT);  // index 2 of a palette of 2
  EXPECT_EQ(pcx_add_indexed(w.handle, 4, 1, indices, 4, palette, 0, nullptr),
            PCX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pcx_add_indexed(w.handle, 4, 2, indices, 3, palette, 3, nullptr),
            PCX_ERR_INVALID_ARGUMENT);  // stride below the width
  pcx_page_options options;
  pcx_page_options_init(&options);
  std::vector<uint8_t> wide(size_t{65536} * 3);
  options.bits = 24;
  // At 8 bits in 3 planes this page needs 65536 bytes a line in each plane, one more than the
  // header's 16-bit field can hold.
  EXPECT_EQ(pcx_add_rgb(w.handle, 65536, 1, PCX_FORMAT_RGB24, wide.data(), wide.size(), &options),
            PCX_ERR_TOO_LARGE);
  for (uint32_t bits : {2u, 16u, 32u}) {
    options.bits = bits;
    EXPECT_EQ(pcx_add_rgb(w.handle, 1, 1, PCX_FORMAT_RGB24, wide.data(), 3, &options),
              PCX_ERR_INVALID_ARGUMENT);
  }
  // Back to an accepted depth, so that the effort is the only wrong value: 10 is accepted in the
  // test against the module, and 11 is refused.
  options.bits = 8;
  options.effort = 11;
  EXPECT_EQ(pcx_add_rgb(w.handle, 1, 1, PCX_FORMAT_RGB24, wide.data(), 3, &options),
            PCX_ERR_INVALID_ARGUMENT);
  // Pages of indices need a palette and go through pcx_add_indexed; this call accepts pixel
  // colours only.
  EXPECT_EQ(pcx_add_rgb(w.handle, 1, 1, PCX_FORMAT_INDEX8, wide.data(), 3, nullptr),
            PCX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(w.take(), (Bytes{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}));  // a table without pages
  MemoryWriter empty(PCX_CONTAINER_PCX);
  // Unlike a DCX, which may be finished with an empty table, a single PCX needs its page, and the
  // callback must not have received anything.
  EXPECT_EQ(pcx_finish(empty.handle), PCX_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(empty.bytes.empty());
}

}  // namespace

namespace {

// A path that names no regular file is written straight; a file the caller may not write
// and a folder are refused.
TEST(LibpcxWriteTargets, DevicesAreWrittenStraightAndUnwritableFilesRefused) {
  testing_support::TempDir dir;
  const uint8_t black[3] = {0, 0, 0}, index = 0;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Bytes got;
  // Opening a FIFO for writing waits until someone opens it for reading, so the reading thread has
  // to be started before pcx_create_path.
  std::thread reader([&] { got = testing_support::read_file(fifo); });
  pcx_writer* w = nullptr;
  ASSERT_EQ(pcx_create_path(fifo.c_str(), nullptr, &w), PCX_OK);
  ASSERT_EQ(pcx_add_indexed(w, 1, 1, &index, 1, black, 1, nullptr), PCX_OK);
  EXPECT_EQ(pcx_finish(w), PCX_OK);
  pcx_writer_close(w);
  // The reader returns when the last write end is closed, which has happened by now; `got` may be
  // used only after this join.
  reader.join();
  MemoryWriter same(PCX_CONTAINER_PCX);
  ASSERT_EQ(pcx_add_indexed(same.handle, 1, 1, &index, 1, black, 1, nullptr), PCX_OK);
  // What came through the pipe must equal the file that the same page gives in memory.
  EXPECT_EQ(got, same.take());

  EXPECT_EQ(pcx_create_path(dir.path().c_str(), nullptr, &w), PCX_ERR_IO);
  // `w` still held the writer closed above, so this shows that a failed call sets the handle to
  // null.
  EXPECT_EQ(w, nullptr);
  if (geteuid() != 0) {  // root may write any file
    const std::string frozen = dir.file("frozen.pcx");
    testing_support::write_file(frozen, Bytes{7});
    chmod(frozen.c_str(), 0444);
    EXPECT_EQ(pcx_create_path(frozen.c_str(), nullptr, &w), PCX_ERR_IO);
    // The refusal comes at creation, and the file keeps its one byte.
    EXPECT_EQ(testing_support::read_file(frozen), Bytes{7});
  }
}

}  // namespace

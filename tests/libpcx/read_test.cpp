// libpcx's reading half through the installed interface (the shared library and pcx/pcx.h),
// against the filter module loaded with dlopen: every page of every layout fixture, corpus
// file and hostile case, in every pixel format, from a path, a descriptor, memory and a read
// callback in chunks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostile/cases.h"
#include "libpcx/pcx_test_support.h"
#include "pcx/pcx.h"
#include "support/layout_files.h"
#include "support/module_host.h"
#include "support/test_support.h"

namespace {

using pcx_oracle::Bytes;
using pcx_test::Decoded;
using pcx_test::Reader;

// The module's pages of a file: one vector of BGRA pixel values a page; false when it fails.
bool module_pages(testing_support::ModuleHost& module, const std::string& path,
                  std::vector<std::vector<uint32_t>>& pages,
                  std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
  // The images are gathered whatever the module returns, so the pages it handed over before
  // failing on a later one still reach the caller; `ok` alone tells whether the whole file loaded.
  glib::ImageData data;
  testing_support::init_image_data(data);
  const bool ok = module.load_image_data(path.c_str(), &data);
  for (uint32_t i = 0; i < data.images.count; ++i) {
    const glib::ImageDesc& image = data.images.data[i];
    std::vector<uint32_t> pixels;
    // The cast makes the product a size_t; two 32-bit factors alone could wrap on a large page.
    for (size_t k = 0; k < size_t{image.width} * image.height; ++k)
      pixels.push_back(testing_support::pixel_value(image.pixels[k]));
    pages.push_back(std::move(pixels));
    sizes.emplace_back(image.width, image.height);
  }
  // The pixel values must be copied out before this point, because the allocator's blocks are
  // released here and the module's images are not read afterwards.
  testing_support::TestAllocator::release_all();
  return ok;
}

// Every page in every format agrees with the module's pixels: BGRA exactly, RGB and RGBA by
// their bytes (alpha 255 unless the page has a fourth plane), indices through the page's
// palette, grey as the mean of the three components.
void expect_agrees(testing_support::ModuleHost& module, const std::string& path) {
  // The module is run first and its pages are the reference. libpcx then has to open or refuse the
  // file in step with it, page by page, through the loop below.
  std::vector<std::vector<uint32_t>> pages;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  const bool module_ok = module_pages(module, path, pages, sizes);
  Reader reader;
  const pcx_result opened = pcx_open_path(path.c_str(), nullptr, &reader.handle);
  if (opened != PCX_OK) {
    // A file that libpcx will not open must fail in the module too. Nothing is compared then, even
    // if the module left some pages behind.
    EXPECT_FALSE(module_ok) << pcx_strerror(opened);
    return;
  }
  const uint64_t count = pcx_page_count(reader.handle);
  bool all_decoded = true;
  for (uint64_t page = 0; page < count; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    pcx_page_info info;
    pcx_page_info_init(&info);
    const pcx_result facts = pcx_get_page_info(reader.handle, page, &info);
    Decoded bgra;
    if (facts != PCX_OK || bgra.decode(reader.handle, page, PCX_FORMAT_BGRA32) != PCX_OK) {
      // Stopping here leaves `all_decoded` false, which the last check weighs against the module's
      // own result.
      all_decoded = false;
      break;  // the module stops at the first page it cannot read
    }
    // This guards the indexing of `sizes` and `pages` below. ASSERT returns from this function
    // alone, so the caller goes on with its next file.
    ASSERT_LT(page, pages.size());
    ASSERT_EQ(info.width, sizes[page].first);
    ASSERT_EQ(info.height, sizes[page].second);
    const std::vector<uint32_t>& want = pages[page];
    EXPECT_EQ(bgra.values(), want);

    Decoded rgb, rgba, grey, index;
    // RGB, RGBA and grey must decode wherever BGRA did. INDEX8 is the exception: it is refused for
    // a page without a palette, so its result is kept and checked against the palette kind.
    ASSERT_EQ(rgb.decode(reader.handle, page, PCX_FORMAT_RGB24), PCX_OK);
    ASSERT_EQ(rgba.decode(reader.handle, page, PCX_FORMAT_RGBA32), PCX_OK);
    ASSERT_EQ(grey.decode(reader.handle, page, PCX_FORMAT_GREY8), PCX_OK);
    const pcx_result indexed = index.decode(reader.handle, page, PCX_FORMAT_INDEX8);
    EXPECT_EQ(indexed, info.palette_kind == PCX_PALETTE_NONE ? PCX_ERR_UNSUPPORTED : PCX_OK);
    size_t mismatches = 0;
    for (uint32_t y = 0; y < info.height; ++y) {
      for (uint32_t x = 0; x < info.width; ++x) {
        const uint32_t v = want[size_t{y} * info.width + x];
        // A value holds the fourth byte on top, then red, green and blue: 0x80FF4010 gives fourth
        // 0x80, r 0xFF, g 0x40, b 0x10. The shift binds tighter than the mask, so no brackets are
        // needed.
        const uint8_t r = v >> 16 & 0xFF, g = v >> 8 & 0xFF, b = v & 0xFF, fourth = v >> 24;
        const uint8_t* p3 = rgb.at(x, y);
        const uint8_t* p4 = rgba.at(x, y);
        // Grey is the integer mean, rounded down: components 10, 20 and 31 add up to 61 and must
        // give 20. The fourth byte counts only when the page facts report alpha; otherwise RGBA
        // must hold 255.
        bool same = p3[0] == r && p3[1] == g && p3[2] == b && p4[0] == r && p4[1] == g &&
                    p4[2] == b && p4[3] == (info.has_alpha ? fourth : 255) &&
                    *grey.at(x, y) == (r + g + b) / 3;
        // A truncated page's missing rows are index 0 in INDEX8, black in the others.
        const bool missing = (bgra.flags & PCX_DECODE_TRUNCATED) != 0 && (v & 0xFFFFFF) == 0;
        // The palette check is skipped for a pixel that may lie in a missing row. Such a pixel has
        // index 0 but is black in BGRA, and entry 0 of the palette may be another colour, say
        // white, so looking it up would report a false mismatch.
        if (indexed == PCX_OK && !(missing && *index.at(x, y) == 0)) {
          const uint8_t i = *index.at(x, y);
          // The range test comes before the lookups, and && stops at the first false, so an index
          // past the palette counts as a mismatch and its entry is not compared.
          same = same && i < info.palette_size && info.palette[i][0] == r &&
                 info.palette[i][1] == g && info.palette[i][2] == b;
        }
        // Differences are counted and checked once a page, so a wrong page gives one failure with
        // a total and not a message for each pixel.
        if (!same) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  // When the module loads the file, libpcx must have decoded to the last page and found the same
  // number of pages.
  if (module_ok) {
    EXPECT_TRUE(all_decoded);
    EXPECT_EQ(count, pages.size());
  } else {
    // When the module fails, libpcx must fall short as well: either a page was refused, or the two
    // page counts differ. With 5 pages listed by libpcx and 3 delivered by the module, the count
    // alone satisfies this.
    EXPECT_FALSE(all_decoded && count == pages.size());
  }
}

// Shared by the tests that compare with the module or need files on disk. GoogleTest builds a new
// fixture object for each test, so the module host and the folder are not carried from one test to
// the next.
class LibpcxRead : public ::testing::Test {
 protected:
  // Returns the full path, so that a call can be passed straight on to a function that opens the
  // file.
  std::string put(const std::string& name, const Bytes& bytes) {
    testing_support::write_file(dir_.file(name), bytes);
    return dir_.file(name);
  }
  testing_support::ModuleHost module_;
  testing_support::TempDir dir_;
};

TEST_F(LibpcxRead, EveryLayoutInEveryFormatAgreesWithTheModule) {
  std::vector<Bytes> pages;
  for (const layout_files::Layout& l : layout_files::kLayouts) {
    SCOPED_TRACE(l.name);
    // The bytes are kept as well as tested, because the same pages are joined into one DCX after
    // the loop. There they start at other offsets than the beginning of a file.
    pages.push_back(layout_files::file_of(l));
    expect_agrees(module_, put("layout.pcx", pages.back()));
  }
  expect_agrees(module_, put("layouts.dcx", pcx_oracle::dcx(pages)));
}

TEST_F(LibpcxRead, EveryCorpusFileInEveryFormatAgreesWithTheModule) {
  PCX_SKIP_WITHOUT_CORPUS();
  for (const testing_support::ManifestRow& row : testing_support::corpus_manifest()) {
    SCOPED_TRACE(row.at("file"));
    expect_agrees(module_, testing_support::corpus_dir() + "/" + row.at("file"));
  }
}

// The hostile table's outcomes, page by page: what the module loads decodes alike, and a file
// the module refuses has a page (or a table) libpcx refuses too. Pages are decoded in every
// format within a small pixel limit, so the cases that claim huge pages stay cheap.
TEST(LibpcxHostile, EveryCaseGivesTheLoadersOutcome) {
  pcx_limits limits;
  pcx_limits_init(&limits);
  // 2 to the power 20 is 1048576 pixels, for example 1024 x 1024. A page above that is reported as
  // PCX_ERR_LIMIT and skipped further down.
  limits.max_page_pixels = uint64_t{1} << 20;
  for (const hostile::Case& c : hostile::load_cases()) {
    SCOPED_TRACE(c.name);
    Reader reader;
    const pcx_result opened =
        pcx_open_memory(c.bytes.data(), c.bytes.size(), &limits, &reader.handle);
    // The quick test of the first bytes tells what opening tells.
    pcx_container sniffed = PCX_CONTAINER_MAX_ENUM;
    // The sniff sees at most the first four bytes, and fewer when the case is shorter. `sniffed`
    // starts as a value that is no real container, so the comparison with the reader's container
    // fails if the sniff leaves it unset.
    const pcx_result sniff =
        pcx_sniff(c.bytes.data(), std::min<size_t>(c.bytes.size(), 4), &sniffed);
    // Two outcomes of opening are tied to the sniff: not a PCX, and success. Other failures, such
    // as a bad table behind a good start, say nothing about what the first bytes should give.
    if (opened == PCX_ERR_NOT_PCX) {
      EXPECT_EQ(sniff, PCX_ERR_NOT_PCX);
    }
    if (opened == PCX_OK) {
      EXPECT_EQ(sniff, PCX_OK);
      EXPECT_EQ(sniffed, pcx_reader_container(reader.handle));
    }
    if (opened != PCX_OK) {
      // A case that cannot be opened has no pages to look at, so it must be one that the table
      // expects to fail.
      EXPECT_FALSE(c.load.result) << pcx_strerror(opened);
      continue;
    }
    const uint64_t count = pcx_page_count(reader.handle);
    // Set when a page's facts cannot be read or call the page bad. It ends the page loop and is
    // weighed against the expected outcome after it.
    bool refused = false;
    for (uint64_t page = 0; page < count && !refused; ++page) {
      pcx_page_info info;
      pcx_page_info_init(&info);
      if (pcx_get_page_info(reader.handle, page, &info) != PCX_OK ||
          info.decodable == PCX_ERR_BAD_PAGE) {
        refused = true;
        break;
      }
      // A page over the limit is neither refused nor decoded. It still belongs to `count`, so the
      // comparison of page counts at the end covers it.
      if (info.decodable == PCX_ERR_LIMIT) continue;  // too large to decode here
      for (pcx_format format : {PCX_FORMAT_BGRA32, PCX_FORMAT_RGBA32, PCX_FORMAT_RGB24,
                                PCX_FORMAT_GREY8, PCX_FORMAT_INDEX8}) {
        Decoded d;
        const pcx_result decoded = d.decode(reader.handle, page, format);
        // A page whose facts raised no objection must decode in each format of the list. Only
        // INDEX8 may be declined, as it is for a page without a palette.
        EXPECT_TRUE(decoded == PCX_OK ||
                    (decoded == PCX_ERR_UNSUPPORTED && format == PCX_FORMAT_INDEX8))
            << pcx_strerror(decoded);
        // The table describes one picture, that of page 0, so size and pixels are compared for
        // that page in BGRA and only when the case is expected to load.
        if (page != 0 || format != PCX_FORMAT_BGRA32 || !c.load.result) continue;
        EXPECT_EQ(d.width, c.load.width);
        EXPECT_EQ(d.height, c.load.height);
        // A case without listed pixels is checked by its size alone.
        if (c.load.pixels.empty()) continue;
        std::vector<uint32_t> rgb;
        // The fourth byte is masked off before the comparison, so 0xFF102030 and 0x00102030 count
        // as the same colour.
        for (uint32_t v : d.values()) rgb.push_back(v & 0xFFFFFF);
        EXPECT_EQ(rgb, c.load.pixels);
      }
    }
    if (c.load.result) {
      EXPECT_FALSE(refused);
      EXPECT_EQ(count, c.load.images);
    } else {
      // A case expected to fail needs a refused page or a page count unlike the expected one. A
      // file that opens and lists the expected number of good pages would fail here.
      EXPECT_TRUE(refused || count != c.load.images);
    }
  }
}

// What a reader sees of a file: the page count, and each page's facts and BGRA pixels.
std::string summary(pcx_reader* reader) {
  // The text is meant for equality tests, not for reading: raw palette and pixel bytes are mixed
  // in, zero bytes included. Two readers give equal strings when their counts, result codes,
  // facts, palettes and pixels agree.
  std::string out = std::to_string(pcx_page_count(reader)) + " pages";
  for (uint64_t page = 0; page < pcx_page_count(reader); ++page) {
    pcx_page_info info;
    // The struct is set up anew for each page, so facts of the page before cannot show through
    // when a call fails.
    pcx_page_info_init(&info);
    out += "|" + std::to_string(pcx_get_page_info(reader, page, &info));
    out += ":" + std::to_string(info.width) + "x" + std::to_string(info.height);
    out += " +" + std::to_string(info.offset) + " " + std::to_string(info.length);
    // The length is passed explicitly and covers the whole array, not just palette_size entries,
    // so the unused entries must agree between readers too.
    out += std::string(reinterpret_cast<const char*>(info.palette), sizeof info.palette);
    Decoded bgra;
    // The result code goes in even when decoding fails, so a page that cannot be decoded must fail
    // in the same way from each kind of source.
    out += " " + std::to_string(bgra.decode(reader, page, PCX_FORMAT_BGRA32)) + " ";
    out += std::string(bgra.bytes.begin(), bgra.bytes.end());
  }
  return out;
}

struct Chunks {
  // Borrowed, not copied: the vector has to outlive the reader that pulls from it.
  const Bytes* bytes;
  // Position of the next byte to hand out. It only grows, so a source serves one reader and cannot
  // be used again.
  size_t at = 0;
  size_t chunk;
};

ptrdiff_t read_chunks(void* user, void* buffer, size_t size) {
  auto* c = static_cast<Chunks*>(user);
  // The smallest of what is asked, the chunk size and what is left. With 10 bytes in chunks of 7,
  // large requests get 7, then 3, then 0, which is the end of the data. As n cannot pass the
  // remainder, `at` stays within the size and the subtraction cannot wrap.
  const size_t n = std::min({size, c->chunk, c->bytes->size() - c->at});
  std::memcpy(buffer, c->bytes->data() + c->at, n);
  c->at += n;
  return static_cast<ptrdiff_t>(n);
}

TEST_F(LibpcxRead, DescriptorMemoryPipeAndStreamsInChunksReadAsThePath) {
  std::vector<std::string> paths;
  std::vector<Bytes> pages;
  for (const layout_files::Layout& l : layout_files::kLayouts)
    pages.push_back(layout_files::file_of(l));
  paths.push_back(put("layouts.dcx", pcx_oracle::dcx(pages)));
  // Without the corpus the test still runs, on the DCX made of the layouts.
  if (testing_support::corpus_available()) {
    for (const testing_support::ManifestRow& row : testing_support::corpus_manifest())
      paths.push_back(testing_support::corpus_dir() + "/" + row.at("file"));
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Bytes bytes = testing_support::read_file(path);
    Reader by_path;
    const pcx_result opened = pcx_open_path(path.c_str(), nullptr, &by_path.handle);
    if (opened != PCX_OK) {  // a file of another format in the corpus
      Reader in_memory;
      // A file refused from its path must be refused from memory with the same result code, and
      // the other sources are skipped for it.
      EXPECT_EQ(pcx_open_memory(bytes.data(), bytes.size(), nullptr, &in_memory.handle), opened);
      continue;
    }
    // The reference for the sources that follow: memory, a descriptor, a pipe and the callback
    // must all give this same string.
    const std::string want = summary(by_path.handle);

    Reader in_memory;
    ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), nullptr, &in_memory.handle), PCX_OK);
    EXPECT_EQ(summary(in_memory.handle), want);

    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);  // a regular file is read from its start
    Reader by_fd;
    ASSERT_EQ(pcx_open_fd(fd, nullptr, &by_fd.handle), PCX_OK);
    close(fd);  // the reader holds its own descriptor
    EXPECT_EQ(summary(by_fd.handle), want);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The pipe is fed from a second thread because it holds a limited number of bytes. Writing a
    // larger file from this thread would block before the reader had taken anything.
    std::thread feeder([&] {
      EXPECT_EQ(write(pipe_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      // Closing the write end is what lets the reading side see the end of the data; a pipe has no
      // size to ask for.
      close(pipe_fds[1]);
    });
    Reader by_pipe;
    // EXPECT and not ASSERT: an early return would destroy a thread that has not been joined, and
    // that ends the whole program.
    EXPECT_EQ(pcx_open_fd(pipe_fds[0], nullptr, &by_pipe.handle), PCX_OK);
    // The feeder is joined before the read end is closed. A write into a pipe without a reader
    // raises SIGPIPE.
    feeder.join();
    close(pipe_fds[0]);
    EXPECT_EQ(summary(by_pipe.handle), want);

    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE("chunks of " + std::to_string(chunk));
      // A fresh source for each chunk size, since the last round has used up its own. It is
      // declared before the reader and so destroyed after it.
      Chunks source{&bytes, 0, chunk};
      Reader streamed;
      ASSERT_EQ(pcx_open_callback(read_chunks, &source, nullptr, &streamed.handle), PCX_OK);
      EXPECT_EQ(summary(streamed.handle), want);
    }
  }
}

// A DCX of `count` pages of 8 bits in 4 planes, 8 x 4, each a different fourth plane.
Bytes alpha_dcx(uint32_t count) {
  std::vector<Bytes> pages;
  for (uint32_t i = 0; i < count; ++i) {
    pcx_oracle::Header h;
    h.size(8, 4).layout(8, 4, 8);
    std::vector<Bytes> lines;
    for (int y = 0; y < 4; ++y) {
      // A line holds 4 planes of 8 bytes, 32 in all. The first three planes get y * 50, which is
      // 0, 50, 100 and 150 down the page, and the next line overwrites bytes 24 to 31, the fourth
      // plane.
      Bytes line(32, static_cast<uint8_t>(y * 50));
      std::fill(line.begin() + 24, line.end(), static_cast<uint8_t>(i % 251));
      lines.push_back(line);
    }
    pages.push_back(pcx_oracle::page(h, lines));
  }
  return pcx_oracle::dcx(pages);
}

TEST_F(LibpcxRead, APageTableOfAnyLengthListsEveryPage) {
  // The table must hold 1100 entries here. A page near its end is read below to show that the late
  // entries are found as well as counted.
  const Bytes bytes = alpha_dcx(1100);
  Reader reader;
  ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), nullptr, &reader.handle), PCX_OK);
  EXPECT_EQ(pcx_reader_container(reader.handle), PCX_CONTAINER_DCX);
  ASSERT_EQ(pcx_page_count(reader.handle), 1100u);
  pcx_page_info info;
  pcx_page_info_init(&info);
  ASSERT_EQ(pcx_get_page_info(reader.handle, 1049, &info), PCX_OK);
  EXPECT_EQ(info.decodable, PCX_OK);
  EXPECT_EQ(info.has_alpha, 1);
  EXPECT_EQ(info.palette_kind, PCX_PALETTE_NONE);
  Decoded rgba;
  ASSERT_EQ(rgba.decode(reader.handle, 1049, PCX_FORMAT_RGBA32), PCX_OK);
  // Page 1049 was filled with 1049 % 251, that is 1049 - 4 * 251 = 45, so a page taken from a
  // neighbouring entry would show another alpha.
  EXPECT_EQ(rgba.at(3, 2)[3], 1049 % 251);
  // Pages count from 0, so 1100 is the first number past the end.
  EXPECT_EQ(pcx_get_page_info(reader.handle, 1100, &info), PCX_ERR_NO_SUCH_PAGE);

  pcx_limits limits;
  pcx_limits_init(&limits);
  // One less than the file has: the limit refuses the whole file at opening instead of listing the
  // first 1099 pages.
  limits.max_pages = 1099;
  Reader limited;
  EXPECT_EQ(pcx_open_memory(bytes.data(), bytes.size(), &limits, &limited.handle), PCX_ERR_LIMIT);
  EXPECT_EQ(limited.handle, nullptr);
}

TEST_F(LibpcxRead, PageFactsTellLayoutPaletteAndExtent) {
  struct Expect {
    const char* layout;
    pcx_palette_kind kind;
    uint32_t size;
  };
  const Expect expects[] = {
      {"1 bit", PCX_PALETTE_BLACK_WHITE, 2},
      {"1 bit in 2 planes", PCX_PALETTE_COLORMAP, 4},
      {"1 bit in 3 planes", PCX_PALETTE_COLORMAP, 8},
      {"1 bit in 4 planes (16 colours)", PCX_PALETTE_COLORMAP, 16},
      {"2 bits", PCX_PALETTE_COLORMAP, 4},
      {"4 bits", PCX_PALETTE_COLORMAP, 16},
      {"8 bits with trailer", PCX_PALETTE_TRAILER, 256},
      {"8 bits in 3 planes", PCX_PALETTE_NONE, 0},
      {"8 bits in 4 planes", PCX_PALETTE_NONE, 0},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.layout);
    // Each name in the table must match a kLayouts entry letter for letter, as the entry found is
    // used directly.
    const auto* l = std::find_if(
        std::begin(layout_files::kLayouts), std::end(layout_files::kLayouts),
        [&](const layout_files::Layout& x) { return std::string(x.name) == e.layout; });
    const Bytes bytes = layout_files::file_of(*l);
    Reader reader;
    ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), nullptr, &reader.handle), PCX_OK);
    pcx_page_info info;
    pcx_page_info_init(&info);
    ASSERT_EQ(pcx_get_page_info(reader.handle, 0, &info), PCX_OK);
    EXPECT_EQ(info.palette_kind, e.kind);
    EXPECT_EQ(info.palette_size, e.size);
    EXPECT_EQ(info.bits_per_pixel, l->bits);
    EXPECT_EQ(info.planes, l->planes);
    // Depth is bits times planes: 1 bit in 4 planes gives 4, and 8 bits in 3 planes gives 24.
    EXPECT_EQ(info.depth, uint32_t{l->bits} * l->planes);
    EXPECT_EQ(info.has_alpha, l->bits == 8 && l->planes == 4);
    EXPECT_EQ(info.width, l->width);
    // A single PCX has one page, which stretches over the whole file, a palette trailer included.
    EXPECT_EQ(info.length, bytes.size());
    if (e.kind == PCX_PALETTE_COLORMAP) {
      EXPECT_EQ(info.palette[1][0], 19);  // layout_files' colour map entry 1: (19, 239, 8)
      EXPECT_EQ(info.palette[1][1], 239);
      EXPECT_EQ(info.palette[1][2], 8);
    }
  }

  // A table out of order: each page runs to the next larger offset, the last to the end.
  const Bytes a = layout_files::file_of(layout_files::kLayouts[0]);
  const Bytes b = layout_files::file_of(layout_files::kLayouts[2]);
  Bytes file;
  // Four words of 4 bytes: the leading word, two page offsets and the zero that ends the table.
  // The first page therefore starts at byte 16.
  const uint32_t table = 4 * 4;
  pcx_oracle::append_le32(file, 987654321u);
  // The entry for `b` comes first although `b` stands last in the file. If `a` were 200 bytes
  // long, the table would read 216, 16, 0.
  pcx_oracle::append_le32(file, static_cast<uint32_t>(table + a.size()));
  pcx_oracle::append_le32(file, table);
  pcx_oracle::append_le32(file, 0);
  file.insert(file.end(), a.begin(), a.end());
  file.insert(file.end(), b.begin(), b.end());
  Reader reader;
  ASSERT_EQ(pcx_open_memory(file.data(), file.size(), nullptr, &reader.handle), PCX_OK);
  pcx_page_info info;
  pcx_page_info_init(&info);
  ASSERT_EQ(pcx_get_page_info(reader.handle, 0, &info), PCX_OK);
  // Page numbers follow the table and not the place in the file, so page 0 is `b`. No offset is
  // larger than its own, hence its length runs to the end of the file.
  EXPECT_EQ(info.offset, table + a.size());
  EXPECT_EQ(info.length, b.size());
  ASSERT_EQ(pcx_get_page_info(reader.handle, 1, &info), PCX_OK);
  EXPECT_EQ(info.offset, table);
  // Page 1 starts at 16 and ends where the next larger offset begins, so its length is exactly
  // that of `a`, although the larger offset stands before it in the table.
  EXPECT_EQ(info.length, a.size());
}

// A caller compiled against an older header has a shorter struct: only that part is written.
TEST_F(LibpcxRead, AShorterPageInfoIsFilledOnlyAsFarAsItReaches) {
  const Bytes bytes = layout_files::file_of(layout_files::kLayouts[0]);
  Reader reader;
  ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), nullptr, &reader.handle), PCX_OK);
  pcx_page_info info;
  // The pattern marks bytes that nobody has written, so the last check can tell an untouched field
  // from one that was filled.
  std::memset(&info, 0xEE, sizeof info);
  // Set by hand to play the older caller: the struct claims to end just before `offset`, and the
  // call must respect that.
  info.struct_size = offsetof(pcx_page_info, offset);
  ASSERT_EQ(pcx_get_page_info(reader.handle, 0, &info), PCX_OK);
  EXPECT_EQ(info.width, layout_files::kLayouts[0].width);
  // The first byte past the claimed size must still hold the pattern, while `width`, which lies
  // inside it, was filled.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&info)[offsetof(pcx_page_info, offset)], 0xEE);
}

TEST_F(LibpcxRead, ATruncatedPageKeepsItsSizeWithTheMissingRowsBlack) {
  // 8 bits in 4 planes, so that RGBA's black rows keep alpha 0, and 8 bits with the trailer.
  for (const layout_files::Layout& l : layout_files::kLayouts) {
    if (!(l.bits == 8 && (l.planes == 4 || l.planes == 1))) continue;
    SCOPED_TRACE(l.name);
    Bytes bytes = layout_files::file_of(l);
    bytes.resize(128 + 2);  // the header and part of the first line
    const std::string path = put("cut.pcx", bytes);
    std::vector<std::vector<uint32_t>> pages;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    // The module must accept the cut file as well, since its page is the reference for the BGRA
    // pixels below.
    ASSERT_TRUE(module_pages(module_, path, pages, sizes));
    Reader reader;
    ASSERT_EQ(pcx_open_path(path.c_str(), nullptr, &reader.handle), PCX_OK);
    for (pcx_format format : {PCX_FORMAT_BGRA32, PCX_FORMAT_RGBA32, PCX_FORMAT_INDEX8}) {
      // A page of 4 planes has no palette, so there are no indices to ask for.
      if (format == PCX_FORMAT_INDEX8 && l.planes == 4) continue;
      Decoded d;
      d.fill = 0x77;
      ASSERT_EQ(d.decode(reader.handle, 0, format), PCX_OK);
      EXPECT_EQ(d.flags, PCX_DECODE_TRUNCATED);
      EXPECT_EQ(d.width, l.width);
      EXPECT_EQ(d.height, layout_files::kHeight);
      // The expected alpha of a missing pixel. With 4 planes it comes from the absent data and is
      // 0; with one plane the page has no alpha and RGBA holds 255. It is compared only for RGBA.
      const uint8_t alpha = format == PCX_FORMAT_RGBA32 && l.planes == 1 ? 255 : 0;
      for (uint32_t y = 0; y < d.height; ++y) {
        for (uint32_t x = 0; x < d.width; ++x) {
          const uint8_t* p = d.at(x, y);
          // The check begins at row 0, so the line that was cut in the middle must come out as
          // missing too, not as a partly filled row.
          EXPECT_EQ(p[0], 0);
          if (format == PCX_FORMAT_RGBA32) {
            EXPECT_EQ(p[3], alpha);
          }
        }
      }
      if (format == PCX_FORMAT_BGRA32) {
        EXPECT_EQ(d.values(), pages[0]);
      }
    }
    Decoded whole;
    const Bytes full = layout_files::file_of(l);
    Reader complete;
    ASSERT_EQ(pcx_open_memory(full.data(), full.size(), nullptr, &complete.handle), PCX_OK);
    ASSERT_EQ(whole.decode(complete.handle, 0, PCX_FORMAT_BGRA32), PCX_OK);
    // The counterpart: the same layout in full length must not raise the truncated flag.
    EXPECT_EQ(whole.flags, 0u);
  }
}

struct StopAt {
  // The row at which the callback asks to stop. A value above the page height lets the decode run
  // to its end.
  uint32_t row;
  uint32_t calls = 0;
  uint32_t last_total = 0;
};
int stop_at(void* user, uint32_t done, uint32_t total) {
  auto* s = static_cast<StopAt*>(user);
  ++s->calls;
  s->last_total = total;
  // Rows are reported one by one starting at 1, so the number of calls so far must equal `done`; a
  // skipped or repeated row would break this.
  EXPECT_EQ(done, s->calls);
  // Nonzero means go on. With row = 2 the first call compares 1 < 2 and continues, the second
  // compares 2 < 2 and stops, after two calls.
  return done < s->row;
}

TEST_F(LibpcxRead, ProgressComesEveryRowAndMayStop) {
  const Bytes bytes = layout_files::file_of(layout_files::kLayouts[0]);
  Reader reader;
  ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), nullptr, &reader.handle), PCX_OK);
  for (pcx_format format : {PCX_FORMAT_BGRA32, PCX_FORMAT_INDEX8}) {
    // Rows are 256 bytes apart, more than this 13-pixel page needs in either format: 52 bytes in
    // BGRA and 13 as indices.
    std::vector<uint8_t> pixels(64 * 4 * layout_files::kHeight);
    StopAt all{100};
    EXPECT_EQ(
        pcx_decode_page(reader.handle, 0, format, pixels.data(), 64 * 4, stop_at, &all, nullptr),
        PCX_OK);
    EXPECT_EQ(all.calls, layout_files::kHeight);
    EXPECT_EQ(all.last_total, layout_files::kHeight);
    StopAt two{2};
    EXPECT_EQ(
        pcx_decode_page(reader.handle, 0, format, pixels.data(), 64 * 4, stop_at, &two, nullptr),
        PCX_ERR_CANCELLED);
    EXPECT_EQ(two.calls, 2u);
  }
}

TEST_F(LibpcxRead, LimitsAndBadCallsAreRefusedCleanly) {
  const Bytes bytes = layout_files::file_of(layout_files::kLayouts[0]);  // 13 x 4
  pcx_limits limits;
  pcx_limits_init(&limits);
  // The page has 13 * 4 = 52 pixels, so 51 is one too few. The total of 104 leaves room for
  // exactly two decodes of it.
  limits.max_page_pixels = 51;
  limits.max_total_pixels = 104;
  Reader reader;
  // Opening succeeds although the page is over the limit. The refusal belongs to the page: its
  // facts are still given, with `decodable` saying why it cannot be decoded.
  ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), &limits, &reader.handle), PCX_OK);
  pcx_page_info info;
  pcx_page_info_init(&info);
  ASSERT_EQ(pcx_get_page_info(reader.handle, 0, &info), PCX_OK);
  EXPECT_EQ(info.decodable, PCX_ERR_LIMIT);
  EXPECT_EQ(info.width, 13u);
  Decoded d;
  EXPECT_EQ(d.decode(reader.handle, 0, PCX_FORMAT_BGRA32), PCX_ERR_LIMIT);

  // Exactly the size of the page: a limit is the largest value allowed, so 52 pixels pass where 51
  // refused them.
  limits.max_page_pixels = 52;
  Reader twice;
  ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), &limits, &twice.handle), PCX_OK);
  EXPECT_EQ(d.decode(twice.handle, 0, PCX_FORMAT_BGRA32), PCX_OK);
  EXPECT_EQ(d.decode(twice.handle, 0, PCX_FORMAT_GREY8), PCX_OK);
  EXPECT_EQ(d.decode(twice.handle, 0, PCX_FORMAT_GREY8), PCX_ERR_LIMIT);  // 156 pixels in all

  // One byte less than the stream delivers, so the limit is met while the source is being read and
  // no reader is returned.
  limits.max_stream_bytes = bytes.size() - 1;
  Chunks source{&bytes, 0, 4096};
  Reader streamed;
  EXPECT_EQ(pcx_open_callback(read_chunks, &source, &limits, &streamed.handle), PCX_ERR_LIMIT);
  EXPECT_EQ(streamed.handle, nullptr);

  Reader ok;
  ASSERT_EQ(pcx_open_memory(bytes.data(), bytes.size(), nullptr, &ok.handle), PCX_OK);
  std::vector<uint8_t> pixels(13 * 4 * 4);
  // A BGRA row takes 52 bytes, and a stride of 51 would make rows overlap.
  EXPECT_EQ(pcx_decode_page(ok.handle, 0, PCX_FORMAT_BGRA32, pixels.data(), 13 * 4 - 1, nullptr,
                            nullptr, nullptr),
            PCX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(
      pcx_decode_page(ok.handle, 0, PCX_FORMAT_BGRA32, nullptr, 13 * 4, nullptr, nullptr, nullptr),
      PCX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pcx_decode_page(ok.handle, 0, static_cast<pcx_format>(9), pixels.data(), 64, nullptr,
                            nullptr, nullptr),
            PCX_ERR_INVALID_ARGUMENT);
  // The stride of 64 is wide enough for a row, so the page number is the one wrong argument here.
  EXPECT_EQ(pcx_decode_page(ok.handle, 1, PCX_FORMAT_BGRA32, pixels.data(), 64, nullptr, nullptr,
                            nullptr),
            PCX_ERR_NO_SUCH_PAGE);
  EXPECT_EQ(
      pcx_decode_page(nullptr, 0, PCX_FORMAT_BGRA32, pixels.data(), 64, nullptr, nullptr, nullptr),
      PCX_ERR_INVALID_ARGUMENT);

  const uint8_t not_pcx[] = {'G', 'I', 'F', '8', '9', 'a'};
  Reader refused;
  EXPECT_EQ(pcx_open_memory(not_pcx, sizeof not_pcx, nullptr, &refused.handle), PCX_ERR_NOT_PCX);
  EXPECT_EQ(pcx_open_memory(not_pcx, 0, nullptr, &refused.handle), PCX_ERR_NOT_PCX);
  EXPECT_EQ(pcx_open_path(dir_.file("missing.pcx").c_str(), nullptr, &refused.handle), PCX_ERR_IO);
  // One handle went through three failed opens, from memory and from a path, and must still be
  // null.
  EXPECT_EQ(refused.handle, nullptr);
}

TEST(LibpcxResults, EveryResultHasItsOwnSentence) {
  std::vector<std::string> seen;
  // The loop relies on PCX_OK being the first result and PCX_ERR_BAD_TARGET the last, without
  // gaps. A result added after it needs a new bound here.
  for (int r = PCX_OK; r <= PCX_ERR_BAD_TARGET; ++r) {
    const std::string text = pcx_strerror(static_cast<pcx_result>(r));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
  }
  EXPECT_STREQ(pcx_strerror(static_cast<pcx_result>(999)), "unknown result");
  // The library that was loaded and the header this test was compiled with must state the same
  // version.
  EXPECT_EQ(pcx_version(), uint32_t{PCX_VERSION});
}

}  // namespace

namespace {

// Readers and writers on different threads at once, each on its own handle, give what one
// thread alone gives.
TEST(LibpcxThreads, HandlesOnDifferentThreadsDoNotMeet) {
  std::vector<Bytes> pages;
  for (const layout_files::Layout& l : layout_files::kLayouts)
    pages.push_back(layout_files::file_of(l));
  const Bytes file = pcx_oracle::dcx(pages);
  auto work = [&file] {
    std::string seen;
    for (int round = 0; round < 20; ++round) {
      Reader reader;
      if (pcx_open_memory(file.data(), file.size(), nullptr, &reader.handle) != PCX_OK) return seen;
      // Assigned anew in each round, so the returned string describes the last round; the earlier
      // ones are there to keep the threads busy side by side.
      seen = summary(reader.handle);
      pcx_page_info info;
      pcx_page_info_init(&info);
      pcx_get_page_info(reader.handle, 0, &info);
      Decoded indices;
      indices.decode(reader.handle, 0, PCX_FORMAT_INDEX8);
      Bytes written;
      pcx_writer_options options;
      pcx_writer_options_init(&options);
      options.container = PCX_CONTAINER_DCX;
      pcx_writer* w = nullptr;
      // The lambda captures nothing, so it converts to the plain function pointer the interface
      // takes; the vector reaches it through `user`.
      pcx_create_callback(
          [](void* user, const void* data, size_t size) {
            auto* out = static_cast<Bytes*>(user);
            out->insert(out->end(), static_cast<const uint8_t*>(data),
                        static_cast<const uint8_t*>(data) + size);
            return 1;
          },
          &written, &options, &w);
      pcx_add_indexed(w, info.width, info.height, indices.rows.data(), indices.stride,
                      &info.palette[0][0], info.palette_size, nullptr);
      pcx_finish(w);
      pcx_writer_close(w);
      // Of the written file only the size enters the string; the reader's pages are in it byte for
      // byte.
      seen += std::to_string(written.size());
    }
    return seen;
  };
  // Run on this thread before the others start, so the reference comes from a run without company.
  const std::string alone = work();
  // The vector has its full size before the threads start and does not grow, so the reference each
  // thread holds stays valid and no two threads write the same string.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::string& r : results) threads.emplace_back([&r, &work] { r = work(); });
  // The results may be read only after the joins, which also make the threads' writes visible
  // here.
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, alone);
}

}  // namespace

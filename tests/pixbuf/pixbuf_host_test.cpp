// A host that uses the GdkPixbuf API, as applications do, on the hostile-input table, the
// crash inputs and every corpus file: each loads to the expected image or fails with a
// GdkPixbuf error, through gdk_pixbuf_new_from_file and through a GdkPixbufLoader fed in
// small chunks, and through the loader's own load entry given a pipe. Built in the sanitizer
// build as well.
//
// With --write-cases DIR it only writes the table's files (NAME.pcx) and a list of which of
// them give an image (cases.tsv), for the Python tests.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile/cases.h"

namespace fs = std::filesystem;

namespace {

// Holds what one load attempt gave, copied out of the GdkPixbuf and GError so that the results of
// different routes can be compared after both are released.
struct Outcome {
  bool loaded = false;
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB, row by row
  std::string error;
  // Stays false on success and for errors of other domains such as G_FILE_ERROR, which
  // expect_clean refuses for a failed load.
  bool pixbuf_domain = false;
};

// Takes over both arguments: it drops the caller's reference to the pixbuf and frees the error, so
// neither may be used afterwards. Either may be null. Both null gives an outcome with neither
// image nor message, which expect_clean reports.
Outcome outcome_of(GdkPixbuf* pixbuf, GError* error) {
  Outcome o;
  if (pixbuf != nullptr) {
    o.loaded = true;
    o.width = gdk_pixbuf_get_width(pixbuf);
    o.height = gdk_pixbuf_get_height(pixbuf);
    const int n = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < o.height; ++y) {
      for (int x = 0; x < o.width; ++x) {
        // Rows are found by stride, since a row may be padded: with 3 channels and a stride of 16,
        // pixel x = 2, y = 1 starts at byte 16 + 6 = 22. A fourth channel is stepped over and not
        // compared.
        const guint8* p = px + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * n;
        o.rgb.push_back(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
      }
    }
    g_object_unref(pixbuf);
  }
  if (error != nullptr) {
    o.error = error->message;
    o.pixbuf_domain = error->domain == GDK_PIXBUF_ERROR;
    g_error_free(error);
  }
  return o;
}

// Here gdk-pixbuf picks the loader itself, whereas load_chunks asks for "pcx" and load_pipe calls
// the module directly.
Outcome load_file(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  return outcome_of(pixbuf, error);
}

// The chunk size must not be 0, or the loop would never advance. Empty input makes no write at all
// and goes straight to the close.
Outcome load_chunks(const std::vector<uint8_t>& bytes, size_t chunk) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("pcx", &error);
  if (loader == nullptr) return outcome_of(nullptr, error);
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size(); at += chunk) {
    // The last piece is cut to what is left: 16 bytes in chunks of 7 go in as 7, 7 and 2.
    ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(chunk, bytes.size() - at),
                                 &error);
  }
  if (ok) {
    ok = gdk_pixbuf_loader_close(loader, &error);
  } else {
    // The loader has to be closed before its last reference goes. The failed write has already set
    // the error, so this close gets null rather than a GError that is in use.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns. This extra reference keeps it alive past the unref of
  // the loader and is the one outcome_of drops.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  if (ok && pixbuf == nullptr) {
    g_set_error_literal(&error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "no image");
  }
  g_object_unref(loader);
  return outcome_of(pixbuf, error);
}

// The loader's load entry, as gdk-pixbuf calls it, on a pipe that a thread fills with `bytes`:
// a stream that is not a regular file.
Outcome load_pipe(const std::vector<uint8_t>& bytes) {
  // Filled once, on the first call, and shared by later ones. The library stays open because the
  // function pointers in the table point into it. If the library or fill_vtable is not found, load
  // stays null.
  static GdkPixbufModule module = [] {
    GdkPixbufModule m{};
    const char* bin = std::getenv("PCX_BIN_DIR");
    const std::string path = std::string(bin != nullptr ? bin : ".") + "/libpixbufloader-pcx.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto fill = handle == nullptr
                    ? nullptr
                    : reinterpret_cast<void (*)(GdkPixbufModule*)>(dlsym(handle, "fill_vtable"));
    if (fill != nullptr) fill(&m);
    return m;
  }();
  GError* error = nullptr;
  // The error is deliberately outside GDK_PIXBUF_ERROR: expect_clean then fails even for cases
  // that should give no image, so a missing library cannot pass as a refused file.
  if (module.load == nullptr) {
    g_set_error_literal(&error, G_FILE_ERROR, G_FILE_ERROR_NOENT, "the loader is not found");
    return outcome_of(nullptr, error);
  }
  // A load that stops reading early closes the pipe on the writer.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe(fds) != 0) return outcome_of(nullptr, nullptr);
  // A pipe holds a limited amount, so writing everything before the load starts would block
  // forever on larger input. The thread lets both ends run together.
  std::thread writer([&] {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
      // A write may take only part of the bytes, hence the loop. It fails once the reader has
      // closed its end, and the thread then stops.
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Closing this end is what gives the reader its end of file; without it a load that reads to
    // the end would wait forever.
    close(fds[1]);
  });
  FILE* f = fdopen(fds[0], "rb");
  GdkPixbuf* pixbuf = f != nullptr ? module.load(f, &error) : nullptr;
  if (f != nullptr) {
    // The stream owns the descriptor after fdopen, so only one of the two closes may run. Either
    // must come before the join, because it frees a writer blocked on a full pipe.
    std::fclose(f);
  } else {
    close(fds[0]);
  }
  writer.join();
  return outcome_of(pixbuf, error);
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder that lives as long as the object. The path stays empty if it could not be created, so
// tests assert on that before writing into it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pixbuf-host-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Either an image or a readable GdkPixbuf error, never both and never neither.
void expect_clean(const Outcome& o, const std::string& what) {
  if (o.loaded) {
    EXPECT_TRUE(o.error.empty()) << what;
    EXPECT_GT(o.width, 0) << what;
    EXPECT_GT(o.height, 0) << what;
  } else {
    EXPECT_TRUE(o.pixbuf_domain) << what << ": " << o.error;
    EXPECT_FALSE(o.error.empty()) << what;
  }
}

// Sends each table case through both chunk sizes and the pipe, and holds every result to the
// table's image count, size and pixels.
TEST(PixbufHostile, TableLoadsAsTheModuleDoes) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const hostile::Case& c : hostile::load_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / (c.name + ".pcx");
    write_file(path, c.bytes);
    const bool image = c.load.images >= 1;
    std::vector<Outcome> outcomes;
    // Pieces of 7 bytes do not line up with the 128-byte PCX header: 18 pieces make 126 bytes, so
    // the nineteenth holds its last 2 bytes and the first 5 after it.
    outcomes.push_back(load_chunks(c.bytes, 7));
    outcomes.push_back(load_chunks(c.bytes, 4096));
    outcomes.push_back(load_pipe(c.bytes));
    // Files that do not start like a PCX or DCX file are not given to this loader by name.
    const Outcome by_name = load_file(path.string());
    if (image) {
      outcomes.push_back(by_name);
    } else {
      // Only a clean result is asked for here, not a failure, because the choice of loader is left
      // to gdk-pixbuf.
      expect_clean(by_name, "new_from_file");
    }
    for (const Outcome& o : outcomes) {
      expect_clean(o, c.name);
      ASSERT_EQ(o.loaded, image) << o.error;
      if (!image) continue;
      EXPECT_EQ(o.width, static_cast<int>(c.load.width));
      EXPECT_EQ(o.height, static_cast<int>(c.load.height));
      // A case with no pixels in the table is checked for size only.
      if (!c.load.pixels.empty()) {
        EXPECT_EQ(o.rgb, c.load.pixels);
      }
    }
  }
}

// These files have no expected image, so the test asks for a clean outcome and for the same pixels
// whatever the chunk size.
TEST(PixbufHostile, CrashInputsAndCorpusFailCleanly) {
  std::vector<fs::path> files;
  for (const fs::path& root :
       {fs::path(PCX_SOURCE_DIR) / "tests/hostile/crashers", fs::path(PCX_CORPUS_DIR)}) {
    // Iterating over a folder that does not exist would throw, and the corpus is optional.
    if (!fs::is_directory(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      // Files are chosen by exclusion, so one with an unusual extension or none is still run.
      if (e.is_regular_file() && ext != ".png" && ext != ".bmp" && ext != ".ppm" && ext != ".tsv" &&
          ext != ".md") {
        files.push_back(e.path());
      }
    }
  }
  if (!fs::is_directory(PCX_CORPUS_DIR)) {
    std::printf(
        "no corpus at %s: only the crash inputs are run; set PCX_CORPUS_DIR to a folder of "
        "PCX/DCX files with a MANIFEST.tsv to run the corpus too\n",
        PCX_CORPUS_DIR);
  }
  // Without any input the loop below would pass having tested nothing.
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    const std::vector<uint8_t> bytes = read_bytes(f);
    const Outcome whole = load_chunks(bytes, 65536);
    const Outcome small = load_chunks(bytes, 7);
    expect_clean(whole, "loader");
    expect_clean(small, "loader in chunks of 7");
    EXPECT_EQ(whole.loaded, small.loaded);
    EXPECT_EQ(whole.rgb, small.rgb);
    expect_clean(load_file(f.string()), "new_from_file");
  }
}

// Saving at every depth through gdk_pixbuf_savev and to a buffer, read back through the
// loader; bad options fail with GDK_PIXBUF_ERROR_BAD_OPTION and leave no file.
TEST(PixbufHost, SavesEveryDepthAndRefusesBadOptions) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The width is no multiple of 8: at 1 bit, 37 pixels fill 4 bytes and 5 bits of a fifth, so row
  // padding is exercised.
  const int w = 37, h = 23;
  GdkPixbuf* src = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  ASSERT_NE(src, nullptr);
  guint8* px = gdk_pixbuf_get_pixels(src);
  const int stride = gdk_pixbuf_get_rowstride(src);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guint8* p = px + y * stride + x * 4;
      p[0] = static_cast<guint8>(x * 7);
      p[1] = static_cast<guint8>(y * 11);
      p[2] = static_cast<guint8>((x ^ y) * 5);
      // Every third column, starting with column 0, is fully transparent and the rest is opaque.
      p[3] = static_cast<guint8>(x % 3 == 0 ? 0 : 255);
    }
  }
  struct Options {
    const char* bits;
    const char* grey;
  };
  for (const Options o : {Options{"1", "no"}, Options{"4", "no"}, Options{"8", "yes"},
                          Options{"24", "no"}, Options{"24", "yes"}}) {
    SCOPED_TRACE(std::string(o.bits) + " grey " + o.grey);
    const std::string path = (dir.path() / "out.pcx").string();
    // Keys and values are parallel arrays, matched by index and ended by a null.
    char* keys[] = {const_cast<char*>("bits"), const_cast<char*>("grey"),
                    const_cast<char*>("x-dpi"), nullptr};
    char* values[] = {const_cast<char*>(o.bits), const_cast<char*>(o.grey),
                      const_cast<char*>("300"), nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(gdk_pixbuf_savev(src, path.c_str(), "pcx", keys, values, &error))
        << (error != nullptr ? error->message : "");
    GdkPixbuf* back = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(back, nullptr) << (error != nullptr ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(back), w);
    EXPECT_EQ(gdk_pixbuf_get_height(back), h);
    EXPECT_STREQ(gdk_pixbuf_get_option(back, "x-dpi"), "300");
    // Fully transparent pixels are white after flattening.
    const guint8* b = gdk_pixbuf_read_pixels(back);
    if (std::string(o.bits) == "24") {
      // Looks at pixel (0, 0), which is transparent and black in the source, so it can only be
      // white through flattening. The AND is 255 only if all three bytes are.
      EXPECT_EQ(b[0] & b[1] & b[2], 255);
    }
    g_object_unref(back);
    gchar* buffer = nullptr;
    gsize size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_bufferv(src, &buffer, &size, "pcx", keys, values, &error));
    // Saving to a file and to a buffer must give identical bytes for the same options.
    EXPECT_EQ(read_bytes(path), std::vector<uint8_t>(buffer, buffer + size));
    g_free(buffer);
  }
  const std::string bad = (dir.path() / "bad.pcx").string();
  GError* error = nullptr;
  EXPECT_FALSE(gdk_pixbuf_save(src, bad.c_str(), "pcx", &error, "bits", "16", nullptr));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION));
  g_error_free(error);
  EXPECT_FALSE(fs::exists(bad));
  g_object_unref(src);
}

// Each list line holds the file name, "image" or "error", width and height, separated by tabs. The
// result is the exit status of the program.
int write_cases(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream list(dir / "cases.tsv");
  for (const hostile::Case& c : hostile::load_cases()) {
    write_file(dir / (c.name + ".pcx"), c.bytes);
    list << c.name << ".pcx\t" << (c.load.images >= 1 ? "image" : "error") << "\t" << c.load.width
         << "\t" << c.load.height << "\n";
  }
  return list ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before GoogleTest sees the arguments, so in this mode no test runs.
  if (argc == 3 && std::string(argv[1]) == "--write-cases") return write_cases(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "support/test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "host/base/pixel_alloc.h"

namespace testing_support {
namespace {

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardValue = 0xEE;

struct Handed {
  uint8_t* block;
  size_t pixel_bytes;
};
std::vector<Handed>& handed() {
  static std::vector<Handed> list;
  return list;
}

void remove_tree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st {};
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pcxtest-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string corpus_dir() {
  const char* env = std::getenv("PCX_CORPUS_DIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(PCX_CORPUS_DIR);
}

bool corpus_available() { return access((corpus_dir() + "/MANIFEST.tsv").c_str(), R_OK) == 0; }

std::vector<ManifestRow> corpus_manifest() {
  auto split_tabs = [](const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
  };
  std::ifstream in(corpus_dir() + "/MANIFEST.tsv");
  std::vector<ManifestRow> rows;
  std::string line;
  if (!std::getline(in, line)) return rows;
  const std::vector<std::string> columns = split_tabs(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split_tabs(line);
    ManifestRow row;
    for (size_t i = 0; i < columns.size(); ++i)
      row[columns[i]] = i < fields.size() ? fields[i] : "";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string corpus_missing_message() {
  return "no corpus at " + corpus_dir() +
         ": set PCX_CORPUS_DIR to a folder of PCX/DCX files with a MANIFEST.tsv to run this test";
}

glib::RGB32* TestAllocator::alloc(uint32_t pixel_count) {
  ++calls;
  if (refuse || pixel_count > max_pixels) return nullptr;
  const size_t pixel_bytes = static_cast<size_t>(pixel_count) * 4;
  auto* block = static_cast<uint8_t*>(::operator new(4 + pixel_bytes + kGuardBytes));
  std::memset(block, 0, 4);  // heap frame marker
  std::memset(block + 4, fill_byte, pixel_bytes);
  std::memset(block + 4 + pixel_bytes, kGuardValue, kGuardBytes);
  handed().push_back({block, pixel_bytes});
  return reinterpret_cast<glib::RGB32*>(block + 4);
}

bool TestAllocator::check_guards() {
  for (const Handed& h : handed()) {
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (h.block[4 + h.pixel_bytes + i] != kGuardValue) return false;
    }
  }
  return true;
}

void TestAllocator::release_all() {
  for (const Handed& h : handed()) ::operator delete(h.block);
  handed().clear();
}

void TestAllocator::reset() {
  release_all();
  calls = 0;
  refuse = false;
  max_pixels = uint64_t{1} << 28;
  fill_byte = 0xA5;
}

void init_image_data(glib::ImageData& data) {
  data.alloc_pixels = &TestAllocator::alloc;
  data.progress = nullptr;
  data.progress_param = 0;
}

glib::ImageDesc& add_image(glib::ImageData& data, uint32_t width, uint32_t height, double x_dpi,
                           double y_dpi) {
  glib::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.pixels = pcxhost::alloc_heap_pixels(static_cast<uint64_t>(width) * height);
  desc.owns_pixels = 1;
  desc.x_resolution = x_dpi;
  desc.y_resolution = y_dpi;
  if (!data.images.append(desc)) throw std::runtime_error("image list full");
  desc.owns_pixels = 0;  // the list's copy owns the buffer now
  return data.images.data[data.images.count - 1];
}

}  // namespace testing_support

// Writes files through libpcx's exact encoder for the peer decoders to read: every paletted
// page of the layout fixtures and of the corpus, decoded to indices and palette and encoded
// again, each as a PCX file of its own, and the pages of each file also as one DCX. Beside each
// file, the picture its indices and palette make (raw RGB a page), and a line per file in
// cases.tsv: file name (b1_ for files of 1-bit pages), then per page "width x height:expected".
#include <cstdio>
#include <string>
#include <vector>

#include "pcx/pcx.h"
#include "support/layout_files.h"
#include "support/test_support.h"

namespace {

struct Written {
  uint32_t width, height;
  std::vector<uint8_t> rgb;
};

struct Output {
  std::string folder;
  std::FILE* cases;
  int files = 0;

  std::string put(const std::string& name, const std::vector<uint8_t>& bytes) {
    testing_support::write_file(folder + "/" + name, bytes);
    return name;
  }
  void add(const std::string& name, const std::vector<uint8_t>& file,
           const std::vector<Written>& pages) {
    put(name, file);
    std::fprintf(cases, "%s", name.c_str());
    for (size_t i = 0; i < pages.size(); ++i) {
      const std::string expected = put(name + "." + std::to_string(i) + ".rgb", pages[i].rgb);
      std::fprintf(cases, "\t%ux%u:%s", pages[i].width, pages[i].height, expected.c_str());
    }
    std::fprintf(cases, "\n");
  }
};

int to_vector(void* user, const void* data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), static_cast<const uint8_t*>(data),
              static_cast<const uint8_t*>(data) + size);
  return 1;
}

// Re-encodes every paletted page of `bytes` exactly; the 1-bit pages and the others apart.
void write_pages(Output& out, const std::string& stem, const std::vector<uint8_t>& bytes) {
  pcx_reader* reader = nullptr;
  if (pcx_open_memory(bytes.data(), bytes.size(), nullptr, &reader) != PCX_OK) return;
  for (bool bilevel : {true, false}) {
    pcx_writer_options options;
    pcx_writer_options_init(&options);
    options.container = PCX_CONTAINER_DCX;
    std::vector<uint8_t> dcx;
    pcx_writer* all = nullptr;
    if (pcx_create_callback(to_vector, &dcx, &options, &all) != PCX_OK) break;
    std::vector<Written> pages;
    for (uint64_t page = 0; page < pcx_page_count(reader); ++page) {
      pcx_page_info info;
      pcx_page_info_init(&info);
      if (pcx_get_page_info(reader, page, &info) != PCX_OK || info.decodable != PCX_OK ||
          info.palette_kind == PCX_PALETTE_NONE ||
          (info.palette_kind == PCX_PALETTE_BLACK_WHITE) != bilevel)
        continue;
      std::vector<uint8_t> indices(size_t{info.width} * info.height);
      if (pcx_decode_page(reader, page, PCX_FORMAT_INDEX8, indices.data(), info.width, nullptr,
                          nullptr, nullptr) != PCX_OK)
        continue;
      std::vector<uint8_t> single;
      pcx_writer* one = nullptr;
      pcx_create_callback(to_vector, &single, nullptr, &one);
      for (pcx_writer* w : {one, all}) {
        pcx_add_indexed(w, info.width, info.height, indices.data(), info.width, &info.palette[0][0],
                        info.palette_size, nullptr);
      }
      const bool done = pcx_finish(one) == PCX_OK;
      pcx_writer_close(one);
      if (!done) continue;
      Written w{info.width, info.height, {}};
      for (uint8_t i : indices) w.rgb.insert(w.rgb.end(), info.palette[i], info.palette[i] + 3);
      const std::string name = (bilevel ? "b1_" : "") + stem + "-" + std::to_string(page);
      out.add(name + ".pcx", single, {w});
      pages.push_back(std::move(w));
    }
    if (pcx_finish(all) == PCX_OK && pages.size() > 1)
      out.add((bilevel ? "b1_" : "") + stem + ".dcx", dcx, pages);
    pcx_writer_close(all);
  }
  pcx_close(reader);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  Output out{argv[1], std::fopen((std::string(argv[1]) + "/cases.tsv").c_str(), "w")};
  if (out.cases == nullptr) return 1;
  std::vector<std::vector<uint8_t>> layouts;
  for (const layout_files::Layout& l : layout_files::kLayouts)
    layouts.push_back(layout_files::file_of(l));
  write_pages(out, "layouts", pcx_oracle::dcx(layouts));
  int n = 0;
  for (const testing_support::ManifestRow& row : testing_support::corpus_manifest()) {
    write_pages(out, "corpus" + std::to_string(n++),
                testing_support::read_file(testing_support::corpus_dir() + "/" + row.at("file")));
  }
  return std::fclose(out.cases) == 0 ? 0 : 1;
}

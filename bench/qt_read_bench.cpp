// Times, in one process and taking turns, the reading of PCX and DCX files three ways:
//   libpcx  pcx_open_path and pcx_decode_page of every page into a fresh buffer, in the form
//           the Qt plugin asks for (palette indices for paletted pages, else 32-bit pixels);
//   qt      QImageReader::read of every page through our plugin, loaded by Qt from PLUGIN_DIR;
//   kde     KDE's kimg_pcx plugin (Qt 5) on the first page, loaded with QPluginLoader and asked
//           for a handler as QImageReader asks it.
// Each round runs each side three times on each file and keeps the median; prints one line per
// file and side: the median milliseconds over the rounds ("-" where the side cannot read it).
//
// Usage: qt_read_bench PLUGIN_DIR KDE_PLUGIN|- ROUNDS FILE...
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QPluginLoader>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pcx/pcx.h"

namespace {

double now_ms() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool read_libpcx(const std::string& path) {
  pcx_reader* reader = nullptr;
  if (pcx_open_path(path.c_str(), nullptr, &reader) != PCX_OK) return false;
  bool ok = true;
  for (uint64_t page = 0; ok && page < pcx_page_count(reader); ++page) {
    pcx_page_info info;
    pcx_page_info_init(&info);
    ok = pcx_get_page_info(reader, page, &info) == PCX_OK && info.decodable == PCX_OK;
    if (!ok) break;
    const bool indexed = info.palette_kind != PCX_PALETTE_NONE;
    const size_t stride = indexed ? (info.width + 3u) & ~3u : size_t{info.width} * 4;
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[stride * info.height]);
    ok = pcx_decode_page(reader, page, indexed ? PCX_FORMAT_INDEX8 : PCX_FORMAT_BGRA32,
                         pixels.get(), stride, nullptr, nullptr, nullptr) == PCX_OK;
  }
  pcx_close(reader);
  return ok;
}

bool read_qt(const QString& path) {
  QImageReader reader(path);
  const int pages = std::max(1, reader.imageCount());
  for (int page = 0; page < pages; ++page) {
    if (page > 0 && !reader.jumpToImage(page)) return false;
    if (reader.read().isNull()) return false;
  }
  return true;
}

bool read_kde(QImageIOPlugin* plugin, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  std::unique_ptr<QImageIOHandler> handler(plugin->create(&file, "pcx"));
  QImage image;
  return handler && handler->canRead() && handler->read(&image) && !image.isNull();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PLUGIN_DIR KDE_PLUGIN|- ROUNDS FILE...\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  QCoreApplication::addLibraryPath(QString::fromLocal8Bit(argv[1]));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // Qt 6 counts 4 bytes a pixel against its 128 MB default: the 8192 x 8192 page needs more.
  QImageReader::setAllocationLimit(0);
#endif
  QImageIOPlugin* kde = nullptr;
  QPluginLoader loader;
  if (std::string(argv[2]) != "-") {
    loader.setFileName(QString::fromLocal8Bit(argv[2]));
    kde = qobject_cast<QImageIOPlugin*>(loader.instance());
    if (kde == nullptr)
      std::fprintf(stderr, "KDE's plugin: %s\n", qPrintable(loader.errorString()));
  }
  const int rounds = std::atoi(argv[3]);
  struct Job {
    std::string file;
    int side;  // 0 libpcx, 1 qt, 2 kde
    bool ok = true;
    std::vector<double> ms;
  };
  std::vector<Job> jobs;
  for (int i = 4; i < argc; ++i) {
    for (int side = 0; side < 3; ++side) {
      if (side == 2 && kde == nullptr) continue;
      jobs.push_back({argv[i], side, true, {}});
    }
  }
  auto run = [&](Job& job) {
    const QString path = QString::fromStdString(job.file);
    if (job.side == 0) return read_libpcx(job.file);
    if (job.side == 1) return read_qt(path);
    return read_kde(kde, path);
  };
  for (Job& job : jobs) job.ok = run(job);  // warms the page cache; tells who reads what
  for (int r = 0; r < rounds; ++r) {
    for (Job& job : jobs) {
      if (!job.ok) continue;
      std::vector<double> times;
      for (int k = 0; k < 3; ++k) {
        const double start = now_ms();
        run(job);
        times.push_back(now_ms() - start);
      }
      job.ms.push_back(median(times));
    }
  }
  static const char* kSides[] = {"libpcx", "qt", "kde"};
  for (const Job& job : jobs) {
    if (job.ok) {
      std::printf("%s\t%s\t%.3f\n", job.file.c_str(), kSides[job.side], median(job.ms));
    } else {
      std::printf("%s\t%s\t-\n", job.file.c_str(), kSides[job.side]);
    }
  }
  return 0;
}

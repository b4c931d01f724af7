// Reads and writes PCX images and multi-page DCX files for QImageReader and QImageWriter,
// through libpcx. Paletted pages come as Format_Indexed8 with the file's palette, 24-bit pages
// as Format_RGB32, pages of 8 bits in 4 planes as Format_ARGB32 (the fourth plane is alpha).
#pragma once

#include <QImage>
#include <QImageIOHandler>
#include <QList>
#include <QSize>

#include <memory>

#include "pcx/pcx.h"

class PcxHandler : public QImageIOHandler {
 public:
  PcxHandler();
  ~PcxHandler() override;

  bool canRead() const override;
  bool read(QImage* image) override;
  bool write(const QImage& image) override;

  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;
  bool supportsOption(ImageOption option) const override;

  // DCX pages; a PCX file is one page. Reading never moves on by itself.
  int imageCount() const override;
  bool jumpToImage(int image_number) override;
  bool jumpToNextImage() override;
  int currentImageNumber() const override;

  // Whether the device holds a PCX or DCX file, from its first bytes (the device's position
  // does not move).
  static bool canRead(QIODevice* device);

 private:
  struct ReaderDeleter {
    void operator()(pcx_reader* r) const { pcx_close(r); }
  };

  // Opens the reader over the device on first use; false when it cannot be opened.
  bool open() const;
  // The facts of the current page, read once; null when the page cannot be decoded.
  const pcx_page_info* page() const;
  // The format read() gives the current page, with the scaled size asked for.
  QImage::Format outputFormat(const pcx_page_info& info) const;
  bool scaling(const pcx_page_info& info) const;

  bool readFull(const pcx_page_info& info, QImage* image) const;
  bool readScaled(const pcx_page_info& info, QImage* image) const;

  mutable std::unique_ptr<pcx_reader, ReaderDeleter> reader_;
  mutable bool open_failed_ = false;
  mutable std::unique_ptr<pcx_page_info> info_;  // of page_, when read
  mutable bool info_failed_ = false;
  uint64_t page_ = 0;

  QSize scaled_size_;
  int quality_ = -1;
  QByteArray subtype_;
  // Writing: the images written so far, where a further page rewrites the device.
  int pages_written_ = 0;
  bool by_name_ = false;
  qint64 write_start_ = 0;
  QList<QImage> written_;
};

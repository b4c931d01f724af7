// The plugin object Qt's image readers and writers find in imageformats/: it says which
// devices it can read and hands out a PcxHandler for them.
#pragma once

#include <QImageIOPlugin>

class PcxPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "pcx.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format = {}) const override;
};

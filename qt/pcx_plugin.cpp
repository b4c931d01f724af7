#include "qt/pcx_plugin.h"

#include "qt/pcx_handler.h"

QImageIOPlugin::Capabilities PcxPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const {
  const QByteArray key = format.toLower();
  const bool ours = key == "pcx" || key == "pcc" || key == "dcx";
  if (!ours && !key.isEmpty()) return {};
  if (device == nullptr) {
    if (!ours) return {};
    return Capabilities(CanRead | CanWrite);
  }
  Capabilities caps;
  if (device->isReadable() && PcxHandler::canRead(device)) caps |= CanRead;
  if (device->isWritable() && ours) caps |= CanWrite;
  return caps;
}

QImageIOHandler* PcxPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new PcxHandler;
  handler->setDevice(device);
  handler->setFormat(format.isEmpty() ? QByteArray("pcx") : format.toLower());
  return handler;
}

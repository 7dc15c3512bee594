#ifndef TUMOSERVER_QRIMAGE_H
#define TUMOSERVER_QRIMAGE_H

#include <QByteArray>
#include <QString>

namespace TumoServer {

// A PNG of the QR code for text (byte mode, error correction M), black on white with the quiet zone
// of four modules that scanners need. Empty when the text does not fit into a QR code.
QByteArray qrCodePng(const QString& text, int pixelsPerModule = 8);

} // namespace TumoServer

#endif // TUMOSERVER_QRIMAGE_H

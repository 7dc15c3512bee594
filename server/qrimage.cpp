/*
 * Encodes text with libqrencode, paints the dark modules as black squares on a white greyscale
 * image and compresses that to PNG in memory. A failed encoding and a failed save both give an
 * empty array.
 */
#include "qrimage.h"

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <memory>
#include <qrencode.h>

namespace TumoServer {

QByteArray qrCodePng(const QString& text, int pixelsPerModule)
{
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library choose the symbol size. It allocates the result, so QRcode_free
    // must release it.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code)
        return QByteArray();

    constexpr int kQuietZone = 4;
    // The smallest symbol has 21 modules: with both margins that is 29, or 232 pixels at 8 per
    // module.
    const int modules = code->width + 2 * kQuietZone;
    QImage image(modules * pixelsPerModule, modules * pixelsPerModule, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each module byte says whether it is dark.
            if (!(code->data[y * code->width + x] & 1))
                continue;
            for (int dy = 0; dy < pixelsPerModule; ++dy) {
                // QImage pads rows to a multiple of four bytes, so each row start comes from
                // scanLine(). Within the row one pixel is one byte.
                uchar* line = image.scanLine((y + kQuietZone) * pixelsPerModule + dy);
                std::fill_n(line + (x + kQuietZone) * pixelsPerModule, pixelsPerModule, uchar(0));
            }
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return QByteArray();
    return png;
}

} // namespace TumoServer

#include "qrtext.h"

#ifdef TUMO_HAVE_ZBAR
#include <QByteArray>
#include <QPainter>

#include <cstring>
#include <memory>
#include <zbar.h>
#endif

namespace QrTerminal {

#ifdef TUMO_HAVE_ZBAR

namespace {

// zbar reads 8-bit grey, packed without row padding; the image is first laid over white so that a
// transparent background reads as light rather than black.
QByteArray greyPixels(const QImage& image)
{
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    {
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
    }
    const QImage grey = flat.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels(grey.width() * grey.height(), Qt::Uninitialized);
    for (int y = 0; y < grey.height(); ++y)
        std::memcpy(pixels.data() + y * grey.width(), grey.constScanLine(y), size_t(grey.width()));
    return pixels;
}

} // namespace

QString readText(const QImage& image)
{
    if (image.isNull())
        return QString();
    const QByteArray pixels = greyPixels(image);

    // <zbar.h> puts its C API in namespace zbar when compiled as C++.
    using namespace zbar;
    const std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
        zbar_image_scanner_create(), &zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The raw bytes, not zbar's guess at their character set, which mangles UTF-8 it takes for another.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);

    const std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> frame(zbar_image_create(),
                                                                             &zbar_image_destroy);
    zbar_image_set_format(frame.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(frame.get(), unsigned(image.width()), unsigned(image.height()));
    // No cleanup handler: pixels outlives the frame.
    zbar_image_set_data(frame.get(), pixels.constData(), static_cast<unsigned long>(pixels.size()), nullptr);

    if (zbar_scan_image(scanner.get(), frame.get()) <= 0)
        return QString();
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(frame.get()); symbol;
         symbol = zbar_symbol_next(symbol)) {
        if (zbar_symbol_get_type(symbol) == ZBAR_QRCODE)
            return QString::fromUtf8(zbar_symbol_get_data(symbol), int(zbar_symbol_get_data_length(symbol)));
    }
    return QString();
}

bool canReadText()
{
    return true;
}

#else

QString readText(const QImage&)
{
    return QString();
}

bool canReadText()
{
    return false;
}

#endif

} // namespace QrTerminal

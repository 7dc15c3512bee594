/*
 * Scales in device pixels and then sets the ratio on the pixmap, which brings its logical size
 * back to the label's. qrCodePicture() measures the code with moduleSize() and picks a whole
 * factor per module, handing over to fittedPicture() when there is none. Both return a null pixmap
 * for a null image or an empty label.
 */
#include "ui/labelpictures.h"

#include <QtMath>

#include <numeric>

namespace {

QSize deviceSize(const QSize& logical, qreal ratio)
{
    return QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio));
}

bool isDark(QRgb pixel)
{
    // A pixel less than half opaque counts as light whatever its colour, so a transparent margin
    // reads as background.
    return qGray(pixel) < 128 && qAlpha(pixel) >= 128;
}

// The greatest common divisor of the lengths of all dark and light runs, along rows and columns;
// 0 for an empty image.
int moduleSize(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
    int module = 0;
    const auto runs = [&](int lines, int length, auto pixelAt) {
        // Once the divisor is 1 no further run can change it, so the scan stops early.
        for (int line = 0; line < lines && module != 1; ++line) {
            int run = 0;
            bool dark = isDark(pixelAt(line, 0));
            for (int i = 0; i < length; ++i) {
                const bool here = isDark(pixelAt(line, i));
                if (here != dark) {
                    // gcd(0, run) is run, so the first run seeds the result: runs of 56, 8 and 24
                    // give 56, 8, 8.
                    module = std::gcd(module, run);
                    run = 0;
                    dark = here;
                }
                ++run;
            }
            // The last run ends at the image's edge without a colour change, so it is counted
            // here.
            module = std::gcd(module, run);
        }
    };
    runs(rgb.height(), rgb.width(), [&](int y, int x) { return rgb.pixel(x, y); });
    runs(rgb.width(), rgb.height(), [&](int x, int y) { return rgb.pixel(x, y); });
    return module;
}

} // namespace

QPixmap fittedPicture(const QImage& image, const QSize& label, qreal ratio)
{
    if (image.isNull() || label.isEmpty())
        return QPixmap();
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(deviceSize(label, ratio), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QPixmap qrCodePicture(const QImage& image, const QSize& label, qreal ratio)
{
    if (image.isNull() || label.isEmpty())
        return QPixmap();
    const int module = moduleSize(image);
    const QSize box = deviceSize(label, ratio);
    if (module < 1 || image.width() % module != 0 || image.height() % module != 0)
        return fittedPicture(image, label, ratio);
    const int columns = image.width() / module;
    const int rows = image.height() / module;
    // The tighter direction decides: 232 pixels with module 8 are 29 columns, and a 200-pixel box
    // gives 200 / 29 = 6, a picture 174 pixels wide.
    const int perModule = qMin(box.width() / columns, box.height() / rows);
    if (perModule < 1)
        return fittedPicture(image, label, ratio);
    // Nearest-neighbour: every device pixel takes the colour of the module it falls in.
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(columns * perModule, rows * perModule, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

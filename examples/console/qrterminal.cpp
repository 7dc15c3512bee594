/*
 * Recovers the module grid of a QR code from a picture and draws it as text. The reader finds the
 * box around the dark pixels, derives the module size from the top edge of the first finder
 * pattern, samples each module and then checks three corners. The drawing step takes that grid and
 * packs two rows into each line of text. An empty grid stands for failure in between and gives an
 * empty list of lines.
 */
#include "qrterminal.h"

#include <QtMath>

#include <algorithm>

namespace QrTerminal {

namespace {

// The smallest and the largest symbol (versions 1 and 40).
const int kMinSize = 21;
const int kMaxSize = 177;
const int kFinderSize = 7;

bool isDarkPixel(QRgb pixel)
{
    // Alpha is tested as well because a fully transparent pixel often has black colour bits and
    // would otherwise count as dark.
    return qAlpha(pixel) >= 128 && qGray(pixel) < 128;
}

// A finder pattern: dark outer ring, light ring, dark 3 x 3 core.
bool finderAt(const Modules& modules, int left, int top)
{
    for (int dy = 0; dy < kFinderSize; ++dy) {
        for (int dx = 0; dx < kFinderSize; ++dx) {
            // Distance from the centre in square rings: 0 and 1 are the core, 2 is the light ring,
            // 3 the outer ring.
            const int ring = std::max(qAbs(dx - 3), qAbs(dy - 3));
            if (modules.at(left + dx, top + dy) != (ring != 2))
                return false;
        }
    }
    return true;
}

} // namespace

Modules readModules(const QImage& source)
{
    if (source.isNull())
        return {};
    // The fixed format lets each scan line be read as an array of QRgb.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int width = image.width();
    const int height = image.height();

    // The box starts inside out, so right is still -1 if no dark pixel turns up.
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            if (isDarkPixel(line[x])) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0)
        return {};

    // The top edge of the top-left finder is seven dark modules from the symbol's corner.
    int run = 0;
    while (left + run <= right && isDarkPixel(image.pixel(left + run, top)))
        ++run;
    if (run < kFinderSize)
        return {};
    // A run of 28 pixels gives modules of 4 pixels; a box 84 pixels wide is then 21 modules
    // across.
    const double module = run / double(kFinderSize);
    const double across = (right - left + 1) / module;
    const double down = (bottom - top + 1) / module;
    const int size = qRound(across);
    // Valid sizes go 21, 25, 29 up to 177. The height is compared with the size taken from the
    // width, which refuses a box that is not square.
    if (size < kMinSize || size > kMaxSize || (size - kMinSize) % 4 != 0 || qAbs(across - size) > 0.5 ||
        qAbs(down - size) > 0.5)
        return {};

    Modules modules;
    modules.size = size;
    modules.dark.resize(size * size);
    for (int y = 0; y < size; ++y) {
        // The half step aims at the module's centre, and the clamp keeps rounding inside the box.
        const int py = std::min(bottom, top + int((y + 0.5) * module));
        for (int x = 0; x < size; ++x) {
            const int px = std::min(right, left + int((x + 0.5) * module));
            modules.dark[y * size + x] = isDarkPixel(image.pixel(px, py));
        }
    }
    const int far = size - kFinderSize;
    if (!finderAt(modules, 0, 0) || !finderAt(modules, far, 0) || !finderAt(modules, 0, far))
        return {};
    return modules;
}

QStringList render(const Modules& modules, Terminal terminal, int quietZone)
{
    if (!modules.isValid())
        return {};
    quietZone = std::max(0, quietZone);
    const int total = modules.size + 2 * quietZone;
    const bool drawDark = terminal == Terminal::DarkOnLight;
    // Beyond the quiet zone nothing is drawn, so the terminal's background shows.
    auto drawn = [&](int x, int y) {
        // With an odd total the last text line has no second row. For 21 modules and a quiet zone
        // of 2, total is 25, so the 13th line asks for row 25.
        if (y >= total)
            return false;
        const int mx = x - quietZone;
        const int my = y - quietZone;
        const bool inside = mx >= 0 && my >= 0 && mx < modules.size && my < modules.size;
        const bool dark = inside && modules.at(mx, my);
        // On a dark terminal the light modules are drawn, and the quiet zone with them, since it
        // counts as not dark.
        return dark == drawDark;
    };

    const QChar full(0x2588);
    const QChar upper(0x2580);
    const QChar lower(0x2584);
    const QChar none(QLatin1Char(' '));
    QStringList lines;
    for (int y = 0; y < total; y += 2) {
        QString line;
        line.reserve(total);
        for (int x = 0; x < total; ++x) {
            const bool top = drawn(x, y);
            const bool bottom = drawn(x, y + 1);
            line += top ? (bottom ? full : upper) : (bottom ? lower : none);
        }
        lines << line;
    }
    return lines;
}

} // namespace QrTerminal

#ifndef TUMOCONSOLE_QRTERMINAL_H
#define TUMOCONSOLE_QRTERMINAL_H

#include <QImage>
#include <QString>
#include <QStringList>
#include <QVector>

// Draws a QR code image in a terminal: the image is read back into its module grid, and every two
// rows of modules become one line of Unicode half blocks.
namespace QrTerminal {

// The modules of a QR code, row by row; true is a dark module.
struct Modules
{
    int size = 0; // modules per side, 0 when the image held no QR code
    QVector<bool> dark;

    bool isValid() const { return size > 0; }
    bool at(int x, int y) const { return dark.at(y * size + x); }
};

// Finds the symbol in the image (any scale, any light border, opaque or transparent background) by
// its top-left finder pattern and samples the centre of every module. Invalid when the image is
// empty or its dark area does not start with a finder pattern at all three corners.
Modules readModules(const QImage& image);

enum class Terminal {
    LightOnDark, // light text on a dark background: the light modules are drawn
    DarkOnLight, // dark text on a light background: the dark modules are drawn
};

// One string per terminal line, with a light quiet zone of quietZone modules around the symbol.
QStringList render(const Modules& modules, Terminal terminal, int quietZone = 2);

} // namespace QrTerminal

#endif // TUMOCONSOLE_QRTERMINAL_H

#ifndef TUMOCONSOLE_QRTEXT_H
#define TUMOCONSOLE_QRTEXT_H

#include <QImage>
#include <QString>

namespace QrTerminal {

// The text the first QR code found in the image holds, its bytes read as UTF-8; empty when the image
// holds no readable QR code. Transparent pixels count as a light background.
QString readText(const QImage& image);

// Whether this build can read a QR code's text at all (it needs libzbar).
bool canReadText();

} // namespace QrTerminal

#endif // TUMOCONSOLE_QRTEXT_H

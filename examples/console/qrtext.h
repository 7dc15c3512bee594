#ifndef TUMOCONSOLE_QRTEXT_H
#define TUMOCONSOLE_QRTEXT_H

#include "qrterminal.h"

#include <QString>

namespace QrTerminal {

// The text a QR code holds, read from its modules: numeric, alphanumeric and byte segments (bytes as
// UTF-8; ECI designators are skipped). Reads clean symbols only: empty when the format information
// does not match, when any block fails its Reed-Solomon check (nothing is corrected) or when a
// segment of another kind (Kanji, structured append) appears.
QString readText(const Modules& modules);

} // namespace QrTerminal

#endif // TUMOCONSOLE_QRTEXT_H

#ifndef TUMOORIGIN_H
#define TUMOORIGIN_H

#include <QString>

// An origin as the settings take it: "scheme://host" or "scheme://host:port" and nothing else (no
// user, path, query, fragment or trailing slash). Returns it with scheme and host in lower case, or
// an empty string when text is no origin of scheme. A port of 0 is no port; portRequired refuses an
// origin without one.
QString canonicalOrigin(const QString& text, const QString& scheme, bool portRequired);

#endif // TUMOORIGIN_H

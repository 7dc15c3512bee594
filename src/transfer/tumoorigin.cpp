#include "transfer/tumoorigin.h"

#include <QUrl>

QString canonicalOrigin(const QString& text, const QString& scheme, bool portRequired)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != scheme || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.port() == 0 || (portRequired && url.port() < 0))
        return QString();
    // What QUrl lets pass beside the parts it reports ("@host", "host:", "host?", "host#") makes the
    // text differ from the origin rebuilt from scheme, host and port.
    const QString host =
        url.host().contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(url.host()) : url.host();
    const QString origin = scheme + QStringLiteral("://") + host +
                           (url.port() > 0 ? QStringLiteral(":%1").arg(url.port()) : QString());
    return origin.compare(text, Qt::CaseInsensitive) == 0 ? origin : QString();
}

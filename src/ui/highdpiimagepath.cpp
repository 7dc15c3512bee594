#include "ui/highdpiimagepath.h"

#include <QFile>
#include <QGuiApplication>

QString highDpiImagePath(const QString& path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // Without a QGuiApplication there is no screen to ask: treat it as ratio 1.
    const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    const qreal ratio = app ? app->devicePixelRatio() : 1.0;
    if (ratio > 1.9 && dot > 0) {
        const QString candidate = QString(path).insert(dot, QLatin1String("@2x"));
        if (QFile::exists(candidate))
            return candidate;
    }
    return path;
}

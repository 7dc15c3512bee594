// tumo-session-peek: prints the session a host left in the default store, token included, for
// scripts/check-windows.sh to search every registry value, file and output for. A test tool only:
// no host has a way to read the clear token back.
//
//   tumo-session-peek.exe      prints "tid N" and "token TEXT" (empty when there is none)

#include "account/tumostore.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString store = TumoStore::defaultStorePath();
    const qint64 tid = TumoStore::value(store, QStringLiteral("tid")).toLongLong();
    const QString token = TumoStore::tokenFromStored(TumoStore::value(store, QStringLiteral("token")));
    std::printf("tid %lld\ntoken %s\n", static_cast<long long>(tid), token.toUtf8().constData());
    return 0;
}

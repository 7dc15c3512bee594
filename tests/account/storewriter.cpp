// Another process writing the store, as another host of the same user would.
//   tumo_store_writer set FILE KEY VALUE   writes one value (digits as an integer) and ends
//   tumo_store_writer pairs FILE GROUP     writes GROUP/userinfo "reply-<i>" with GROUP/expire i in
//                                          one write, for i = 1, 2, ..., printing i once it is
//                                          written, until killed
// Run by the store tests with the test's HOME and XDG folders.

#include "account/tumostore.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true); // the folders the test itself uses
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("set")) {
        bool digits = false;
        const qlonglong number = args.at(4).toLongLong(&digits);
        const QVariant value = digits ? QVariant(number) : QVariant(args.at(4));
        TumoStore::write(args.at(2), {{args.at(3), value}});
        return 0;
    }
    if (args.size() == 4 && args.at(1) == QLatin1String("pairs")) {
        const QString group = args.at(3);
        for (qlonglong i = 1;; ++i) {
            TumoStore::write(args.at(2),
                             {{group + QStringLiteral("/userinfo"), QStringLiteral("reply-%1").arg(i)},
                              {group + QStringLiteral("/expire"), i}});
            std::printf("%lld\n", i);
            std::fflush(stdout);
        }
    }
    return 2;
}

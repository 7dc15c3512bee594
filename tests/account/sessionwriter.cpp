// Signs in over and over in a process of its own, as another host of the same user would.
//   tumo_session_writer COUNT BASE          session i is t_id (base + i) with the token "tok-<t_id>"
//   tumo_session_writer again COUNT NAME TID...
//                                           signs the accounts TID... in again in turn, COUNT times,
//                                           session i with the token "tok-<t_id>-<NAME>-<i>" (the
//                                           same length for every i below a million)
// Run by the store tests with the test's HOME and XDG folders.

#include "accountprobe.h"

#include <QCoreApplication>
#include <QStandardPaths>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true); // the folders the test itself uses
    const QStringList args = app.arguments();
    AccountProbe<> account;
    if (args.size() >= 5 && args.at(1) == QLatin1String("again")) {
        const int count = args.at(2).toInt();
        const QString name = args.at(3);
        const QStringList tids = args.mid(4);
        for (int i = 0; i < count; ++i) {
            const qint64 tid = tids.at(i % tids.size()).toLongLong();
            account.setSession(
                tid, QStringLiteral("tok-%1-%2-%3").arg(tid).arg(name).arg(i, 6, 10, QLatin1Char('0')));
        }
        return 0;
    }
    if (args.size() != 3)
        return 2;
    const int count = args.at(1).toInt();
    const qint64 base = args.at(2).toLongLong();
    for (int i = 0; i < count; ++i) {
        const qint64 tid = base + i;
        account.setSession(tid, QStringLiteral("tok-%1").arg(tid));
    }
    return 0;
}

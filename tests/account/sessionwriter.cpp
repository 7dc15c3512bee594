// Signs in and out over and over in a process of its own, as another host of the same user would:
// session i is t_id (base + i) with the token "tok-<t_id>". Usage: tumo_session_writer COUNT BASE
// Run by tst_tumostore with the test's HOME and XDG folders.

#include "accountprobe.h"

#include <QCoreApplication>
#include <QStandardPaths>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    QStandardPaths::setTestModeEnabled(true); // the folders the test itself uses
    const int count = QByteArray(argv[1]).toInt();
    const qint64 base = QByteArray(argv[2]).toLongLong();
    AccountProbe<> account;
    for (int i = 0; i < count; ++i) {
        const qint64 tid = base + i;
        account.setSession(tid, QStringLiteral("tok-%1").arg(tid));
    }
    return 0;
}

// Another process writing the store, as another host of the same user would.
//   tumo_store_writer set FILE KEY VALUE     writes one value (digits as an integer) and ends
//   tumo_store_writer pairs FILE GROUP       writes GROUP/userinfo "reply-<i>" with GROUP/expire i in
//                                            one write, for i = 1, 2, ..., printing i once it is
//                                            written, until killed
//   tumo_store_writer many FILE GROUP COUNT  writes GROUP/<i> = i for i = 1 ... COUNT, one write each,
//                                            printing "refused GROUP/<i>" for a write the store refused
//   tumo_store_writer qsettings FILE GROUP COUNT   the same through QSettings alone, as a program of
//                                            another kind that shares the file would, printing
//                                            "ready" once QSettings has read the file
//   tumo_store_writer await FILE KEY VALUE   prints "ready", writes the value once a line comes on
//                                            standard input, prints "written"
//   tumo_store_writer take FILE PAUSE HOLD   takes QSettings' lock file of FILE as QLockFile does, but
//                                            PAUSE ms between creating and holding it (a program of
//                                            another kind that the scheduler put aside), printing
//                                            "created" once it exists; holds it HOLD ms, removes
//                                            it; exit code 0 when it was its own all along, 3 when
//                                            someone took it, 4 when it could not be created
//   tumo_store_writer turns FILE HOLD COUNT  keeps an empty lock file of FILE there, a new one every
//                                            HOLD ms, COUNT in all (programs of another kind taking
//                                            the lock one after another, each put aside between
//                                            creating and holding it), printing "turning" once the
//                                            first exists; removes the last; exit code 0 when each
//                                            was its own until the next, 3 when one was removed
// Run by the store tests with the test's HOME and XDG folders.

#include "account/tumostore.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QVariant parsed(const QString& text)
{
    bool digits = false;
    const qlonglong number = text.toLongLong(&digits);
    return digits ? QVariant(number) : QVariant(text);
}

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

bool sameFile(int fd, const QByteArray& name)
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &held) == 0 && ::stat(name.constData(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

int takeLock(const QString& file, int pauseMs, int holdMs)
{
    const QByteArray name = QFile::encodeName(file + QStringLiteral(".lock"));
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return 4;
    say("created");
    QThread::msleep(pauseMs);
    bool own = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, name);
    const QByteArray who = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                           QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() + '\n' +
                           QSysInfo::machineHostName().toUtf8() + '\n';
    own = ::write(fd, who.constData(), size_t(who.size())) == who.size() && own;
    QThread::msleep(holdMs);
    own = sameFile(fd, name) && own;
    if (own)
        ::unlink(name.constData());
    ::close(fd);
    return own ? 0 : 3;
}

int takeTurns(const QString& file, int holdMs, int count)
{
    const QByteArray name = QFile::encodeName(file + QStringLiteral(".lock"));
    const QByteArray next = name + ".next";
    int current = -1;
    for (int turn = 0; turn < count; ++turn) {
        if (current >= 0 && !sameFile(current, name))
            return 3;
        // Made beside it and renamed over it, so that a lock file is there all the while.
        const int fd = ::open(next.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::rename(next.constData(), name.constData()) != 0)
            return 4;
        if (current >= 0)
            ::close(current);
        current = fd;
        if (turn == 0)
            say("turning");
        QThread::msleep(holdMs);
    }
    const bool own = sameFile(current, name);
    if (own)
        ::unlink(name.constData());
    ::close(current);
    return own ? 0 : 3;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true); // the folders the test itself uses
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("set")) {
        TumoStore::write(args.at(2), {{args.at(3), parsed(args.at(4))}});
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
    if (args.size() == 5 && args.at(1) == QLatin1String("many")) {
        const QString group = args.at(3);
        const int count = args.at(4).toInt();
        // A refused write (the store held by others for longer than a write waits) is said, so that
        // the racing tests tell it from a value the store lost.
        for (int i = 1; i <= count; ++i) {
            const QString key = QStringLiteral("%1/%2").arg(group).arg(i);
            if (TumoStore::write(args.at(2), {{key, i}}) == TumoStore::kRefused)
                say(QStringLiteral("refused %1").arg(key).toUtf8().constData());
        }
        return 0;
    }
    if (args.size() == 5 && args.at(1) == QLatin1String("qsettings")) {
        const QString group = args.at(3);
        const int count = args.at(4).toInt();
        QSettings settings(args.at(2), QSettings::IniFormat);
        say("ready"); // read the file: a rewrite renamed in during that read would go unseen
        for (int i = 1; i <= count; ++i) {
            settings.setValue(QStringLiteral("%1/%2").arg(group).arg(i), i);
            settings.sync();
        }
        return settings.status() == QSettings::NoError ? 0 : 1;
    }
    if (args.size() == 5 && args.at(1) == QLatin1String("await")) {
        TumoStore::value(args.at(2), args.at(3)); // the store opened before the signal
        say("ready");
        std::string line;
        std::getline(std::cin, line);
        TumoStore::write(args.at(2), {{args.at(3), parsed(args.at(4))}});
        say("written");
        return 0;
    }
    if (args.size() == 5 && args.at(1) == QLatin1String("take"))
        return takeLock(args.at(2), args.at(3).toInt(), args.at(4).toInt());
    if (args.size() == 5 && args.at(1) == QLatin1String("turns"))
        return takeTurns(args.at(2), args.at(3).toInt(), args.at(4).toInt());
    return 2;
}

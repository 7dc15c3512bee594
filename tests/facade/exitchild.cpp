// A host that leaves main while its users' requests are still running, in one of the ways real
// hosts do. Usage: tumo_exit_child HOW WHEN USERS
//   HOW   leaked      the users are never deleted
//         static      a static in main holds them: deleted after main has returned
//         global      a global holds them: deleted after main has returned, after every later static
//         after-app   deleted in main after the application object is gone, once each has asked for
//                     its profile again there
//         exit        exit() called from the event loop: the application object is never destroyed
//   WHEN  connecting  leave the event loop 2 ms after the requests start, while they connect and
//                     shake hands
//         waiting     leave it when a line arrives on stdin: the server holds every request
// The users cycle through the login types: profile load, SMS-code request, QR code request. Run by
// tst_processexit with the test's folders and its server. Prints "leaving" as it leaves the loop.

#include "tumouser.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using Users = std::vector<std::unique_ptr<TumoUser>>;

Users g_users;
Users* g_leaked = nullptr; // as a host's global pointer that nobody deletes

namespace {

void startRequests(Users& users, int count)
{
    for (int i = 0; i < count; ++i) {
        const auto type = static_cast<Tumo::LT>(i % 3);
        auto user = std::make_unique<TumoUser>(type);
        user->init(Tumo::SU_Primary, nullptr, nullptr); // the QR code request for LT_Weixin
        if (type == Tumo::LT_Account)
            user->reLoadUserInfo();
        else if (type == Tumo::LT_Phone)
            user->getAuthCode(QStringLiteral("13800138000"), QStringLiteral("86"));
        users.push_back(std::move(user));
    }
}

void leave(bool callExit)
{
    std::puts("leaving");
    std::fflush(stdout);
    if (callExit)
        std::exit(0);
    QCoreApplication::quit();
}

// Runs the event loop until the moment WHEN names, then leaves it (or the process, from within it).
void runUntilLeaving(QCoreApplication& app, bool onGoLine, bool callExit)
{
    if (!onGoLine) {
        QTimer::singleShot(2, &app, [callExit] { leave(callExit); });
        app.exec();
        return;
    }
    std::thread reader([&app, callExit] {
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            std::fputs("no go line\n", stderr);
        QMetaObject::invokeMethod(
            &app, [callExit] { leave(callExit); }, Qt::QueuedConnection);
    });
    app.exec();
    reader.join();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const QByteArray how = argv[1];
    const bool onGoLine = QByteArray(argv[2]) == "waiting";
    const int count = QByteArray(argv[3]).toInt();
    QStandardPaths::setTestModeEnabled(true); // the folders the test itself uses

    if (how == "leaked") {
        QCoreApplication app(argc, argv);
        g_leaked = new Users;
        startRequests(*g_leaked, count);
        runUntilLeaving(app, onGoLine, false);
        return 0;
    }
    if (how == "static") {
        QCoreApplication app(argc, argv);
        static Users users;
        startRequests(users, count);
        runUntilLeaving(app, onGoLine, false);
        return 0;
    }
    if (how == "global") {
        QCoreApplication app(argc, argv);
        startRequests(g_users, count);
        runUntilLeaving(app, onGoLine, false);
        return 0;
    }
    if (how == "after-app") {
        Users users;
        {
            QCoreApplication app(argc, argv);
            startRequests(users, count);
            runUntilLeaving(app, onGoLine, false);
        }
        for (auto& user : users)
            user->reLoadUserInfo();
        users.clear();
        return 0;
    }
    if (how == "exit") {
        QCoreApplication app(argc, argv);
        Users users;
        startRequests(users, count);
        runUntilLeaving(app, onGoLine, true);
        return 3; // exit() does not return
    }
    return 2;
}

#include "bench.h"

#include <QThread>

#include <memory>
#include <vector>

namespace Bench {

#ifdef TUMOBENCH_EXIT_GUARD
// What the end of the application object does when the host leaves main with users whose transfers
// are stalled: the guard cancels them and waits for their threads. Once only: no transfer starts
// after it, so it comes last.
void leaveWithTransfersRunning(Run& run)
{
    const int perState = 6;
    BlackHole blackHole;
    TestHttpsServer::Response stall;
    stall.stall = true;
    run.server.setResponse(kProfilePath, stall);
    const ProcStatus before = procStatus();
    const int requestsBefore = run.server.requestCount(kProfilePath);
    std::vector<std::unique_ptr<TumoUser>> users;
    for (int i = 0; i < 2 * perState; ++i) {
        if (i == perState) // the rest wait for a TLS handshake that never comes
            qputenv("TUMO_SERVER_PRIMARY",
                    QByteArray("https://127.0.0.1:") + QByteArray::number(blackHole.port()));
        users.push_back(std::make_unique<TumoUser>(Tumo::LT_Account));
        users.back()->init(Tumo::SU_Primary, nullptr, nullptr);
        users.back()->reLoadUserInfo();
    }
    run.server.exportToLibraryEnvironment();
    int failed = run.server.waitForRequests(kProfilePath, requestsBefore + perState, kWaitMs) ? 0 : 1;
    QThread::msleep(300); // past libcurl's first wake after connecting

    QElapsedTimer timer;
    timer.start();
    TumoExitGuard::run();
    const double guardMs = elapsedMs(timer);
    // The transfer threads have ended; the OS may take a moment to reap them.
    QElapsedTimer settle;
    settle.start();
    ProcStatus after = procStatus();
    while (after.threads > before.threads && settle.elapsed() < 2000) {
        QThread::msleep(5);
        after = procStatus();
    }
    const int left = after.threads - before.threads;
    timer.restart();
    users.clear();
    const double deleteMs = elapsedMs(timer);
    run.server.releaseStalls();
    answerEverything(run.server);
    failed += left != 0 ? 1 : 0;

    print(QStringLiteral("### 9. Leaving main with %1 transfers running\n").arg(2 * perState));
    print(QStringLiteral("%1 users wait for the profile the fixture holds, %1 for a TLS handshake that never "
                         "comes; the application object ends (`TumoExitGuard::run()`, its post routine), "
                         "then the users are deleted.\n")
              .arg(perState));
    print(QStringLiteral("| Step | ms | transfer threads left | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|"));
    print(QStringLiteral("| the guard cancels every transfer and waits for its thread | %1 | %2 | %3 |")
              .arg(ms(guardMs))
              .arg(left)
              .arg(failed));
    print(
        QStringLiteral("| deleting the %1 users afterwards | %2 | | |").arg(2 * perState).arg(ms(deleteMs)));
    print(QString());
    run.failures += failed;
}
#endif

} // namespace Bench

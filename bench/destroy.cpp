#include "bench.h"
#include "transfer/tumocurldownload.h"

#include <QThread>

#include <memory>

namespace Bench {

void destroyStalled(Run& run)
{
    BlackHole blackHole;
    // What ends the stall: the TumoUser destroyed, or a bare transfer cancelled or deleted.
    enum Ending { UserDestroyed, TransferCancelled, TransferDeleted };
    struct Case
    {
        Case(const QString& n, bool h, Ending e = UserDestroyed) : name(n), handshake(h), ending(e) {}
        QString name;
        bool handshake; // stalled in the TLS handshake rather than waiting for the response
        Ending ending;
        QVector<double> blocked;
        int failed = 0;
    };
    QVector<Case> cases = {
        {QStringLiteral("request sent, the server never answers"), false},
        {QStringLiteral("TLS handshake never answered"), true},
        {QStringLiteral("bare transfer, request sent: cancel() until its thread ends"), false,
         TransferCancelled},
        {QStringLiteral("bare transfer, request sent: deleted"), false, TransferDeleted},
    };

    TestHttpsServer::Response stall;
    stall.stall = true;
    run.server.setResponse(kProfilePath, stall);
    for (Case& c : cases) {
        // A bare transfer settles for 300 ms before it is ended: half as many of those.
        const int times =
            c.ending == UserDestroyed ? run.config.destructions : (run.config.destructions + 1) / 2;
        for (int i = 0; i < times; ++i) {
            if (c.ending != UserDestroyed) {
                const int before = run.server.requestCount(kProfilePath);
                auto transfer = std::make_unique<TumoCurlDownload>(QStringLiteral("tumobench"), nullptr);
                transfer->setUrl(run.server.url(kProfilePath));
                transfer->start();
                if (!run.server.waitForRequests(kProfilePath, before + 1, kWaitMs))
                    ++c.failed;
                // Past libcurl's first wake, after which only the cancel's wakeup ends the wait soon.
                QThread::msleep(300);
                QElapsedTimer timer;
                timer.start();
                if (c.ending == TransferCancelled) {
                    transfer->cancel();
                    if (!transfer->wait(kWaitMs))
                        ++c.failed;
                } else {
                    transfer.reset();
                }
                c.blocked << elapsedMs(timer);
                transfer.reset();
                run.server.releaseStalls();
                continue;
            }
            if (c.handshake)
                qputenv("TUMO_SERVER_PRIMARY",
                        QByteArray("https://127.0.0.1:") + QByteArray::number(blackHole.port()));
            auto user = std::make_unique<TumoUser>(Tumo::LT_Account);
            Host host;
            user->init(Tumo::SU_Primary, &Host::callback, &host);
            run.server.exportToLibraryEnvironment();
            const int before = run.server.requestCount(kProfilePath);
            user->reLoadUserInfo();
            // Let the transfer reach its stall: the fixture has the request, or the handshake began.
            if (c.handshake)
                QThread::msleep(30);
            else if (!run.server.waitForRequests(kProfilePath, before + 1, kWaitMs))
                ++c.failed;
            QThread::msleep(10);
            QElapsedTimer timer;
            timer.start();
            user.reset();
            c.blocked << elapsedMs(timer);
            if (!host.codes.isEmpty())
                ++c.failed; // the destructor promises no callback
            run.server.releaseStalls();
        }
    }
    answerEverything(run.server);

    print(QStringLiteral("### 5. Destroying a TumoUser whose profile transfer is stalled\n"));
    print(QStringLiteral("| Transfer state | n | median ms | p90 ms | max ms | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|"));
    for (const Case& c : qAsConst(cases)) {
        const Stats s = stats(c.blocked);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                  .arg(c.name)
                  .arg(s.n)
                  .arg(ms(s.median), ms(s.p90), ms(s.max))
                  .arg(c.failed));
        run.failures += c.failed;
    }
    print(QString());
}

} // namespace Bench

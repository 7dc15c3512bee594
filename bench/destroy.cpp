#include "bench.h"

#include <QThread>

#include <memory>

namespace Bench {

void destroyStalled(Run& run)
{
    BlackHole blackHole;
    struct Case
    {
        Case(const QString& n, bool h) : name(n), handshake(h) {}
        QString name;
        bool handshake; // stalled in the TLS handshake rather than waiting for the response
        QVector<double> blocked;
        int failed = 0;
    };
    QVector<Case> cases = {
        {QStringLiteral("request sent, the server never answers"), false},
        {QStringLiteral("TLS handshake never answered"), true},
    };

    TestHttpsServer::Response stall;
    stall.stall = true;
    run.server.setResponse(kProfilePath, stall);
    for (Case& c : cases) {
        for (int i = 0; i < run.config.destructions; ++i) {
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

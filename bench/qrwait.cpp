/*
 * Measures what a QR sign-in costs the client while nobody confirms it. One user shows its code
 * and keeps polling through four phases, which pair a short and a real retry interval with two
 * trust stores. Each phase changes the settings, lets the old schedule run out, then counts the
 * polls seen by the server and the client's CPU time. At the end the user must still be waiting,
 * with no failed transfer.
 */
#include "bench.h"

#include <algorithm>

namespace Bench {

void qrWait(Run& run)
{
    struct Phase
    {
        int intervalMs;
        int runMs;
        bool production; // under the production trust store rather than the test CA as the bundle
        int polls = 0;
        qint64 cpuNs = 0;
    };
    // The seam's short interval first, then the real one.
    const int fastIntervalMs = 20;
    // Also what the interval is set back to after the last phase, since the setting is not tied to
    // this user.
    const int realIntervalMs = 1000;
    QVector<Phase> phases = {{fastIntervalMs, run.config.fastPollMs, false},
                             {fastIntervalMs, run.config.fastPollMs, true},
                             {realIntervalMs, run.config.realPollMs, false},
                             {realIntervalMs, run.config.realPollMs, true}};
    // The counter covers the whole process, so failures of earlier scenarios are subtracted at the
    // end.
    const int failuresBefore = g_transferFailures;

    TumoWeixinPrivate::Testing::setRetryInterval(fastIntervalMs);
    TumoUser user(Tumo::LT_Weixin);
    Host host;
    // A network error ends the wait too; the check below then tells it from a code that was shown.
    Wait shown([&host] { return host.has(Tumo::CB_QrCodeReady) || host.has(Tumo::CB_NetworkError); });
    host.onCallback = [&shown] { shown.check(); };
    user.init(Tumo::SU_Primary, &Host::callback, &host);
    bool ok = shown.run() && host.has(Tumo::CB_QrCodeReady);
    host.onCallback = nullptr;
    runEventLoopFor(200); // the wait has begun and settled into its retries

    int previousInterval = fastIntervalMs;
    for (Phase& phase : phases) {
        // Entered before the settling time, so that polls begun under the other store fall outside
        // the measurement.
        if (phase.production)
            run.production.enter();
        // The settling time is the longer of both intervals plus 50 ms: going from 20 to 1000 ms
        // waits 1050 ms before counting starts.
        TumoWeixinPrivate::Testing::setRetryInterval(phase.intervalMs);
        // The retry already scheduled keeps the old interval.
        runEventLoopFor(std::max(previousInterval, phase.intervalMs) + 50);
        previousInterval = phase.intervalMs;
        const int before = run.server.requestCount(kPollPath);
        run.cpu.start();
        runEventLoopFor(phase.runMs);
        phase.cpuNs = run.cpu.clientNs();
        // Counted at the server as a difference, so polls from settling and earlier phases are
        // left out.
        phase.polls = run.server.requestCount(kPollPath) - before;
        if (phase.production)
            run.production.leave();
        // A phase without a single poll measured nothing and fails the scenario. The real interval
        // needs a run longer than one second: 2100 ms holds about two polls.
        ok = ok && phase.polls > 0;
    }
    TumoWeixinPrivate::Testing::setRetryInterval(realIntervalMs);
    const int transferFailures = g_transferFailures - failuresBefore;
    // A stale code or a network error at any time since the start fails the run, even if polling
    // went on afterwards.
    ok = ok && !host.has(Tumo::CB_QrCodeStale) && !host.has(Tumo::CB_NetworkError) &&
         user.LoginResult() == Tumo::LR_NotConfirmed && transferFailures == 0;

    print(QStringLiteral("### 6. A waiting QR sign-in (every poll refused: not confirmed yet)\n"));
    print(QStringLiteral("| Trust store | Retry interval | measured over | polls | client CPU per poll | "
                         "client CPU per minute |"));
    print(QStringLiteral("|---|---|---:|---:|---:|---:|"));
    for (const Phase& phase : qAsConst(phases)) {
        const QString trust =
            phase.production ? QStringLiteral("production") : QStringLiteral("test CA bundle");
        // Guards the division for a phase without polls.
        const double perPollMs = phase.polls ? phase.cpuNs / 1e6 / phase.polls : 0;
        // With the short interval, a minute is estimated as 60 polls, so 0.5 ms per poll gives 30
        // ms. With the real one, the measured time is scaled by its length: 40 ms over 2100 ms
        // gives 1142.9 ms.
        if (phase.intervalMs != realIntervalMs)
            print(QStringLiteral("| %1 | %2 ms (seam) | %3 s | %4 | %5 ms | %6 ms extrapolated to one poll a "
                                 "second |")
                      .arg(trust)
                      .arg(phase.intervalMs)
                      .arg(phase.runMs / 1000.0)
                      .arg(phase.polls)
                      .arg(ms(perPollMs), ms(perPollMs * 60)));
        else
            print(QStringLiteral("| %1 | %2 ms (real) | %3 s | %4 | %5 ms | %6 ms measured |")
                      .arg(trust)
                      .arg(phase.intervalMs)
                      .arg(phase.runMs / 1000.0)
                      .arg(phase.polls)
                      .arg(ms(perPollMs), ms(phase.cpuNs / 1e6 * 60000.0 / phase.runMs)));
    }
    print(QStringLiteral("\nThe wait ran as it should (callback 1, no callback 2 or 10, LoginResult 4, no "
                         "failed transfer): %1; failed transfers: %2\n")
              .arg(ok ? QStringLiteral("yes") : QStringLiteral("no"))
              .arg(transferFailures));
    // The scenario adds at most one failure, however many of its checks went wrong.
    run.failures += ok ? 0 : 1;
}

} // namespace Bench

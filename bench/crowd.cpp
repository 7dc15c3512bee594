/*
 * Each run creates all users first, then starts their loads back to back and waits in one event
 * loop until as many callbacks as users have arrived. A sampler thread meanwhile polls the
 * process's thread count, because the peak would be gone by the time the loop returns. The
 * baseline is taken with the sampler already running and the users are destroyed before leftover
 * threads are counted, so the order of these steps decides what the figures mean. Each run prints
 * one table row and adds its failures to the shared total.
 */
#include "bench.h"

#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace Bench {

void crowd(Run& run, int section, int size, int runs, bool first)
{
    print(QStringLiteral("### %1. %2 TumoUser objects loading their profiles at once\n")
              .arg(section)
              .arg(size));
    print(QStringLiteral("| Run | last callback ms | median ms | p90 ms | failed | peak threads (library) | "
                         "peak VmHWM MiB | RSS growth MiB | threads left after | listen-queue overflows |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"));
    // The first run meets the fixture's own listen queue, the others a wide one; the last keeps the
    // local store on a memory file system.
    QTemporaryDir memoryFolder(QStringLiteral("/dev/shm/tumobench-XXXXXX"));
    // -1 matches no run. With runs = 3 the first crowd goes through 0 to 4, or 0 to 3 without a
    // memory folder; a later crowd with runs = 2 goes through 1 and 2.
    const int memoryRun = first && memoryFolder.isValid() ? runs + 1 : -1;
    const int lastRun = memoryRun > 0 ? memoryRun : runs;
    for (int r = first ? 0 : 1; r <= lastRun; ++r) {
        QString label = QString::number(r);
        if (r == 0)
            label += QStringLiteral(" (fixture backlog 5)");
        // Widened once and kept for the following runs: 100 users ask for 256, 1000 users for
        // 2000.
        if (r == 1 && !run.server.setListenBacklog(std::max(256, 2 * size)))
            print(QStringLiteral("(the fixture's listen queue could not be widened)"));
        if (r == memoryRun) {
            label += QStringLiteral(" (store on a memory file system)");
            TumoUser::setLInfoSavePath(memoryFolder.path() + QStringLiteral("/store.ini"));
        }
        std::atomic<bool> sampling{true};
        // Only the sampler writes this, so comparing and then storing needs no lock. A peak
        // shorter than the 1 ms pause can be missed.
        std::atomic<int> peakThreads{0};
        std::thread sampler([&] {
            while (sampling) {
                const int threads = procStatus().threads;
                if (threads > peakThreads)
                    peakThreads = threads;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Gives the sampler time to start, so the baseline includes it and the peak column can
        // subtract it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ProcStatus before = procStatus(); // the sampler included
        const qint64 overflowsBefore = listenOverflows();
        resetPeakRss();

        std::vector<std::unique_ptr<TumoUser>> users;
        std::vector<std::unique_ptr<Host>> hosts;
        int finished = 0;
        Wait all([&] { return finished == size; });
        for (int i = 0; i < size; ++i) {
            // Allocated singly because init() receives the address, which must not move as the
            // vector grows.
            hosts.push_back(std::make_unique<Host>());
            Host* host = hosts.back().get();
            host->onCallback = [&finished, &all] {
                // Counts callbacks whatever their code, so a network error also brings the wait
                // nearer its end.
                ++finished;
                all.check();
            };
            users.push_back(std::make_unique<TumoUser>(Tumo::LT_Account));
            users.back()->init(Tumo::SU_Primary, &Host::callback, host);
        }
        QElapsedTimer timer;
        timer.start();
        const int failuresBefore = g_transferFailures;
        const qint64 startNs = runClock().nsecsElapsed();
        for (auto& user : users)
            user->reLoadUserInfo();
        // The result is not needed: users still silent after 30 s show up in withoutProfile.
        all.run(30000);
        const double lastMs = elapsedMs(timer);
        sampling = false;
        sampler.join();

        QVector<double> doneMs;
        // The larger of this and the logged failures is reported, so one load seen by both isn't
        // counted twice: 3 logged and 1 without a profile give 3.
        int withoutProfile = 0;
        for (int i = 0; i < size; ++i) {
            const Host& host = *hosts[size_t(i)];
            if (!host.has(Tumo::CB_UserInfoLoaded)) {
                ++withoutProfile;
                continue;
            }
            // Measured from the common start, so a user's figure includes the time spent starting
            // those before it.
            doneMs << (host.at(Tumo::CB_UserInfoLoaded) - startNs) / 1e6;
        }
        // A failed transfer ends in callback 6 all the same when a kept copy stands in for it.
        const int failed = std::max(g_transferFailures - failuresBefore, withoutProfile);
        const ProcStatus peak = procStatus();
        const qint64 overflows = listenOverflows() - overflowsBefore;
        // Must come while the hosts still exist, since the users hold pointers to them.
        users.clear();
        // The transfers' threads are joined by the destructors; give the OS a moment to reap them.
        QElapsedTimer settle;
        settle.start();
        ProcStatus after = procStatus();
        // The baseline counted the sampler, now joined: with 6 threads before, this waits for 5,
        // for at most 2 s.
        while (after.threads > before.threads - 1 && settle.elapsed() < 2000) {
            QThread::msleep(5);
            after = procStatus();
        }
        const int left = after.threads - (before.threads - 1); // the sampler has ended
        const Stats done = stats(doneMs);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 |")
                  .arg(label)
                  .arg(ms(lastMs), ms(done.median), ms(done.p90))
                  .arg(failed)
                  .arg(peakThreads - before.threads)
                  .arg(QString::number(peak.hwmKb / 1024.0, 'f', 1),
                       QString::number((peak.hwmKb - before.rssKb) / 1024.0, 'f', 1))
                  .arg(left)
                  .arg(overflows));
        // Leftover threads add one failure per run, however many there are; listen-queue overflows
        // are only reported.
        run.failures += failed + (left != 0 ? 1 : 0);
    }
    // Moves the store path off the temporary folder, which is deleted when this function returns.
    TumoUser::setLInfoSavePath(QString());
    print(QString());
}

} // namespace Bench

// tumobench: loopback HTTPS benchmarks of the account library, printed as Markdown tables: one
// request against bare libcurl and QNetworkAccessManager, trust stores, a process's first request
// (child processes of this program), a phone sign-in, destruction during a stall, a waiting QR
// sign-in, 100 and 1000 accounts at once, leaving main with transfers running. Each scenario is a
// file of its own (bench.h lists them) and is run by its name here.
//
// Every figure is taken on the client side: the HTTPS fixture runs in this process, so its threads'
// CPU time is subtracted from the process's, and its threads from every thread count.

#include "bench.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSysInfo>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sched.h>

using namespace Bench;

namespace {

// A scenario: its name on the command line, its section of the tables, what it runs.
struct Scenario
{
    const char* name;
    const char* section;
    std::function<void(Run&)> run;
};

const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> table = {
        {"requests", "1. One profile request on loopback HTTPS", requestLatency},
        {"trust", "2. Trust stores", trustStores},
        {"first-request", "3. A process's first request", firstRequest},
        {"phone-sign-in", "4. Phone sign-in end to end", phoneSignIn},
        {"destroy", "5. Destroying a TumoUser whose profile transfer is stalled", destroyStalled},
        {"qr-wait", "6. A waiting QR sign-in", qrWait},
        {"crowd", "7. 100 TumoUser objects loading their profiles at once",
         [](Run& run) { crowd(run, 7, run.config.crowdSize, run.config.crowdRuns, true); }},
        {"big-crowd", "8. 1000 TumoUser objects loading their profiles at once",
         [](Run& run) { crowd(run, 8, run.config.bigCrowdSize, run.config.bigCrowdRuns, false); }},
#ifdef TUMOBENCH_EXIT_GUARD
        {"leave-main", "9. Leaving main with transfers running", leaveWithTransfersRunning},
#endif
    };
    return table;
}

const Scenario* findScenario(const QString& name)
{
    for (const Scenario& scenario : scenarios()) {
        if (name == QLatin1String(scenario.name))
            return &scenario;
    }
    return nullptr;
}

void usage(std::FILE* to)
{
    std::fprintf(to, "usage: tumobench [--quick] [--only SCENARIO[,SCENARIO...]]\n"
                     "  --quick  fewer repetitions, for a smoke run\n"
                     "  --only   the named scenarios only, in the order below\n"
                     "scenarios:\n");
    for (const Scenario& scenario : scenarios())
        std::fprintf(to, "  %-14s %s\n", scenario.name, scenario.section);
}

QString cpuModel()
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    return QStringLiteral("unknown");
}

QString memoryTotal()
{
    QFile f(QStringLiteral("/proc/meminfo"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = f.readLine().simplified().split(' ');
        if (parts.size() >= 2)
            return QStringLiteral("%1 GiB").arg(parts[1].toLongLong() / 1024.0 / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("unknown");
}

} // namespace

int main(int argc, char** argv)
{
    // A run that hangs must not hold a CI machine.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        std::fprintf(stderr, "tumobench: still running after 5 minutes, giving up\n");
        std::_Exit(3);
    }).detach();

    // The token key lives in a key file, not a Secret Service, so that runs compare across machines.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (argc > 1 && std::strcmp(argv[1], "--first-request") == 0) { // a child of firstRequest()
        QCoreApplication app(argc, argv);
        return firstRequestChild(app.arguments().mid(2));
    }
    TestEnvironment environment;
    QCoreApplication app(argc, argv);
    // The library logs to Qt's debug output when the host sets no log callback; keep it off the table.
    qInstallMessageHandler(&dropMessage);

    const QStringList args = app.arguments().mid(1);
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        usage(stdout);
        return 0;
    }
    QStringList only;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--only") && i + 1 < args.size()) {
            only = args.at(++i).split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (args.at(i) != QLatin1String("--quick")) {
            usage(stderr);
            return 2;
        }
    }
    for (const QString& name : qAsConst(only)) {
        if (!findScenario(name)) {
            std::fprintf(stderr, "tumobench: no scenario named '%s'\n", qPrintable(name));
            usage(stderr);
            return 2;
        }
    }

    Config config;
    if (args.contains(QStringLiteral("--quick"))) {
        config.rounds = 1;
        config.blockSize = 10;
        config.signIns = 5;
        config.destructions = 5;
        config.fastPollMs = 500;
        config.realPollMs = 2100;
        config.crowdRuns = 1;
        config.bigCrowdRuns = 1;
        config.firstRequests = 3;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const QVector<int> ownThreads = threadIds();
    TestHttpsServer server;
    if (!server.start()) {
        std::fprintf(stderr, "tumobench: the HTTPS fixture did not start\n");
        return 1;
    }
    QThread::msleep(100); // its thread pool is up
    QVector<int> serverThreads;
    for (int tid : threadIds()) {
        if (!ownThreads.contains(tid))
            serverThreads << tid;
    }
    CpuMeter cpu;
    cpu.setServerThreads(serverThreads);
    server.exportToLibraryEnvironment();
    answerEverything(server);

    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    print(QStringLiteral("## tumobench run, %1\n").arg(QDateTime::currentDateTime().toString(Qt::ISODate)));
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int nproc = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 0;
    print(QStringLiteral("- machine: %1 cores (nproc), %2, %3 memory; kernel %4")
              .arg(nproc)
              .arg(cpuModel(), memoryTotal(), QSysInfo::kernelVersion()));
    print(QStringLiteral("- Qt %1, libcurl %2 (%3); store folder %4")
              .arg(QString::fromLatin1(qVersion()), QString::fromLatin1(curl->version),
                   QString::fromLatin1(curl->ssl_version), environment.home()));
    print(
        QStringLiteral("- fixture: TestHttpsServer on 127.0.0.1 in this process, %1 threads (not counted)\n")
            .arg(cpu.serverThreadCount()));

    ProductionTrust production(environment.home() + QStringLiteral("/production-trust"));
    if (!production.isValid()) {
        std::fprintf(stderr, "tumobench: the production trust store could not be set up\n");
        return 1;
    }
    Run run{config, server, cpu, production};
    QElapsedTimer total;
    total.start();
    // In the table's order: the exit guard's scenario ends every transfer for good.
    for (const Scenario& scenario : scenarios()) {
        if (only.isEmpty() || only.contains(QLatin1String(scenario.name)))
            scenario.run(run);
    }
    print(QStringLiteral("Whole run: %1 s; failed measurements: %2")
              .arg(total.elapsed() / 1000.0, 0, 'f', 1)
              .arg(run.failures));
    curl_global_cleanup();
    return run.failures == 0 ? 0 : 1;
}

#include "bench.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace Bench {

namespace {

// The value after option in a child's arguments ("--bundle FILE"), or an empty string.
QString optionValue(const QStringList& args, const QString& option)
{
    const int at = args.indexOf(option);
    return at >= 0 ? args.value(at + 1) : QString();
}

} // namespace

// The child's side: one TumoUser (or bare libcurl) in a fresh process, its first profile request
// and three more. args: the kind ("test", "production", "bundle" or "curl"), then "--ca-folder DIR"
// and "--bundle FILE" for the trust, "--idle" for a first request 200 ms after the TumoUser is made.
// Prints "first=… use=… cpu=… later=… ok=1": the first request (call to callback), the first use
// (from making the TumoUser, or from curl_global_init), the process's CPU over the first use, the
// median of the later requests, in ms.
int firstRequestChild(const QStringList& args)
{
    qInstallMessageHandler(&dropMessage);
    QStandardPaths::setTestModeEnabled(true); // the parent's folders, through its HOME
    const QString kind = args.value(0);
    const QString bundle = optionValue(args, QStringLiteral("--bundle"));
    if (kind == QLatin1String("production")) {
#ifdef TUMOBENCH_TRUST_SEAM
        qunsetenv("TUMO_CA_BUNDLE");
        TumoTrust::Testing::setSystemStore(kSystemBundle, optionValue(args, QStringLiteral("--ca-folder")));
#else
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(bundle));
#endif
    } else if (kind == QLatin1String("bundle")) {
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(bundle));
    }
    double first = 0, use = 0, cpu = 0;
    QVector<double> later;
    bool ok = true;
    const qint64 cpuBefore = processCpuNs();
    QElapsedTimer timer;
    timer.start();
    if (kind == QLatin1String("curl")) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const QByteArray url = qgetenv("TUMO_SERVER_PRIMARY") + kProfilePath.toUtf8();
        const QByteArray ca = qgetenv("TUMO_CA_BUNDLE");
        const QByteArray body = "e_id=0123456789abcdef0123456789abcdef&t_id=0&token=";
        const Outcome o = curlProfile(url, body, ca);
        first = o.ms;
        use = elapsedMs(timer);
        cpu = (processCpuNs() - cpuBefore) / 1e6;
        ok = o.ok;
        for (int i = 0; i < 3; ++i) {
            const Outcome next = curlProfile(url, body, ca);
            later << next.ms;
            ok = ok && next.ok;
        }
        curl_global_cleanup();
    } else {
        TumoUser user(Tumo::LT_Account);
        Host host;
        user.setProductID(7, QStringLiteral("TumoBench"));
        user.init(Tumo::SU_Primary, &Host::callback, &host);
        if (args.contains(QLatin1String("--idle"))) // a host that shows its window first
            runEventLoopFor(200);
        const Outcome o = libraryProfile(user, host);
        first = o.ms;
        use = elapsedMs(timer);
        cpu = (processCpuNs() - cpuBefore) / 1e6;
        ok = o.ok;
        for (int i = 0; i < 3; ++i) {
            const Outcome next = libraryProfile(user, host);
            later << next.ms;
            ok = ok && next.ok;
        }
    }
    std::printf("first=%f use=%f cpu=%f later=%f ok=%d\n", first, use, cpu, stats(later).median, ok ? 1 : 0);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// The parent's side: fresh child processes of this program, each kind in turn.
void firstRequest(Run& run)
{
    struct Kind
    {
        Kind(const QString& n, const QStringList& a) : name(n), args(a) {}
        QString name;
        QStringList args;
        QVector<double> first, use, cpu, later;
        int failed = 0;
    };
    QVector<Kind> kinds = {
        {QStringLiteral("TumoUser, test CA bundle"), {QStringLiteral("test")}},
        {QStringLiteral("TumoUser, production trust store"),
         {QStringLiteral("production"), QStringLiteral("--ca-folder"), run.production.folder(),
          QStringLiteral("--bundle"), run.production.combinedBundle()}},
    };
    kinds << Kind(
        QStringLiteral("TumoUser, production trust store, first request 200 ms after the TumoUser is made"),
        {QStringLiteral("production"), QStringLiteral("--ca-folder"), run.production.folder(),
         QStringLiteral("--bundle"), run.production.combinedBundle(), QStringLiteral("--idle")});
    if (QFileInfo::exists(kSystemBundle))
        kinds << Kind(
            QStringLiteral("TumoUser, TUMO_CA_BUNDLE = Debian's bundle and the test CA (%1 certificates)")
                .arg(run.production.combinedCount()),
            {QStringLiteral("bundle"), QStringLiteral("--bundle"), run.production.combinedBundle()});
    kinds << Kind(QStringLiteral("bare libcurl, fresh easy handle, test CA bundle"),
                  {QStringLiteral("curl")});
    for (int i = 0; i < run.config.firstRequests; ++i) {
        for (Kind& kind : kinds) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        QStringList{QStringLiteral("--first-request")} + kind.args);
            const bool ended = child.waitForFinished(30000);
            QHash<QByteArray, QByteArray> figures; // "name=value" each
            for (const QByteArray& figure : child.readAllStandardOutput().simplified().split(' ')) {
                const int equals = figure.indexOf('=');
                if (equals > 0)
                    figures.insert(figure.left(equals), figure.mid(equals + 1));
            }
            if (!ended || child.exitCode() != 0 || figures.value("ok") != "1") {
                ++kind.failed;
                continue;
            }
            kind.first << figures.value("first").toDouble();
            kind.use << figures.value("use").toDouble();
            kind.cpu << figures.value("cpu").toDouble();
            kind.later << figures.value("later").toDouble();
        }
    }
    print(QStringLiteral("### 3. A process's first request\n"));
    print(
        QStringLiteral("Each a fresh child process of the bench (the fixture stays in the parent): its first "
                       "profile request, then three more.\n"));
    print(
        QStringLiteral("| Client | n | first request, median ms | p90 ms | from making the TumoUser "
                       "(or curl_global_init), median ms | process CPU to there, median ms | later requests, "
                       "median ms | first − later ms | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|"));
    for (const Kind& kind : qAsConst(kinds)) {
        const Stats first = stats(kind.first);
        const double later = stats(kind.later).median;
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 |")
                  .arg(kind.name)
                  .arg(first.n)
                  .arg(ms(first.median), ms(first.p90), ms(stats(kind.use).median),
                       ms(stats(kind.cpu).median), ms(later), ms(first.median - later))
                  .arg(kind.failed));
        run.failures += kind.failed;
    }
    print(QString());
}

} // namespace Bench

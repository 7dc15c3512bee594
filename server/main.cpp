// tumo-account-server: the development account server. Serves the account API of the TumoUser
// library over HTTPS on this machine, with SMS codes delivered to an outbox and WeChat sign-ins
// confirmed on a local web page. See docs/server.md.

#include "accountservice.h"
#include "accountstore.h"
#include "connectionguard.h"
#include "devcertificates.h"
#include "httpfrontend.h"
#include "outbox.h"
#include "peeraddress.h"
#include "router.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <csignal>
#include <cstdio>

using namespace TumoServer;

namespace {

// Number of the last stop signal, 0 while none has come. The handler writes it, possibly
// interrupting other code at any point, and the poll timer in main() reads it, so a plain int
// would leave that hand-over undefined.
std::atomic<int> g_stopSignal{0};

// C linkage is the form std::signal() takes portably. The handler does nothing beyond one store:
// allocating, locking or calling Qt here could deadlock if the signal lands in the middle of such
// a call.
extern "C" void onStopSignal(int signal)
{
    g_stopSignal = signal;
}

// Machine-readable start-up lines on stdout, flushed at once: scripts wait for "listening".
void announce(const QString& key, const QString& value)
{
    // Both strings go into one arg() call, so a value that itself contains "%1", as a folder name
    // may, is not substituted a second time.
    std::fputs(QStringLiteral("%1 %2\n").arg(key, value).toUtf8().constData(), stdout);
    // A stdout that leads to a pipe is buffered in blocks; without the flush a waiting script
    // would not see the line until much later.
    std::fflush(stdout);
}

// Ends the process with status 1. std::exit() does not unwind main(), so the destructors of its
// local objects do not run on this path.
[[noreturn]] void fail(const QString& message)
{
    std::fputs(QStringLiteral("tumo-account-server: %1\n").arg(message).toLocal8Bit().constData(), stderr);
    std::exit(1);
}

// Reads an option's value, or its default when it was not given, so parser.process() must have
// run. Both bounds are inclusive: for the port 0 and 65535 pass, while 65536, "80x" and an empty
// value end the program.
int intOption(const QCommandLineParser& parser, const QString& name, int minimum, int maximum)
{
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < minimum || value > maximum)
        fail(QStringLiteral("--%1 takes a whole number from %2 to %3").arg(name).arg(minimum).arg(maximum));
    return value;
}

QString hostForUrl(const QString& address)
{
    return address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(address) : address;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Set before the default data folder is looked up below, because QStandardPaths builds
    // AppDataLocation from the application name.
    QCoreApplication::setApplicationName(QStringLiteral("tumo-account-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TUMO_SERVER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Development account server for the TumoUser library."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QString defaultData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    parser.addOptions({
        {QStringLiteral("data"), QStringLiteral("Folder for the database, certificates and outbox."),
         QStringLiteral("dir"), defaultData},
        {QStringLiteral("address"), QStringLiteral("Address to listen on."), QStringLiteral("address"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one."),
         QStringLiteral("port"), QStringLiteral("8443")},
        {QStringLiteral("session-days"),
         QStringLiteral("Lifetime of new sessions in days (fractions allowed)."), QStringLiteral("days"),
         QStringLiteral("30")},
        {QStringLiteral("latency-ms"), QStringLiteral("Delay before answering each library request."),
         QStringLiteral("ms"), QStringLiteral("0")},
        {QStringLiteral("drop-percent"),
         QStringLiteral("Share of library requests answered with HTTP 503 instead."),
         QStringLiteral("percent"), QStringLiteral("0")},
        {QStringLiteral("head-deadline-ms"),
         QStringLiteral("Time a connection has for its TLS handshake and request head."),
         QStringLiteral("ms"), QString::number(ConnectionGuard::kDefaultHeadDeadlineMs)},
        {QStringLiteral("body-min-rate"),
         QStringLiteral("Bytes a second a request body must average once it has had the head deadline; "
                        "0 for no minimum."),
         QStringLiteral("bytes"), QString::number(ConnectionGuard::kDefaultBodyMinBytesPerSecond)},
        {QStringLiteral("public-url"),
         QStringLiteral("Origin written into QR links when clients reach the server under another name."),
         QStringLiteral("url")},
    });
    // Handles --help, --version and unknown options by ending the process, so none of these
    // touches the data folder.
    parser.process(app);

    // Made absolute so that the paths announced later hold for a script with another working
    // directory.
    const QString dataFolder = QDir(parser.value(QStringLiteral("data"))).absolutePath();
    const QString address = parser.value(QStringLiteral("address"));
    const int port = intOption(parser, QStringLiteral("port"), 0, 65535);
    const int latencyMs = intOption(parser, QStringLiteral("latency-ms"), 0, 60000);
    const int dropPercent = intOption(parser, QStringLiteral("drop-percent"), 0, 100);
    const int headDeadlineMs = intOption(parser, QStringLiteral("head-deadline-ms"), 100, 600000);
    const int bodyMinRate = intOption(parser, QStringLiteral("body-min-rate"), 0, 1024 * 1024);
    bool ok = false;
    const double sessionDays = parser.value(QStringLiteral("session-days")).toDouble(&ok);
    if (!ok || !(sessionDays > 0) || sessionDays > 3650)
        fail(QStringLiteral("--session-days takes a number of days above 0 and up to 3650"));
    // Rounds to whole seconds but never down to 0: 30 days give 2592000, while 0.000001 days are
    // 0.0864 seconds, round to 0 and are raised to 1.
    const qint64 sessionSecs = qMax<qint64>(1, qRound64(sessionDays * 24 * 3600));

    // Stays invalid when the option is absent; the isValid() tests further down rely on that to
    // tell whether a public URL was given.
    QUrl publicUrl;
    if (parser.isSet(QStringLiteral("public-url"))) {
        publicUrl = QUrl(parser.value(QStringLiteral("public-url")), QUrl::StrictMode);
        // Links are built by appending a path to this text, so only a scheme, a host and a port
        // may be present. A lone "/" is tolerated because people often type it.
        if (!publicUrl.isValid() ||
            (publicUrl.scheme() != QLatin1String("https") && publicUrl.scheme() != QLatin1String("http")) ||
            publicUrl.host().isEmpty() || !publicUrl.userInfo().isEmpty() || publicUrl.hasQuery() ||
            publicUrl.hasFragment() ||
            (!publicUrl.path().isEmpty() && publicUrl.path() != QLatin1String("/")))
            fail(QStringLiteral("--public-url takes an origin such as https://192.168.1.20:8443"));
        publicUrl.setPath(QString());
    }

    if (!QDir().mkpath(dataFolder))
        fail(QStringLiteral("cannot create the data folder %1").arg(dataFolder));
    // Taken before the certificates and the database are touched, so that two servers never work
    // on one folder. It is declared before the store and is therefore released after it.
    QLockFile lock(dataFolder + QStringLiteral("/server.lock"));
    // 0 turns off expiry by age. With the default limit, a second server could take the lock of
    // one that has simply been running for a while.
    lock.setStaleLockTime(0);
    // Without a timeout argument this does not wait: a second server fails at once.
    if (!lock.tryLock())
        fail(QStringLiteral("another server is using %1").arg(dataFolder));

    // The certificate names every host a client may be told to use.
    QStringList hostNames{QStringLiteral("localhost"), QStringLiteral("127.0.0.1")};
    // A wildcard address is for binding only; no client connects to it by that name, so it is kept
    // out of the certificate and of the announced origin.
    const bool anyAddress = address == QLatin1String("0.0.0.0") || address == QLatin1String("::");
    if (!anyAddress && !hostNames.contains(address))
        hostNames << address;
    if (publicUrl.isValid() && !hostNames.contains(publicUrl.host()))
        hostNames << publicUrl.host();
    CertificateFiles certificates;
    QString error;
    if (!ensureDevCertificates(dataFolder, hostNames, &certificates, &error))
        fail(error);

    AccountStore store(dataFolder + QStringLiteral("/accounts.sqlite"));
    if (!store.open(&error))
        fail(QStringLiteral("cannot open %1: %2").arg(store.filePath(), error));
    Outbox outbox(dataFolder + QStringLiteral("/outbox.txt"), stdout);
    // The service reads the time through this function, in milliseconds since the epoch, while the
    // session lifetime is passed in seconds.
    AccountService service(
        store, &outbox, [] { return QDateTime::currentMSecsSinceEpoch(); }, sessionSecs);

    HttpFrontend::Options options;
    options.address = address;
    options.port = port;
    options.certificateFile = certificates.serverCertificate;
    options.keyFile = certificates.serverKey;
    options.latencyMs = latencyMs;
    options.dropPercent = dropPercent;
    options.headDeadlineMs = headDeadlineMs;
    options.bodyMinBytesPerSecond = bodyMinRate;
    HttpFrontend frontend(options);
    // Has to come before the origins are put together: with --port 0 the real port is known only
    // once the socket is bound.
    if (!frontend.bind(&error))
        fail(error);

    const QString origin = QStringLiteral("https://%1:%2")
                               .arg(hostForUrl(anyAddress ? QStringLiteral("127.0.0.1") : address))
                               .arg(frontend.port());
    // QR links name the host each client used; one that names none gets "localhost", which the
    // certificate covers and which a client checking DNS names only (Schannel) accepts.
    const QString linkOrigin = publicUrl.isValid()
                                   ? publicUrl.toString()
                                   : QStringLiteral("https://localhost:%1").arg(frontend.port());
    // Anyone who can load the confirm page could confirm a key as any number: that convenience is
    // for a server that only this machine reaches.
    const Router::ConfirmMode confirmMode =
        isLoopbackAddress(address) ? Router::ConfirmMode::AnyNumber : Router::ConfirmMode::SmsCode;
    // With a public URL each link uses that origin; otherwise linkOrigin is only the fallback for
    // requests without a usable Host header. A wildcard address is not loopback, so it selects the
    // SmsCode mode.
    Router router(service, linkOrigin, confirmMode,
                  publicUrl.isValid() ? Router::LinkHost::Fixed : Router::LinkHost::FromRequest);

    // From here on Ctrl+C and SIGTERM lead to an orderly stop; until now they end the process at
    // once.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#ifdef SIGPIPE
    // Writing to a connection the client has closed would raise SIGPIPE, which ends the process by
    // default. Ignored, the write merely returns an error.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Signal handlers may only set a flag; the event loop looks at it.
    QTimer signalPoll;
    // Runs on the main thread's event loop, where calling into Qt objects is allowed. The timer is
    // stopped first, so frontend.stop() is called once, however often the signal is repeated.
    QObject::connect(&signalPoll, &QTimer::timeout, [&] {
        if (g_stopSignal.load() != 0) {
            signalPoll.stop();
            frontend.stop();
        }
    });
    signalPoll.start(50);
    // The loop ends on finished() and not on the signal itself, because requests still in progress
    // need this thread to be answered.
    QObject::connect(&frontend, &HttpFrontend::finished, &app, &QCoreApplication::quit);

    frontend.start(&router);
    announce(QStringLiteral("data"), dataFolder);
    announce(QStringLiteral("ca"), certificates.caCertificate);
    announce(QStringLiteral("outbox"), outbox.filePath());
    if (publicUrl.isValid())
        announce(QStringLiteral("public"), linkOrigin);
    announce(QStringLiteral("workers"), QString::number(frontend.workers()));
    announce(
        QStringLiteral("confirm-page"),
        confirmMode == Router::ConfirmMode::AnyNumber
            ? QStringLiteral("any-number (loopback only: any number may be confirmed without a code)")
            : QStringLiteral("sms-code (reachable from other machines: the number's SMS code is asked)"));
    // Printed last, after start(): a script that waits for this word has by then received the
    // other lines.
    announce(QStringLiteral("listening"), origin);

    // Requests are handled on this thread while the loop runs. quit() makes it return 0, so a
    // normal stop prints "stopped 0".
    const int status = app.exec();
    announce(QStringLiteral("stopped"), QString::number(status));
    return status;
}

#include "replywait.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "transfer/tumocurldownload.h"
#include "transfer/tumocurlshare.h"
#include "transfer/tumotrust.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopedPointer>
#include <QTcpServer>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

using Response = TestHttpsServer::Response;
using Form = QList<QPair<QString, QString>>;

namespace {

Response answer(int status, const QByteArray& body)
{
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

Response redirectTo(const QString& location)
{
    Response r;
    r.redirectTo = location.toUtf8();
    return r;
}

// Varied bytes, so that a body reassembled in the wrong order does not compare equal.
QByteArray patternBody(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char('a' + (i * 7 + i / 251) % 26);
    return body;
}

// The signals of one transfer, delivered to the test thread through queued connections.
struct Recorder : QObject
{
    explicit Recorder(TumoCurlDownload* d)
    {
        connect(d, &TumoCurlDownload::finished, this, [this](bool ok) { results.append(ok); });
        connect(d, &TumoCurlDownload::progress, this, [this](qlonglong n, qlonglong all) {
            progress.append({n, all});
        });
    }
    QList<bool> results;
    QList<QPair<qlonglong, qlonglong>> progress;
};

// Starts the transfer and waits for its thread; the queued signals are delivered on return.
bool runToEnd(TumoCurlDownload& d, int timeoutMs = 10000)
{
    d.start();
    const bool ended = d.wait(timeoutMs);
    QCoreApplication::sendPostedEvents();
    return ended;
}

// Whether the TLS backend resumes sessions at all: wine's Schannel resumes none, so there only what
// a shared session cache must not change is checked, not that it is used.
bool sessionsResume()
{
    return !TestEnvironment::underWine();
}

QList<bool> resumedFlags(const TestHttpsServer& server, const QString& path)
{
    QList<bool> flags;
    for (const TestHttpsServer::Request& r : server.requests(path))
        flags << r.tlsResumed;
    return flags;
}

// A GET of url run to its end; true when it succeeded. A one-time request has a connection of its
// own, which is how the tests of TLS sessions see one handshake per request.
bool fetch(const QString& url, bool oneTime = false)
{
    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(url);
    d.setOneTime(oneTime);
    return runToEnd(d) && rec.results == QList<bool>{true};
}

bool fetchOnNewConnection(const QString& url)
{
    return fetch(url, true);
}

qint64 g_testClockMs = 0;
qint64 testClock()
{
    return g_testClockMs;
}

// libcurl wakes by itself once shortly after connecting, then only about once a second while no
// data flows. Past that first wake only cancel()'s wakeup can end the wait quickly.
void settleIntoStall()
{
    QThread::msleep(300);
}

} // namespace

class tst_TumoCurlDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void statusDecidesOutcome_data();
    void statusDecidesOutcome();
    void restartedTransferReportsOnlyItsOwnRun();
    void requestArrivesAsSent_data();
    void requestArrivesAsSent();
    void emptyUrlEmitsNothing();
    void cancelDuringStallEndsAtOnce();
    void earlyCancelEndsTransfer_data();
    void earlyCancelEndsTransfer();
    void deletingRunningTransferWaitsForRun();
    void certificateMustMatch_data();
    void certificateMustMatch();
    void progressReportsExpectedSize_data();
    void progressReportsExpectedSize();
    void otherSchemesRefused_data();
    void otherSchemesRefused();
    void caBundleResolution_data();
    void caBundleResolution();
    void stalledTransferAbortsAfterLowSpeedTime();
    void bundleIsTheWholeTrust_data();
    void bundleIsTheWholeTrust();
    void sessionsAreResumed();
    void verificationHoldsAfterResumedSession_data();
    void verificationHoldsAfterResumedSession();
    void changedBundleIsNotBypassed_data();
    void changedBundleIsNotBypassed();
    void redirectsStayOnHttps_data();
    void redirectsStayOnHttps();
    void replyAboveLimitFails_data();
    void replyAboveLimitFails();
    void timeLimitsEndTransfer_data();
    void timeLimitsEndTransfer();
    void failureNamesItsCause_data();
    void failureNamesItsCause();
    void concurrentTransfersShareSessions();
    void warmUpSendsNothing();
    void keptConnectionIsReused();
    void oneTimeRequestIsSentOnce_data();
    void oneTimeRequestIsSentOnce();
    void idleConnectionsClose_data();
    void idleConnectionsClose();
    void idleConnectionsAreBounded();
    void oneCachePerTrust();
    // Last: no cache is made after it.
    void cacheReleasedAfterLastTransfer();

private:
    // A hashed CA folder, as the system's is, holding the given certificates.
    QString hashedFolder(const QString& name, const QStringList& certificates);

    QScopedPointer<TestEnvironment> m_env;
    QScopedPointer<TestHttpsServer> m_server;
};

QString tst_TumoCurlDownload::hashedFolder(const QString& name, const QStringList& certificates)
{
    const QString folder = m_env->home() + QStringLiteral("/ca-folders/") + name;
    if (QFileInfo::exists(folder))
        return folder;
    QDir().mkpath(folder);
    for (const QString& certificate : certificates)
        QFile::copy(certificate, folder + QLatin1Char('/') + QFileInfo(certificate).fileName());
    // The <hash>.0 links through which OpenSSL looks an issuer up.
    if (QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("rehash"), folder}) != 0)
        return QString();
    const QStringList links = QDir(folder).entryList({QStringLiteral("*.0")}, QDir::Files | QDir::System);
    return links.size() == certificates.size() ? folder : QString();
}

void tst_TumoCurlDownload::initTestCase()
{
    m_env.reset(new TestEnvironment);
    m_server.reset(new TestHttpsServer);
    QVERIFY(m_server->start());
}

void tst_TumoCurlDownload::init()
{
    m_server->exportToLibraryEnvironment();
    m_server->clearRequests();
}

void tst_TumoCurlDownload::cleanup()
{
    m_server->releaseStalls();
    TumoCurlDownload::Testing::setTimeLimits(10000, 60000);
    TumoTrust::Testing::resetSystemStore();
    TumoCurlShare::Testing::setClock(nullptr);
}

void tst_TumoCurlDownload::cleanupTestCase()
{
    m_server.reset();
    m_env.reset();
}

void tst_TumoCurlDownload::statusDecidesOutcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("viaRedirect");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("200") << 200 << QByteArray("{\"error\":0}") << false << true;
    QTest::newRow("206 partial content") << 206 << QByteArray("part") << false << true;
    QTest::newRow("201 is not success") << 201 << QByteArray("created") << false << false;
    QTest::newRow("404 with body") << 404 << QByteArray("{\"error\":404}") << false << false;
    QTest::newRow("500 with body") << 500 << QByteArray("server trouble") << false << false;
    QTest::newRow("redirect to 200") << 200 << QByteArray("final page") << true << true;
    QTest::newRow("redirect to 404") << 404 << QByteArray("gone") << true << false;
}

void tst_TumoCurlDownload::statusDecidesOutcome()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, viaRedirect);
    QFETCH(bool, succeeds);

    m_server->setResponse("/final", answer(status, body));
    m_server->setResponse("/start", redirectTo(m_server->url("/final")));

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(m_server->url(viaRedirect ? "/start" : "/final"));
    QVERIFY(runToEnd(d));

    QCOMPARE(rec.results, QList<bool>{succeeds});
    QCOMPARE(d.replyData(), succeeds ? body : QByteArray());
    QCOMPARE(m_server->requestCount("/final"), 1);
    QCOMPARE(m_server->requestCount("/start"), viaRedirect ? 1 : 0);
}

void tst_TumoCurlDownload::restartedTransferReportsOnlyItsOwnRun()
{
    m_server->setResponse("/ok", answer(200, "first body"));
    m_server->setResponse("/missing", answer(404, "not this body"));

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(m_server->url("/ok"));
    QVERIFY(runToEnd(d));
    QCOMPARE(d.replyData(), QByteArray("first body"));

    d.setUrl(m_server->url("/missing"));
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, (QList<bool>{true, false}));
    QCOMPARE(d.replyData(), QByteArray());
}

void tst_TumoCurlDownload::requestArrivesAsSent_data()
{
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<QByteArray>("postData");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<Form>("form");

    QTest::newRow("GET with user agent") << "Product/Name 1.0" << QByteArray() << QByteArray("GET") << Form();
    QTest::newRow("GET without user agent") << QString() << QByteArray() << QByteArray("GET") << Form();
    QTest::newRow("POST form")
        << "Product/Name" << QByteArray("e_id=0123abc&nick=%E4%B8%AD+x%26y&empty=&e_id=again")
        << QByteArray("POST")
        << Form{{"e_id", "0123abc"}, {"nick", QString::fromUtf8("中 x&y")}, {"empty", ""}, {"e_id", "again"}};
}

void tst_TumoCurlDownload::requestArrivesAsSent()
{
    QFETCH(QString, userAgent);
    QFETCH(QByteArray, postData);
    QFETCH(QByteArray, method);
    QFETCH(Form, form);

    m_server->setResponse("/v7/echo", answer(200, "{}"));
    TumoCurlDownload d(userAgent, nullptr);
    Recorder rec(&d);
    if (postData.isEmpty())
        d.setUrl(m_server->url("/v7/echo"));
    else
        d.setUrlAndPostData(m_server->url("/v7/echo"), postData);
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{true});

    const QList<TestHttpsServer::Request> seen = m_server->requests("/v7/echo");
    QCOMPARE(seen.size(), 1);
    const TestHttpsServer::Request& r = seen.first();
    QCOMPARE(r.method, method);
    QCOMPARE(r.userAgent, userAgent.toUtf8());
    QCOMPARE(r.body, postData);
    QCOMPARE(r.form, form);
    if (!postData.isEmpty()) {
        QCOMPARE(r.contentType, QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(r.formValue("e_id"), QStringLiteral("0123abc"));
        QVERIFY(!r.formValue("empty").isNull());
        QVERIFY(r.formValue("absent").isNull());
    }
}

void tst_TumoCurlDownload::emptyUrlEmitsNothing()
{
    TumoCurlDownload d(QStringLiteral("Product/Name"), nullptr);
    Recorder rec(&d);
    QVERIFY(runToEnd(d));
    QVERIFY(rec.results.isEmpty());
    QVERIFY(rec.progress.isEmpty());
    QVERIFY(m_server->requests().isEmpty());
}

void tst_TumoCurlDownload::cancelDuringStallEndsAtOnce()
{
    m_server->setResponse("/stall", stalled(Response()));
    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(m_server->url("/stall"));
    d.start();
    QVERIFY(m_server->waitForRequests("/stall", 1));
    settleIntoStall();

    // How soon it ends (the cancel wakes the transfer itself, well inside libcurl's one-second
    // progress interval) is measured in the benchmark; here it must end without the answer.
    StallWatchdog watchdog(*m_server);
    d.cancel();
    QVERIFY(d.wait(10000));
    QVERIFY2(!watchdog.disarm(), "the cancelled transfer waited for the server's answer");
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rec.results, QList<bool>{false});
    QCOMPARE(d.replyData(), QByteArray());
}

void tst_TumoCurlDownload::earlyCancelEndsTransfer_data()
{
    QTest::addColumn<bool>("beforeStart");
    QTest::newRow("cancel before start") << true;
    QTest::newRow("cancel right after start") << false;
}

void tst_TumoCurlDownload::earlyCancelEndsTransfer()
{
    QFETCH(bool, beforeStart);
    // A body that arrives in one chunk of known length is never reported through progress, so
    // only the cancel itself can end this transfer.
    m_server->setResponse("/ok", answer(200, "small"));
    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(m_server->url("/ok"));
    if (beforeStart)
        d.cancel();
    d.start();
    if (!beforeStart)
        d.cancel();
    QVERIFY(d.wait(10000));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rec.results, QList<bool>{false});
    QCOMPARE(d.replyData(), QByteArray());
}

void tst_TumoCurlDownload::deletingRunningTransferWaitsForRun()
{
    m_server->setResponse("/stall", stalled(Response()));
    struct Seen
    {
        std::atomic<int> finished{0};
        std::atomic<bool> succeeded{true};
        std::atomic<bool> threadEnded{false};
    } seen;

    auto* d = new TumoCurlDownload(QString(), nullptr);
    // Direct connections: recorded on the transfer thread, before delete could return.
    connect(
        d, &TumoCurlDownload::finished, d,
        [&seen](bool ok) {
            seen.succeeded = ok;
            ++seen.finished;
        },
        Qt::DirectConnection);
    connect(
        d, &QThread::finished, d, [&seen] { seen.threadEnded = true; }, Qt::DirectConnection);
    d->setUrl(m_server->url("/stall"));
    d->start();
    QVERIFY(m_server->waitForRequests("/stall", 1));
    settleIntoStall();

    StallWatchdog watchdog(*m_server);
    delete d;
    QVERIFY2(!watchdog.disarm(), "the destruction waited for the server's answer");
    QCOMPARE(seen.finished.load(), 1);
    QCOMPARE(seen.succeeded.load(), false);
    QVERIFY(seen.threadEnded);
}

void tst_TumoCurlDownload::certificateMustMatch_data()
{
    QTest::addColumn<int>("certificate");
    QTest::addColumn<bool>("byName");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("trusted, by name") << int(TestHttpsServer::Trusted) << true << true;
    QTest::newRow("wrong host name") << int(TestHttpsServer::WrongHost) << true << false;
    QTest::newRow("wrong host name, by address") << int(TestHttpsServer::WrongHost) << false << false;
    QTest::newRow("unknown CA") << int(TestHttpsServer::UntrustedCa) << false << false;
}

void tst_TumoCurlDownload::certificateMustMatch()
{
    QFETCH(int, certificate);
    QFETCH(bool, byName);
    QFETCH(bool, succeeds);

    TestHttpsServer server{TestHttpsServer::Certificate(certificate)};
    QVERIFY(server.start());
    server.setResponse("/ok", answer(200, "secret"));

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl((byName ? server.originLocalhost() : server.origin()) + "/ok");
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{succeeds});
    QCOMPARE(d.replyData(), succeeds ? QByteArray("secret") : QByteArray());
    // A refused certificate ends the handshake: no request reaches the server.
    QCOMPARE(server.requestCount("/ok"), succeeds ? 1 : 0);
}

void tst_TumoCurlDownload::progressReportsExpectedSize_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::newRow("chunked, no length") << true;
    QTest::newRow("with length") << false;
}

void tst_TumoCurlDownload::progressReportsExpectedSize()
{
    QFETCH(bool, chunked);
    const QByteArray body = patternBody(64 * 1024);
    Response r = answer(200, body);
    r.chunked = chunked;
    m_server->setResponse("/data", r);

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(m_server->url("/data"));
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{true});
    QCOMPARE(d.replyData(), body);

    const qlonglong expected = chunked ? -1 : body.size();
    QVERIFY(!rec.progress.isEmpty());
    qlonglong previous = -1;
    for (const auto& p : qAsConst(rec.progress)) {
        QCOMPARE(p.second, expected);
        QVERIFY(p.first >= previous);
        QVERIFY(p.first <= body.size());
        if (expected >= 0)
            QVERIFY(p.first < expected);
        previous = p.first;
    }
}

void tst_TumoCurlDownload::otherSchemesRefused_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("viaRedirect");

    QTest::newRow("file URL") << "file" << false;
    QTest::newRow("redirect to file") << "file" << true;
    QTest::newRow("ftp URL") << "ftp" << false;
    QTest::newRow("redirect to ftp") << "ftp" << true;
    QTest::newRow("plain http URL") << "http" << false;
}

void tst_TumoCurlDownload::otherSchemesRefused()
{
    QFETCH(QString, scheme);
    QFETCH(bool, viaRedirect);

    // Something a followed link could reach: a readable file, a listening port.
    const QString localFile = m_env->home() + "/readable.txt";
    {
        QFile f(localFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(patternBody(64 * 1024));
    }
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    const QString target =
        scheme == "file"
            ? QUrl::fromLocalFile(localFile).toString()
            : QStringLiteral("%1://127.0.0.1:%2/file.txt").arg(scheme).arg(listener.serverPort());
    m_server->setResponse("/elsewhere", redirectTo(target));

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(viaRedirect ? m_server->url("/elsewhere") : target);
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{false});
    QCOMPARE(d.replyData(), QByteArray());
    // Refused before anything was read or connected.
    QVERIFY(rec.progress.isEmpty());
    QCoreApplication::processEvents();
    QVERIFY(!listener.hasPendingConnections());
}

void tst_TumoCurlDownload::caBundleResolution_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("succeeds");

    const QString defaultBundle = QStringLiteral(TUMO_DEFAULT_CA_BUNDLE);
    // Without a bundle of its own libcurl uses the system store, which knows nothing of the test CA.
    const bool defaultTrustsTestCa = defaultBundle == TestHttpsServer::caBundlePath();
    QTest::newRow("unset: default") << false << QString() << defaultTrustsTestCa;
    QTest::newRow("empty: default") << true << QString() << defaultTrustsTestCa;
    QTest::newRow("test CA") << true << TestHttpsServer::caBundlePath() << true;
    QTest::newRow("another CA") << true << TestHttpsServer::untrustedCaBundlePath() << false;
}

void tst_TumoCurlDownload::caBundleResolution()
{
    QFETCH(bool, set);
    QFETCH(QString, value);
    QFETCH(bool, succeeds);

    if (set)
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(value));
    else
        qunsetenv("TUMO_CA_BUNDLE");
    const QString defaultBundle = QStringLiteral(TUMO_DEFAULT_CA_BUNDLE);
    QCOMPARE(TumoTrust::configuredBundle(), value.isEmpty() ? defaultBundle : value);
    if (value.isEmpty() && !defaultBundle.isEmpty() && defaultBundle != TestHttpsServer::caBundlePath())
        QSKIP("the configured default bundle decides the outcome");

    m_server->setResponse("/ok", answer(200, "trusted"));
    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(m_server->url("/ok"));
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{succeeds});
}

void tst_TumoCurlDownload::stalledTransferAbortsAfterLowSpeedTime()
{
    // The rule of 1 byte a second, over 1 second here instead of production's 20.
    TumoCurlDownload::Testing::setTimeLimits(10000, 60000, 1);
    m_server->setResponse("/stall", stalled(Response()));
    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(m_server->url("/stall"));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(runToEnd(d, 10000));
    QCOMPARE(rec.results, QList<bool>{false});
    // Ended by the low-speed rule, not by the connect or total limit, and not before its time.
    QVERIFY2(d.errorText().contains(QLatin1String("too slow")), qPrintable(d.errorText()));
    QVERIFY2(timer.elapsed() >= 900, qPrintable(QStringLiteral("ended after %1 ms").arg(timer.elapsed())));
}

void tst_TumoCurlDownload::bundleIsTheWholeTrust_data()
{
    QTest::addColumn<QString>("bundle"); // TUMO_CA_BUNDLE; empty: none configured
    QTest::addColumn<QString>("folder"); // the stand-in for libcurl's CA folder
    QTest::addColumn<QString>("file");   // the stand-in for libcurl's bundle file
    QTest::addColumn<bool>("succeeds");

    const QString testCa = TestHttpsServer::caBundlePath();
    const QString otherCa = TestHttpsServer::untrustedCaBundlePath();
    // The server's issuer in a CA folder: a configured bundle without it refuses the server.
    QTest::newRow("bundle without the issuer, folder with it") << otherCa << "issuer" << testCa << false;
    QTest::newRow("bundle with the issuer") << testCa << "other" << otherCa << true;
    // No bundle: the platform's folder alone, not the bundle file beside it.
    QTest::newRow("no bundle: the folder") << QString() << "issuer" << otherCa << true;
    QTest::newRow("no bundle: not the file beside the folder") << QString() << "other" << testCa << false;
    QTest::newRow("no bundle, no folder: the file") << QString() << "" << testCa << true;
    QTest::newRow("no bundle, folder missing: the file") << QString() << "missing" << testCa << true;
    QTest::newRow("no bundle, no folder, file without the issuer") << QString() << "" << otherCa << false;
}

void tst_TumoCurlDownload::bundleIsTheWholeTrust()
{
    QFETCH(QString, bundle);
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(bool, succeeds);
    if (bundle.isEmpty() && !QStringLiteral(TUMO_DEFAULT_CA_BUNDLE).isEmpty())
        QSKIP("the build configures a bundle of its own");

    if (folder == QLatin1String("issuer") || folder == QLatin1String("other")) {
        const QString ca = folder == QLatin1String("issuer") ? TestHttpsServer::caBundlePath()
                                                             : TestHttpsServer::untrustedCaBundlePath();
        folder = hashedFolder(folder, {ca});
        QVERIFY2(!folder.isEmpty(), "openssl rehash made no folder");
    } else if (folder == QLatin1String("missing")) {
        folder = m_env->home() + QStringLiteral("/no-such-folder");
    }
    if (bundle.isEmpty())
        qunsetenv("TUMO_CA_BUNDLE");
    else
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(bundle));
    TumoTrust::Testing::setSystemStore(file, folder);

    // A server of its own: no TLS session of another trust to resume.
    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/ok", answer(200, "trusted"));
    QCOMPARE(fetch(server.url("/ok")), succeeds);
    QCOMPARE(server.requestCount("/ok"), succeeds ? 1 : 0);
}

void tst_TumoCurlDownload::sessionsAreResumed()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/ok", answer(200, "again"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(fetchOnNewConnection(server.url("/ok")));
    // Each transfer has a connection of its own; all but the first resume the TLS session.
    QCOMPARE(resumedFlags(server, "/ok"), (QList<bool>{false, true, true}));
}

void tst_TumoCurlDownload::verificationHoldsAfterResumedSession_data()
{
    QTest::addColumn<int>("certificate");
    QTest::addColumn<bool>("tls12");
    // Under TLS 1.2 libcurl keeps the session of a handshake whose host name then fails to match,
    // and offers it at the next connection, which resumes it.
    QTest::newRow("untrusted CA, TLS 1.3") << int(TestHttpsServer::UntrustedCa) << false;
    QTest::newRow("untrusted CA, TLS 1.2") << int(TestHttpsServer::UntrustedCa) << true;
    QTest::newRow("wrong host, TLS 1.3") << int(TestHttpsServer::WrongHost) << false;
    QTest::newRow("wrong host, TLS 1.2") << int(TestHttpsServer::WrongHost) << true;
}

void tst_TumoCurlDownload::verificationHoldsAfterResumedSession()
{
    QFETCH(int, certificate);
    QFETCH(bool, tls12);

    int port = -1;
    {
        TestHttpsServer trusted;
        if (tls12)
            trusted.limitToTls12();
        QVERIFY(trusted.start());
        port = trusted.port();
        trusted.setResponse("/ok", answer(200, "genuine"));
        QVERIFY(fetchOnNewConnection(trusted.url("/ok")));
        QVERIFY(fetchOnNewConnection(trusted.url("/ok")));
        if (sessionsResume())
            QCOMPARE(resumedFlags(trusted, "/ok"), (QList<bool>{false, true}));
    }
    // Another server where the trusted one was: the cached session is offered to it.
    TestHttpsServer impostor{TestHttpsServer::Certificate(certificate)};
    if (tls12)
        impostor.limitToTls12();
    QVERIFY(impostor.start(port));
    impostor.setResponse("/ok", answer(200, "impostor"));
    const bool completesHandshake = tls12 && certificate == int(TestHttpsServer::WrongHost);
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(!fetch(impostor.url("/ok")), qPrintable(QStringLiteral("attempt %1").arg(i + 1)));
        // The server keeps the first handshake's session once its own side of it is done, which
        // may come after the client has already refused the host name and moved on.
        if (i == 0 && completesHandshake && sessionsResume())
            QTRY_COMPARE(impostor.keptSessions(), 1);
    }
    QCOMPARE(impostor.requestCount("/ok"), 0);
    // Under TLS 1.2 the second attempt resumed the session of the first, which the host name had
    // failed: resumed or not, the certificate is checked again. Under TLS 1.3 the impostor's ticket
    // is kept only when it arrives before the host name is checked, so either count is right there.
    if (certificate == int(TestHttpsServer::WrongHost) && !tls12)
        return;
    // The server counts a resumed handshake once its own side of it is done, which may come after
    // the client has refused the host name and returned.
    if (sessionsResume() && completesHandshake)
        QTRY_COMPARE(impostor.resumedHandshakes(), 1);
    else
        QCOMPARE(impostor.resumedHandshakes(), 0);
}

void tst_TumoCurlDownload::changedBundleIsNotBypassed_data()
{
    QTest::addColumn<bool>("samePath");
    QTest::newRow("another bundle") << false;
    QTest::newRow("the same file, replaced") << true;
}

void tst_TumoCurlDownload::changedBundleIsNotBypassed()
{
    QFETCH(bool, samePath);
    const QString bundle = m_env->home() + QStringLiteral("/deployment-bundle.pem");
    auto writeBundle = [&bundle](const QString& from) {
        QFile target(bundle);
        return target.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               target.write(TestEnvironment::readFile(from)) > 0;
    };
    QVERIFY(writeBundle(TestHttpsServer::caBundlePath()));
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(bundle));

    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/ok", answer(200, "trusted"));
    QVERIFY(fetchOnNewConnection(server.url("/ok")));
    QVERIFY(fetchOnNewConnection(server.url("/ok")));
    if (sessionsResume())
        QCOMPARE(resumedFlags(server, "/ok"), (QList<bool>{false, true}));

    // The same server would resume the session: the new trust must refuse it all the same.
    if (samePath)
        QVERIFY(writeBundle(TestHttpsServer::untrustedCaBundlePath()));
    else
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(TestHttpsServer::untrustedCaBundlePath()));
    QVERIFY(!fetch(server.url("/ok")));
    QCOMPARE(server.requestCount("/ok"), 2);

    if (samePath)
        QVERIFY(writeBundle(TestHttpsServer::caBundlePath()));
    else
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(bundle));
    QVERIFY(fetch(server.url("/ok")));
}

void tst_TumoCurlDownload::redirectsStayOnHttps_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target"); // "@PLAIN@": a plain-HTTP listener; "@SELF@": the start again
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("GET 302 to https") << false << 302 << "/final" << true;
    QTest::newRow("GET 302 to plain http") << false << 302 << "@PLAIN@" << false;
    QTest::newRow("GET 307 to plain http") << false << 307 << "@PLAIN@" << false;
    QTest::newRow("GET redirect loop") << false << 302 << "@SELF@" << false;
    // A POST carries the form (installation id, session): it is never sent on, not even to https.
    QTest::newRow("POST 307 to https") << true << 307 << "/final" << false;
    QTest::newRow("POST 307 to plain http") << true << 307 << "@PLAIN@" << false;
    QTest::newRow("POST 302 to https") << true << 302 << "/final" << false;
}

void tst_TumoCurlDownload::redirectsStayOnHttps()
{
    QFETCH(bool, post);
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(bool, succeeds);

    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    if (target == "@PLAIN@")
        target = QStringLiteral("http://127.0.0.1:%1/final").arg(plain.serverPort());
    else if (target == "@SELF@")
        target = m_server->url("/start");
    else
        target = m_server->url(target);
    Response redirect = redirectTo(target);
    redirect.redirectStatus = status;
    m_server->setResponse("/start", redirect);
    m_server->setResponse("/final", answer(200, "final page"));

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    if (post)
        d.setUrlAndPostData(m_server->url("/start"), "e_id=1&t_id=2&token=secret");
    else
        d.setUrl(m_server->url("/start"));
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{succeeds});
    QCOMPARE(m_server->requestCount("/final"), succeeds ? 1 : 0);
    QVERIFY2(m_server->requestCount("/start") <= 6,
             qPrintable(QStringLiteral("%1 requests").arg(m_server->requestCount("/start"))));
    QCoreApplication::processEvents();
    QVERIFY(!plain.hasPendingConnections());
}

void tst_TumoCurlDownload::replyAboveLimitFails_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("endless");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("at the limit") << false << false << 64 * 1024 << true;
    QTest::newRow("above, with length") << false << false << 64 * 1024 + 1 << false;
    QTest::newRow("above, chunked") << true << false << 200 * 1024 << false;
    QTest::newRow("endless") << true << true << 16 * 1024 << false;
}

void tst_TumoCurlDownload::replyAboveLimitFails()
{
    QFETCH(bool, chunked);
    QFETCH(bool, endless);
    QFETCH(int, size);
    QFETCH(bool, succeeds);
    Response r = answer(200, patternBody(size));
    r.chunked = chunked;
    r.endless = endless;
    m_server->setResponse("/big", r);

    const qint64 limit = 64 * 1024;
    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setMaxReplySize(limit);
    d.setUrl(m_server->url("/big"));
    d.start();
    // Until the transfer ends, or as soon as it has read well past its cap (an endless body would
    // otherwise run until the wait or the memory runs out).
    const auto readPastCap = [&] {
        return !rec.progress.isEmpty() && rec.progress.constLast().first > 4 * limit;
    };
    QVERIFY(QTest::qWaitFor([&] { return d.isFinished() || readPastCap(); }, 30000));
    QVERIFY2(!readPastCap(), "the transfer read on past its cap");
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rec.results, QList<bool>{succeeds});
    QCOMPARE(d.replyData().size(), succeeds ? size : 0);
    if (!succeeds)
        QVERIFY2(d.errorText().contains(QLatin1String("65536")), qPrintable(d.errorText()));
}

void tst_TumoCurlDownload::timeLimitsEndTransfer_data()
{
    QTest::addColumn<bool>("silentPeer");
    // A peer that takes the connection and never answers the TLS handshake: the connect limit.
    QTest::newRow("silent peer") << true;
    // Ten bytes a second pass the low-speed rule: only the whole-transfer limit ends it.
    QTest::newRow("trickling reply") << false;
}

void tst_TumoCurlDownload::timeLimitsEndTransfer()
{
    QFETCH(bool, silentPeer);
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const int trickleMs = 100;
    const int totalMs = 1000;
    Response trickle = answer(200, patternBody(400));
    trickle.trickleMs = trickleMs;
    m_server->setResponse("/trickle", trickle);
    TumoCurlDownload::Testing::setTimeLimits(silentPeer ? 300 : 60000, silentPeer ? 60000 : totalMs);

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrl(silentPeer ? QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort())
                        : m_server->url("/trickle"));
    d.start();
    // The fixture sends no faster than a byte per trickleMs: twice what fits in the limit has
    // come only when the limit let the transfer run on.
    const auto ranPastLimit = [&] {
        return !rec.progress.isEmpty() && rec.progress.constLast().first >= 2 * totalMs / trickleMs;
    };
    // Well short of the 20 s low-speed rule, the only limit there was.
    QVERIFY(QTest::qWaitFor([&] { return d.isFinished() || ranPastLimit(); }, 10000));
    QVERIFY2(!ranPastLimit(), "the transfer ran on past its whole-transfer limit");
    QCoreApplication::sendPostedEvents();
    QCOMPARE(rec.results, QList<bool>{false});
    QVERIFY2(d.errorText().contains(QLatin1String("imeout")) ||
                 d.errorText().contains(QLatin1String("timed out")),
             qPrintable(d.errorText()));
}

void tst_TumoCurlDownload::failureNamesItsCause_data()
{
    QTest::addColumn<int>("certificate");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("cause");
    QTest::newRow("unknown CA") << int(TestHttpsServer::UntrustedCa) << 200
                                << TestHttpsServer::untrustedCaFailureText();
    QTest::newRow("wrong host") << int(TestHttpsServer::WrongHost) << 200 << "@host"; // the URL's host
    QTest::newRow("HTTP status") << int(TestHttpsServer::Trusted) << 503 << "HTTP status 503";
}

void tst_TumoCurlDownload::failureNamesItsCause()
{
    QFETCH(int, certificate);
    QFETCH(int, status);
    QFETCH(QString, cause);
    TestHttpsServer server{TestHttpsServer::Certificate(certificate)};
    QVERIFY(server.start());
    cause.replace(QLatin1String("@host"), QUrl(server.url("/ok")).host());
    server.setResponse("/ok", answer(status, "body text never named"));

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrlAndPostData(server.url("/ok"), "token=never-named");
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{false});
    QVERIFY2(d.errorText().contains(cause), qPrintable(d.errorText()));
    QVERIFY(!d.errorText().contains(QLatin1String("never named")));
    QVERIFY(!d.errorText().contains(QLatin1String("never-named")));

    server.setResponse("/ok", answer(200, "fine"));
    if (certificate == int(TestHttpsServer::Trusted)) {
        QVERIFY(runToEnd(d));
        QVERIFY(d.errorText().isEmpty());
    }
}

void tst_TumoCurlDownload::concurrentTransfersShareSessions()
{
    constexpr int kCount = 100;
    TestHttpsServer server;
    QVERIFY(server.start());
    QVERIFY(server.setListenBacklog(kCount));
    server.setResponse("/many", answer(200, patternBody(3000)));
    QVERIFY(fetchOnNewConnection(server.url("/many"))); // a session for the others to resume

    std::vector<std::unique_ptr<TumoCurlDownload>> transfers;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < kCount; ++i) {
        transfers.push_back(std::make_unique<TumoCurlDownload>(QString(), nullptr));
        recorders.push_back(std::make_unique<Recorder>(transfers.back().get()));
        transfers.back()->setUrl(server.url("/many"));
        transfers.back()->setOneTime(true);
    }
    for (auto& d : transfers)
        d->start();
    for (auto& d : transfers)
        QVERIFY(d->wait(30000));
    QCoreApplication::sendPostedEvents();
    for (int i = 0; i < kCount; ++i) {
        QCOMPARE(recorders[i]->results, QList<bool>{true});
        QCOMPARE(transfers[i]->replyData(), patternBody(3000));
    }
    const QList<bool> resumed = resumedFlags(server, "/many");
    QCOMPARE(resumed.size(), kCount + 1);
    // They found a session in the shared cache. Not every one: each new TLS 1.3 ticket replaces the
    // cached session, and a transfer that looks while another replaces it finds none.
    if (sessionsResume())
        QVERIFY2(resumed.count(true) > kCount / 2, qPrintable(QString::number(resumed.count(true))));
}

void tst_TumoCurlDownload::warmUpSendsNothing()
{
    // A trust of its own: a multi handle with its CA store loaded, kept for the first transfer.
    const QString bundle = m_env->home() + QStringLiteral("/warm-bundle.pem");
    QFile::remove(bundle);
    QVERIFY(QFile::copy(TestHttpsServer::caBundlePath(), bundle));
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(bundle));
    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/ok", answer(200, "warm"));
    TumoCurlDownload::warmUp();
    QTRY_COMPARE(TumoCurlShare::Testing::idleHandleCount(), 1);
    TumoCurlDownload::warmUp(); // once per process
    QCOMPARE(server.connections(), 0);
    QVERIFY(fetch(server.url("/ok")));
    QCOMPARE(TumoCurlShare::Testing::idleHandleCount(), 1);
}

void tst_TumoCurlDownload::keptConnectionIsReused()
{
    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/ok", answer(200, "kept"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(fetch(server.url("/ok")));
    QCOMPARE(server.connections(), 1);
    // A one-time request has a connection of its own and leaves the kept one alone.
    QVERIFY(fetchOnNewConnection(server.url("/ok")));
    QCOMPARE(server.connections(), 2);
    QVERIFY(fetch(server.url("/ok")));
    QCOMPARE(server.connections(), 2);
    QList<int> connections;
    for (const TestHttpsServer::Request& r : server.requests("/ok"))
        connections << r.connection;
    QCOMPARE(connections, (QList<int>{1, 1, 1, 2, 1}));
}

void tst_TumoCurlDownload::oneTimeRequestIsSentOnce_data()
{
    QTest::addColumn<bool>("oneTime");
    QTest::addColumn<int>("drop");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("received");
    // The server reads the request on the kept connection and closes it without an answer.
    QTest::newRow("one-time, closed unanswered") << true << int(Response::DropAlways) << false << 1;
    QTest::newRow("one-time, on a new connection")
        << true << int(Response::DropOnKeptConnection) << true << 1;
    // libcurl sends a repeatable request again on a new connection.
    QTest::newRow("repeatable, the kept connection closed")
        << false << int(Response::DropOnKeptConnection) << true << 2;
    QTest::newRow("repeatable, closed unanswered") << false << int(Response::DropAlways) << false << 2;
}

void tst_TumoCurlDownload::oneTimeRequestIsSentOnce()
{
    QFETCH(bool, oneTime);
    QFETCH(int, drop);
    QFETCH(bool, succeeds);
    QFETCH(int, received);

    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/warm", answer(200, "a connection to keep"));
    Response acted = answer(200, R"({"error":0})");
    acted.drop = Response::Drop(drop);
    server.setResponse("/act", acted);
    QVERIFY(fetch(server.url("/warm")));

    TumoCurlDownload d(QString(), nullptr);
    Recorder rec(&d);
    d.setUrlAndPostData(server.url("/act"), "code=1234");
    d.setOneTime(oneTime);
    QVERIFY(runToEnd(d));
    QCOMPARE(rec.results, QList<bool>{succeeds});
    QCOMPARE(server.requestCount("/act"), received);
    QCOMPARE(d.errorText().isEmpty(), succeeds);
    for (const TestHttpsServer::Request& r : server.requests("/act"))
        QCOMPARE(r.body, QByteArray("code=1234"));
    // Only a repeatable request went on the kept connection.
    QCOMPARE(server.requests("/act").constFirst().keptConnection, !oneTime);
}

void tst_TumoCurlDownload::idleConnectionsClose_data()
{
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<int>("connections");
    QTest::newRow("just under the idle limit: reused") << TumoCurlShare::kIdleLimitMs - 1 << 1;
    QTest::newRow("idle limit reached: closed") << TumoCurlShare::kIdleLimitMs << 2;
}

void tst_TumoCurlDownload::idleConnectionsClose()
{
    QFETCH(int, idleMs);
    QFETCH(int, connections);
    TestHttpsServer server;
    QVERIFY(server.start());
    server.setResponse("/ok", answer(200, "idle"));
    g_testClockMs = 0;
    TumoCurlShare::Testing::setClock(&testClock);
    QVERIFY(fetch(server.url("/ok")));
    g_testClockMs += idleMs;
    QVERIFY(fetch(server.url("/ok")));
    QCOMPARE(server.connections(), connections);
}

void tst_TumoCurlDownload::idleConnectionsAreBounded()
{
    constexpr int kCount = TumoCurlShare::kMaxIdleHandles + 3;
    TestHttpsServer server;
    QVERIFY(server.start());
    QVERIFY(server.setListenBacklog(kCount));
    server.setResponse("/held", stalled(Response()));
    server.setResponse("/ok", answer(200, "again"));
    std::vector<std::unique_ptr<TumoCurlDownload>> transfers;
    for (int i = 0; i < kCount; ++i) {
        transfers.push_back(std::make_unique<TumoCurlDownload>(QString(), nullptr));
        transfers.back()->setUrl(server.url("/held"));
        transfers.back()->start();
    }
    QVERIFY(server.waitForRequests("/held", kCount));
    server.releaseStalls();
    for (auto& d : transfers)
        QVERIFY(d->wait(10000));
    QCOMPARE(server.connections(), kCount);
    QCOMPARE(TumoCurlShare::Testing::idleHandleCount(), TumoCurlShare::kMaxIdleHandles);
    // The ones kept are of use.
    QVERIFY(fetch(server.url("/ok")));
    QCOMPARE(server.connections(), kCount);
}

void tst_TumoCurlDownload::oneCachePerTrust()
{
    const QString bundle = m_env->home() + QStringLiteral("/cache-bundle.pem");
    QFile::remove(bundle);
    QVERIFY(QFile::copy(TestHttpsServer::caBundlePath(), bundle));
    m_server->setResponse("/ok", answer(200, "cached"));
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(bundle));
    QVERIFY(fetchOnNewConnection(m_server->url("/ok")));
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 1);
    // Another trust: the earlier cache, which no transfer holds, is gone with the change, and the
    // first transfer under the new one makes a full handshake.
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(TestHttpsServer::caBundlePath()));
    QVERIFY(fetchOnNewConnection(m_server->url("/ok")));
    QVERIFY(fetchOnNewConnection(m_server->url("/ok")));
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 1);
    QCOMPARE(resumedFlags(*m_server, "/ok"), (QList<bool>{false, false, sessionsResume()}));
}

void tst_TumoCurlDownload::cacheReleasedAfterLastTransfer()
{
    m_server->setResponse("/stall", stalled(Response()));
    m_server->setResponse("/ok", answer(200, "after"));
    TumoCurlDownload held(QString(), nullptr);
    Recorder rec(&held);
    held.setUrl(m_server->url("/stall"));
    held.start();
    QTRY_COMPARE(m_server->requestCount("/stall"), 1);
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 1);

    // What the application object's end does: the cache stays while the running transfer holds it.
    TumoCurlShare::releaseAll();
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 1);
    held.cancel();
    QVERIFY(held.wait(10000));
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 0);

    // Transfers after that run unshared, and verify as before.
    QVERIFY(fetch(m_server->url("/ok")));
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 0);
    QCOMPARE(resumedFlags(*m_server, "/ok").value(0, true), false);
}

QTEST_MAIN(tst_TumoCurlDownload)
#include "tst_tumocurldownload.moc"

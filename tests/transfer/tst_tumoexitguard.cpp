#include "testenvironment.h"
#include "testhttpsserver.h"
#include "transfer/tumocurldownload.h"
#include "transfer/tumocurlshare.h"
#include "transfer/tumoexitguard.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// The outcomes of one transfer, delivered to the test thread through a queued connection.
struct Recorder : QObject
{
    explicit Recorder(TumoCurlDownload* d)
    {
        connect(d, &TumoCurlDownload::finished, this, [this](bool ok) { results.append(ok); });
    }
    QList<bool> results;
};

} // namespace

// What the end of the application object, or exit(), does to the transfers of the process. Each
// test runs the guard itself; once it has run no transfer starts in this process.
class tst_TumoExitGuard : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void runEndsEveryTransferAtOnce();
    void transferAfterRunIsRefused();

private:
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_TumoExitGuard::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
}

void tst_TumoExitGuard::runEndsEveryTransferAtOnce()
{
    QVERIFY(!TumoExitGuard::hasRun());
    TestHttpsServer::Response held;
    held.stall = true;
    m_server->setResponse("/stall", held);
    // Takes the connection and never answers the TLS handshake.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));

    TumoCurlDownload waiting(QString(), nullptr);
    TumoCurlDownload handshaking(QString(), nullptr);
    TumoCurlDownload starting(QString(), nullptr);
    Recorder waitingSeen(&waiting);
    Recorder handshakingSeen(&handshaking);
    Recorder startingSeen(&starting);
    waiting.setUrl(m_server->url("/stall"));
    handshaking.setUrl(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()));
    starting.setUrl(m_server->url("/stall"));
    waiting.start();
    handshaking.start();
    QVERIFY(m_server->waitForRequests("/stall", 1));
    QVERIFY(silent.waitForNewConnection(5000));
    // Past libcurl's first wake after connecting: from here on it wakes about once a second.
    QThread::msleep(300);
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 1);
    starting.start(); // gets in before the guard or is refused: it ends either way

    QElapsedTimer timer;
    timer.start();
    TumoExitGuard::run();
    // Well inside libcurl's one-second interval: the cancel woke each transfer itself.
    QVERIFY2(timer.elapsed() < 500, qPrintable(QStringLiteral("took %1 ms").arg(timer.elapsed())));
    QVERIFY(TumoExitGuard::hasRun());
    QVERIFY(waiting.isFinished());
    QVERIFY(handshaking.isFinished());
    QVERIFY(starting.isFinished());
    QCoreApplication::sendPostedEvents();
    QCOMPARE(waitingSeen.results, QList<bool>{false});
    QCOMPARE(handshakingSeen.results, QList<bool>{false});
    QCOMPARE(startingSeen.results, QList<bool>{false});
    // Released once nothing holds it.
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 0);
}

void tst_TumoExitGuard::transferAfterRunIsRefused()
{
    TumoExitGuard::run(); // once more: returns at once
    m_server->clearRequests();
    m_server->setResponse("/ok", TestHttpsServer::json(R"({"error":0})"));

    TumoCurlDownload late(QString(), nullptr);
    Recorder seen(&late);
    late.setUrl(m_server->url("/ok"));
    late.start();
    QVERIFY(late.wait(10000));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(seen.results, QList<bool>{false});
    QVERIFY2(late.errorText().contains(QLatin1String("exiting")), qPrintable(late.errorText()));
    QCOMPARE(late.replyData(), QByteArray());
    QCOMPARE(m_server->requestCount("/ok"), 0);
    QCOMPARE(TumoCurlShare::Testing::liveCount(), 0);
}

QTEST_MAIN(tst_TumoExitGuard)
#include "tst_tumoexitguard.moc"

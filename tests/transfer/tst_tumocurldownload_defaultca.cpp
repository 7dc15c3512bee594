/*
 * Runs real HTTPS downloads against a local test server to check which CA bundle a transfer uses
 * when TUMO_CA_BUNDLE is unset, empty or set, and compares the time limits with their expected
 * defaults. One server, started before the first test, answers every data row. A row fixes the
 * environment variable first and only then creates its own transfer.
 */
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "transfer/tumocurldownload.h"
#include "transfer/tumotrust.h"

#include <QFile>
#include <QScopedPointer>
#include <QtTest>

// The transfer of this test is built with the test CA as its compiled-in bundle.
class tst_TumoCurlDownloadDefaultCa : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void defaultTimeLimits();
    void compiledInBundleApplies_data();
    void compiledInBundleApplies();

private:
    QScopedPointer<TestEnvironment> m_env;
    QScopedPointer<TestHttpsServer> m_server;
};

void tst_TumoCurlDownloadDefaultCa::initTestCase()
{
    m_env.reset(new TestEnvironment);
    m_server.reset(new TestHttpsServer);
    // A failure here makes Qt Test skip the test functions, so none runs without a server.
    QVERIFY(m_server->start());
    TestHttpsServer::Response ok;
    ok.body = "trusted";
    m_server->setResponse("/ok", ok);
}

void tst_TumoCurlDownloadDefaultCa::cleanupTestCase()
{
    // Reverse order of creation, so the server never outlives the environment.
    m_server.reset();
    m_env.reset();
}

// Every other test sets the limits it needs; this program sets none, and so sees what a host gets.
void tst_TumoCurlDownloadDefaultCa::defaultTimeLimits()
{
    const TumoCurlDownload::TimeLimits limits = TumoCurlDownload::Testing::timeLimits();
    QCOMPARE(limits.connectMs, 10000);
    QCOMPARE(limits.totalMs, 60000);
    QCOMPARE(limits.lowSpeedSecs, 20);
}

void tst_TumoCurlDownloadDefaultCa::compiledInBundleApplies_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<bool>("succeeds");

    const QString testCa = TestHttpsServer::caBundlePath();
    const QString otherCa = TestHttpsServer::untrustedCaBundlePath();
    QTest::newRow("unset") << false << QString() << testCa << true;
    QTest::newRow("empty") << true << QString() << testCa << true;
    // The variable replaces the compiled-in bundle instead of adding to it: were both in use, the
    // test CA would still match and this download would succeed.
    QTest::newRow("environment wins") << true << otherCa << otherCa << false;
}

void tst_TumoCurlDownloadDefaultCa::compiledInBundleApplies()
{
    QFETCH(bool, set);
    QFETCH(QString, value);
    QFETCH(QString, bundle);
    QFETCH(bool, succeeds);

    // The variable is process-wide, so each row sets or clears it and inherits nothing from the
    // row before.
    if (set)
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(value));
    else
        qunsetenv("TUMO_CA_BUNDLE");
    QCOMPARE(TumoTrust::configuredBundle(), bundle);

    TumoCurlDownload d(QString(), nullptr);
    QList<bool> results;
    connect(&d, &TumoCurlDownload::finished, this, [&results](bool ok) { results.append(ok); });
    d.setUrl(m_server->url("/ok"));
    d.start();
    QVERIFY(d.wait(10000));
    // Delivers events still queued after wait(), so that a late or repeated finished also lands in
    // results; the comparison below accepts exactly one.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(results, QList<bool>{succeeds});
    QCOMPARE(d.replyData(), succeeds ? QByteArray("trusted") : QByteArray());
}

QTEST_MAIN(tst_TumoCurlDownloadDefaultCa)
#include "tst_tumocurldownload_defaultca.moc"

#include "endpoints.h"
#include "testenvironment.h"
#include "testhttpsserver.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <memory>

namespace {

// Users per run; the child cycles through the login types, so each request path gets a third.
const int kUsers = 6;
// Runs per way of leaving main; TUMO_EXIT_RUNS asks for more. Under wine each run starts a Windows
// process, about 0.3 s.
#ifdef Q_OS_WIN
const int kDefaultRuns = 10;
#else
const int kDefaultRuns = 20;
#endif
const int kEnoughFailures = 3;
// Leaving main must not wait for the stalled requests: far below the stall (which lasts until the run
// is over), far above what any exit takes, so that only a hang fails it.
const int kExitBoundMs = 3000;

QString childProgram()
{
    QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/tumo_exit_child");
#ifdef Q_OS_WIN
    path += QStringLiteral(".exe");
#endif
    return path;
}

} // namespace

// A host that leaves main while its users' requests are still running: every exit ends with code 0,
// at once, whatever holds the users.
class tst_ProcessExit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void leavingMainWithRunningTransfers_data();
    void leavingMainWithRunningTransfers();

private:
    // One child run; empty when it exited as it should, else what went wrong.
    QString runChild(const QString& how, const QString& when);

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_ProcessExit::initTestCase()
{
    QVERIFY2(QFile::exists(childProgram()), qPrintable(childProgram()));
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment(); // the child inherits it
    TestHttpsServer::Response held = TestHttpsServer::json(R"({"error":0})");
    held.stall = true;
    for (const QString& path : {kProfile, kAuthCode, kQrCode})
        m_server->setResponse(path, held);
}

void tst_ProcessExit::cleanup()
{
    m_server->releaseStalls();
}

void tst_ProcessExit::leavingMainWithRunningTransfers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("when");
    const QList<QPair<QString, QString>> hows = {
        {QStringLiteral("leaked"), QStringLiteral("users leaked")},
        {QStringLiteral("static"), QStringLiteral("users held by a static in main")},
        {QStringLiteral("global"), QStringLiteral("users held by a global")},
        {QStringLiteral("after-app"), QStringLiteral("users deleted after the application object")},
        {QStringLiteral("exit"), QStringLiteral("exit() from the event loop")},
    };
    const QList<QPair<QString, QString>> whens = {
        {QStringLiteral("connecting"), QStringLiteral("while connecting")},
        {QStringLiteral("waiting"), QStringLiteral("while the server holds the requests")},
    };
    for (const auto& how : hows) {
        for (const auto& when : whens)
            QTest::newRow(qPrintable(how.second + QStringLiteral(", ") + when.second))
                << how.first << when.first;
    }
}

void tst_ProcessExit::leavingMainWithRunningTransfers()
{
    QFETCH(QString, how);
    QFETCH(QString, when);
    const int runs = qEnvironmentVariableIsSet("TUMO_EXIT_RUNS")
                         ? qEnvironmentVariableIntValue("TUMO_EXIT_RUNS")
                         : kDefaultRuns;
    QStringList failures;
    int run = 0;
    // A few failures tell enough; a hanging exit costs 10 s each.
    while (run < runs && failures.size() < kEnoughFailures) {
        const QString failure = runChild(how, when);
        ++run;
        if (!failure.isEmpty())
            failures << QStringLiteral("run %1: %2").arg(run).arg(failure);
        m_server->releaseStalls();
    }
    QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 runs failed:\n%3")
                                                .arg(failures.size())
                                                .arg(run)
                                                .arg(failures.join(QStringLiteral("\n")))));
}

QString tst_ProcessExit::runChild(const QString& how, const QString& when)
{
    m_server->clearRequests();
    QProcess child;
    child.start(childProgram(), {how, when, QString::number(kUsers)});
    if (!child.waitForStarted(10000))
        return QStringLiteral("did not start: %1").arg(child.errorString());
    const auto stderrTail = [&child] {
        return QString::fromLocal8Bit(child.readAllStandardError().right(1500));
    };
    const auto fail = [&](const QString& what) {
        child.kill();
        child.waitForFinished(10000);
        return QStringLiteral("%1\n%2").arg(what, stderrTail());
    };

    if (when == QLatin1String("waiting")) {
        // Every user's request has reached the server, which holds it.
        for (const QString& path : {kProfile, kAuthCode, kQrCode}) {
            if (!m_server->waitForRequests(path, kUsers / 3, 10000))
                return fail(path + QStringLiteral(" did not arrive"));
        }
        child.write("go\n");
    }
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(10000))
            return fail(QStringLiteral("never left its event loop"));
    }
    QElapsedTimer exiting;
    exiting.start();
    const bool ended = child.waitForFinished(10000);
    const qint64 exitMs = exiting.elapsed();
    if (!ended)
        return fail(QStringLiteral("still running 10 s after leaving its event loop"));
    if (child.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("crashed (%1)\n%2").arg(child.exitCode()).arg(stderrTail());
    if (child.exitCode() != 0)
        return QStringLiteral("exit code %1\n%2").arg(child.exitCode()).arg(stderrTail());
    if (exitMs > kExitBoundMs)
        return QStringLiteral("took %1 ms to exit").arg(exitMs);
    return QString();
}

QTEST_MAIN(tst_ProcessExit)
#include "tst_processexit.moc"

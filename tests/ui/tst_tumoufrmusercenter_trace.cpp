// The panel's trace file, in a process of its own: the file is opened once per process.
#include "endpoints.h"
#include "testenvironment.h"
#include "tumoufrmusercenter.h"
#include "usercentertestsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

using namespace usercenter;

class tst_UserCenterTrace : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void withoutFolderOnlyTheLog();
    void folderTurnsTheFileOn();

private:
    static QString folder();
    // Shows a fresh panel on the signed-in user until its reload has shown, then destroys it.
    void showOnePanel();

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    std::unique_ptr<TumoUser> m_user;
    CallbackRecorder m_calls;
};

QString tst_UserCenterTrace::folder()
{
#ifdef Q_OS_WIN
    return QStringLiteral("d:/test_tumolog");
#else
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/test_tumolog");
#endif
}

void tst_UserCenterTrace::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Alice"))));
    LogRecorder::install();
    m_user = signIn(*m_server, "5", &m_calls);
    QVERIFY(m_user);
#ifdef Q_OS_WIN
    // The folder is a fixed one outside the test's own folders: only a throw-away profile may have it
    // (scripts/wine-run.sh gives its prefix a D: drive of its own).
    if (qgetenv("TUMO_TEST_THROWAWAY_PROFILE") != "1")
        QSKIP("creates d:/test_tumolog: run it through scripts/wine-run.sh");
#else
    QVERIFY(folder().startsWith(m_env->home()));
#endif
}

void tst_UserCenterTrace::cleanupTestCase()
{
    LogRecorder::uninstall();
}

void tst_UserCenterTrace::showOnePanel()
{
    LogRecorder::clear();
    TumoUFrmUserCenter panel;
    panel.setTumoUser(m_user.get());
    QTRY_COMPARE(LogRecorder::count(kTraceEnd), 2);
}

void tst_UserCenterTrace::withoutFolderOnlyTheLog()
{
    showOnePanel();
    const QStringList traced = LogRecorder::lines().filter(QRegularExpression(QStringLiteral("^test ")));
    QCOMPARE(traced, (QStringList{kTraceReload, kTraceEnd, kTraceEnd}));
    QVERIFY(!QFileInfo::exists(folder()));
}

void tst_UserCenterTrace::folderTurnsTheFileOn()
{
    QVERIFY(QDir().mkpath(folder()));
    const QString path = folder() + QStringLiteral("/log.txt");
    {
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("line of an earlier run\n");
    }

    showOnePanel();
    const QString time = QStringLiteral("CurTime=\\[\\d\\d:\\d\\d:\\d\\d\\],");
    const QString onePanel = time + QStringLiteral("\\[test m_bNeedRefresh!!!\\]\n") + time +
                             QStringLiteral("\\[test end!!!\n\n\\]\n") + time +
                             QStringLiteral("\\[test end!!!\n\n\\]\n");
    // The first line emptied the file; the lines hold the trace texts only.
    QString content = QString::fromUtf8(TestEnvironment::readFile(path));
    QVERIFY2(QRegularExpression(QStringLiteral("\\A%1\\z").arg(onePanel)).match(content).hasMatch(),
             qPrintable(content));

    // A second panel of the process appends to the same file.
    showOnePanel();
    content = QString::fromUtf8(TestEnvironment::readFile(path));
    QVERIFY2(QRegularExpression(QStringLiteral("\\A%1%1\\z").arg(onePanel)).match(content).hasMatch(),
             qPrintable(content));
}

QTEST_MAIN(tst_UserCenterTrace)
#include "tst_tumoufrmusercenter_trace.moc"

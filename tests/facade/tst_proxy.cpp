// Which way a request of the library takes to its server: the system's proxy (on Linux the
// environment, on Windows the user's Internet settings in the registry), none, or an explicit one.
// The proxy is tinyproxy, which counts the tunnels it is asked for.

#include "callbackrecorder.h"
#include "endpoints.h"
#include "logrecorder.h"
#include "testconnectproxy.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

#include <QUrl>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

const QString kDeadProxy = QStringLiteral("127.0.0.1:1"); // refused at once
const QString kUser = QStringLiteral("proxy-user");
const QString kPassword = QStringLiteral("pr0xy-s3cret");

#ifdef Q_OS_WIN
// Relative to HKEY_CURRENT_USER, hence no leading backslash. writeInternetSettings() appends the
// Connections subkey to it.
const wchar_t* const kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The user's Internet settings as the Windows settings dialog writes them: the values of the key
// and the connection blob beside them, which WinHTTP reads.
struct InternetSettings
{
    QString proxy; // "host:port" or a list; empty: no proxy
    QString bypass;
    QString autoConfigUrl;
};

// Least significant byte first, whatever the byte order of the machine: 0x46 is appended as the
// bytes 46 00 00 00.
void appendDword(QByteArray& blob, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        blob.append(char((value >> (8 * i)) & 0xff));
}

void appendText(QByteArray& blob, const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    appendDword(blob, quint32(bytes.size()));
    blob.append(bytes);
}

// The size is in bytes and counts the terminating null, which REG_SZ data includes. An empty text
// is still written, as a lone terminator, and so replaces what an earlier row left in the value.
bool writeString(const wchar_t* name, const QString& text)
{
    const std::wstring data = text.toStdWString();
    return RegSetKeyValueW(HKEY_CURRENT_USER, kInternetSettings, name, REG_SZ, data.c_str(),
                           DWORD((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Each call writes all five values, empty ones included, so nothing of the previous row stays in
// force. The chain stops at the first write that fails and the answer is false, with the values
// before it already changed.
bool writeInternetSettings(const InternetSettings& settings)
{
    static quint32 counter = 1;
    const DWORD enable = settings.proxy.isEmpty() ? 0 : 1;
    // The bits add up: neither proxy nor script gives 1, a proxy alone 3, a proxy with a script
    // beside it 7.
    quint32 flags = 1; // direct
    if (!settings.proxy.isEmpty())
        flags |= 2;
    if (!settings.autoConfigUrl.isEmpty())
        flags |= 4;
    // The fields are told apart by position and length only, so their order must stay. With all
    // three texts empty the blob has 56 bytes: three numbers of 4, three lengths of 4 and the 32
    // zeros.
    QByteArray blob;
    appendDword(blob, 0x46);
    appendDword(blob, counter++);
    appendDword(blob, flags);
    appendText(blob, settings.proxy);
    appendText(blob, settings.bypass);
    appendText(blob, settings.autoConfigUrl);
    blob.append(QByteArray(32, '\0'));
    const std::wstring connections = std::wstring(kInternetSettings) + L"\\Connections";
    return RegSetKeyValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", REG_DWORD, &enable,
                           sizeof(enable)) == ERROR_SUCCESS &&
           writeString(L"ProxyServer", settings.proxy) && writeString(L"ProxyOverride", settings.bypass) &&
           writeString(L"AutoConfigURL", settings.autoConfigUrl) &&
           RegSetKeyValueW(HKEY_CURRENT_USER, connections.c_str(), L"DefaultConnectionSettings", REG_BINARY,
                           blob.constData(), DWORD(blob.size())) == ERROR_SUCCESS;
}
#endif

} // namespace

// Qt Test runs init() and cleanup() around each data row, while the server and the proxy live for
// the whole run. A row first sets where the system or TumoUser points, then calls request(), then
// compares the callback with what the proxy and the server counted. The count is what tells a
// tunnelled success from a direct one.
class tst_Proxy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void systemProxyIsFollowedAndNoneIgnoresIt_data();
    void systemProxyIsFollowedAndNoneIgnoresIt();
    void explicitProxyCarriesTheRequest();
#ifdef Q_OS_WIN
    void internetSettingsDecide_data();
    void internetSettingsDecide();
    void autoConfigScriptDecides();
#else
    void environmentDecides_data();
    void environmentDecides();
    void credentialsReachTheProxyOnly_data();
    void credentialsReachTheProxyOnly();
#endif

private:
    // Points the system's proxy setting at proxy ("host:port"; empty: none) for requests to the
    // test server, which is on a loopback address.
    bool setSystemProxy(const QString& proxy);
    // One SMS-code request to the fixture; the callback it ended with.
    int request();
    // "host:port" of the fixture, as a tunnel to it is asked for.
    QString serverTarget() const
    {
        return QUrl(m_server->origin()).authority();
    }

    // Members are destroyed in reverse order, so the environment set up first outlives the server
    // and the proxy.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    TestConnectProxy m_proxy;
};

void tst_Proxy::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
#ifdef Q_OS_WIN
    // A skip here skips every test of the class. It comes before init() has run, so the registry
    // of an ordinary profile is not written.
    if (qgetenv("TUMO_TEST_THROWAWAY_PROFILE") != "1")
        QSKIP("changes the user's Internet settings: run it through scripts/wine-run.sh");
#endif
    // Variables of the machine running the tests would otherwise decide the route; each test sets
    // just those it is about.
    for (const char* variable :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(variable);
    QVERIFY2(m_proxy.start(), qPrintable(m_proxy.error()));
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    // The server grants each code request, so the callback depends on the route alone.
    m_server->setResponse(kAuthCode, TestHttpsServer::json("{\"error\":0}"));
    LogRecorder::install();
}

void tst_Proxy::cleanupTestCase()
{
    LogRecorder::uninstall();
}

// The counts are compared as exact numbers, so a request or tunnel of the previous row must not be
// left in them.
void tst_Proxy::init()
{
    QVERIFY(setSystemProxy(QString()));
    m_server->clearRequests();
    m_proxy.clearTunnels();
    LogRecorder::clear();
}

// The library's proxy mode is process-wide. Qt Test calls this after a failed row too, so an
// explicit proxy does not carry over into a test of the system setting.
void tst_Proxy::cleanup()
{
    QVERIFY(TumoUser::setProxy(Tumo::PX_System));
}

// Only the Windows branch can fail. The other one sets https_proxy alone, which is enough for a
// server reached over https, and removes the variable rather than emptying it when there is no
// proxy.
bool tst_Proxy::setSystemProxy(const QString& proxy)
{
#ifdef Q_OS_WIN
    // Loopback addresses go direct unless the bypass list says otherwise.
    return writeInternetSettings(
        {proxy, proxy.isEmpty() ? QString() : QStringLiteral("<-loopback>"), QString()});
#else
    if (proxy.isEmpty())
        qunsetenv("https_proxy");
    else
        qputenv("https_proxy", "http://" + proxy.toUtf8());
    return true;
#endif
}

// Gives 0 when the request could not be started or no callback came within 20 seconds; callers
// compare with a named code, so either fails the test. The recorder is declared before the user
// and so outlives it, which keeps the pointer given to init() valid.
int tst_Proxy::request()
{
    CallbackRecorder calls;
    TumoUser user(Tumo::LT_Phone);
    if (!user.init(Tumo::SU_Primary, CallbackRecorder::record, &calls) ||
        !user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")))
        return 0;
    return QTest::qWaitFor([&] { return !calls.codes.isEmpty(); }, 20000) ? calls.codes.first() : 0;
}

void tst_Proxy::systemProxyIsFollowedAndNoneIgnoresIt_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("live"); // the system names the test's proxy, else a dead one
    QTest::addColumn<int>("callback");
    QTest::addColumn<int>("tunnels");
    // The dead proxy row guards against a silent fallback to a direct connection, which would
    // succeed. The two rows with no proxy expect 0 tunnels even while a live one is on offer.
    QTest::newRow("system, live proxy") << int(Tumo::PX_System) << true << int(Tumo::CB_AuthCodeSent) << 1;
    QTest::newRow("system, dead proxy") << int(Tumo::PX_System) << false << int(Tumo::CB_NetworkError) << 0;
    QTest::newRow("none, live proxy") << int(Tumo::PX_None) << true << int(Tumo::CB_AuthCodeSent) << 0;
    QTest::newRow("none, dead proxy") << int(Tumo::PX_None) << false << int(Tumo::CB_AuthCodeSent) << 0;
}

void tst_Proxy::systemProxyIsFollowedAndNoneIgnoresIt()
{
    QFETCH(int, mode);
    QFETCH(bool, live);
    QFETCH(int, callback);
    QFETCH(int, tunnels);
    QVERIFY(setSystemProxy(live ? QStringLiteral("127.0.0.1:%1").arg(m_proxy.port()) : kDeadProxy));
    QVERIFY(TumoUser::setProxy(static_cast<Tumo::Proxy>(mode)));
    QCOMPARE(request(), callback);
    // Polled, because the proxy's count may trail the callback.
    QTRY_COMPARE(m_proxy.tunnels(serverTarget()), tunnels);
    // A row that ends in a network error must not have reached the server by some other way.
    QCOMPARE(m_server->requestCount(kAuthCode), callback == Tumo::CB_AuthCodeSent ? 1 : 0);
}

// Over a system setting that names a dead proxy.
void tst_Proxy::explicitProxyCarriesTheRequest()
{
    QVERIFY(setSystemProxy(kDeadProxy));
    // If the system setting were still followed, the request would be refused at port 1 instead of
    // sent.
    QVERIFY(TumoUser::setProxy(Tumo::PX_Explicit, m_proxy.origin()));
    QCOMPARE(TumoUser::proxyOrigin(), m_proxy.origin());
    QCOMPARE(request(), int(Tumo::CB_AuthCodeSent));
    QTRY_COMPARE(m_proxy.tunnels(serverTarget()), 1);
    QCOMPARE(m_server->requestCount(kAuthCode), 1);
}

#ifdef Q_OS_WIN

void tst_Proxy::internetSettingsDecide_data()
{
    QTest::addColumn<QString>("proxy"); // %1: the test proxy's port
    QTest::addColumn<QString>("bypass");
    QTest::addColumn<int>("tunnels");
    QTest::newRow("one proxy for all") << "127.0.0.1:%1"
                                       << "<-loopback>" << 1;
    // The http entry is dead, so taking the wrong entry of the list fails the request.
    QTest::newRow("a proxy per scheme") << "http=127.0.0.1:1;https=127.0.0.1:%1"
                                        << "<-loopback>" << 1;
    QTest::newRow("loopback direct by default") << "127.0.0.1:%1"
                                                << "" << 0;
    // <-loopback> ends the built-in exception for loopback addresses, so in this row and the next
    // two only the second entry can explain the missing tunnel. Upper case here shows that the
    // comparison ignores case.
    QTest::newRow("host in the bypass list") << "127.0.0.1:%1"
                                             << "<-loopback>;LOCALHOST" << 0;
    QTest::newRow("wildcard in the bypass list") << "127.0.0.1:%1"
                                                 << "<-loopback>;local*" << 0;
    QTest::newRow("names without a dot bypass") << "127.0.0.1:%1"
                                                << "<-loopback>;<local>" << 0;
    // With no entry for https the request goes direct instead of borrowing the http one.
    QTest::newRow("only another scheme's proxy") << "http=127.0.0.1:%1"
                                                 << "<-loopback>" << 0;
    QTest::newRow("no proxy") << ""
                              << "" << 0;
}

// Every row reaches the server: through the proxy or, as the settings say, past it.
void tst_Proxy::internetSettingsDecide()
{
    QFETCH(QString, proxy);
    QFETCH(QString, bypass);
    QFETCH(int, tunnels);
    // The row without a proxy has no placeholder, and QString::arg() warns when it finds none.
    if (proxy.contains(QLatin1String("%1")))
        proxy = proxy.arg(m_proxy.port());
    QVERIFY(writeInternetSettings({proxy, bypass, QString()}));
    QCOMPARE(request(), int(Tumo::CB_AuthCodeSent));
    QTRY_COMPARE(m_proxy.tunnels(serverTarget()), tunnels);
}

// A PAC script names the proxy; the static proxy in the settings beside it is dead.
void tst_Proxy::autoConfigScriptDecides()
{
    const QString script = qEnvironmentVariable("TUMO_TEST_PAC_URL");
    if (script.isEmpty())
        QSKIP("needs the PAC script of scripts/check-windows.sh (TUMO_TEST_PAC_URL)");
    // Success is possible only by way of the script, since the static proxy refuses.
    QVERIFY(writeInternetSettings({kDeadProxy, QStringLiteral("<-loopback>"), script}));
    QCOMPARE(request(), int(Tumo::CB_AuthCodeSent));
    QTRY_COMPARE(m_proxy.tunnels(serverTarget()), 1);
    // A script that cannot be fetched leaves the static setting in force.
    QVERIFY(
        writeInternetSettings({kDeadProxy, QStringLiteral("<-loopback>"), script + QStringLiteral(".gone")}));
    // The error shows that the dead static proxy was tried; a fallback to a direct connection
    // would have sent the code.
    QCOMPARE(request(), int(Tumo::CB_NetworkError));
}

#else

void tst_Proxy::environmentDecides_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("noProxy");
    QTest::addColumn<int>("tunnels");
    QTest::newRow("https_proxy") << QByteArray("https_proxy") << QByteArray() << 1;
    QTest::newRow("HTTPS_PROXY") << QByteArray("HTTPS_PROXY") << QByteArray() << 1;
    QTest::newRow("all_proxy") << QByteArray("all_proxy") << QByteArray() << 1;
    // This row and the next differ only in the listed host: the server's own address gives 0
    // tunnels, a foreign name leaves the proxy in use.
    QTest::newRow("no_proxy names the host") << QByteArray("https_proxy") << QByteArray("127.0.0.1") << 0;
    QTest::newRow("no_proxy names another") << QByteArray("https_proxy") << QByteArray("other.example") << 1;
}

void tst_Proxy::environmentDecides()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, noProxy);
    QFETCH(int, tunnels);
    qputenv(variable, m_proxy.origin().toUtf8());
    if (!noProxy.isEmpty())
        qputenv("no_proxy", noProxy);
    // The result is kept and the variables are removed before the first comparison, because a
    // failing QCOMPARE leaves the function at once and init() resets only https_proxy.
    const int callback = request();
    qunsetenv(variable);
    qunsetenv("no_proxy");
    QCOMPARE(callback, int(Tumo::CB_AuthCodeSent));
    QTRY_COMPARE(m_proxy.tunnels(serverTarget()), tunnels);

    // An explicit proxy goes by no no_proxy of the environment.
    if (noProxy.isEmpty())
        return;
    qputenv("no_proxy", noProxy);
    // In the row that names another host the first request has already made a tunnel; without this
    // the count would reach 2.
    m_proxy.clearTunnels();
    QVERIFY(TumoUser::setProxy(Tumo::PX_Explicit, m_proxy.origin()));
    QCOMPARE(request(), int(Tumo::CB_AuthCodeSent));
    qunsetenv("no_proxy");
    QTRY_COMPARE(m_proxy.tunnels(serverTarget()), 1);
}

void tst_Proxy::credentialsReachTheProxyOnly_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("callback");
    QTest::newRow("right credentials") << kUser << kPassword << int(Tumo::CB_AuthCodeSent);
    QTest::newRow("wrong password") << kUser << QStringLiteral("wr0ng-s3cret") << int(Tumo::CB_NetworkError);
    QTest::newRow("none") << QString() << QString() << int(Tumo::CB_NetworkError);
}

// The credentials open the tunnel; neither the request, nor the server, nor a log line sees them.
void tst_Proxy::credentialsReachTheProxyOnly()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, callback);
    // A proxy of its own for each row, since the shared one was started without credentials.
    TestConnectProxy guarded;
    QVERIFY2(guarded.start(kUser, kPassword), qPrintable(guarded.error()));
    QVERIFY(TumoUser::setProxy(Tumo::PX_Explicit, guarded.origin(), user, password));

    QCOMPARE(request(), callback);
    // A tunnel that is asked for and refused counts too, so this holds in all rows and shows that
    // the failing ones got as far as the proxy.
    QVERIFY(guarded.tunnels(serverTarget()) >= 1);
    QCOMPARE(m_server->requestCount(kAuthCode), callback == Tumo::CB_AuthCodeSent ? 1 : 0);
    for (const TestHttpsServer::Request& seen : m_server->requests()) {
        QVERIFY(!seen.body.contains(kPassword.toUtf8()));
        for (const auto& header : seen.headers)
            QVERIFY(!header.second.contains(kPassword.toUtf8()) && !header.second.contains(kUser.toUtf8()));
    }
    // A failed transfer does write to the log, so the search for secrets below has real lines to
    // look through.
    if (callback == Tumo::CB_NetworkError)
        QVERIFY2(LogRecorder::mentions(QStringLiteral("transfer failed")), LogRecorder::dump());
    // The row's own password is in the list because the wrong one must stay out of the log as
    // well. Empty texts are skipped, as any line contains them.
    for (const QString& secret : {kUser, kPassword, password}) {
        if (!secret.isEmpty())
            QVERIFY2(!LogRecorder::mentions(secret), LogRecorder::dump());
    }
}

#endif

// Supplies the application object whose event loop request() waits on. The class is declared in a
// .cpp file, so the code moc generates for it is included below.
QTEST_MAIN(tst_Proxy)
#include "tst_proxy.moc"

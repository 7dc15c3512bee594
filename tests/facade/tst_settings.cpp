// The run-time settings of TumoUser: server origins, the CA bundle and the proxy. What each setter
// takes and refuses, their order against the environment and the build, and what an operation does
// when its server has no usable origin.

#include "accountprobe.h"
#include "callbackrecorder.h"
#include "endpoints.h"
#include "login/tumophoneprivate.h"
#include "login/tumoweixinprivate.h"
#include "logrecorder.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

#include <QtTest>

namespace {

// Serves both as the profile kept on disk and as the server's answer, so the tests tell the two
// apart by the requests the server saw, not by the content.
const QByteArray kKeptProfile =
    R"({"error":0,"nickname":"Kept","session":{"type":"phone","expire":4102444800}})";
const QString kNotSent = QStringLiteral("not sent: no usable server origin");
// Distinctive enough that finding it in a log line can only mean that the password was written
// there.
const QString kPassword = QStringLiteral("pr0xy-s3cret");

// The environment variable of the server the origin tests use.
const char* const kSandboxVariable = "TUMO_SERVER_PRIMARY_SANDBOX";

// An account of the given kind with a session and its kept profile, as a host finds at start after
// an earlier sign-in.
template <typename Account> std::unique_ptr<TumoUserInfo> signedInBefore()
{
    // The account is handed out as its base class; a test that needs the phone or the QR login
    // casts it back to the kind it asked for here. The expiry lies 3600 seconds ahead, so the kept
    // session is still valid while a test runs.
    auto account = std::make_unique<AccountProbe<Account>>();
    account->setSession(51, QStringLiteral("kept-Token"));
    account->setStoreValue(QStringLiteral("userinfo"), kKeptProfile, true);
    account->setStoreValue(QStringLiteral("expire"), QDateTime::currentSecsSinceEpoch() + 3600, true);
    return account;
}

} // namespace

// A value set at run time wins over the environment, and the environment over the build. init()
// puts the fixture into the environment before each row and cleanup() drops the run-time layer, so
// a test may change or unset the variables and leave them that way.
class tst_Settings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void originIsValidated_data();
    void originIsValidated();
    void originPrecedence_data();
    void originPrecedence();
    void emptyEnvironmentCountsAsUnset();
    void originSettersTouchOneServer();
    void caBundleIsValidated_data();
    void caBundleIsValidated();
    void caBundlePrecedence();
    void runtimeBundleDecidesTrust();
    void proxySettingIsValidated_data();
    void proxySettingIsValidated();
    void operationWithoutServerSendsNothing_data();
    void operationWithoutServerSendsNothing();
    void serverLostBeforeScheduledTestLogin();

private:
    // Shared by all rows: the server is started once, and files a row leaves in the temporary
    // folder are still there for the next one.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    QTemporaryDir m_files;
};

void tst_Settings::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    LogRecorder::install();
}

void tst_Settings::cleanupTestCase()
{
    LogRecorder::uninstall();
}

void tst_Settings::init()
{
    // Repeated for each row and not done once, because the tests overwrite and unset these
    // variables.
    m_server->exportToLibraryEnvironment();
    m_server->clearRequests();
    LogRecorder::clear();
}

// The settings are process-wide: every test starts from none set at run time.
void tst_Settings::cleanup()
{
    // Walks the numeric values, so the servers must stay numbered without gaps between these two.
    // A server added outside the range would keep its run-time origin into the next test.
    for (int server = Tumo::SU_Primary; server <= Tumo::SU_SecondarySandbox; ++server)
        TumoUser::clearServerOrigin(static_cast<Tumo::ServerURL>(server));
    TumoUser::clearCaBundle();
    QVERIFY(TumoUser::setProxy(Tumo::PX_System));
}

// A value is either taken whole or refused. Apart from lower-casing the scheme and the host
// nothing is repaired: a trailing slash is not cut off and a leading space is not trimmed.
void tst_Settings::originIsValidated_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("origin"); // what is taken; empty: refused
    QTest::newRow("address and port") << "https://127.0.0.1:8443"
                                      << "https://127.0.0.1:8443";
    QTest::newRow("host name") << "https://accounts.test.example"
                               << "https://accounts.test.example";
    QTest::newRow("upper case") << "HTTPS://Accounts.Test.Example:8443"
                                << "https://accounts.test.example:8443";
    QTest::newRow("IPv6 address") << "https://[::1]:8443"
                                  << "https://[::1]:8443";
    // The range of ports is 1 to 65535; the rows with 0 and 65536 stand just outside it.
    QTest::newRow("highest port") << "https://127.0.0.1:65535"
                                  << "https://127.0.0.1:65535";
    QTest::newRow("plain http") << "http://127.0.0.1:8443"
                                << "";
    QTest::newRow("trailing slash") << "https://127.0.0.1:8443/"
                                    << "";
    QTest::newRow("path prefix") << "https://127.0.0.1/api"
                                 << "";
    QTest::newRow("query") << "https://127.0.0.1?x=1"
                           << "";
    // A lone question mark counts as a query although nothing follows it. In the same way an @
    // with no name before it counts as a user, and a colon with no digits as a bad port.
    QTest::newRow("empty query") << "https://127.0.0.1?"
                                 << "";
    QTest::newRow("fragment") << "https://127.0.0.1#x"
                              << "";
    QTest::newRow("user") << "https://me@127.0.0.1"
                          << "";
    QTest::newRow("empty user") << "https://@127.0.0.1"
                                << "";
    QTest::newRow("user and password") << "https://me:pw@127.0.0.1"
                                       << "";
    QTest::newRow("no host") << "https://"
                             << "";
    QTest::newRow("port without host") << "https://:8443"
                                       << "";
    QTest::newRow("port 0") << "https://127.0.0.1:0"
                            << "";
    QTest::newRow("port out of range") << "https://127.0.0.1:65536"
                                       << "";
    QTest::newRow("colon without port") << "https://127.0.0.1:"
                                        << "";
    QTest::newRow("space in host") << "https://acc ounts.example"
                                   << "";
    QTest::newRow("leading space") << " https://accounts.example"
                                   << "";
    // Without the slashes the text parses as a scheme and a path, which leaves no host.
    QTest::newRow("no slashes") << "https:accounts.example"
                                << "";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("bare host") << "accounts.example"
                               << "";
}

// The same rules for the run-time setter and the environment; only the setter keeps what it had.
void tst_Settings::originIsValidated()
{
    QFETCH(QString, value);
    QFETCH(QString, origin);
    const bool good = !origin.isEmpty();
    const QString before = QStringLiteral("https://before.example");

    // A known origin is put in first, so that a refusal shows as that origin staying, not merely
    // as an empty result.
    QVERIFY(TumoUser::setServerOrigin(Tumo::SU_PrimarySandbox, before));
    QCOMPARE(TumoUser::setServerOrigin(Tumo::SU_PrimarySandbox, value), good);
    QCOMPARE(TumoUser::serverOrigin(Tumo::SU_PrimarySandbox), good ? origin : before);
    if (!good)
        QVERIFY2(LogRecorder::mentions(QStringLiteral("refused the origin")), LogRecorder::dump());
    // init() must choose the same origin that serverOrigin() reports. It succeeds in the refused
    // rows too, because the earlier origin is still set.
    AccountProbe<> set;
    QVERIFY(set.init(Tumo::SU_PrimarySandbox, nullptr, nullptr));
    QCOMPARE(set.m_strBaseUrl, good ? origin : before);

    // From the environment a bad value leaves the server without an origin: no placeholder instead.
    TumoUser::clearServerOrigin(Tumo::SU_PrimarySandbox);
    // The setter may just have logged a refusal; the search below is for the message about the
    // environment only.
    LogRecorder::clear();
    qputenv(kSandboxVariable, value.toUtf8());
    QCOMPARE(TumoUser::serverOrigin(Tumo::SU_PrimarySandbox), origin);
    AccountProbe<> fromEnvironment;
    // With a bad value in the environment there is no origin at all, so init() fails and the base
    // URL stays empty.
    QCOMPARE(fromEnvironment.init(Tumo::SU_PrimarySandbox, nullptr, nullptr), good);
    QCOMPARE(fromEnvironment.m_strBaseUrl, origin);
    if (!good)
        QVERIFY2(LogRecorder::mentions(
                     QStringLiteral("no server for SU_PrimarySandbox: %1").arg(kSandboxVariable)),
                 LogRecorder::dump());
}

void tst_Settings::originPrecedence_data()
{
    QTest::addColumn<QString>("runtime");        // empty: none set
    QTest::addColumn<QByteArray>("environment"); // empty: unset
    QTest::addColumn<QString>("origin");         // "build": the build's value
    const QByteArray goodEnvironment("https://environment.example");
    const QByteArray badEnvironment("http://environment.example");
    const QString runtime = QStringLiteral("https://runtime.example");
    QTest::newRow("nothing set: the build's") << "" << QByteArray() << "build";
    QTest::newRow("environment over build") << "" << goodEnvironment << QString::fromLatin1(goodEnvironment);
    // A variable that is set but bad does not fall through to the build. Otherwise a mistyped
    // address would quietly send users to another server.
    QTest::newRow("bad environment: none, not the build's") << "" << badEnvironment << "";
    QTest::newRow("run time over environment") << runtime << goodEnvironment << runtime;
    QTest::newRow("run time over bad environment") << runtime << badEnvironment << runtime;
    QTest::newRow("run time over build") << runtime << QByteArray() << runtime;
}

void tst_Settings::originPrecedence()
{
    QFETCH(QString, runtime);
    QFETCH(QByteArray, environment);
    QFETCH(QString, origin);
    // The build's origin is a macro, so the row holds a marker that is replaced here.
    if (origin == QLatin1String("build"))
        origin = QStringLiteral(TUMO_BUILD_SERVER_PRIMARY_SANDBOX);
    // init() has pointed the variable at the fixture, so a row without an environment has to
    // remove it.
    if (environment.isEmpty())
        qunsetenv(kSandboxVariable);
    else
        qputenv(kSandboxVariable, environment);
    if (!runtime.isEmpty())
        QVERIFY(TumoUser::setServerOrigin(Tumo::SU_PrimarySandbox, runtime));

    QCOMPARE(TumoUser::serverOrigin(Tumo::SU_PrimarySandbox), origin);
    AccountProbe<> account;
    // init() succeeds exactly when there is an origin; only the row with a bad environment and
    // nothing set at run time has none.
    QCOMPARE(account.init(Tumo::SU_PrimarySandbox, nullptr, nullptr), !origin.isEmpty());
    QCOMPARE(account.m_strBaseUrl, origin);

    // Cleared, the environment (or the build) is in force again.
    TumoUser::clearServerOrigin(Tumo::SU_PrimarySandbox);
    // With both upper layers gone every row ends at the build's origin, whichever layer decided
    // before.
    qunsetenv(kSandboxVariable);
    QCOMPARE(TumoUser::serverOrigin(Tumo::SU_PrimarySandbox),
             QStringLiteral(TUMO_BUILD_SERVER_PRIMARY_SANDBOX));
}

void tst_Settings::emptyEnvironmentCountsAsUnset()
{
    // On Unix the variable now exists with no content, while on Windows qputenv() removes it when
    // given an empty value. Both must lead to the build's origin.
    qputenv(kSandboxVariable, "");
    QCOMPARE(TumoUser::serverOrigin(Tumo::SU_PrimarySandbox),
             QStringLiteral(TUMO_BUILD_SERVER_PRIMARY_SANDBOX));
    QVERIFY(!TumoUser::setServerOrigin(Tumo::SU_PrimarySandbox, QString())); // clearServerOrigin clears
}

void tst_Settings::originSettersTouchOneServer()
{
    const QString fixture = m_server->origin();
    QVERIFY(TumoUser::setServerOrigin(Tumo::SU_Secondary, QStringLiteral("https://secondary.example")));
    QCOMPARE(TumoUser::serverOrigin(Tumo::SU_Secondary), QStringLiteral("https://secondary.example"));
    // The other three still follow the environment, where the fixture stands for each of them.
    for (Tumo::ServerURL other : {Tumo::SU_Primary, Tumo::SU_PrimarySandbox, Tumo::SU_SecondarySandbox})
        QCOMPARE(TumoUser::serverOrigin(other), fixture);
    // 4 is no server. The origin passed is a valid one, so only the number can be the reason for
    // the refusal, and reading it back gives an empty text.
    QVERIFY(!TumoUser::setServerOrigin(static_cast<Tumo::ServerURL>(4), fixture));
    QCOMPARE(TumoUser::serverOrigin(static_cast<Tumo::ServerURL>(4)), QString());
    TumoUser::clearServerOrigin(Tumo::SU_Secondary);
    QCOMPARE(TumoUser::serverOrigin(Tumo::SU_Secondary), fixture);
}

void tst_Settings::caBundleIsValidated_data()
{
    QTest::addColumn<QString>("path"); // relative to the test's folder
    QTest::addColumn<bool>("taken");
    QTest::newRow("a file") << "ca.pem" << true;
    QTest::newRow("missing file") << "missing.pem" << false;
    QTest::newRow("a folder") << "folder" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_Settings::caBundleIsValidated()
{
    QFETCH(QString, path);
    QFETCH(bool, taken);
    QVERIFY(m_files.isValid());
    QVERIFY(QDir(m_files.path()).mkpath(QStringLiteral("folder")));
    const QString ca = m_files.filePath(QStringLiteral("ca.pem"));
    // The folder is shared by the rows and QFile::copy() does not overwrite, so the copy of the
    // previous row has to go first.
    QFile::remove(ca);
    QVERIFY(QFile::copy(TestHttpsServer::caBundlePath(), ca));
    // A different file from the one under test, so that a refused path can be seen to leave the
    // earlier bundle in place.
    const QString before = TestHttpsServer::untrustedCaBundlePath();
    QVERIFY(TumoUser::setCaBundle(before));
    // filePath() of an empty name would give the folder itself and turn the row for an empty path
    // into a second folder row.
    const QString full = path.isEmpty() ? QString() : m_files.filePath(path);

    QCOMPARE(TumoUser::setCaBundle(full), taken);
    QCOMPARE(TumoUser::caBundle(),
             taken ? QFileInfo(full).absoluteFilePath() : QFileInfo(before).absoluteFilePath());
    if (!taken)
        QVERIFY2(LogRecorder::mentions(QStringLiteral("refused the CA bundle")), LogRecorder::dump());

    // A relative path names the file it names now, whatever the current folder later.
    if (taken) {
        // "ca.pem" is set while the temporary folder is current and read back after the switch. A
        // path stored as given would come back relative here; the setter must have made it
        // absolute.
        const QString current = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_files.path()));
        QVERIFY(TumoUser::setCaBundle(path));
        QVERIFY(QDir::setCurrent(current));
        QCOMPARE(TumoUser::caBundle(), QFileInfo(full).absoluteFilePath());
    }
}

void tst_Settings::caBundlePrecedence()
{
    const QString environment = TestHttpsServer::caBundlePath();
    const QString runtime = QFileInfo(TestHttpsServer::untrustedCaBundlePath()).absoluteFilePath();
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(environment));
    // The environment's path comes back as it was written, while the run-time one is compared in
    // its absolute form.
    QCOMPARE(TumoUser::caBundle(), environment);
    QVERIFY(TumoUser::setCaBundle(runtime));
    QCOMPARE(TumoUser::caBundle(), runtime);
    TumoUser::clearCaBundle();
    QCOMPARE(TumoUser::caBundle(), environment);
    qunsetenv("TUMO_CA_BUNDLE");
    // With neither layer set, the path compiled into the library is in force.
    QCOMPARE(TumoUser::caBundle(), QStringLiteral(TUMO_DEFAULT_CA_BUNDLE));
}

// The run-time bundle is what libcurl verifies the server against, over the environment's.
void tst_Settings::runtimeBundleDecidesTrust()
{
    // The server would grant the request, so a network error below can only come from the
    // connection.
    m_server->setResponse(kAuthCode, TestHttpsServer::json("{\"error\":0}"));
    CallbackRecorder calls;
    TumoUser user(Tumo::LT_Phone);
    // init() runs once, before either change of the bundle. The same object fails and then
    // succeeds, so the bundle is read for each request and not remembered from init().
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &calls));

    QVERIFY(TumoUser::setCaBundle(TestHttpsServer::untrustedCaBundlePath()));
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_NetworkError});
    // Tells a rejected certificate from any other network failure, which would give the same
    // callback.
    QVERIFY2(LogRecorder::mentions(TestHttpsServer::untrustedCaFailureText()), LogRecorder::dump());

    TumoUser::clearCaBundle(); // the environment's: the fixture's CA
    // The comparison is with the whole list, so the failure recorded first would spoil it.
    calls.clear();
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_AuthCodeSent});
}

void tst_Settings::proxySettingIsValidated_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("taken"); // the proxyOrigin() that follows; "refused" when refused
    const QString none;
    QTest::newRow("system") << int(Tumo::PX_System) << none << none << none << none;
    QTest::newRow("none") << int(Tumo::PX_None) << none << none << none << none;
    QTest::newRow("explicit") << int(Tumo::PX_Explicit) << "http://127.0.0.1:3128" << none << none
                              << "http://127.0.0.1:3128";
    // The origin read back has its host in lower case and carries no user or password.
    QTest::newRow("explicit with credentials") << int(Tumo::PX_Explicit) << "http://Proxy.Corp.Example:8080"
                                               << "me" << kPassword << "http://proxy.corp.example:8080";
    QTest::newRow("explicit with a user only") << int(Tumo::PX_Explicit) << "http://127.0.0.1:3128"
                                               << "me" << none << "http://127.0.0.1:3128";
    // The port has to be written out: no default is assumed for a proxy.
    QTest::newRow("explicit without port")
        << int(Tumo::PX_Explicit) << "http://127.0.0.1" << none << none << "refused";
    QTest::newRow("explicit https") << int(Tumo::PX_Explicit) << "https://127.0.0.1:3128" << none << none
                                    << "refused";
    QTest::newRow("explicit socks") << int(Tumo::PX_Explicit) << "socks5://127.0.0.1:1080" << none << none
                                    << "refused";
    // Credentials are taken only as separate arguments. This row also puts the password into the
    // address, so a refusal that quoted the address would be caught by the log check.
    QTest::newRow("credentials in the address")
        << int(Tumo::PX_Explicit) << QStringLiteral("http://me:%1@127.0.0.1:3128").arg(kPassword) << none
        << none << "refused";
    QTest::newRow("explicit with a path")
        << int(Tumo::PX_Explicit) << "http://127.0.0.1:3128/x" << none << none << "refused";
    QTest::newRow("explicit port 0") << int(Tumo::PX_Explicit) << "http://127.0.0.1:0" << none << none
                                     << "refused";
    QTest::newRow("explicit without address") << int(Tumo::PX_Explicit) << none << none << none << "refused";
    // A user without a password is taken, a password without a user is not.
    QTest::newRow("password without user")
        << int(Tumo::PX_Explicit) << "http://127.0.0.1:3128" << none << kPassword << "refused";
    // Arguments that the mode has no use for are refused instead of ignored; the next row does the
    // same for PX_None.
    QTest::newRow("system with an address")
        << int(Tumo::PX_System) << "http://127.0.0.1:3128" << none << none << "refused";
    QTest::newRow("none with credentials") << int(Tumo::PX_None) << none << "me" << kPassword << "refused";
    QTest::newRow("unknown mode") << 3 << none << none << none << "refused";
}

void tst_Settings::proxySettingIsValidated()
{
    QFETCH(int, mode);
    QFETCH(QString, origin);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, taken);
    const bool good = taken != QLatin1String("refused");
    const QString before = QStringLiteral("http://before.example:3128");
    // An explicit proxy stands before each attempt, so a refused call must leave both the mode and
    // the origin as they were.
    QVERIFY(TumoUser::setProxy(Tumo::PX_Explicit, before));

    QCOMPARE(TumoUser::setProxy(static_cast<Tumo::Proxy>(mode), origin, user, password), good);
    QCOMPARE(int(TumoUser::proxy()), good ? mode : int(Tumo::PX_Explicit));
    QCOMPARE(TumoUser::proxyOrigin(), good ? taken : before);
    if (!good)
        QVERIFY2(LogRecorder::mentions(QStringLiteral("refused the proxy setting")), LogRecorder::dump());
    // Checked in all rows, taken or refused: neither outcome may write the password to the log.
    QVERIFY2(!LogRecorder::mentions(kPassword), LogRecorder::dump());
}

void tst_Settings::operationWithoutServerSendsNothing_data()
{
    // The text selects the branch in the test, and its beginning the kind of account; "QR reload"
    // is the one that falls to the last branch. Each result belongs to a different family of
    // codes, read through the accessor of that operation.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("result"); // of the accessor the operation sets
    QTest::newRow("test login") << "test login" << int(Tumo::LR_NoServer);
    QTest::newRow("profile load") << "profile load" << int(Tumo::LIR_NoServer);
    QTest::newRow("profile update") << "profile update" << int(Tumo::UR_NoServer);
    QTest::newRow("SMS code") << "SMS code" << int(Tumo::IR_NoServer);
    QTest::newRow("phone sign-in") << "phone sign-in" << int(Tumo::LR_NoServer);
    QTest::newRow("QR code of init") << "QR init" << int(Tumo::IR_NoServer);
    QTest::newRow("QR code reloaded") << "QR reload" << int(Tumo::IR_NoServer);
}

// A typo in the server's address: nothing goes to another server, the kept profile does not stand
// in for the server, and the operation says why.
void tst_Settings::operationWithoutServerSendsNothing()
{
    QFETCH(QString, operation);
    QFETCH(int, result);
    // Only the scheme changes, which is enough for the origin to be refused. The variable is not
    // restored here, since init() exports the fixture again before the next row.
    const QString typo = m_server->origin().replace(QStringLiteral("https:"), QStringLiteral("http:"));
    qputenv("TUMO_SERVER_PRIMARY", typo.toUtf8());
    // Both the server and the store could supply a profile, so a success from either would show up
    // in the checks at the end.
    m_server->setResponse(kProfile, TestHttpsServer::json(kKeptProfile));
    CallbackRecorder calls;
    std::unique_ptr<TumoUserInfo> object;
    if (operation.startsWith(QLatin1String("QR")))
        object = signedInBefore<TumoWeixinPrivate>();
    else if (operation.contains(QLatin1String("SMS")) || operation.startsWith(QLatin1String("phone")))
        object = signedInBefore<TumoPhonePrivate>();
    else
        object = signedInBefore<TumoUserInfo>();
    TumoUserInfo& account = *object;
    // A QR login's init answers true whatever follows.
    QCOMPARE(account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls),
             operation.startsWith(QLatin1String("QR")));

    int value = 0;
    if (operation == QLatin1String("test login")) {
        QCOMPARE(account.testLogin(), false);
        value = account.loginResult();
    } else if (operation == QLatin1String("profile load")) {
        account.reLoadUserInfo();
        value = account.loadInfoResult();
    } else if (operation == QLatin1String("profile update")) {
        UserInfo info;
        info.strNickname = QStringLiteral("New");
        account.updateUserInfo(&info);
        value = account.updateResult();
    } else if (operation == QLatin1String("SMS code")) {
        // The cast holds because the operation's name led to a phone account above.
        QCOMPARE(static_cast<TumoPhonePrivate&>(account).getAuthCode(QStringLiteral("13800000000"),
                                                                     QStringLiteral("86")),
                 false);
        value = account.initResult();
    } else if (operation == QLatin1String("phone sign-in")) {
        auto& phone = static_cast<TumoPhonePrivate&>(account);
        // The code is asked for first, as in a real sign-in. Its own failure is not compared here;
        // the SMS row covers it.
        phone.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86"));
        QCOMPARE(phone.login(QStringLiteral("123456")), false);
        value = account.loginResult();
    } else if (operation == QLatin1String("QR init")) {
        // The init() call above was already the operation: it answered true, and only this
        // accessor tells that no code was asked for.
        value = account.initResult();
    } else {
        static_cast<TumoWeixinPrivate&>(account).requestQrCode();
        value = account.initResult();
    }
    QCOMPARE(value, result);
    // The event loop has to turn before the checks for absence, or a download that starts a moment
    // later would be missed.
    QTest::qWait(20); // what a 1 ms timer would start
    // A transfer would be a child object of the account. The failure is told by return value and
    // accessor alone, so no callback may have come either.
    QVERIFY(account.findChildren<TumoCurlDownload*>().isEmpty());
    QVERIFY(calls.codes.isEmpty());
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY2(LogRecorder::mentions(kNotSent), LogRecorder::dump());
}

// A test login started with a server whose origin is gone by the time its load runs (init() chose
// another server in the meantime): callback 101, not 102 from the kept profile.
void tst_Settings::serverLostBeforeScheduledTestLogin()
{
    // The path after the host makes this origin unusable, by the same rule as the row "path
    // prefix" in originIsValidated_data().
    qputenv("TUMO_SERVER_SECONDARY", "https://accounts.test.example/typo");
    m_server->setResponse(kProfile, TestHttpsServer::json(kKeptProfile));
    CallbackRecorder calls;
    const std::unique_ptr<TumoUserInfo> object = signedInBefore<TumoUserInfo>();
    TumoUserInfo& account = *object;
    QVERIFY(account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls));
    // Answers true because the first server is usable at this moment; the load itself waits for
    // the event loop, which does not run before the QTRY_COMPARE below.
    QVERIFY(account.testLogin());
    // Fails, yet it takes the first server away from the login already scheduled.
    QCOMPARE(account.init(Tumo::SU_Secondary, CallbackRecorder::record, &calls), false);

    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginFailed});
    // Both accessors give the missing server as the reason: the login failed because its profile
    // load had nowhere to go.
    QCOMPARE(account.loginResult(), int(Tumo::LR_NoServer));
    QCOMPARE(account.loadInfoResult(), int(Tumo::LIR_NoServer));
    QVERIFY(account.findChildren<TumoCurlDownload*>().isEmpty());
    // The fixture still answers for the first server, so a load that had held on to the old origin
    // would appear here.
    QVERIFY(m_server->requests().isEmpty());
}

QTEST_MAIN(tst_Settings)
#include "tst_settings.moc"

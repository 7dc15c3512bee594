// The account library against the real development server: sign-in by phone and by QR code on
// both API versions, profile, update, restart, logout, and refused or expired sessions.

#include "accountprobe.h"
#include "accountserver.h"
#include "testenvironment.h"
#include "testimages.h"

#include <tumouser.h>

#include <QDateTime>
#include <QImage>
#include <QScopeGuard>
#include <QUrlQuery>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

// Drives TumoUser objects against one server process that lives for the whole run: a call starts a
// request, the callback records a code, and the test waits for the full expected code sequence
// before it reads results. A sign-in leaves a stored session that later TumoUser and AccountProbe
// objects pick up, so the tests share that store as well as the server's clock and request log.
// Request counts are therefore taken before an action and compared as differences, and the data
// rows use separate phone numbers. The waits end as soon as their condition holds; this limit, in
// milliseconds, only bounds a failure.
const int kWaitMs = 20000;

// Keeps the codes in order of arrival, so one list comparison checks order, repetition and the
// absence of extra callbacks. The library holds its address as user data, so a Recorder is
// declared before the TumoUser that reports to it and is destroyed after it.
struct Recorder
{
    QList<int> codes;

    // Static because init() takes a plain function and a separate pointer. The pointer given there
    // must be the address of a Recorder, as the cast checks nothing.
    static void callback(int code, void* userData) { static_cast<Recorder*>(userData)->codes << code; }
};

using Codes = QList<int>;

// Returns encoded PNG bytes, the form UserInfo::baPicture takes. The reload check compares them
// byte for byte, so a picture that was re-encoded on the way would fail even if it looked the
// same.
QByteArray smallPng()
{
    QImage image(6, 4, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 60));
    image.setPixel(1, 1, qRgb(0, 0, 255));
    return pngOf(image);
}

// Builds the key that requestCount() and waitForRequests() look up: "POST", "v7" and
// "account/profile" give "POST /v7/account/profile". The route comes without a leading slash.
QString path(const QString& method, const QString& version, const QString& route)
{
    return QStringLiteral("%1 /%2/%3").arg(method, version, route);
}

} // namespace

// Qt Test runs the private slots in the order of declaration and calls a slot ending in _data
// before the test of the same name. Helpers belong in the plain private section, where they are
// not taken for tests.
class tst_E2eAccount : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void phoneSignInProfileUpdateRestartLogout_data();
    void phoneSignInProfileUpdateRestartLogout();
    void qrSignInConfirmedOnThePhone_data();
    void qrSignInConfirmedOnThePhone();
    void expiredStoredSessionSendsNoRequest();
    void refusedSessionFailsTestLogin_data();
    void refusedSessionFailsTestLogin();
    // Last: the server's clock stays moved.
    void expiredSessionFailsTestLogin_data();
    void expiredSessionFailsTestLogin();

private:
    void addServerColumns();
    // A phone sign-in through the public API with the code from the development endpoint; the
    // session is stored when it returns without a failure.
    void signInByPhone(Tumo::ServerURL server, const QString& number);

    // Declared before m_server, so the server is destroyed, and thereby stopped, before the
    // environment goes.
    std::unique_ptr<TestEnvironment> m_env;
    AccountServer m_server;
};

void tst_E2eAccount::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY2(m_server.start(), qPrintable(m_server.diagnostics()));
    // The origin and the CA file are known only after start() has read the start-up lines, and the
    // tests create TumoUser objects right after this, so the export belongs exactly here.
    m_server.exportToLibrary();
}

// stop() is true only for a server that ended by itself with status 0, so a crash or a leak in the
// server fails the run here even when the tests passed.
void tst_E2eAccount::cleanupTestCase()
{
    QVERIFY2(m_server.stop(), qPrintable(m_server.diagnostics()));
}

// Rows must stream their values in this order, and QFETCH must name the same types. The server
// enum travels as an int and is cast back in the test.
void tst_E2eAccount::addServerColumns()
{
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("number");
}

// A failed QVERIFY or QCOMPARE in here leaves only this helper, not the test that called it.
// Callers therefore check QTest::currentTestFailed() afterwards and return, or they would go on
// without a session.
void tst_E2eAccount::signInByPhone(Tumo::ServerURL server, const QString& number)
{
    Recorder recorder;
    TumoUser user(Tumo::LT_Phone);
    QVERIFY(user.init(server, &Recorder::callback, &recorder));
    QVERIFY(user.getAuthCode(number, QStringLiteral("86")));
    // The code can be fetched from the server only once it has been sent, so this wait has to come
    // before latestSmsCode().
    QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, Codes{Tumo::CB_AuthCodeSent}, kWaitMs);
    QString error;
    const QString code = m_server.latestSmsCode(QStringLiteral("86"), number, &error);
    QVERIFY2(!code.isEmpty(), qPrintable(error));
    QVERIFY(user.login(code));
    // The list grows over the life of the object, so the first code is expected again. login()
    // also loads the profile without a further call; waiting for that second code matters because
    // the load stores the session's expiry.
    QTRY_COMPARE_WITH_TIMEOUT(
        recorder.codes, (Codes{Tumo::CB_AuthCodeSent, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}), kWaitMs);
}

void tst_E2eAccount::phoneSignInProfileUpdateRestartLogout_data()
{
    // The first two columns state the same choice twice: the primary server is expected to be
    // called under v7 paths and the secondary under v8.
    addServerColumns();
    QTest::newRow("primary") << int(Tumo::SU_Primary) << QStringLiteral("v7")
                             << QStringLiteral("13800000101");
    QTest::newRow("secondary") << int(Tumo::SU_Secondary) << QStringLiteral("v8")
                               << QStringLiteral("13800000102");
}

void tst_E2eAccount::phoneSignInProfileUpdateRestartLogout()
{
    QFETCH(int, server);
    QFETCH(QString, version);
    QFETCH(QString, number);
    const auto su = Tumo::ServerURL(server);
    const QString otherVersion = version == QLatin1String("v7") ? QStringLiteral("v8") : QStringLiteral("v7");
    const QString signInPath =
        path(QStringLiteral("POST"), version, QStringLiteral("account/phone/passless"));
    const QString profilePath = path(QStringLiteral("POST"), version, QStringLiteral("account/profile"));
    // Other tests sign in on the same path, so the log may already hold such requests and only the
    // increase counts.
    const int signInsBefore = m_server.requestCount(signInPath);
    const int otherBefore = m_server.requestCount(
        path(QStringLiteral("POST"), otherVersion, QStringLiteral("account/phone/passless")));

    // Declared outside the block so that the second TumoUser can be checked against what the first
    // one wrote.
    UserInfo edited;
    {
        Recorder recorder;
        TumoUser user(Tumo::LT_Phone);
        QVERIFY(user.init(su, &Recorder::callback, &recorder));
        QVERIFY(user.getAuthCode(number, QStringLiteral("86")));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, Codes{Tumo::CB_AuthCodeSent}, kWaitMs);
        QCOMPARE(user.initResult(), int(Tumo::IR_Done));
        QCOMPARE(user.initErrorCode(), 0);

        QString error;
        const QString code = m_server.latestSmsCode(QStringLiteral("86"), number, &error);
        QVERIFY2(!code.isEmpty(), qPrintable(error));
        QVERIFY(user.login(code));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes,
                                  (Codes{Tumo::CB_AuthCodeSent, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}),
                                  kWaitMs);
        QCOMPARE(user.LoginResult(), int(Tumo::LR_SignedIn));
        QCOMPARE(user.LoadInfoResult(), int(Tumo::LIR_Loaded));
        // Exactly one sign-in request: a silent retry would fail here. The next check shows that
        // the other API version received none, so the library did not fall back to it.
        QCOMPARE(m_server.requestCount(signInPath), signInsBefore + 1);
        QCOMPARE(m_server.requestCount(
                     path(QStringLiteral("POST"), otherVersion, QStringLiteral("account/phone/passless"))),
                 otherBefore);

        UserInfo info;
        QVERIFY(user.getUserInfo(info));
        // The server's account ids lie above 2^32: a t_id cut to 32 bits would not find the account.
        QVERIFY2(info.nId > std::numeric_limits<qint32>::max(), qPrintable(QString::number(info.nId)));
        QCOMPARE(info.strPhoneCountryCode, QStringLiteral("86"));
        QCOMPARE(info.strPhoneNumber, number);
        QCOMPARE(info.strType, QStringLiteral("phone"));
        QVERIFY(info.nExpire > QDateTime::currentSecsSinceEpoch());
        QCOMPARE(info.nError, 0);

        // Starting from the loaded record keeps the id and the phone number; only the fields set
        // below differ.
        edited = info;
        // The texts hold &, = and +, which have a meaning in form encoding, along with umlauts,
        // Chinese characters and a line break. A missing escape or a wrong text encoding in either
        // direction shows up in the comparison after the reload.
        edited.strNickname = QStringLiteral("Zoë & =+ 小明");
        edited.strFamilyName = QStringLiteral("Müller");
        edited.strGivenName = QStringLiteral("Anna Lena");
        edited.nGender = 2;
        edited.strBirthdate = QStringLiteral("1990-05-17");
        edited.strCountryCode = QStringLiteral("DE");
        edited.strAddress = QStringLiteral("Hauptstraße 1\n10115 Berlin");
        edited.baPicture = smallPng();
        user.updateUserInfo(&edited);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes,
                                  (Codes{Tumo::CB_AuthCodeSent, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded,
                                         Tumo::CB_UpdateAccepted}),
                                  kWaitMs);
        QCOMPARE(user.UpdateResult(), int(Tumo::UR_Accepted));

        user.reLoadUserInfo();
        // Must be checked before the event loop runs again. The reload drops the earlier
        // LIR_Loaded at once, so an old success cannot be taken for the new one.
        QCOMPARE(user.LoadInfoResult(), int(Tumo::LIR_None));
        // CB_UserInfoLoaded is already in the list from the sign-in; the wait ends only at its
        // second occurrence, the fifth entry.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes,
                                  (Codes{Tumo::CB_AuthCodeSent, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded,
                                         Tumo::CB_UpdateAccepted, Tumo::CB_UserInfoLoaded}),
                                  kWaitMs);
        // A fresh record, so the values compared below come from the reload and not from the
        // edited copy.
        UserInfo reloaded;
        QVERIFY(user.getUserInfo(reloaded));
        QCOMPARE(reloaded.nId, info.nId);
        QCOMPARE(reloaded.strNickname, edited.strNickname);
        QCOMPARE(reloaded.strFamilyName, edited.strFamilyName);
        QCOMPARE(reloaded.strGivenName, edited.strGivenName);
        QCOMPARE(reloaded.nGender, edited.nGender);
        QCOMPARE(reloaded.strBirthdate, edited.strBirthdate);
        QCOMPARE(reloaded.strCountryCode, edited.strCountryCode);
        QCOMPARE(reloaded.strAddress, edited.strAddress);
        QCOMPARE(reloaded.baPicture, edited.baPicture);
    }

    // A restarted host: a new object finds the stored session and the server confirms it.
    {
        Recorder recorder;
        TumoUser user(Tumo::LT_Account);
        QVERIFY(user.init(su, &Recorder::callback, &recorder));
        // Taken after init() and before testLogin(), so the difference below belongs to
        // testLogin() alone. Its single profile request also fills the user info, which is read
        // without a separate load.
        const int profilesBefore = m_server.requestCount(profilePath);
        QVERIFY(user.testLogin());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, Codes{Tumo::CB_TestLoginSucceeded}, kWaitMs);
        QCOMPARE(user.LoginResult(), int(Tumo::LR_SignedIn));
        QCOMPARE(user.initResult(), int(Tumo::IR_Done));
        QCOMPARE(m_server.requestCount(profilePath), profilesBefore + 1);
        UserInfo info;
        QVERIFY(user.getUserInfo(info));
        QCOMPARE(info.strNickname, edited.strNickname);
        QCOMPARE(info.strPhoneNumber, number);

        // The false return goes with a logout that took effect: the result falls back to LR_None
        // and the record is emptied. getUserInfo() still returns true afterwards, so callers must
        // look at nId, which is 0 when nobody is signed in.
        QCOMPARE(user.logout(), false);
        QCOMPARE(user.LoginResult(), int(Tumo::LR_None));
        QVERIFY(user.getUserInfo(info));
        QCOMPARE(info.nId, qint64(0));
    }

    // After the logout a restarted host has nothing to test.
    Recorder recorder;
    TumoUser user(Tumo::LT_Account);
    QVERIFY(user.init(su, &Recorder::callback, &recorder));
    QVERIFY(!user.testLogin());
}

void tst_E2eAccount::qrSignInConfirmedOnThePhone_data()
{
    addServerColumns();
    QTest::newRow("primary") << int(Tumo::SU_Primary) << QStringLiteral("v7")
                             << QStringLiteral("13800000201");
    QTest::newRow("secondary") << int(Tumo::SU_Secondary) << QStringLiteral("v8")
                               << QStringLiteral("13800000202");
}

void tst_E2eAccount::qrSignInConfirmedOnThePhone()
{
    QFETCH(int, server);
    QFETCH(QString, version);
    QFETCH(QString, number);
    const QString imagePath = path(QStringLiteral("GET"), version, QStringLiteral("weixin/qrcode.png"));
    const QString pollPath = path(QStringLiteral("POST"), version, QStringLiteral("account/weixin/mp/login"));
    const int imagesBefore = m_server.requestCount(imagePath);
    // Taken before init() because polling starts without a call from the test.
    const int pollsBefore = m_server.requestCount(pollPath);

    Recorder recorder;
    TumoUser user(Tumo::LT_Weixin);
    QVERIFY(user.init(Tumo::ServerURL(server), &Recorder::callback, &recorder));
    // For this login type init() is enough to fetch the image; no other call is made before the
    // callback.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, Codes{Tumo::CB_QrCodeReady}, kWaitMs);
    QCOMPARE(user.initResult(), int(Tumo::IR_Done));
    QCOMPARE(m_server.requestCount(imagePath), imagesBefore + 1);

    // The phone scans the code: it holds the address of the confirm page with the key.
    QString error;
    const QString scanned = decodeQrImage(user.weichatQrCodeImage(), &error);
    QVERIFY2(!scanned.isEmpty(), qPrintable(error));
    const QUrl link(scanned);
    // Without path and query only scheme, host and port remain, the same form as the server's
    // origin.
    QCOMPARE(link.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString(), m_server.origin());
    QCOMPARE(link.path(), QStringLiteral("/weixin/confirm"));
    const QString key = QUrlQuery(link).queryItemValue(QStringLiteral("key"));
    QVERIFY(!key.isEmpty());

    // Unconfirmed polls are answered without a callback.
    QVERIFY(m_server.waitForRequests(pollPath, pollsBefore + 1, kWaitMs));
    // The request is logged before it is answered, so the reply may still be on its way when the
    // previous wait ends. The result needs a wait of its own.
    QTRY_COMPARE_WITH_TIMEOUT(user.LoginResult(), int(Tumo::LR_NotConfirmed), kWaitMs);
    QCOMPARE(recorder.codes, Codes{Tumo::CB_QrCodeReady});

    // 0 is the "error" value of an accepted confirmation. The test never calls login(): a later
    // poll finds the confirmation, and the sign-in and the profile load follow from it.
    QCOMPARE(m_server.confirmQrKey(key, QStringLiteral("86"), number, QStringLiteral("E2E WeChat")), 0);
    QTRY_COMPARE_WITH_TIMEOUT(
        recorder.codes, (Codes{Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}), kWaitMs);
    QCOMPARE(user.LoginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(user.LoadInfoResult(), int(Tumo::LIR_Loaded));

    UserInfo info;
    QVERIFY(user.getUserInfo(info));
    QCOMPARE(info.strType, QStringLiteral("weixin"));
    QCOMPARE(info.strPhoneNumber, number);
    // This check ends the test on a mismatch, so first() below is not reached with an empty list.
    QCOMPARE(info.lst3rdParty.size(), 1);
    QCOMPARE(info.lst3rdParty.first().strPlatform, QStringLiteral("weixin"));
    QCOMPARE(info.lst3rdParty.first().strName, QStringLiteral("E2E WeChat"));
    QVERIFY(!info.lst3rdParty.first().strPlatformAccountId.isEmpty());

    // The QR session was stored like a phone session.
    Recorder restarted;
    // The first object is still alive here. The second one gets its own recorder, so callbacks of
    // the two cannot mix in one list.
    TumoUser again(Tumo::LT_Account);
    QVERIFY(again.init(Tumo::ServerURL(server), &Recorder::callback, &restarted));
    QVERIFY(again.testLogin());
    QTRY_COMPARE_WITH_TIMEOUT(restarted.codes, Codes{Tumo::CB_TestLoginSucceeded}, kWaitMs);
    QVERIFY(again.getUserInfo(info));
    QCOMPARE(info.strType, QStringLiteral("weixin"));
}

void tst_E2eAccount::expiredStoredSessionSendsNoRequest()
{
    const QString number = QStringLiteral("13800000301");
    signInByPhone(Tumo::SU_Primary, number);
    if (QTest::currentTestFailed())
        return;
    const QString profilePath = QStringLiteral("POST /v7/account/profile");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        AccountProbe<> probe;
        // Only the stored expiry changes, to a minute ago. The server still accepts the session,
        // so the refusal below must come from the library's own check.
        probe.setStoreValue(QStringLiteral("expire"), now - 60, true);
    }

    // Shared by both halves of the test. It is still empty after the first half, so the second can
    // expect the success code alone.
    Recorder recorder;
    {
        TumoUser user(Tumo::LT_Account);
        QVERIFY(user.init(Tumo::SU_Primary, &Recorder::callback, &recorder));
        const int profilesBefore = m_server.requestCount(profilePath);
        QVERIFY(!user.testLogin());
        // A development request as a marker: the server answers in arrival order and logs each request
        // before answering it.
        QVERIFY(!m_server.latestSmsCode(QStringLiteral("86"), number).isEmpty());
        // The marker request has been answered by now, so a profile request sent before it would
        // already be counted.
        QCOMPARE(m_server.requestCount(profilePath), profilesBefore);
        QCOMPARE(recorder.codes, Codes{});
        QCOMPARE(user.LoginResult(), int(Tumo::LR_None));
    }

    // Only the expiry stopped it: the session itself is still stored and still valid on the server.
    {
        AccountProbe<> probe;
        // now was read near the start of the test; an hour ahead leaves ample room for the time
        // spent since.
        probe.setStoreValue(QStringLiteral("expire"), now + 3600, true);
    }
    TumoUser user(Tumo::LT_Account);
    QVERIFY(user.init(Tumo::SU_Primary, &Recorder::callback, &recorder));
    QVERIFY(user.testLogin());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, Codes{Tumo::CB_TestLoginSucceeded}, kWaitMs);
}

void tst_E2eAccount::refusedSessionFailsTestLogin_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("forgeToken");
    QTest::addColumn<int>("serverError");
    // The server's "error" value UnknownSession: a session of another installation is answered
    // exactly as an unknown token.
    QTest::newRow("unknown token") << QStringLiteral("13800000401") << true << 3001;
    // Unlike the first row, this one keeps the genuine token and changes only the installation id,
    // yet the expected answer is the same.
    QTest::newRow("other installation") << QStringLiteral("13800000402") << false << 3001;
}

void tst_E2eAccount::refusedSessionFailsTestLogin()
{
    QFETCH(QString, number);
    QFETCH(bool, forgeToken);
    QFETCH(int, serverError);
    signInByPhone(Tumo::SU_Primary, number);
    if (QTest::currentTestFailed())
        return;

    QString installationId;
    {
        TumoUser user(Tumo::LT_Account);
        installationId = user.valueUnderGuid(QStringLiteral("userid"), QVariant()).toString();
    }
    // Checked before the guard is set up, so that an empty or cut id is never written back as the
    // original.
    QCOMPARE(installationId.size(), 32);
    // Runs on every way out, including the early return of a failed check. Otherwise a replaced id
    // would stay in the store and spoil the sign-ins of later tests.
    const auto restore = qScopeGuard([&] {
        TumoUser user(Tumo::LT_Account);
        user.setValueUnderGuid(QStringLiteral("userid"), installationId);
    });
    {
        AccountProbe<> probe;
        // The stored expiry stays ahead: only the server can refuse.
        QVERIFY(probe.storedExpire() > QDateTime::currentSecsSinceEpoch());
        // One part of the stored identity changes per row: either the token, with the account id
        // kept, or the installation id, replaced by another of 32 characters.
        if (forgeToken)
            probe.setSession(probe.m_nTid, QStringLiteral("forged-token"));
        else
            probe.setStoreValue(QStringLiteral("userid"), QStringLiteral("0123456789abcdef0123456789abcdef"),
                                false);
    }

    Recorder recorder;
    TumoUser user(Tumo::LT_Account);
    QVERIFY(user.init(Tumo::SU_Primary, &Recorder::callback, &recorder));
    // True means only that the check was started. The verdict arrives through the callback, unlike
    // the locally expired session, where testLogin() itself returns false.
    QVERIFY(user.testLogin());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, Codes{Tumo::CB_TestLoginFailed}, kWaitMs);
    QCOMPARE(user.LoadInfoResult(), int(Tumo::LIR_Refused));
    QCOMPARE(user.LoginResult(), int(Tumo::LR_None));
    UserInfo info;
    QVERIFY(user.getUserInfo(info));
    QCOMPARE(info.nError, serverError);
}

void tst_E2eAccount::expiredSessionFailsTestLogin_data()
{
    addServerColumns();
    QTest::newRow("primary") << int(Tumo::SU_Primary) << QStringLiteral("v7")
                             << QStringLiteral("13800000501");
    QTest::newRow("secondary") << int(Tumo::SU_Secondary) << QStringLiteral("v8")
                               << QStringLiteral("13800000502");
}

void tst_E2eAccount::expiredSessionFailsTestLogin()
{
    QFETCH(int, server);
    QFETCH(QString, version);
    QFETCH(QString, number);
    const auto su = Tumo::ServerURL(server);
    signInByPhone(su, number);
    if (QTest::currentTestFailed())
        return;

    // The sign-in's profile load stored the session's expiry; it stays ahead of this machine's clock,
    // so only the server can find the session expired.
    qint64 expire = 0;
    {
        AccountProbe<> probe;
        expire = probe.storedExpire();
    }
    QVERIFY(expire > QDateTime::currentSecsSinceEpoch());
    QString error;
    // Moving by zero seconds just reads the server's time. The first row leaves the clock moved,
    // so the second must measure its distance anew.
    const qint64 serverNow = m_server.advanceClock(0, &error);
    QVERIFY2(serverNow > 0, qPrintable(error));
    QVERIFY(serverNow < expire);
    // Moves the clock exactly up to the expiry: with the server at 1000 and the expiry at 4600 it
    // advances by 3600. A session thus counts as expired at that very second. The failure value -1
    // lies below expire and fails the check too.
    QVERIFY2(m_server.advanceClock(expire - serverNow, &error) >= expire, qPrintable(error));

    const QString profilePath = path(QStringLiteral("POST"), version, QStringLiteral("account/profile"));
    // Taken after the sign-in, which loads the profile itself.
    const int profilesBefore = m_server.requestCount(profilePath);
    Recorder recorder;
    TumoUser user(Tumo::LT_Account);
    QVERIFY(user.init(su, &Recorder::callback, &recorder));
    QVERIFY(user.testLogin());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, Codes{Tumo::CB_TestLoginFailed}, kWaitMs);
    // One request shows that the server was asked; a refusal by the library's own expiry check
    // would have sent none.
    QCOMPARE(m_server.requestCount(profilePath), profilesBefore + 1);
    QCOMPARE(user.LoadInfoResult(), int(Tumo::LIR_Refused));
    QCOMPARE(user.LoginResult(), int(Tumo::LR_None));
    // The server's "error" value SessionExpired.
    QCOMPARE(user.loadInfoErrorCode(), 3002);
    UserInfo info;
    QVERIFY(user.getUserInfo(info));
    QCOMPARE(info.nError, 3002);
}

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// below it.
QTEST_MAIN(tst_E2eAccount)
#include "tst_e2e_account.moc"

/*
 * Drives an account service through its direct calls, on a real database in a temporary folder and
 * with a clock the tests move by hand, and compares the error numbers and fields of the JSON
 * replies. Before each data row a fresh store and service are set up, so counters, codes and
 * accounts do not leak from one row to the next. The usual path is to request a code, read it back
 * through latestCode, sign in with it, and use the returned t_id and token for profile calls. QR
 * keys take another path to a session: issue, confirm, poll. Time limits are probed by adding to
 * m_nowMs just below and exactly at a boundary, so no test waits.
 */
#include "accountservice.h"
#include "accountstore.h"
#include "apierror.h"
#include "testenvironment.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace TumoServer;

namespace {

// Must stay 32 hexadecimal digits in lower case and keep some letters: the tests pass
// kInstallation.toUpper() and expect InvalidInstallationId, and digits alone would come out of
// toUpper() unchanged.
const QString kInstallation = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOtherInstallation = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kCountry = QStringLiteral("86");
const QString kNumber = QStringLiteral("13800138000");
const QString kClient = QStringLiteral("192.0.2.10");
// A whole number of seconds, because replies give times in seconds: kStartMs / 1000 is exactly
// 1700000000, and the comparisons with "sent" and "expire" rest on that.
constexpr qint64 kStartMs = Q_INT64_C(1700000000000);
// Handed to the service as the session lifetime. It counts seconds while m_nowMs counts
// milliseconds, so tests multiply by 1000 before moving the clock.
constexpr qint64 kSessionSecs = 3600;

// Gives -1 when the field is missing or not a number. A reply without an error number, such as the
// empty object signIn() returns on failure, therefore never passes for success, which is 0.
int error(const QJsonObject& reply)
{
    return reply.value(QLatin1String("error")).toInt(-1);
}

// QCOMPARE wants the same type on both sides and the data columns hold int, so the enum is
// converted here. Success is written as a plain 0 in the rows.
constexpr int code(ApiError e)
{
    return static_cast<int>(e);
}

// Makes a code that is wrong but well formed: the next number modulo 1000000, padded to six
// digits. "123456" becomes "123457", and "999999" wraps to "000000". The padding matters, since a
// shorter text would be refused for its format and not be counted as a wrong attempt.
QString otherCode(const QString& code)
{
    return QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs a slot named x_data to fill the
// table for x, so the two names must keep matching. The helpers stand under plain private, outside
// the slots, or they would be run as tests.
class tst_AccountService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resendWindow_data();
    void resendWindow();
    void codeLifetime_data();
    void codeLifetime();
    void wrongAttemptLimit_data();
    void wrongAttemptLimit();
    void codeIsSingleUse();
    void phoneNormalisation_data();
    void phoneNormalisation();
    void sessionChecks_data();
    void sessionChecks();
    void failedSessionCheckLimits_data();
    void failedSessionCheckLimits();
    void tokenGuessingIsCutOff();
    void onlyUnknownSessionsCount();
    void qrKeyLifetime_data();
    void qrKeyLifetime();
    void qrKeySignsInOnce();
    void qrConfirmationWithCode_data();
    void qrConfirmationWithCode();
    void qrConfirmationsRefuseTheSameConfirmer_data();
    void qrConfirmationsRefuseTheSameConfirmer();
    void profileUpdateValidation_data();
    void profileUpdateValidation();
    void dataSurvivesReopening();

private:
    void openService();
    QString sendCode(const QString& country = kCountry, const QString& number = kNumber);
    QJsonObject signIn(const QString& country = kCountry, const QString& number = kNumber);
    QJsonObject profileOf(const QJsonObject& session, const QString& installation = kInstallation,
                          const QString& client = kClient);

    // Made once in initTestCase() and kept for the whole run; cleanup() leaves it alone. As the
    // first member it is also destroyed last, after the service, store and folder.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<AccountStore> m_store;
    std::unique_ptr<AccountService> m_service;
    // The service reads its time from this member, so adding to it takes effect at the next call.
    // It does not advance by itself: calls made without touching it happen at the same instant.
    qint64 m_nowMs = kStartMs;
};

void tst_AccountService::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
}

// Qt Test calls this before each test function and again for each data row. The clock goes back to
// kStartMs before the service is built, and the new folder means the store starts without
// accounts. If a check fails here, the test body is not run.
void tst_AccountService::init()
{
    m_nowMs = kStartMs;
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    openService();
}

// Takes things down in the reverse order of their making: the service works on the store, and the
// store's database file lies in the folder. QTemporaryDir deletes its folder when destroyed, and
// on Windows a file that is still open would stand in the way.
void tst_AccountService::cleanup()
{
    m_service.reset();
    m_store.reset();
    m_dir.reset();
}

// Also serves as a restart in the middle of a test: the old service goes before the old store,
// then the same file is opened again. Neither the folder nor the clock is reset, so whatever the
// new service knows has to come from the database.
void tst_AccountService::openService()
{
    m_service.reset();
    m_store.reset();
    m_store = std::make_unique<AccountStore>(m_dir->filePath(QStringLiteral("accounts.sqlite")));
    QString message;
    QVERIFY2(m_store->open(&message), qPrintable(message));
    // The lambda captures this and not the value, so the service sees later changes of m_nowMs.
    // With a copied value the clock would stand still and no lifetime test could work.
    m_service = std::make_unique<AccountService>(
        *m_store, nullptr, [this] { return m_nowMs; }, kSessionSecs);
}

// Requests a code and reads it back from the service in place of a text message. A refused request
// gives an empty string, which includes a second request for the same number inside its resend
// window, so callers check isEmpty() or move the clock first.
QString tst_AccountService::sendCode(const QString& country, const QString& number)
{
    const QJsonObject sent = m_service->requestCode(kInstallation, country, number);
    if (error(sent) != 0)
        return QString();
    return m_service->latestCode(country, number).value(QLatin1String("code")).toString();
}

// Signs in as kInstallation, so the resulting session belongs to that installation. Each call asks
// for a new code: a second sign-in with the same number needs the clock moved by the resend
// interval, or it returns an empty object and error() reads -1.
QJsonObject tst_AccountService::signIn(const QString& country, const QString& number)
{
    const QString code = sendCode(country, number);
    if (code.isEmpty())
        return QJsonObject();
    return m_service->signInWithCode(kInstallation, country, number, code);
}

QJsonObject tst_AccountService::profileOf(const QJsonObject& session, const QString& installation,
                                          const QString& client)
{
    // The t_id comes as a JSON number, that is a double, and has to be turned back into plain
    // digits. The default format of QString::number keeps six significant digits, so 2147483649
    // would become "2.14748e+09"; 'f' with 0 decimals writes it in full.
    return m_service->profile(client, installation,
                              QString::number(session.value(QLatin1String("t_id")).toDouble(), 'f', 0),
                              session.value(QLatin1String("token")).toString());
}

// Refusal holds while less than 60000 ms have passed: 59999 is still too soon and exactly 60000 is
// accepted.
void tst_AccountService::resendWindow_data()
{
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("expected");
    QTest::newRow("at once") << qint64(0) << code(ApiError::CodeRequestTooSoon);
    QTest::newRow("just under 60 s") << qint64(59999) << code(ApiError::CodeRequestTooSoon);
    QTest::newRow("60 s") << qint64(60000) << 0;
}

void tst_AccountService::resendWindow()
{
    QFETCH(qint64, elapsedMs);
    QFETCH(int, expected);
    const QString first = sendCode();
    QVERIFY(!first.isEmpty());
    m_nowMs += elapsedMs;
    QCOMPARE(error(m_service->requestCode(kInstallation, kCountry, kNumber)), expected);
    // A refused request leaves the first code in force; an accepted one replaces it.
    const QJsonObject latest = m_service->latestCode(kCountry, kNumber);
    // The "sent" time shows which code is in force, in whole seconds. In the 60 s row it moves
    // from 1700000000 to 1700000060. In the 59999 ms row it has to stay 1700000000, where a
    // replaced code would show 1700000059.
    QCOMPARE(qint64(latest.value(QLatin1String("sent")).toDouble()),
             (expected == 0 ? m_nowMs : kStartMs) / 1000);
    // Another number has its own window.
    QCOMPARE(error(m_service->requestCode(kInstallation, kCountry, QStringLiteral("13800138001"))), 0);
}

void tst_AccountService::codeLifetime_data()
{
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("expected");
    QTest::newRow("just under 5 min") << qint64(5 * 60 * 1000 - 1) << 0;
    // The end of the lifetime is exclusive: at 299999 ms the code still signs in, at 300000 ms it
    // has expired.
    QTest::newRow("5 min") << qint64(5 * 60 * 1000) << code(ApiError::CodeExpired);
}

void tst_AccountService::codeLifetime()
{
    QFETCH(qint64, elapsedMs);
    QFETCH(int, expected);
    const QString sent = sendCode();
    QVERIFY(!sent.isEmpty());
    m_nowMs += elapsedMs;
    QCOMPARE(error(m_service->signInWithCode(kInstallation, kCountry, kNumber, sent)), expected);
}

// The limit shows only on the try after the fifth wrong one. All five wrong tries still answer
// WrongCode, and then even the right code gets TooManyAttempts.
void tst_AccountService::wrongAttemptLimit_data()
{
    QTest::addColumn<int>("wrongAttempts");
    QTest::addColumn<int>("expected");
    QTest::newRow("4 wrong, then right") << 4 << 0;
    QTest::newRow("5 wrong, then right") << 5 << code(ApiError::TooManyAttempts);
}

void tst_AccountService::wrongAttemptLimit()
{
    QFETCH(int, wrongAttempts);
    QFETCH(int, expected);
    const QString sent = sendCode();
    QVERIFY(!sent.isEmpty());
    for (int i = 0; i < wrongAttempts; ++i) {
        // The same wrong code is sent each time, so the test also shows that repeats count one by
        // one and are not merged into a single attempt.
        QCOMPARE(error(m_service->signInWithCode(kInstallation, kCountry, kNumber, otherCode(sent))),
                 code(ApiError::WrongCode));
    }
    // A malformed code is not an attempt.
    QCOMPARE(error(m_service->signInWithCode(kInstallation, kCountry, kNumber, QStringLiteral("12345"))),
             code(ApiError::InvalidAuthCodeFormat));
    // In the first row this is the fifth counted try and must succeed. Had the malformed "12345"
    // been counted as well, there would already be five failures and the answer would be
    // TooManyAttempts.
    QCOMPARE(error(m_service->signInWithCode(kInstallation, kCountry, kNumber, sent)), expected);
}

// Follows one number through three states, each with its own answer: no code asked for, code sent,
// code used. The first try uses six digits so that it passes the format check and reaches
// NoCodeRequested. A used code is remembered, which is why the last answer is CodeAlreadyUsed and
// not NoCodeRequested again.
void tst_AccountService::codeIsSingleUse()
{
    QCOMPARE(error(m_service->signInWithCode(kInstallation, kCountry, kNumber, QStringLiteral("123456"))),
             code(ApiError::NoCodeRequested));
    const QString sent = sendCode();
    QCOMPARE(error(m_service->signInWithCode(kInstallation, kCountry, kNumber, sent)), 0);
    QCOMPARE(error(m_service->signInWithCode(kInstallation, kCountry, kNumber, sent)),
             code(ApiError::CodeAlreadyUsed));
}

void tst_AccountService::phoneNormalisation_data()
{
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("number");
    QTest::addColumn<int>("expected");
    // Read only in rows that expect success, because the test returns early after a refusal. An
    // account is told apart by country and number together: the same number under country "1" is a
    // different account.
    QTest::addColumn<bool>("sameAccount");
    QTest::newRow("plus") << "+86" << kNumber << 0 << true;
    QTest::newRow("double zero and blanks") << "0086"
                                            << "138 0013 8000" << 0 << true;
    QTest::newRow("padding and hyphens") << " 86 "
                                         << "138-0013-8000" << 0 << true;
    QTest::newRow("other number") << kCountry << "13800138001" << 0 << false;
    QTest::newRow("other country") << "1" << kNumber << 0 << false;
    QTest::newRow("empty country") << "" << kNumber << code(ApiError::InvalidCountryCode) << false;
    // Compare with "0086", which is accepted: after the international prefix 00 the rest must not
    // start with another zero, so "000086" is refused and not trimmed down to 86.
    QTest::newRow("zero after 00") << "000086" << kNumber << code(ApiError::InvalidCountryCode) << false;
    QTest::newRow("country too long") << "86861" << kNumber << code(ApiError::InvalidCountryCode) << false;
    QTest::newRow("letter in number")
        << kCountry << "1380013800x" << code(ApiError::InvalidPhoneNumber) << false;
    // These characters count as digits for QChar::isDigit(), so a check built on it would let them
    // through. The row demands plain ASCII digits.
    QTest::newRow("full-width digits") << kCountry << QString::fromUtf8("１３８００１３８０００")
                                       << code(ApiError::InvalidPhoneNumber) << false;
    QTest::newRow("too short") << kCountry << "123" << code(ApiError::InvalidPhoneNumber) << false;
    QTest::newRow("too long") << kCountry << "1234567890123456" << code(ApiError::InvalidPhoneNumber)
                              << false;
}

void tst_AccountService::phoneNormalisation()
{
    QFETCH(QString, country);
    QFETCH(QString, number);
    QFETCH(int, expected);
    QFETCH(bool, sameAccount);
    const QJsonObject base = signIn();
    QCOMPARE(error(base), 0);
    // signIn() has just used up the resend window of the number. The accepted spellings of it
    // share that window, so without this step those rows would get CodeRequestTooSoon in place of
    // a result about the spelling.
    m_nowMs += AccountService::kCodeResendIntervalMs;

    const QJsonObject sent = m_service->requestCode(kInstallation, country, number);
    QCOMPARE(error(sent), expected);
    if (expected != 0)
        return;
    // The lookup gets the spelling as typed, not the cleaned number, so latestCode and
    // signInWithCode have to normalise in the same way as requestCode or the two calls would not
    // find the code.
    const QString smsCode = m_service->latestCode(country, number).value(QLatin1String("code")).toString();
    const QJsonObject session = m_service->signInWithCode(kInstallation, country, number, smsCode);
    QCOMPARE(error(session), 0);
    QCOMPARE(session.value(QLatin1String("t_id")) == base.value(QLatin1String("t_id")), sameAccount);
}

void tst_AccountService::sessionChecks_data()
{
    // "$" stands for the value of the session that was just issued.
    QTest::addColumn<QString>("installation");
    // Text without "$" is sent as it stands, so "-1" is a literal negative id. "+1" is a marker of
    // its own for the issued id plus one. "$x" is the real token with an x behind it, and "$0x"
    // the real id with 0x behind it, which must fail as malformed and not be read up to the first
    // letter.
    QTest::addColumn<QString>("accountId");
    QTest::addColumn<QString>("token");
    QTest::addColumn<qint64>("elapsedSecs");
    QTest::addColumn<int>("expected");
    QTest::newRow("as issued") << kInstallation << "$"
                               << "$" << qint64(0) << 0;
    QTest::newRow("last second") << kInstallation << "$"
                                 << "$" << kSessionSecs - 1 << 0;
    // The session lasts while fewer than 3600 seconds have passed: 3599 is accepted and 3600 is
    // not.
    QTest::newRow("expired") << kInstallation << "$"
                             << "$" << kSessionSecs << code(ApiError::SessionExpired);
    // Answered exactly as an unknown token, so that no answer tells a guesser that a token exists.
    QTest::newRow("other installation") << kOtherInstallation << "$"
                                        << "$" << qint64(0) << code(ApiError::UnknownSession);
    // Shows the order of the checks: the installation is compared before the expiry. The other way
    // round this row would answer SessionExpired and so reveal that the token exists.
    QTest::newRow("other installation, expired") << kOtherInstallation << "$"
                                                 << "$" << kSessionSecs << code(ApiError::UnknownSession);
    QTest::newRow("other account") << kInstallation << "+1"
                                   << "$" << qint64(0) << code(ApiError::UnknownSession);
    QTest::newRow("unknown token") << kInstallation << "$"
                                   << "$x" << qint64(0) << code(ApiError::UnknownSession);
    QTest::newRow("empty token") << kInstallation << "$"
                                 << "" << qint64(0) << code(ApiError::UnknownSession);
    QTest::newRow("t_id with suffix") << kInstallation << "$0x"
                                      << "$" << qint64(0) << code(ApiError::InvalidAccountId);
    QTest::newRow("negative t_id") << kInstallation << "-1"
                                   << "$" << qint64(0) << code(ApiError::InvalidAccountId);
    QTest::newRow("upper-case e_id") << kInstallation.toUpper() << "$"
                                     << "$" << qint64(0) << code(ApiError::InvalidInstallationId);
}

void tst_AccountService::sessionChecks()
{
    QFETCH(QString, installation);
    QFETCH(QString, accountId);
    QFETCH(QString, token);
    QFETCH(qint64, elapsedSecs);
    QFETCH(int, expected);
    const QJsonObject session = signIn();
    QCOMPARE(error(session), 0);
    const qint64 issuedId = qint64(session.value(QLatin1String("t_id")).toDouble());
    // Ids lie beyond the range of a signed 32-bit integer, so reading one as int anywhere on the
    // way would spoil it. This keeps the id checks below meaningful for large values.
    QVERIFY(issuedId > (Q_INT64_C(1) << 31));
    QCOMPARE(qint64(session.value(QLatin1String("expire")).toDouble()), kStartMs / 1000 + kSessionSecs);

    const QString id = accountId == QLatin1String("+1")
                           ? QString::number(issuedId + 1)
                           : QString(accountId).replace(QLatin1Char('$'), QString::number(issuedId));
    const QString secret =
        QString(token).replace(QLatin1Char('$'), session.value(QLatin1String("token")).toString());
    m_nowMs += elapsedSecs * 1000;
    const QJsonObject profile = m_service->profile(kClient, installation, id, secret);
    QCOMPARE(error(profile), expected);
    // Runs the same credentials through the second call that needs a session, since reading and
    // updating a profile must judge a session alike. A valid nickname is sent so that only the
    // session check can refuse.
    const QJsonObject update = m_service->updateProfile(kClient, installation, id, secret,
                                                        {{QStringLiteral("nickname"), QStringLiteral("x")}});
    QCOMPARE(error(update), expected);
    if (expected == code(ApiError::UnknownSession)) {
        // Compares the whole reply and not just its number: a differing message or an extra field
        // would tell a wrong installation from an unknown token as surely as another error number.
        QCOMPARE(profile, errorReply(ApiError::UnknownSession));
        QCOMPARE(update, errorReply(ApiError::UnknownSession));
    }
    if (expected == 0) {
        const QJsonObject sessionInfo = profile.value(QLatin1String("session")).toObject();
        QCOMPARE(sessionInfo.value(QLatin1String("type")).toString(), QStringLiteral("phone"));
        QCOMPARE(sessionInfo.value(QLatin1String("expire")), session.value(QLatin1String("expire")));
    }
}

void tst_AccountService::failedSessionCheckLimits_data()
{
    // Checks with unknown tokens, then a check of the valid session of kInstallation.
    QTest::addColumn<bool>("sameClient");       // every guess from kClient, or each from another client
    QTest::addColumn<bool>("sameInstallation"); // every guess with kInstallation, or each with another
    QTest::addColumn<int>("guesses");
    QTest::addColumn<int>("expected");
    const int limited = code(ApiError::TooManyFailedSessionChecks);
    const int perClient = AccountService::kMaxFailedChecksPerClient;
    const int perInstallation = AccountService::kMaxFailedChecksPerInstallation;
    QTest::newRow("one client, below its limit") << true << false << perClient - 1 << 0;
    QTest::newRow("one client, at its limit") << true << false << perClient << limited;
    QTest::newRow("one installation, below its limit") << false << true << perInstallation - 1 << 0;
    QTest::newRow("one installation, at its limit") << false << true << perInstallation << limited;
    // Each guess in the test must still be answered UnknownSession, up to and including the last
    // one. With client and installation both fixed, this row therefore needs the installation
    // limit to be no higher than the client limit; otherwise the client would be locked before the
    // loop ends.
    QTest::newRow("both, installation first") << true << true << perInstallation << limited;
}

void tst_AccountService::failedSessionCheckLimits()
{
    QFETCH(bool, sameClient);
    QFETCH(bool, sameInstallation);
    QFETCH(int, guesses);
    QFETCH(int, expected);
    const QJsonObject session = signIn();
    const QString id = QString::number(session.value(QLatin1String("t_id")).toDouble(), 'f', 0);
    for (int i = 0; i < guesses; ++i) {
        const QString client = sameClient ? kClient : QStringLiteral("198.51.100.%1").arg(i + 1);
        // Gives each guess its own well-formed id of 32 lower-case hexadecimal digits: i = 9
        // yields 31 zeros and an "a". A malformed id would be refused with InvalidInstallationId
        // and would not count as a failed check.
        const QString installation =
            sameInstallation ? kInstallation : QStringLiteral("%1").arg(i + 1, 32, 16, QLatin1Char('0'));
        const QString token = QStringLiteral("guess-%1").arg(i);
        // Both requests that check a session count.
        const QJsonObject reply =
            i % 2 ? m_service->profile(client, installation, id, token)
                  : m_service->updateProfile(client, installation, id, token,
                                             {{QStringLiteral("nickname"), QStringLiteral("x")}});
        QCOMPARE(error(reply), code(ApiError::UnknownSession));
    }

    // Locked means locked, also for the right token: the answer must not single it out.
    const QString checkingClient = sameClient ? kClient : QStringLiteral("203.0.113.1");
    // When the guesses came from many clients, the check uses an address that has made none, so a
    // refusal can only stem from the installation. When they came from kClient with other
    // installations, kInstallation has no failures and a refusal can only stem from the client.
    const QJsonObject reply = profileOf(session, kInstallation, checkingClient);
    QCOMPARE(error(reply), expected);
    if (expected == 0)
        return;
    // The clock has not moved since the first failure, so the full window of 600 seconds is still
    // to run.
    QVERIFY2(reply.value(QLatin1String("message")).toString().endsWith(QLatin1String("try again in 600 s")),
             qPrintable(reply.value(QLatin1String("message")).toString()));
    // Others are not locked out with it.
    const QJsonObject other = signIn(kCountry, QStringLiteral("13900139000"));
    // signIn() ties this second session to kInstallation too. From a fresh client it is therefore
    // refused where the installation is locked, and accepted where only kClient is.
    QCOMPARE(error(profileOf(other, kInstallation, QStringLiteral("203.0.113.2"))),
             sameInstallation ? expected : 0);
    // In the row where only the client is locked, the check just before succeeded with the same
    // installation. The client stays locked all the same, and it does so for another account's
    // valid session as well.
    QCOMPARE(error(profileOf(other, kInstallation, checkingClient)), expected);
    // The window ends 10 minutes after the first failure.
    m_nowMs += AccountService::kFailedCheckWindowMs - 1000;
    QCOMPARE(error(profileOf(session, kInstallation, checkingClient)), expected);
    // Reaches exactly 600 seconds. The refused checks in between, the last one at 599 seconds,
    // must not have started the window anew. The session lasts 3600 seconds, so it is still valid
    // when the lock ends.
    m_nowMs += 1000;
    QCOMPARE(error(profileOf(session, kInstallation, checkingClient)), 0);
}

void tst_AccountService::tokenGuessingIsCutOff()
{
    // One client guessing tokens for random installations: a few answers, then only refusals.
    const QJsonObject session = signIn();
    const QString id = QString::number(session.value(QLatin1String("t_id")).toDouble(), 'f', 0);
    QHash<int, int> answers;
    for (int i = 0; i < 3000; ++i) {
        const QString installation = QStringLiteral("%1").arg(i + 1, 32, 16, QLatin1Char('0'));
        ++answers[error(m_service->profile(kClient, installation, id, QString::number(i)))];
    }
    // The two counts add up to 3000, so no guess got any other answer. Since the installation
    // differs each time and the clock stands still, the client's counter alone does the cutting
    // off and its window does not run out during the loop.
    QCOMPARE(answers.value(code(ApiError::UnknownSession)), AccountService::kMaxFailedChecksPerClient);
    QCOMPARE(answers.value(code(ApiError::TooManyFailedSessionChecks)),
             3000 - AccountService::kMaxFailedChecksPerClient);
}

void tst_AccountService::onlyUnknownSessionsCount()
{
    // An expired session and a malformed request are no guesses.
    const QJsonObject session = signIn();
    const QString id = QString::number(session.value(QLatin1String("t_id")).toDouble(), 'f', 0);
    const QString token = session.value(QLatin1String("token")).toString();
    m_nowMs += kSessionSecs * 1000;
    // Goes round as often as the client limit allows failures. If even one of the three kinds of
    // refusal counted, the limit would be reached by the end of the loop and a different error
    // would follow.
    for (int i = 0; i < AccountService::kMaxFailedChecksPerClient; ++i) {
        QCOMPARE(error(m_service->profile(kClient, kInstallation, id, token)),
                 code(ApiError::SessionExpired));
        QCOMPARE(error(m_service->profile(kClient, kInstallation, id + QLatin1Char('x'), token)),
                 code(ApiError::InvalidAccountId));
        QCOMPARE(error(m_service->profile(kClient, kInstallation.toUpper(), id, token)),
                 code(ApiError::InvalidInstallationId));
    }
    m_nowMs += AccountService::kCodeResendIntervalMs;
    // The old session has expired, so a new one is needed. The check comes from the same client
    // and installation as the loop, and only 60 seconds later, well inside the 10 minute window,
    // so any counted failure would still be in force and lock it out.
    QCOMPARE(error(profileOf(signIn())), 0);
}

// Both times are measured from the issue of the key, not from each other. The second row confirms
// after 1 second and polls at 120000 ms: confirming does not prolong the key, which still expires
// 120 seconds after it was issued.
void tst_AccountService::qrKeyLifetime_data()
{
    QTest::addColumn<qint64>("confirmAfterMs");
    QTest::addColumn<qint64>("pollAfterMs");
    QTest::addColumn<int>("expectedConfirm");
    QTest::addColumn<int>("expectedPoll");
    QTest::newRow("confirmed and polled in time") << qint64(1000) << qint64(119999) << 0 << 0;
    QTest::newRow("polled at 120 s") << qint64(1000) << qint64(120000) << 0 << code(ApiError::KeyExpired);
    QTest::newRow("confirmed at 120 s")
        << qint64(120000) << qint64(120000) << code(ApiError::KeyExpired) << code(ApiError::KeyExpired);
}

void tst_AccountService::qrKeyLifetime()
{
    QFETCH(qint64, confirmAfterMs);
    QFETCH(qint64, pollAfterMs);
    QFETCH(int, expectedConfirm);
    QFETCH(int, expectedPoll);
    const QString key = m_service->issueQrKey(kInstallation, QStringLiteral("1/Product"))
                            .value(QLatin1String("key"))
                            .toString();
    QVERIFY(!key.isEmpty());
    QrKey scannable;
    QCOMPARE(m_service->scannableQrKey(key, &scannable), ApiError::None);
    m_nowMs = kStartMs + confirmAfterMs;
    QCOMPARE(error(m_service->confirmQrKey(key, kCountry, kNumber, QStringLiteral("Wei"))), expectedConfirm);
    m_nowMs = kStartMs + pollAfterMs;
    // A successful poll spends the key, which is why the final check expects KeyAlreadyUsed inside
    // the window. Polling a key that was confirmed in time but has since run out gives no session.
    QCOMPARE(error(m_service->pollQrKey(kInstallation, key)), expectedPoll);
    // The image and the confirm page go by the same window.
    QCOMPARE(m_service->scannableQrKey(key, &scannable), pollAfterMs >= AccountService::kQrKeyLifetimeMs
                                                             ? ApiError::KeyExpired
                                                             : ApiError::KeyAlreadyUsed);
}

// Takes one key through its states: issued, confirmed, used. Each call that does not fit the state
// has its own error, so the order of the lines below is part of the test.
void tst_AccountService::qrKeySignsInOnce()
{
    const QString key = m_service->issueQrKey(kInstallation, QStringLiteral("1/Product"))
                            .value(QLatin1String("key"))
                            .toString();
    QCOMPARE(error(m_service->pollQrKey(kInstallation, key)), code(ApiError::KeyNotConfirmed));
    QCOMPARE(error(m_service->pollQrKey(kInstallation, key + QLatin1Char('x'))), code(ApiError::UnknownKey));

    const QJsonObject confirmed =
        m_service->confirmQrKey(key, kCountry, kNumber, QStringLiteral(" Wei Wei "));
    QCOMPARE(error(confirmed), 0);
    QCOMPARE(error(m_service->confirmQrKey(key, kCountry, kNumber, QStringLiteral("Wei"))),
             code(ApiError::KeyAlreadyConfirmed));
    // The poll from another installation comes after the confirmation, when a session is ready to
    // be handed out. It must be refused without spending the key, as the next poll by the right
    // installation still has to succeed.
    QCOMPARE(error(m_service->pollQrKey(kOtherInstallation, key)), code(ApiError::KeyOfOtherInstallation));

    const QJsonObject session = m_service->pollQrKey(kInstallation, key);
    QCOMPARE(error(session), 0);
    QCOMPARE(session.value(QLatin1String("t_id")), confirmed.value(QLatin1String("t_id")));
    QVERIFY(!session.value(QLatin1String("token")).toString().isEmpty());
    QCOMPARE(error(m_service->pollQrKey(kInstallation, key)), code(ApiError::KeyAlreadyUsed));
    QCOMPARE(error(m_service->confirmQrKey(key, kCountry, kNumber, QStringLiteral("Wei"))),
             code(ApiError::KeyAlreadyUsed));

    QJsonObject profile = profileOf(session);
    QCOMPARE(error(profile), 0);
    QCOMPARE(profile.value(QLatin1String("session")).toObject().value(QLatin1String("type")).toString(),
             QStringLiteral("weixin"));
    QCOMPARE(profile.value(QLatin1String("phone_number")).toString(), kNumber);
    const QJsonArray links = profile.value(QLatin1String("3rdparty")).toArray();
    QCOMPARE(links.size(), 1);
    const QJsonObject link = links.first().toObject();
    QCOMPARE(link.value(QLatin1String("platform")).toString(), QStringLiteral("weixin"));
    // The name was confirmed as " Wei Wei ": the blanks at the ends are dropped and the one inside
    // stays.
    QCOMPARE(link.value(QLatin1String("name")).toString(), QStringLiteral("Wei Wei"));
    const QString platformId = link.value(QLatin1String("platform_account_id")).toString();
    QVERIFY(!platformId.isEmpty());

    // A second confirmation for the same account renames the link and keeps its identity.
    const QString again =
        m_service->issueQrKey(kInstallation, QString()).value(QLatin1String("key")).toString();
    // The new key is confirmed but not polled, so the confirmation itself renames the link. The
    // country is spelled "+86" this time and still has to lead to the same account.
    QCOMPARE(error(m_service->confirmQrKey(again, QStringLiteral("+86"), kNumber, QStringLiteral("Renamed"))),
             0);
    // The session from the first key is used again: it reads the current state of the account, not
    // a copy from the time of signing in.
    profile = profileOf(session);
    // Comparing the whole array also proves that there is still one link. A second confirmation
    // that added an entry, or gave the link a new platform_account_id, would fail here.
    QCOMPARE(profile.value(QLatin1String("3rdparty")).toArray(),
             QJsonArray({QJsonObject{{QStringLiteral("platform"), QStringLiteral("weixin")},
                                     {QStringLiteral("platform_account_id"), platformId},
                                     {QStringLiteral("name"), QStringLiteral("Renamed")}}}));
}

void tst_AccountService::qrConfirmationWithCode_data()
{
    // The confirm page off loopback: the number's SMS code proves the confirmer holds the number.
    QTest::addColumn<int>("wrongFirst");    // wrong codes typed before the one tried last
    QTest::addColumn<QString>("codeTried"); // "$" for the code that was sent
    QTest::addColumn<qint64>("keyAgeMs");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("codeSpent"); // the sent code no longer signs in by phone
    QTest::newRow("right code") << 0 << "$" << qint64(0) << 0 << true;
    QTest::newRow("wrong code") << 0 << "!" << qint64(0) << code(ApiError::WrongCode) << false;
    QTest::newRow("right code after 4 wrong") << 4 << "$" << qint64(0) << 0 << true;
    QTest::newRow("right code after 5 wrong")
        << 5 << "$" << qint64(0) << code(ApiError::TooManyAttempts) << true;
    QTest::newRow("malformed code") << 0 << "12345" << qint64(0) << code(ApiError::InvalidAuthCodeFormat)
                                    << false;
    // The key is checked first: a code is not spent on a key that cannot be confirmed.
    QTest::newRow("expired key") << 0 << "$" << AccountService::kQrKeyLifetimeMs << code(ApiError::KeyExpired)
                                 << false;
}

void tst_AccountService::qrConfirmationWithCode()
{
    QFETCH(int, wrongFirst);
    QFETCH(QString, codeTried);
    QFETCH(qint64, keyAgeMs);
    QFETCH(int, expected);
    QFETCH(bool, codeSpent);
    const QString key = m_service->issueQrKey(kInstallation, QStringLiteral("1/Product"))
                            .value(QLatin1String("key"))
                            .toString();
    // No code has been sent yet, so a well-formed one is refused, and the key must remain open for
    // the confirmation further down.
    QCOMPARE(error(m_service->confirmQrKeyWithCode(key, kCountry, kNumber, QStringLiteral("123456"),
                                                   QStringLiteral("Wei"))),
             code(ApiError::NoCodeRequested));
    const QString sent = sendCode();
    QVERIFY(!sent.isEmpty());
    for (int i = 0; i < wrongFirst; ++i) {
        QCOMPARE(error(m_service->confirmQrKeyWithCode(key, kCountry, kNumber, otherCode(sent),
                                                       QStringLiteral("Wei"))),
                 code(ApiError::WrongCode));
    }
    // Key and code were both made at kStartMs and age together. In the expired-key row 120 seconds
    // pass: the key is gone, while the code, good for 5 minutes, can still sign in by phone at the
    // end.
    m_nowMs += keyAgeMs;
    const QString tried = codeTried == QLatin1String("$")   ? sent
                          : codeTried == QLatin1String("!") ? otherCode(sent)
                                                            : codeTried;
    const QJsonObject reply =
        m_service->confirmQrKeyWithCode(key, QStringLiteral("+86"), kNumber, tried, QStringLiteral(" Wei "));
    QCOMPARE(error(reply), expected);

    // Polling tells whether the confirmation took effect. After a refusal it must fail too, either
    // because the key is unconfirmed or because it has expired, so the check asks only for some
    // error.
    const QJsonObject poll = m_service->pollQrKey(kInstallation, key);
    if (expected == 0) {
        QCOMPARE(error(poll), 0);
        QCOMPARE(poll.value(QLatin1String("t_id")), reply.value(QLatin1String("t_id")));
        QCOMPARE(profileOf(poll).value(QLatin1String("phone_number")).toString(), kNumber);
    } else {
        QVERIFY(error(poll) != 0);
    }
    // Both ways of signing in draw on the same code and the same count of attempts. A code
    // accepted for the key is then already used for the phone, and five wrong tries on the key
    // block the phone as well. One wrong try leaves the code good.
    const int phoneSignIn = error(m_service->signInWithCode(kInstallation, kCountry, kNumber, sent));
    if (codeSpent)
        QVERIFY(phoneSignIn == code(ApiError::CodeAlreadyUsed) ||
                phoneSignIn == code(ApiError::TooManyAttempts));
    else
        QCOMPARE(phoneSignIn, 0);
}

void tst_AccountService::qrConfirmationsRefuseTheSameConfirmer_data()
{
    // Both confirmations check the number and the display name alike, before the key or a code.
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expected");
    QTest::newRow("country code with a leading 0")
        << "086" << kNumber << "Wei" << code(ApiError::InvalidCountryCode);
    QTest::newRow("number too short") << kCountry << "123"
                                      << "Wei" << code(ApiError::InvalidPhoneNumber);
    QTest::newRow("no name") << kCountry << kNumber << "" << code(ApiError::InvalidDisplayName);
    QTest::newRow("blank name") << kCountry << kNumber << "   " << code(ApiError::InvalidDisplayName);
    QTest::newRow("name with a line break")
        << kCountry << kNumber << "Wei\nWei" << code(ApiError::InvalidDisplayName);
    // One character over the limit, built from the constant so that the row follows if the limit
    // changes.
    QTest::newRow("name too long") << kCountry << kNumber
                                   << QString(AccountService::kMaxNameLength + 1, QLatin1Char('w'))
                                   << code(ApiError::InvalidDisplayName);
}

void tst_AccountService::qrConfirmationsRefuseTheSameConfirmer()
{
    QFETCH(QString, country);
    QFETCH(QString, number);
    QFETCH(QString, name);
    QFETCH(int, expected);
    const QString key = m_service->issueQrKey(kInstallation, QStringLiteral("1/Product"))
                            .value(QLatin1String("key"))
                            .toString();
    const QString sent = sendCode();
    QVERIFY(!sent.isEmpty());
    // Tried without and with a code, and both must give the same error. For the number "123" no
    // code was ever requested, so getting InvalidPhoneNumber rather than NoCodeRequested shows
    // that the number is checked before the code is looked up.
    QCOMPARE(error(m_service->confirmQrKey(key, country, number, name)), expected);
    QCOMPARE(error(m_service->confirmQrKeyWithCode(key, country, number, sent, name)), expected);
    // Neither the key nor the code was spent on it.
    QCOMPARE(error(m_service->confirmQrKeyWithCode(key, kCountry, kNumber, sent, QStringLiteral("Wei"))), 0);
}

void tst_AccountService::profileUpdateValidation_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("expected");
    const QString name64 = QString(64, QChar(0x540d)); // 64 characters, 192 bytes of UTF-8
    // The limit applies to the decoded bytes. At 512 KiB, 524288 bytes and 524289 bytes both
    // encode to 699052 Base64 characters, so the length of the text cannot tell the accepted
    // picture from the refused one.
    const QByteArray picture(AccountService::kMaxPictureBytes, '\x89');
    QTest::newRow("nickname of 64 characters") << "nickname" << name64 << 0;
    QTest::newRow("nickname of 65 characters")
        << "nickname" << name64 + QLatin1Char('x') << code(ApiError::InvalidNickname);
    QTest::newRow("nickname with a tab") << "nickname"
                                         << "a\tb" << code(ApiError::InvalidNickname);
    QTest::newRow("family_name too long")
        << "family_name" << name64 + QLatin1Char('x') << code(ApiError::InvalidFamilyName);
    // The length 3 has to be given: without it the text would end at the NUL, leaving the valid
    // name "a".
    QTest::newRow("given_name with NUL")
        << "given_name" << QString::fromLatin1("a\0b", 3) << code(ApiError::InvalidGivenName);
    QTest::newRow("gender 2") << "gender"
                              << "2" << 0;
    QTest::newRow("gender 3") << "gender"
                              << "3" << code(ApiError::InvalidGender);
    QTest::newRow("gender text") << "gender"
                                 << "female" << code(ApiError::InvalidGender);
    // Only the exact digits are taken. A conversion through a floating-point number would accept
    // "1.0" as 1.
    QTest::newRow("gender 1.0") << "gender"
                                << "1.0" << code(ApiError::InvalidGender);
    // Unlike birthdate and picture, where an empty text clears the field, gender has no empty
    // form.
    QTest::newRow("gender empty") << "gender"
                                  << "" << code(ApiError::InvalidGender);
    QTest::newRow("birthdate") << "birthdate"
                               << "1990-02-28" << 0;
    QTest::newRow("birthdate cleared") << "birthdate"
                                       << "" << 0;
    QTest::newRow("birthdate 30 February") << "birthdate"
                                           << "1990-02-30" << code(ApiError::InvalidBirthdate);
    QTest::newRow("birthdate short year") << "birthdate"
                                          << "90-02-28" << code(ApiError::InvalidBirthdate);
    QTest::newRow("country_code") << "country_code"
                                  << "zh-CN" << 0;
    QTest::newRow("country_code with blank") << "country_code"
                                             << "C N" << code(ApiError::InvalidCountry);
    QTest::newRow("address on two lines") << "address"
                                          << "Street 1\nTown" << 0;
    QTest::newRow("address too long")
        << "address" << QString(257, QLatin1Char('a')) << code(ApiError::InvalidAddress);
    QTest::newRow("picture of 512 KiB") << "picture" << QString::fromLatin1(picture.toBase64()) << 0;
    QTest::newRow("picture cleared") << "picture"
                                     << "" << 0;
    QTest::newRow("picture over 512 KiB")
        << "picture" << QString::fromLatin1((picture + 'x').toBase64()) << code(ApiError::PictureTooLarge);
    QTest::newRow("picture not Base64") << "picture"
                                        << "not base64!" << code(ApiError::PictureNotBase64);
    // "QUI=" would be correct Base64 for "AB". Qt's fromBase64 also decodes it without the padding
    // by default, so the row asks for a stricter check than that.
    QTest::newRow("picture unpadded") << "picture"
                                      << "QUI" << code(ApiError::PictureNotBase64);
    // "-" and "_" belong to the URL variant of Base64; the standard alphabet has "+" and "/" in
    // their place.
    QTest::newRow("picture Base64url") << "picture"
                                       << "-_-_" << code(ApiError::PictureNotBase64);
}

void tst_AccountService::profileUpdateValidation()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(int, expected);
    const QJsonObject session = signIn();
    const QString id = QString::number(session.value(QLatin1String("t_id")).toDouble(), 'f', 0);
    const QString token = session.value(QLatin1String("token")).toString();
    // The marker is a second, valid field sent along with the one under test. It must be a
    // different field, because a hash holds one value per key, so the nickname rows use the
    // address.
    const QString marker =
        field == QLatin1String("nickname") ? QStringLiteral("address") : QStringLiteral("nickname");
    // Fills birthdate and picture first, so that the rows that clear them have something to clear.
    // The marker starts as "before", which later shows whether an update took effect.
    const QHash<QString, QString> before{{QStringLiteral("birthdate"), QStringLiteral("2000-01-01")},
                                         {QStringLiteral("picture"), QStringLiteral("AAEC")},
                                         {marker, QStringLiteral("before")}};
    QCOMPARE(error(m_service->updateProfile(kClient, kInstallation, id, token, before)), 0);

    // The refused field travels with a valid one: an update is taken whole or not at all.
    QCOMPARE(error(m_service->updateProfile(kClient, kInstallation, id, token,
                                            {{marker, QStringLiteral("after")}, {field, value}})),
             expected);
    const QJsonObject profile = profileOf(session);
    QCOMPARE(profile.value(marker).toString(),
             expected == 0 ? QStringLiteral("after") : QStringLiteral("before"));
    if (expected != 0)
        return;
    // Gender comes back as a JSON number, the other fields as text. The default of -1 makes a
    // missing gender fail, where the usual default of 0 could be taken for a real value.
    if (field == QLatin1String("gender"))
        QCOMPARE(profile.value(field).toInt(-1), value.toInt());
    else
        QCOMPARE(profile.value(field).toString(), value);
}

void tst_AccountService::dataSurvivesReopening()
{
    const QJsonObject phoneSession = signIn();
    QCOMPARE(error(phoneSession), 0);
    const QString id = QString::number(phoneSession.value(QLatin1String("t_id")).toDouble(), 'f', 0);
    QCOMPARE(error(m_service->updateProfile(kClient, kInstallation, id,
                                            phoneSession.value(QLatin1String("token")).toString(),
                                            {{QStringLiteral("nickname"), QStringLiteral("Kept")},
                                             {QStringLiteral("picture"), QStringLiteral("iVBORw0KGgo=")},
                                             {QStringLiteral("gender"), QStringLiteral("1")}})),
             0);
    const QString key =
        m_service->issueQrKey(kInstallation, QString()).value(QLatin1String("key")).toString();
    QCOMPARE(error(m_service->confirmQrKey(key, kCountry, kNumber, QStringLiteral("Wei"))), 0);
    const QJsonObject weixinSession = m_service->pollQrKey(kInstallation, key);
    QCOMPARE(error(weixinSession), 0);
    const QString otherNumber = QStringLiteral("13900000000");
    // Requests a code that is left unused, so that its resend window is still running when the
    // service is opened again.
    QVERIFY(!sendCode(kCountry, otherNumber).isEmpty());
    // Taken after the QR confirmation, so the snapshot holds the linked platform as well as the
    // updated fields.
    const QJsonObject before = profileOf(phoneSession);

    openService();
    // One second after the code was sent; 59 seconds of its resend window remain for the check
    // below.
    m_nowMs += 1000;

    QCOMPARE(profileOf(phoneSession), before);
    // Only the links are compared, because the two profiles differ by design in their session
    // part: one session is of type "phone", the other of type "weixin".
    QCOMPARE(profileOf(weixinSession).value(QLatin1String("3rdparty")),
             before.value(QLatin1String("3rdparty")));
    QCOMPARE(error(profileOf(phoneSession, kOtherInstallation)), code(ApiError::UnknownSession));
    QCOMPARE(error(m_service->pollQrKey(kInstallation, key)), code(ApiError::KeyAlreadyUsed));
    // The code sent before the restart still holds its number's resend window.
    QCOMPARE(error(m_service->requestCode(kInstallation, kCountry, otherNumber)),
             code(ApiError::CodeRequestTooSoon));
    // New accounts continue after the old ones instead of reusing their ids.
    m_nowMs += AccountService::kCodeResendIntervalMs;
    // signIn() asks for a new code, which is why the resend interval had to pass first. This
    // number has not signed in before, so the call creates a new account.
    const QJsonObject second = signIn(kCountry, otherNumber);
    QCOMPARE(error(second), 0);
    QVERIFY(second.value(QLatin1String("t_id")).toDouble() >
            phoneSession.value(QLatin1String("t_id")).toDouble());
}

// Q_OBJECT is used in a source file here, so the generated moc code has to be included after the
// class; without it the program would not link.
QTEST_MAIN(tst_AccountService)
#include "tst_accountservice.moc"

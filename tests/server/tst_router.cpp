/*
 * Tests Router by handing it HttpRequest values directly and reading the HttpResponse, without a
 * network. Each test gets a fresh account database, an AccountService on a fixed clock and a
 * Router in front of it. Tests obtain SMS codes and move the clock through the development
 * endpoints, then follow sign-in, QR confirmation and session checks. Some build further routers
 * on the same service, so a key issued through one can be confirmed through another. JSON replies
 * are judged by their error field, HTML pages by apiError and their text.
 */
#include "accountservice.h"
#include "accountstore.h"
#include "apierror.h"
#include "qrimage.h"
#include "router.h"
#include "testenvironment.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace TumoServer;

namespace {

const QByteArray kInstallation = "0123456789abcdef0123456789abcdef";
// A whole number of seconds, so kNowMs / 1000 is exactly the "now" that the clock endpoint reports
// before any move.
constexpr qint64 kNowMs = Q_INT64_C(1700000000000);

// The body must already be form-encoded, as nothing is escaped here. Requests count as coming from
// loopback unless the caller says otherwise, which is what lets the helpers below use the
// development endpoints.
HttpRequest formPost(const QByteArray& path, const QByteArray& body, bool fromLoopback = true)
{
    HttpRequest request;
    request.method = "POST";
    request.path = path;
    request.contentTypes << "application/x-www-form-urlencoded";
    request.body = body;
    request.fromLoopback = fromLoopback;
    return request;
}

QJsonObject json(const HttpResponse& response)
{
    return QJsonDocument::fromJson(response.body).object();
}

// -1 stands for a reply without a numeric error field. A body that is not a JSON object ends up
// here as an empty object, so an HTML page cannot pass for success, which is 0.
int error(const QJsonObject& reply)
{
    return reply.value(QLatin1String("error")).toInt(-1);
}

int error(const HttpResponse& response)
{
    return error(json(response));
}

HttpRequest get(const QByteArray& path, const QByteArray& query, bool fromLoopback = true)
{
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    request.fromLoopback = fromLoopback;
    return request;
}

} // namespace

class tst_Router : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test runs init and cleanup around each test function and each of its data rows, so rows
    // do not share accounts, codes, keys or clock moves.
    void init();
    void cleanup();

    void developmentEndpointsAnswerLoopbackOnly_data();
    void developmentEndpointsAnswerLoopbackOnly();
    void confirmPagesEscapeEchoedText();
    void legalPages_data();
    void legalPages();
    void clockAdvanceValues_data();
    void clockAdvanceValues();
    void clockAdvanceReachesEveryExpiry();
    void confirmPageModes_data();
    void confirmPageModes();
    void smsCodeConfirmation();
    void sessionChecksCountPerPeer();
    void qrLinksNameTheHostTheClientUsed_data();
    void qrLinksNameTheHostTheClientUsed();

private:
    QString issueKey(const QByteArray& userAgent);
    // Requests a code for the phone fields and reads it from the development endpoint.
    QByteArray sendCode(const QByteArray& phone);
    // The server's "now" after moving its clock by the given form value; -1 when refused.
    qint64 advanceClock(const QByteArray& seconds);

    // Declared in order of dependence: members are destroyed in reverse, so the router goes before
    // the service it refers to, and the database before its directory.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<AccountStore> m_store;
    std::unique_ptr<AccountService> m_service;
    std::unique_ptr<Router> m_router;
};

void tst_Router::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
}

void tst_Router::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<AccountStore>(m_dir->filePath(QStringLiteral("accounts.sqlite")));
    QString message;
    QVERIFY2(m_store->open(&message), qPrintable(message));
    // The time source is constant, so time passes in these tests only through /dev/clock, and
    // expiry times can be compared exactly.
    m_service = std::make_unique<AccountService>(*m_store, nullptr, [] { return kNowMs; });
    m_router = std::make_unique<Router>(*m_service, QStringLiteral("https://127.0.0.1:8443"),
                                        Router::ConfirmMode::AnyNumber);
}

void tst_Router::cleanup()
{
    // Users go before what they use: the router refers to the service and the service to the
    // store, whose file lies in the directory that QTemporaryDir removes last.
    m_router.reset();
    m_service.reset();
    m_store.reset();
    m_dir.reset();
}

// Returns the key of a new QR sign-in, or an empty string when the reply has none. The user agent
// given here is the text the confirm page later shows for that key.
QString tst_Router::issueKey(const QByteArray& userAgent)
{
    HttpRequest request = formPost("/v7/account/weixin/mp/qrcode", "e_id=" + kInstallation);
    request.userAgent = userAgent;
    const HttpResponse response = m_router->handle(request);
    return QJsonDocument::fromJson(response.body).object().value(QLatin1String("key")).toString();
}

QByteArray tst_Router::sendCode(const QByteArray& phone)
{
    // An empty result means the request was refused. Otherwise the same phone fields serve as the
    // query that looks the code up.
    if (error(m_router->handle(
            formPost("/v7/account/authcode/phone/passless", "e_id=" + kInstallation + '&' + phone))) != 0)
        return QByteArray();
    return json(m_router->handle(get("/dev/sms", phone))).value(QLatin1String("code")).toString().toLatin1();
}

qint64 tst_Router::advanceClock(const QByteArray& seconds)
{
    // A move of "0" changes nothing and so reads the clock; the tests below use it to see whether
    // an earlier request moved it.
    const QJsonObject reply = json(m_router->handle(formPost("/dev/clock", "advance_seconds=" + seconds)));
    if (reply.value(QLatin1String("error")).toInt(-1) != 0)
        return -1;
    return reply.value(QLatin1String("now")).toVariant().toLongLong();
}

void tst_Router::developmentEndpointsAnswerLoopbackOnly_data()
{
    QTest::addColumn<bool>("fromLoopback");
    QTest::addColumn<int>("expectedSms");
    QTest::addColumn<int>("expectedConfirm");
    QTest::addColumn<int>("expectedClock");
    QTest::newRow("loopback") << true << 0 << 0 << 0;
    QTest::newRow("elsewhere") << false << int(ApiError::LoopbackOnly) << int(ApiError::LoopbackOnly)
                               << int(ApiError::LoopbackOnly);
}

void tst_Router::developmentEndpointsAnswerLoopbackOnly()
{
    QFETCH(bool, fromLoopback);
    QFETCH(int, expectedSms);
    QFETCH(int, expectedConfirm);
    QFETCH(int, expectedClock);
    const QByteArray phone = "phone_country_code=86&phone_number=13800138000";
    // Both setup requests come from loopback in either row, so a code and a key exist and a
    // refusal below can only be due to where the tested request comes from.
    m_router->handle(formPost("/v7/account/authcode/phone/passless", "e_id=" + kInstallation + '&' + phone));
    const QString key = issueKey("1/Product");
    QVERIFY(!key.isEmpty());

    const HttpResponse sms = m_router->handle(get("/dev/sms", phone, fromLoopback));
    const QJsonObject smsReply = QJsonDocument::fromJson(sms.body).object();
    QCOMPARE(smsReply.value(QLatin1String("error")).toInt(-1), expectedSms);
    // The code must be absent from a refusal, not just accompanied by an error.
    QCOMPARE(smsReply.contains(QLatin1String("code")), expectedSms == 0);

    const HttpResponse confirm = m_router->handle(
        formPost("/dev/weixin/confirm", "key=" + key.toLatin1() + '&' + phone + "&name=Wei", fromLoopback));
    QCOMPARE(QJsonDocument::fromJson(confirm.body).object().value(QLatin1String("error")).toInt(-1),
             expectedConfirm);

    const HttpResponse clock = m_router->handle(formPost("/dev/clock", "advance_seconds=3600", fromLoopback));
    QCOMPARE(error(clock), expectedClock);
    // A refused move leaves the clock where it was.
    QCOMPARE(advanceClock("0"), kNowMs / 1000 + (expectedClock == 0 ? 3600 : 0));

    // The pages the phone opens are for everyone.
    const HttpResponse page = m_router->handle(get("/weixin/confirm", "key=" + key.toLatin1(), fromLoopback));
    QVERIFY(page.contentType.startsWith("text/html"));
}

void tst_Router::confirmPagesEscapeEchoedText()
{
    // Besides markup, the text holds %1 and %2. If a page were filled in by chained QString::arg
    // calls, such marks in the user agent could be replaced by later values; they must come out
    // unchanged.
    const QByteArray userAgent = R"(<script>alert("ua")</script> & Tool %1 %2/1.0)";
    const QString key = issueKey(userAgent);
    const HttpResponse page = m_router->handle(get("/weixin/confirm", "key=" + key.toLatin1()));
    QCOMPARE(page.status, 200);
    QVERIFY(page.contentType.startsWith("text/html"));
    const QString html = QString::fromUtf8(page.body);
    QVERIFY2(html.contains(
                 QStringLiteral("&lt;script&gt;alert(&quot;ua&quot;)&lt;/script&gt; &amp; Tool %1 %2/1.0")),
             qPrintable(html));
    QVERIFY(!html.contains(QStringLiteral("<script")));
    QVERIFY(html.contains(QStringLiteral("name=\"key\" value=\"%1\"").arg(key)));

    const QString name = QStringLiteral("<img src=x onerror=alert(1)> \"Wei\"");
    // The phone number decodes to <b>13900000000, which is markup and no valid number. The name is
    // percent-encoded because its spaces, quotes and equals signs would otherwise change the form
    // body.
    const QByteArray body = "key=" + key.toLatin1() +
                            "&phone_country_code=86&phone_number=%3Cb%3E13900000000" +
                            "&name=" + QUrl::toPercentEncoding(name);
    // An invalid number is refused on the page, echoing nothing.
    const HttpResponse refused = m_router->handle(formPost("/weixin/confirm", body));
    QCOMPARE(refused.apiError, int(ApiError::InvalidPhoneNumber));
    QVERIFY(!QString::fromUtf8(refused.body).contains(QStringLiteral("<b>")));

    // The same key is used again with a valid number, so this also shows that the refused attempt
    // did not use the key up.
    const HttpResponse confirmed = m_router->handle(formPost(
        "/weixin/confirm", "key=" + key.toLatin1() + "&phone_country_code=86&phone_number=13900000000" +
                               "&name=" + QUrl::toPercentEncoding(name)));
    QCOMPARE(confirmed.apiError, 0);
    const QString result = QString::fromUtf8(confirmed.body);
    QVERIFY2(result.contains(QStringLiteral("&lt;img src=x onerror=alert(1)&gt; &quot;Wei&quot;")),
             qPrintable(result));
    QVERIFY(!result.contains(QStringLiteral("<img")));
}

void tst_Router::legalPages_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("fromLoopback");
    QTest::newRow("privacy, loopback") << QByteArray("/privacy") << "Privacy Policy" << true;
    QTest::newRow("privacy, elsewhere") << QByteArray("/privacy") << "Privacy Policy" << false;
    QTest::newRow("licence, loopback") << QByteArray("/license") << "User License Agreement" << true;
    QTest::newRow("licence, elsewhere") << QByteArray("/license") << "User License Agreement" << false;
}

// The login dialog's footer links lead here, from wherever the host runs.
void tst_Router::legalPages()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, title);
    QFETCH(bool, fromLoopback);
    // The path is requested without a query and, in half of the rows, from outside loopback; the
    // page must be the same for both.
    const HttpResponse page = m_router->handle(get(path, QByteArray(), fromLoopback));
    QCOMPARE(page.status, 200);
    QCOMPARE(page.contentType, QByteArray("text/html; charset=utf-8"));
    QCOMPARE(page.apiError, 0);
    const QString body = QString::fromUtf8(page.body);
    QVERIFY2(body.contains(QStringLiteral("<title>%1</title>").arg(title)), qPrintable(body.left(300)));
    QVERIFY(body.contains(QStringLiteral("<h1>%1</h1>").arg(title)));

    QCOMPARE(error(m_router->handle(formPost(path, "x=1", fromLoopback))), int(ApiError::MethodNotAllowed));
    // Not a prefix match: nothing below the page exists.
    QCOMPARE(error(m_router->handle(get(path + "/more", QByteArray(), fromLoopback))),
             int(ApiError::UnknownPath));
}

void tst_Router::clockAdvanceValues_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<qint64>("expectedAdvance");
    // Refused rows expect an advance of 0, because the test reads the clock afterwards and must
    // find it unmoved.
    const int invalid = int(ApiError::InvalidClockAdvance);
    QTest::newRow("zero") << QByteArray("advance_seconds=0") << 0 << qint64(0);
    QTest::newRow("a day") << QByteArray("advance_seconds=86400") << 0 << qint64(86400);
    // The largest accepted move: 3650 days of 86400 seconds are 315360000. The next row is one
    // second more and is refused.
    QTest::newRow("ten years") << QByteArray("advance_seconds=315360000") << 0 << qint64(315360000);
    QTest::newRow("above ten years") << QByteArray("advance_seconds=315360001") << invalid << qint64(0);
    // Greater than any 64-bit integer, so it must be refused as a value and not wrap round to some
    // smaller move.
    QTest::newRow("beyond 64 bits") << QByteArray("advance_seconds=99999999999999999999") << invalid
                                    << qint64(0);
    QTest::newRow("negative") << QByteArray("advance_seconds=-60") << invalid << qint64(0);
    // In a form body %2B decodes to a plus sign, giving "+60", while a bare plus decodes to a
    // space. The row "blank" below therefore tests " 60", a different value.
    QTest::newRow("plus sign") << QByteArray("advance_seconds=%2B60") << invalid << qint64(0);
    QTest::newRow("fraction") << QByteArray("advance_seconds=1.5") << invalid << qint64(0);
    QTest::newRow("exponent") << QByteArray("advance_seconds=1e3") << invalid << qint64(0);
    QTest::newRow("hexadecimal") << QByteArray("advance_seconds=0x10") << invalid << qint64(0);
    QTest::newRow("blank") << QByteArray("advance_seconds=+60") << invalid << qint64(0);
    QTest::newRow("empty") << QByteArray("advance_seconds=") << invalid << qint64(0);
    QTest::newRow("missing") << QByteArray("seconds=60") << int(ApiError::MissingField) << qint64(0);
}

void tst_Router::clockAdvanceValues()
{
    QFETCH(QByteArray, body);
    QFETCH(int, expectedError);
    QFETCH(qint64, expectedAdvance);
    const QJsonObject reply = json(m_router->handle(formPost("/dev/clock", body)));
    QCOMPARE(reply.value(QLatin1String("error")).toInt(-1), expectedError);
    // An accepted move reports the new time in seconds: a day gives 1700000000 + 86400 =
    // 1700086400. A refusal must not carry a time at all.
    if (expectedError == 0)
        QCOMPARE(reply.value(QLatin1String("now")).toVariant().toLongLong(), kNowMs / 1000 + expectedAdvance);
    else
        QVERIFY(!reply.contains(QLatin1String("now")));
    QCOMPARE(advanceClock("0"), kNowMs / 1000 + expectedAdvance);
    // The endpoint changes state, so it takes POST only.
    QCOMPARE(error(m_router->handle(get("/dev/clock", body))), int(ApiError::MethodNotAllowed));
}

void tst_Router::clockAdvanceReachesEveryExpiry()
{
    const QByteArray installation = "e_id=" + kInstallation;
    const QByteArray phone = "phone_country_code=86&phone_number=13800138000";
    const QByteArray otherPhone = "phone_country_code=86&phone_number=13900139000";
    // Puts the installation id in front of each body, so the calls below pass just the fields that
    // matter to them.
    auto post = [&](const QByteArray& path, const QByteArray& body) {
        return json(m_router->handle(formPost(path, installation + '&' + body)));
    };
    auto sendCode = [&](const QByteArray& number) {
        if (post("/v7/account/authcode/phone/passless", number).value(QLatin1String("error")).toInt(-1) != 0)
            return QByteArray();
        return json(m_router->handle(get("/dev/sms", number)))
            .value(QLatin1String("code"))
            .toString()
            .toLatin1();
    };
    // Goes through a variant to get 64 bits, as t_id and expire are compared and sent back as long
    // integers.
    auto number = [](const QJsonObject& reply, const char* name) {
        return reply.value(QLatin1String(name)).toVariant().toLongLong();
    };

    // Both codes are requested before the clock moves. The first is used to sign in now; the
    // second is kept unused, so that it can run out.
    const QByteArray code = sendCode(phone);
    const QByteArray otherCode = sendCode(otherPhone);
    QVERIFY(!code.isEmpty() && !otherCode.isEmpty());
    const QJsonObject signedIn = post("/v7/account/phone/passless", phone + "&authcode=" + code);
    QCOMPARE(number(signedIn, "error"), 0);
    const qint64 expire = number(signedIn, "expire");
    const QByteArray session = "t_id=" + QByteArray::number(number(signedIn, "t_id")) +
                               "&token=" + signedIn.value(QLatin1String("token")).toString().toLatin1();
    const QString key = issueKey("1/Product");
    QVERIFY(!key.isEmpty());

    // Up to the session's last second, then one second more.
    QCOMPARE(advanceClock(QByteArray::number(expire - kNowMs / 1000 - 1)), expire - 1);
    QCOMPARE(number(post("/v8/account/profile", session), "error"), 0);
    QCOMPARE(advanceClock("1"), expire);
    QCOMPARE(number(post("/v8/account/profile", session), "error"), int(ApiError::SessionExpired));

    // The SMS code and the QR key read the same clock.
    QCOMPARE(number(post("/v7/account/phone/passless", otherPhone + "&authcode=" + otherCode), "error"),
             int(ApiError::CodeExpired));
    QCOMPARE(number(post("/v7/account/weixin/mp/login", "key=" + key.toLatin1()), "error"),
             int(ApiError::KeyExpired));
    // A new session lives from the moved clock on.
    const QJsonObject again = post("/v7/account/phone/passless", phone + "&authcode=" + sendCode(phone));
    QCOMPARE(number(again, "expire"), expire + AccountService::kDefaultSessionLifetimeSecs);
}

void tst_Router::confirmPageModes_data()
{
    // The mode travels as an int and is cast back in the test, so the enum needs no registration
    // as a Qt metatype.
    QTest::addColumn<int>("mode");
    QTest::newRow("loopback: any number") << int(Router::ConfirmMode::AnyNumber);
    QTest::newRow("elsewhere: SMS code") << int(Router::ConfirmMode::SmsCode);
}

void tst_Router::confirmPageModes()
{
    QFETCH(int, mode);
    const bool anyNumber = Router::ConfirmMode(mode) == Router::ConfirmMode::AnyNumber;
    // This router shares the service with m_router, so it knows the keys issued there. Only the
    // page under test goes through it; codes, sign-in and polling use m_router.
    Router router(*m_service, QStringLiteral("https://192.168.1.20:8443"), Router::ConfirmMode(mode));
    const QByteArray phone = "phone_country_code=86&phone_number=13800138000";
    const QByteArray code = sendCode(phone);
    QVERIFY(!code.isEmpty());
    // Signing in first creates the account for this number. The open page then has a known number
    // to offer, and the test can check that the other page does not reveal it.
    const QJsonObject account = json(m_router->handle(
        formPost("/v7/account/phone/passless", "e_id=" + kInstallation + '&' + phone + "&authcode=" + code)));
    QCOMPARE(error(account), 0);
    const QString key = issueKey("1/Product");

    const QString page =
        QString::fromUtf8(router.handle(get("/weixin/confirm", "key=" + key.toLatin1())).body);
    // The open page suggests known numbers in a datalist. In SMS code mode neither the number nor
    // the list may appear, though the input field itself is there in both modes.
    QCOMPARE(page.contains(QStringLiteral("13800138000")), anyNumber);
    QCOMPARE(page.contains(QStringLiteral("<datalist")), anyNumber);
    QVERIFY(page.contains(QStringLiteral("name=\"phone_number\"")));

    // The form of the open page, sent to either: only the open page confirms without a code.
    const HttpResponse submitted =
        router.handle(formPost("/weixin/confirm", "key=" + key.toLatin1() + '&' + phone + "&name=Mallory"));
    // Polls as the program that waits for the scan would. The poll, not the page, shows whether
    // the key was really confirmed.
    const QJsonObject poll = json(m_router->handle(
        formPost("/v7/account/weixin/mp/login", "e_id=" + kInstallation + "&key=" + key.toLatin1())));
    if (anyNumber) {
        QCOMPARE(submitted.apiError, 0);
        QCOMPARE(error(poll), 0);
        // The same t_id means that confirming with a known number signs in to the existing account
        // and does not create a second one.
        QCOMPARE(poll.value(QLatin1String("t_id")), account.value(QLatin1String("t_id")));
    } else {
        QCOMPARE(error(poll), int(ApiError::KeyNotConfirmed));
        // It asked for a code instead (the one sent above is still valid).
        QVERIFY(QString::fromUtf8(submitted.body).contains(QStringLiteral("name=\"authcode\"")));
    }
}

void tst_Router::smsCodeConfirmation()
{
    Router router(*m_service, QStringLiteral("https://192.168.1.20:8443"), Router::ConfirmMode::SmsCode);
    const QByteArray userAgent = R"(<b>Tool</b> "x" %1/1.0)";
    const QString key = issueKey(userAgent);
    const QByteArray keyField = "key=" + key.toLatin1();

    const QString page = QString::fromUtf8(router.handle(get("/weixin/confirm", keyField)).body);
    QVERIFY2(page.contains(QStringLiteral("&lt;b&gt;Tool&lt;/b&gt; &quot;x&quot; %1/1.0")), qPrintable(page));
    QVERIFY(!page.contains(QStringLiteral("<b>")));
    QVERIFY(page.contains(QStringLiteral("name=\"key\" value=\"%1\"").arg(key)));
    // The first page asks for the number alone; the code field comes with the second step.
    QVERIFY(!page.contains(QStringLiteral("authcode")));

    // An unknown key sends nothing: the page is no SMS sender for any number.
    const HttpResponse unknown =
        router.handle(formPost("/weixin/confirm", "key=x&phone_country_code=86&phone_number=13800138001"));
    QCOMPARE(unknown.apiError, int(ApiError::UnknownKey));
    // Has to be checked before step one, which sends a code to this same number and would hide one
    // sent for the unknown key.
    QCOMPARE(error(m_router->handle(get("/dev/sms", "phone_country_code=86&phone_number=13800138001"))),
             int(ApiError::NoCodeRequested));

    // Step one: the number gets a code in the outbox.
    const HttpResponse requested = router.handle(
        formPost("/weixin/confirm", keyField + "&phone_country_code=%2B86&phone_number=138%200013%208001"));
    QCOMPARE(requested.apiError, 0);
    const QString step = QString::fromUtf8(requested.body);
    QVERIFY2(step.contains(QStringLiteral("name=\"phone_number\" value=\"13800138001\"")), qPrintable(step));
    QVERIFY(step.contains(QStringLiteral("name=\"authcode\"")));
    const QByteArray code =
        json(m_router->handle(get("/dev/sms", "phone_country_code=86&phone_number=13800138001")))
            .value(QLatin1String("code"))
            .toString()
            .toLatin1();
    QCOMPARE(code.size(), 6);

    // Step two: a wrong code is counted and confirms nothing; the right one confirms.
    const QByteArray number = keyField + "&phone_country_code=86&phone_number=13800138001&name=" +
                              QUrl::toPercentEncoding(QStringLiteral("<i>Wei</i>"));
    // Chosen to differ from the real code even when that happens to be 000000.
    const QByteArray wrong = code == "000000" ? "111111" : "000000";
    QCOMPARE(router.handle(formPost("/weixin/confirm", number + "&authcode=" + wrong)).apiError,
             int(ApiError::WrongCode));
    const QByteArray poll = "e_id=" + kInstallation + '&' + keyField;
    QCOMPARE(error(m_router->handle(formPost("/v7/account/weixin/mp/login", poll))),
             int(ApiError::KeyNotConfirmed));
    // One wrong attempt must not spoil the code or the key: the same fields with the right code
    // still confirm.
    const HttpResponse confirmed = router.handle(formPost("/weixin/confirm", number + "&authcode=" + code));
    QCOMPARE(confirmed.apiError, 0);
    const QString result = QString::fromUtf8(confirmed.body);
    QVERIFY2(result.contains(QStringLiteral("&lt;i&gt;Wei&lt;/i&gt;")), qPrintable(result));
    QVERIFY(!result.contains(QStringLiteral("<i>")));
    const QJsonObject session = json(m_router->handle(formPost("/v7/account/weixin/mp/login", poll)));
    QCOMPARE(error(session), 0);
    // The outbox now marks the code as used, so the confirmation has spent it.
    QCOMPARE(json(m_router->handle(get("/dev/sms", "phone_country_code=86&phone_number=13800138001")))
                 .value(QLatin1String("used"))
                 .toBool(),
             true);
}

void tst_Router::sessionChecksCountPerPeer()
{
    const QByteArray phone = "phone_country_code=86&phone_number=13800138000";
    // The argument is built before the sign-in request is handled, so sendCode has already stored
    // the code by then.
    const QJsonObject session =
        json(m_router->handle(formPost("/v7/account/phone/passless", "e_id=" + kInstallation + '&' + phone +
                                                                         "&authcode=" + sendCode(phone))));
    QCOMPARE(error(session), 0);
    const QByteArray fields =
        "e_id=" + kInstallation +
        "&t_id=" + QByteArray::number(session.value(QLatin1String("t_id")).toVariant().toLongLong()) +
        "&token=" + session.value(QLatin1String("token")).toString().toLatin1();
    // Returns the error code of a profile request that comes from the given address; 0 means the
    // session was accepted.
    auto profileFrom = [&](const QString& peer, const QByteArray& body) {
        HttpRequest request = formPost("/v8/account/profile", body);
        request.peerAddress = peer;
        return error(m_router->handle(request));
    };
    for (int i = 0; i < AccountService::kMaxFailedChecksPerClient; ++i) {
        // Each guess uses another installation id, from 1 upwards in hexadecimal, padded to 32
        // digits: the first is 31 zeros and a 1. What the failures share is the peer address, so
        // changing the id does not avoid the limit.
        const QByteArray installation = QByteArray::number(i + 1, 16).rightJustified(32, '0');
        QCOMPARE(profileFrom(QStringLiteral("192.0.2.1"), "e_id=" + installation + "&t_id=1&token=guess"),
                 int(ApiError::UnknownSession));
    }
    // The session is valid, yet the peer has used up its failures and is refused. The mapped
    // spelling of the address falls under the same count.
    QCOMPARE(profileFrom(QStringLiteral("192.0.2.1"), fields), int(ApiError::TooManyFailedSessionChecks));
    QCOMPARE(profileFrom(QStringLiteral("::ffff:192.0.2.1"), fields),
             int(ApiError::TooManyFailedSessionChecks));
    // Another peer still gets in with the same fields, so the limit blocks the address and leaves
    // the session intact.
    QCOMPARE(profileFrom(QStringLiteral("192.0.2.2"), fields), 0);
}

void tst_Router::qrLinksNameTheHostTheClientUsed_data()
{
    QTest::addColumn<QByteArray>("host"); // the request's Host header
    QTest::addColumn<QString>("origin");  // of the links in the reply and in the QR code
    // Equals the base address of the first router in the test. A Host header that is not a plain
    // host with an optional port is replaced by it.
    const QString fallback = QStringLiteral("https://localhost:8443");
    QTest::newRow("name and port") << QByteArray("localhost:8443") << "https://localhost:8443";
    // Without a port in the header none is added to the link, so the client uses the default port
    // of https.
    QTest::newRow("name only") << QByteArray("accounts.example.test") << "https://accounts.example.test";
    QTest::newRow("IPv4 address") << QByteArray("192.168.1.20:9000") << "https://192.168.1.20:9000";
    QTest::newRow("IPv6 address") << QByteArray("[::1]:8443") << "https://[::1]:8443";
    // Three labels of 63 characters, one of 61 and three dots make 253, and the port is the
    // highest one. Both limits are met exactly and the name is still accepted.
    QTest::newRow("longest name") << (QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' +
                                      QByteArray(63, 'c') + '.' + QByteArray(61, 'd') + ":65535")
                                  << QString::fromLatin1(QByteArray("https://") + QByteArray(63, 'a') + '.' +
                                                         QByteArray(63, 'b') + '.' + QByteArray(63, 'c') +
                                                         '.' + QByteArray(61, 'd') + ":65535");
    QTest::newRow("none") << QByteArray() << fallback;
    QTest::newRow("path and query") << QByteArray("evil.test/phish?x=") << fallback;
    QTest::newRow("user info") << QByteArray("user@evil.test") << fallback;
    QTest::newRow("markup") << QByteArray("evil.test\"><script>") << fallback;
    QTest::newRow("line break") << QByteArray("localhost\r\nX-Injected: 1") << fallback;
    QTest::newRow("space") << QByteArray("local host") << fallback;
    QTest::newRow("underscore") << QByteArray("bad_name.test") << fallback;
    // The literal is split because a hexadecimal escape takes in all hex digits that follow, and
    // the c of "cher" would become part of it.
    QTest::newRow("not ASCII") << QByteArray("b\xc3\xbc"
                                             "cher.test")
                               << fallback;
    QTest::newRow("empty port") << QByteArray("localhost:") << fallback;
    QTest::newRow("port 0") << QByteArray("localhost:0") << fallback;
    QTest::newRow("port too large") << QByteArray("localhost:65536") << fallback;
    QTest::newRow("two ports") << QByteArray("localhost:1:2") << fallback;
    QTest::newRow("open bracket") << QByteArray("[::1:8443") << fallback;
    // One character above the 63 that a label may have, while the whole name stays short.
    QTest::newRow("label too long") << (QByteArray(64, 'a') + ".test") << fallback;
    // The labels are short, but 140 times "a." plus "test" makes 284 characters, so the total
    // length alone is the reason to refuse.
    QTest::newRow("name too long") << QByteArray("a.").repeated(140) + "test" << fallback;
}

void tst_Router::qrLinksNameTheHostTheClientUsed()
{
    QFETCH(QByteArray, host);
    QFETCH(QString, origin);
    Router router(*m_service, QStringLiteral("https://localhost:8443"), Router::ConfirmMode::AnyNumber);
    // With LinkHost::Fixed the links keep the configured address whatever the Host header says, so
    // this router expects the same origin in each row.
    Router fixed(*m_service, QStringLiteral("https://192.168.1.20:8443"), Router::ConfirmMode::AnyNumber,
                 Router::LinkHost::Fixed);
    const struct
    {
        Router* router;
        QString origin;
    } cases[] = {{&router, origin}, {&fixed, QStringLiteral("https://192.168.1.20:8443")}};
    for (const auto& c : cases) {
        HttpRequest issue = formPost("/v7/account/weixin/mp/qrcode", "e_id=" + kInstallation);
        issue.host = host;
        const QJsonObject reply = json(c.router->handle(issue));
        QCOMPARE(error(reply), 0);
        const QString key = reply.value(QLatin1String("key")).toString();
        // The reply links to the picture, while the picture holds the link to the confirm page.
        // Both must start with the same origin.
        QCOMPARE(reply.value(QLatin1String("link")).toString(),
                 c.origin + QStringLiteral("/v7/weixin/qrcode.png?key=") + key);

        HttpRequest image = get("/v7/weixin/qrcode.png", "key=" + key.toLatin1());
        // The picture is drawn for its own request, so the host has to be sent again here.
        image.host = host;
        const HttpResponse png = c.router->handle(image);
        QCOMPARE(png.contentType, QByteArray("image/png"));
        // Compares whole files, which works as long as qrCodePng gives the same bytes for the same
        // text.
        QVERIFY(png.body == qrCodePng(c.origin + QStringLiteral("/weixin/confirm?key=") + key));
    }
}

QTEST_MAIN(tst_Router)
#include "tst_router.moc"

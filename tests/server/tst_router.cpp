#include "accountservice.h"
#include "accountstore.h"
#include "apierror.h"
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
constexpr qint64 kNowMs = Q_INT64_C(1700000000000);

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
    void init();
    void cleanup();

    void developmentEndpointsAnswerLoopbackOnly_data();
    void developmentEndpointsAnswerLoopbackOnly();
    void confirmPagesEscapeEchoedText();

private:
    QString issueKey(const QByteArray& userAgent);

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
    m_service = std::make_unique<AccountService>(*m_store, nullptr, [] { return kNowMs; });
    m_router = std::make_unique<Router>(*m_service, QStringLiteral("https://127.0.0.1:8443"));
}

void tst_Router::cleanup()
{
    m_router.reset();
    m_service.reset();
    m_store.reset();
    m_dir.reset();
}

QString tst_Router::issueKey(const QByteArray& userAgent)
{
    HttpRequest request = formPost("/v7/account/weixin/mp/qrcode", "e_id=" + kInstallation);
    request.userAgent = userAgent;
    const HttpResponse response = m_router->handle(request);
    return QJsonDocument::fromJson(response.body).object().value(QLatin1String("key")).toString();
}

void tst_Router::developmentEndpointsAnswerLoopbackOnly_data()
{
    QTest::addColumn<bool>("fromLoopback");
    QTest::addColumn<int>("expectedSms");
    QTest::addColumn<int>("expectedConfirm");
    QTest::newRow("loopback") << true << 0 << 0;
    QTest::newRow("elsewhere") << false << int(ApiError::LoopbackOnly) << int(ApiError::LoopbackOnly);
}

void tst_Router::developmentEndpointsAnswerLoopbackOnly()
{
    QFETCH(bool, fromLoopback);
    QFETCH(int, expectedSms);
    QFETCH(int, expectedConfirm);
    const QByteArray phone = "phone_country_code=86&phone_number=13800138000";
    m_router->handle(formPost("/v7/account/authcode/phone/passless", "e_id=" + kInstallation + '&' + phone));
    const QString key = issueKey("1/Product");
    QVERIFY(!key.isEmpty());

    const HttpResponse sms = m_router->handle(get("/dev/sms", phone, fromLoopback));
    const QJsonObject smsReply = QJsonDocument::fromJson(sms.body).object();
    QCOMPARE(smsReply.value(QLatin1String("error")).toInt(-1), expectedSms);
    QCOMPARE(smsReply.contains(QLatin1String("code")), expectedSms == 0);

    const HttpResponse confirm = m_router->handle(
        formPost("/dev/weixin/confirm", "key=" + key.toLatin1() + '&' + phone + "&name=Wei", fromLoopback));
    QCOMPARE(QJsonDocument::fromJson(confirm.body).object().value(QLatin1String("error")).toInt(-1),
             expectedConfirm);

    // The pages the phone opens are for everyone.
    const HttpResponse page = m_router->handle(get("/weixin/confirm", "key=" + key.toLatin1(), fromLoopback));
    QVERIFY(page.contentType.startsWith("text/html"));
}

void tst_Router::confirmPagesEscapeEchoedText()
{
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
    const QByteArray body = "key=" + key.toLatin1() +
                            "&phone_country_code=86&phone_number=%3Cb%3E13900000000" +
                            "&name=" + QUrl::toPercentEncoding(name);
    // An invalid number is refused on the page, echoing nothing.
    const HttpResponse refused = m_router->handle(formPost("/weixin/confirm", body));
    QCOMPARE(refused.apiError, int(ApiError::InvalidPhoneNumber));
    QVERIFY(!QString::fromUtf8(refused.body).contains(QStringLiteral("<b>")));

    const HttpResponse confirmed = m_router->handle(formPost(
        "/weixin/confirm", "key=" + key.toLatin1() + "&phone_country_code=86&phone_number=13900000000" +
                               "&name=" + QUrl::toPercentEncoding(name)));
    QCOMPARE(confirmed.apiError, 0);
    const QString result = QString::fromUtf8(confirmed.body);
    QVERIFY2(result.contains(QStringLiteral("&lt;img src=x onerror=alert(1)&gt; &quot;Wei&quot;")),
             qPrintable(result));
    QVERIFY(!result.contains(QStringLiteral("<img")));
}

QTEST_MAIN(tst_Router)
#include "tst_router.moc"

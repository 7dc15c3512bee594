#include "router.h"

#include "accountservice.h"
#include "formdata.h"
#include "qrimage.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace TumoServer {

enum class Router::Route {
    RequestCode,
    SignIn,
    QrCode,
    QrPoll,
    Profile,
    ProfileUpdate,
    QrImage,
    ConfirmPage,
    DevSms,
    DevConfirm,
    DevClock,
    PrivacyPage,
    LicensePage,
};

struct Router::RouteEntry
{
    Route route;
    std::string path;
    QByteArray version; // "v7" or "v8" for library paths, empty otherwise
    bool get;
    bool post;
};

namespace {

const char kFormType[] = "application/x-www-form-urlencoded";

const char kPageStyle[] =
    "body{font-family:sans-serif;max-width:30em;margin:2em auto;padding:0 1em;line-height:1.4}"
    "label{display:block;margin-top:1em}"
    "input,button{box-sizing:border-box;width:100%;font-size:1.1em;padding:.3em}"
    "button{margin-top:1.5em}.product{font-weight:bold}";

bool isFormContentType(const QByteArrayList& contentTypes)
{
    if (contentTypes.size() != 1)
        return false;
    const QByteArray& value = contentTypes.first();
    const int semicolon = value.indexOf(';');
    return (semicolon < 0 ? value : value.left(semicolon)).trimmed().toLower() == kFormType;
}

HttpResponse htmlPage(const QString& title, const QString& bodyHtml)
{
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body =
        QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>%1</title><style>%2</style></head>\n<body><h1>%1</h1>\n%3</body></html>\n")
            .arg(title.toHtmlEscaped(), QLatin1String(kPageStyle), bodyHtml)
            .toUtf8();
    return response;
}

HttpResponse errorPage(ApiError error)
{
    const bool keyGone =
        error == ApiError::UnknownKey || error == ApiError::KeyExpired || error == ApiError::KeyAlreadyUsed;
    const QString advice = keyGone ? QStringLiteral("Ask the program for a new QR code and scan it again.")
                                   : QStringLiteral("Go back and try again.");
    HttpResponse response = htmlPage(QStringLiteral("Cannot sign in"),
                                     QStringLiteral("<p>%1.</p><p>%2</p>\n")
                                         .arg(errorMessage(error).toHtmlEscaped(), advice.toHtmlEscaped()));
    response.apiError = static_cast<int>(error);
    return response;
}

QString productName(const QrKey& qr)
{
    return qr.userAgent.isEmpty() ? QStringLiteral("An unnamed program") : qr.userAgent;
}

QString keyExpiry(const QrKey& qr)
{
    return QDateTime::fromMSecsSinceEpoch(qr.createdMs + AccountService::kQrKeyLifetimeMs, Qt::UTC)
        .toString(QStringLiteral("HH:mm:ss"));
}

HttpResponse alreadyConfirmedPage(const QrKey& qr)
{
    return htmlPage(QStringLiteral("Already confirmed"),
                    QStringLiteral("<p>The sign-in of <span class=\"product\">%1</span> is confirmed. "
                                   "The program completes it by itself.</p>\n")
                        .arg(productName(qr).toHtmlEscaped()));
}

HttpResponse signedInPage(const FormData& form)
{
    return htmlPage(QStringLiteral("Signed in"),
                    QStringLiteral("<p>Confirmed as <strong>%1</strong> for the account of +%2 %3. "
                                   "The program completes the sign-in by itself.</p>\n")
                        .arg(form.value(QStringLiteral("name")).trimmed().toHtmlEscaped(),
                             form.value(QStringLiteral("phone_country_code")).trimmed().toHtmlEscaped(),
                             form.value(QStringLiteral("phone_number")).trimmed().toHtmlEscaped()));
}

} // namespace

Router::Router(AccountService& service, const QString& origin, ConfirmMode confirmMode, LinkHost linkHost)
    : m_service(service), m_origin(origin), m_confirmMode(confirmMode), m_linkHost(linkHost)
{
}

const std::vector<Router::RouteEntry>& Router::routes()
{
    static const std::vector<RouteEntry> table = [] {
        const std::pair<Route, const char*> library[] = {
            {Route::RequestCode, "account/authcode/phone/passless"},
            {Route::SignIn, "account/phone/passless"},
            {Route::QrCode, "account/weixin/mp/qrcode"},
            {Route::QrPoll, "account/weixin/mp/login"},
            {Route::Profile, "account/profile"},
            {Route::ProfileUpdate, "account/profile/update"},
            {Route::QrImage, "weixin/qrcode.png"},
        };
        std::vector<RouteEntry> entries;
        for (const char* version : {"v7", "v8"}) {
            for (const auto& [route, path] : library) {
                const bool get = route == Route::QrImage;
                entries.push_back({route, std::string("/") + version + "/" + path, version, get, !get});
            }
        }
        entries.push_back({Route::ConfirmPage, "/weixin/confirm", QByteArray(), true, true});
        entries.push_back({Route::DevSms, "/dev/sms", QByteArray(), true, false});
        entries.push_back({Route::DevConfirm, "/dev/weixin/confirm", QByteArray(), false, true});
        entries.push_back({Route::DevClock, "/dev/clock", QByteArray(), false, true});
        entries.push_back({Route::PrivacyPage, "/privacy", QByteArray(), true, false});
        entries.push_back({Route::LicensePage, "/license", QByteArray(), true, false});
        return entries;
    }();
    return table;
}

std::vector<std::string> Router::knownPaths()
{
    std::vector<std::string> paths;
    for (const RouteEntry& entry : routes())
        paths.push_back(entry.path);
    return paths;
}

bool Router::isKnownPath(const std::string& path)
{
    const auto& table = routes();
    return std::any_of(table.begin(), table.end(),
                       [&](const RouteEntry& entry) { return entry.path == path; });
}

bool Router::isLibraryPath(const std::string& path)
{
    const auto& table = routes();
    return std::any_of(table.begin(), table.end(), [&](const RouteEntry& entry) {
        return entry.path == path && !entry.version.isEmpty();
    });
}

HttpResponse Router::jsonResponse(const QJsonObject& reply)
{
    HttpResponse response;
    response.contentType = "application/json";
    response.body = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    response.apiError = reply.value(QLatin1String("error")).toInt();
    return response;
}

HttpResponse Router::handle(const HttpRequest& request)
{
    const std::string path = request.path.toStdString();
    const auto& table = routes();
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const RouteEntry& candidate) { return candidate.path == path; });
    if (entry == table.end())
        return jsonResponse(errorReply(ApiError::UnknownPath));
    // By prefix, so that no development endpoint can miss the check.
    if (entry->path.rfind("/dev/", 0) == 0 && !request.fromLoopback)
        return jsonResponse(errorReply(ApiError::LoopbackOnly));

    const bool isGet = request.method == "GET" || request.method == "HEAD";
    const bool isPost = request.method == "POST";
    if (!((isGet && entry->get) || (isPost && entry->post)))
        return jsonResponse(errorReply(ApiError::MethodNotAllowed));

    if (isGet) {
        const FormData query = FormData::parse(request.query);
        if (query.error() != ApiError::None)
            return jsonResponse(errorReply(query.error(), query.errorDetail()));
        return dispatch(entry->route, entry->version, request, query);
    }
    if (request.bodyTooLarge)
        return jsonResponse(errorReply(ApiError::BodyTooLarge));
    if (request.bodyIncomplete)
        return jsonResponse(errorReply(ApiError::BadRequest));
    if (!isFormContentType(request.contentTypes))
        return jsonResponse(errorReply(ApiError::UnsupportedContentType));
    const FormData form = FormData::parse(request.body);
    if (form.error() != ApiError::None)
        return jsonResponse(errorReply(form.error(), form.errorDetail()));
    return dispatch(entry->route, entry->version, request, form);
}

HttpResponse Router::dispatch(Route route, const QByteArray& version, const HttpRequest& request,
                              const FormData& form)
{
    auto missing = [](const QString& name) { return jsonResponse(errorReply(ApiError::MissingField, name)); };
    switch (route) {
    case Route::RequestCode:
        if (const QString name = form.firstMissing({"e_id", "phone_country_code", "phone_number"});
            !name.isEmpty())
            return missing(name);
        return jsonResponse(m_service.requestCode(form.value(QStringLiteral("e_id")),
                                                  form.value(QStringLiteral("phone_country_code")),
                                                  form.value(QStringLiteral("phone_number"))));
    case Route::SignIn:
        if (const QString name =
                form.firstMissing({"e_id", "phone_country_code", "phone_number", "authcode"});
            !name.isEmpty())
            return missing(name);
        return jsonResponse(m_service.signInWithCode(
            form.value(QStringLiteral("e_id")), form.value(QStringLiteral("phone_country_code")),
            form.value(QStringLiteral("phone_number")), form.value(QStringLiteral("authcode"))));
    case Route::QrCode: {
        if (const QString name = form.firstMissing({"e_id"}); !name.isEmpty())
            return missing(name);
        QJsonObject reply =
            m_service.issueQrKey(form.value(QStringLiteral("e_id")), QString::fromUtf8(request.userAgent));
        if (replyError(reply) == ApiError::None)
            reply.insert(QStringLiteral("link"), QStringLiteral("%1/%2/weixin/qrcode.png?key=%3")
                                                     .arg(linkOrigin(request), QString::fromLatin1(version),
                                                          reply.value(QLatin1String("key")).toString()));
        return jsonResponse(reply);
    }
    case Route::QrPoll:
        if (const QString name = form.firstMissing({"e_id", "key"}); !name.isEmpty())
            return missing(name);
        return jsonResponse(
            m_service.pollQrKey(form.value(QStringLiteral("e_id")), form.value(QStringLiteral("key"))));
    case Route::Profile:
        if (const QString name = form.firstMissing({"e_id", "t_id", "token"}); !name.isEmpty())
            return missing(name);
        return jsonResponse(m_service.profile(request.peerAddress, form.value(QStringLiteral("e_id")),
                                              form.value(QStringLiteral("t_id")),
                                              form.value(QStringLiteral("token"))));
    case Route::ProfileUpdate:
        if (const QString name = form.firstMissing({"e_id", "t_id", "token"}); !name.isEmpty())
            return missing(name);
        return jsonResponse(m_service.updateProfile(request.peerAddress, form.value(QStringLiteral("e_id")),
                                                    form.value(QStringLiteral("t_id")),
                                                    form.value(QStringLiteral("token")), form.fields()));
    case Route::QrImage:
        if (const QString name = form.firstMissing({"key"}); !name.isEmpty())
            return missing(name);
        return qrImage(linkOrigin(request), form.value(QStringLiteral("key")));
    case Route::ConfirmPage:
        if (request.method != "POST")
            return confirmPage(form.value(QStringLiteral("key")));
        if (m_confirmMode == ConfirmMode::AnyNumber)
            return confirmResult(form);
        // Off loopback the form comes twice: for a code, then with it.
        return form.contains(QStringLiteral("authcode")) ? codeConfirmResult(form) : codeRequested(form);
    case Route::DevSms:
        if (const QString name = form.firstMissing({"phone_country_code", "phone_number"}); !name.isEmpty())
            return missing(name);
        return jsonResponse(m_service.latestCode(form.value(QStringLiteral("phone_country_code")),
                                                 form.value(QStringLiteral("phone_number"))));
    case Route::DevConfirm:
        if (const QString name = form.firstMissing({"key", "phone_country_code", "phone_number", "name"});
            !name.isEmpty())
            return missing(name);
        return jsonResponse(m_service.confirmQrKey(
            form.value(QStringLiteral("key")), form.value(QStringLiteral("phone_country_code")),
            form.value(QStringLiteral("phone_number")), form.value(QStringLiteral("name"))));
    case Route::DevClock:
        if (const QString name = form.firstMissing({"advance_seconds"}); !name.isEmpty())
            return missing(name);
        return jsonResponse(m_service.advanceClock(form.value(QStringLiteral("advance_seconds"))));
    case Route::PrivacyPage:
        return privacyPage();
    case Route::LicensePage:
        return licensePage();
    }
    return jsonResponse(errorReply(ApiError::InternalError));
}

// The origin of the links a reply gives: the host the client reached the server by, so that a
// client which checks the certificate by DNS name only (Schannel with a CA file) can follow them.
// The Host header is the client's own text: only a host name, IPv4 or bracketed IPv6 address with
// an optional port goes into a link, nothing that could end the host part.
QString Router::linkOrigin(const HttpRequest& request) const
{
    // Dot-separated labels (an IPv4 address among them), or an IPv6 address in brackets.
    static const QRegularExpression plainHost(
        QStringLiteral("^(?:%1(?:\\.%1)*|\\[[0-9A-Fa-f:.]{2,45}\\])(?::([0-9]{1,5}))?$")
            .arg(QStringLiteral("[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    if (m_linkHost == LinkHost::Fixed || request.host.size() > 253 + 8)
        return m_origin;
    const QString host = QString::fromLatin1(request.host);
    const QRegularExpressionMatch match = plainHost.match(host);
    if (!match.hasMatch())
        return m_origin;
    if (!match.captured(1).isEmpty()) {
        const int port = match.captured(1).toInt();
        if (port < 1 || port > 65535)
            return m_origin;
    }
    return QUrl(m_origin).scheme() + QStringLiteral("://") + host;
}

HttpResponse Router::qrImage(const QString& linkOrigin, const QString& key)
{
    QrKey qr;
    if (const ApiError error = m_service.scannableQrKey(key, &qr); error != ApiError::None)
        return jsonResponse(errorReply(error));
    HttpResponse response;
    response.contentType = "image/png";
    response.body = qrCodePng(QStringLiteral("%1/weixin/confirm?key=%2").arg(linkOrigin, qr.key));
    if (response.body.isEmpty())
        return jsonResponse(errorReply(ApiError::InternalError));
    return response;
}

HttpResponse Router::confirmPage(const QString& key)
{
    QrKey qr;
    if (const ApiError error = m_service.scannableQrKey(key, &qr); error != ApiError::None)
        return errorPage(error);
    if (qr.state == QrKey::State::Confirmed)
        return alreadyConfirmedPage(qr);
    if (m_confirmMode == ConfirmMode::SmsCode)
        return codeConfirmPage(qr);

    QString options;
    for (const PhoneNumber& phone : m_service.recentPhones(50)) {
        options += QStringLiteral("<option value=\"%1\">+%2 %1</option>")
                       .arg(phone.number.toHtmlEscaped(), phone.countryCode.toHtmlEscaped());
    }
    const QString body =
        QStringLiteral(
            "<p><span class=\"product\">%1</span> asks to sign in with WeChat.</p>\n"
            "<form method=\"post\" action=\"/weixin/confirm\">\n"
            "<input type=\"hidden\" name=\"key\" value=\"%2\">\n"
            "<label>Country calling code<input name=\"phone_country_code\" value=\"86\" "
            "inputmode=\"numeric\" required></label>\n"
            "<label>Phone number of the account<input name=\"phone_number\" list=\"accounts\" "
            "inputmode=\"tel\" autocomplete=\"off\" required></label>\n"
            "<datalist id=\"accounts\">%3</datalist>\n"
            "<label>WeChat display name<input name=\"name\" value=\"WeChat user\" maxlength=\"%4\" "
            "required></label>\n"
            "<button type=\"submit\">Confirm sign-in</button>\n</form>\n"
            "<p>A number without an account gets a new one. The code is valid until %5 UTC.</p>\n")
            // One arg() call: a later one would substitute into the echoed text.
            .arg(productName(qr).toHtmlEscaped(), qr.key.toHtmlEscaped(), options,
                 QString::number(AccountService::kMaxNameLength), keyExpiry(qr));
    return htmlPage(QStringLiteral("Sign in with WeChat"), body);
}

HttpResponse Router::confirmResult(const FormData& form)
{
    if (!form.firstMissing({"key", "phone_country_code", "phone_number", "name"}).isEmpty())
        return errorPage(ApiError::MissingField);
    const QString name = form.value(QStringLiteral("name"));
    const QJsonObject reply = m_service.confirmQrKey(form.value(QStringLiteral("key")),
                                                     form.value(QStringLiteral("phone_country_code")),
                                                     form.value(QStringLiteral("phone_number")), name);
    if (const ApiError error = replyError(reply); error != ApiError::None)
        return errorPage(error);
    return signedInPage(form);
}

// Off loopback, step one: the number, to which a code is sent.
HttpResponse Router::codeConfirmPage(const QrKey& qr)
{
    const QString body =
        QStringLiteral(
            "<p><span class=\"product\">%1</span> asks to sign in with WeChat.</p>\n"
            "<form method=\"post\" action=\"/weixin/confirm\">\n"
            "<input type=\"hidden\" name=\"key\" value=\"%2\">\n"
            "<label>Country calling code<input name=\"phone_country_code\" value=\"86\" "
            "inputmode=\"numeric\" required></label>\n"
            "<label>Phone number of the account<input name=\"phone_number\" inputmode=\"tel\" "
            "autocomplete=\"off\" required></label>\n"
            "<button type=\"submit\">Send a code to this number</button>\n</form>\n"
            "<p>This server can be reached from other machines, so a sign-in is confirmed with the "
            "number's SMS code. The code goes to the server's outbox (its console and outbox.txt), "
            "not to a phone. The QR code is valid until %3 UTC.</p>\n")
            .arg(productName(qr).toHtmlEscaped(), qr.key.toHtmlEscaped(), keyExpiry(qr));
    return htmlPage(QStringLiteral("Sign in with WeChat"), body);
}

HttpResponse Router::codeRequested(const FormData& form)
{
    if (!form.firstMissing({"key", "phone_country_code", "phone_number"}).isEmpty())
        return errorPage(ApiError::MissingField);
    QrKey qr;
    if (const ApiError error = m_service.scannableQrKey(form.value(QStringLiteral("key")), &qr);
        error != ApiError::None)
        return errorPage(error);
    if (qr.state == QrKey::State::Confirmed)
        return alreadyConfirmedPage(qr);
    // On behalf of the installation that shows the QR code.
    const ApiError error =
        replyError(m_service.requestCode(qr.installationId, form.value(QStringLiteral("phone_country_code")),
                                         form.value(QStringLiteral("phone_number"))));
    PhoneNumber phone;
    AccountService::normalisePhone(form.value(QStringLiteral("phone_country_code")),
                                   form.value(QStringLiteral("phone_number")), &phone);
    QString note;
    if (error == ApiError::None)
        note = QStringLiteral("A code was sent to the outbox for +%1 %2. It is valid for 5 minutes.");
    else if (error == ApiError::CodeRequestTooSoon)
        note = QStringLiteral("A code was sent to the outbox for +%1 %2 less than a minute ago; it is "
                              "still valid.");
    else
        return errorPage(error);
    return codeEntryPage(qr, phone.countryCode, phone.number, note.arg(phone.countryCode, phone.number));
}

// Off loopback, step two: the code and the display name.
HttpResponse Router::codeEntryPage(const QrKey& qr, const QString& countryCode, const QString& number,
                                   const QString& note)
{
    const QString body =
        QStringLiteral(
            "<p><span class=\"product\">%1</span> asks to sign in with WeChat.</p>\n"
            "<p>%2</p>\n"
            "<form method=\"post\" action=\"/weixin/confirm\">\n"
            "<input type=\"hidden\" name=\"key\" value=\"%3\">\n"
            "<input type=\"hidden\" name=\"phone_country_code\" value=\"%4\">\n"
            "<input type=\"hidden\" name=\"phone_number\" value=\"%5\">\n"
            "<label>SMS code<input name=\"authcode\" inputmode=\"numeric\" "
            "autocomplete=\"one-time-code\" maxlength=\"6\" required></label>\n"
            "<label>WeChat display name<input name=\"name\" value=\"WeChat user\" maxlength=\"%6\" "
            "required></label>\n"
            "<button type=\"submit\">Confirm sign-in</button>\n</form>\n"
            "<p>A number without an account gets a new one. The QR code is valid until %7 "
            "UTC.</p>\n")
            .arg(productName(qr).toHtmlEscaped(), note.toHtmlEscaped(), qr.key.toHtmlEscaped(),
                 countryCode.toHtmlEscaped(), number.toHtmlEscaped(),
                 QString::number(AccountService::kMaxNameLength), keyExpiry(qr));
    return htmlPage(QStringLiteral("Sign in with WeChat"), body);
}

HttpResponse Router::codeConfirmResult(const FormData& form)
{
    if (!form.firstMissing({"key", "phone_country_code", "phone_number", "authcode", "name"}).isEmpty())
        return errorPage(ApiError::MissingField);
    const QJsonObject reply = m_service.confirmQrKeyWithCode(
        form.value(QStringLiteral("key")), form.value(QStringLiteral("phone_country_code")),
        form.value(QStringLiteral("phone_number")), form.value(QStringLiteral("authcode")),
        form.value(QStringLiteral("name")));
    if (const ApiError error = replyError(reply); error != ApiError::None)
        return errorPage(error);
    return signedInPage(form);
}

HttpResponse Router::privacyPage()
{
    return htmlPage(
        QStringLiteral("Privacy Policy"),
        QStringLiteral(
            "<p>This is the development account server. It serves programs under development on this "
            "machine and is not a public service.</p>\n"
            "<h2>What it keeps</h2>\n<ul>\n"
            "<li>For each account: the country calling code and phone number, the profile fields the "
            "program sends (nickname, names, gender, birth date, country, address, picture) and the "
            "display names confirmed for WeChat sign-ins.</li>\n"
            "<li>For each session: the account, the installation that signed in and the expiry; of the "
            "token only a SHA-256 hash.</li>\n"
            "<li>Each verification code, in the outbox file of the data folder instead of an SMS.</li>\n"
            "</ul>\n"
            "<h2>Where it goes</h2>\n"
            "<p>Nowhere: everything stays in the server's data folder on this machine. The request log "
            "names time, address, method, path and outcome, never a code, a key or a token.</p>\n"
            "<p>Deleting the data folder deletes every account.</p>\n"));
}

HttpResponse Router::licensePage()
{
    return htmlPage(
        QStringLiteral("User License Agreement"),
        QStringLiteral(
            "<p>The development account server lets you try the sign-in of a program under "
            "development. By signing in here you agree that:</p>\n<ol>\n"
            "<li>the accounts are for development and testing only, and may be deleted at any time;</li>\n"
            "<li>you enter no real personal data you would not want kept in the server's data "
            "folder;</li>\n"
            "<li>the server comes without any warranty: it sends no real SMS and knows no real WeChat "
            "account.</li>\n"
            "</ol>\n"));
}

} // namespace TumoServer

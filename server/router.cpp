/*
 * Answers HTTP requests in two steps: handle() looks the path up in one table and checks origin,
 * method and form, then dispatch() checks the route's fields and calls the account service.
 * Replies are JSON for programs, a PNG for the QR code and HTML for the browser pages. A QR
 * sign-in crosses several routes: a key is issued with a link to its image, the image leads to the
 * confirm page, and the program polls the key. The router keeps nothing between these requests;
 * what one leaves for the next lies in the service or in the submitted form.
 */
#include "router.h"

#include "accountservice.h"
#include "formdata.h"
#include "qrimage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

// The pages' resource (pages/pages.qrc) sits in the server's static library, so nothing else
// would pull it into the program. Outside any namespace, as Q_INIT_RESOURCE requires.
static void initPagesResource()
{
    Q_INIT_RESOURCE(pages);
}

namespace TumoServer {

// Names an action, not a path: a library action has one value but two paths, one for each version.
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

// One path and the methods it accepts. A path must appear only once in the table, because handle()
// takes the first match and would never reach a second entry.
struct Router::RouteEntry
{
    Route route;
    std::string path;
    QByteArray version; // "v7" or "v8" for library paths, empty otherwise
    // Admits HEAD as well as GET, see handle().
    bool get;
    bool post;
};

namespace {

const char kFormType[] = "application/x-www-form-urlencoded";

// The text of a file of pages/ ("page.html", …): the HTML pages and their parts, with %1… for
// QString::arg. Read once; every page the server serves is in the resource.
QString pageText(const char* name)
{
    // A function-local static, so the files are read on the first call and initialisation is
    // thread-safe. The resource has to be registered before the folder is listed, or the list
    // would be empty.
    static const QHash<QString, QString> texts = [] {
        initPagesResource();
        QHash<QString, QString> read;
        const QFileInfoList files = QDir(QStringLiteral(":/pages")).entryInfoList(QDir::Files);
        for (const QFileInfo& info : files) {
            QFile file(info.filePath());
            if (file.open(QIODevice::ReadOnly))
                read.insert(info.fileName(), QString::fromUtf8(file.readAll()));
        }
        return read;
    }();
    // A name that is not in the resource gives an empty string, not an error.
    return texts.value(QLatin1String(name));
}

// Accepts exactly one Content-Type header, ignoring case and parameters:
// "Application/X-WWW-Form-Urlencoded; charset=utf-8" passes. With none, or with two that might
// contradict each other, the body is not treated as a form.
bool isFormContentType(const QByteArrayList& contentTypes)
{
    if (contentTypes.size() != 1)
        return false;
    const QByteArray& value = contentTypes.first();
    const int semicolon = value.indexOf(';');
    return (semicolon < 0 ? value : value.left(semicolon)).trimmed().toLower() == kFormType;
}

// Wraps a body in the common page frame. The title is escaped here, but bodyHtml goes in as it is,
// so callers must escape each value they put into it.
HttpResponse htmlPage(const QString& title, const QString& bodyHtml)
{
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    // One arg() call: a later one would substitute into the echoed text.
    response.body =
        pageText("page.html").arg(title.toHtmlEscaped(), pageText("page.css").trimmed(), bodyHtml).toUtf8();
    return response;
}

// The HTML counterpart of a JSON error reply, for routes that a person sees in a browser.
HttpResponse errorPage(ApiError error)
{
    // With these three errors the same key cannot succeed on another try, so the advice is to
    // fetch a new QR code; for others going back may help.
    const bool keyGone =
        error == ApiError::UnknownKey || error == ApiError::KeyExpired || error == ApiError::KeyAlreadyUsed;
    const QString advice = keyGone ? QStringLiteral("Ask the program for a new QR code and scan it again.")
                                   : QStringLiteral("Go back and try again.");
    HttpResponse response =
        htmlPage(QStringLiteral("Cannot sign in"),
                 pageText("error.html").arg(errorMessage(error).toHtmlEscaped(), advice.toHtmlEscaped()));
    // The page shows only a message, so the numeric code travels beside it, in the field
    // jsonResponse() fills for JSON replies.
    response.apiError = static_cast<int>(error);
    return response;
}

// Returns the program's own User-Agent text unescaped; callers escape it before it goes into HTML.
QString productName(const QrKey& qr)
{
    return qr.userAgent.isEmpty() ? QStringLiteral("An unnamed program") : qr.userAgent;
}

// The moment the key runs out, as a time of day in UTC. The text carries neither a date nor a
// zone.
QString keyExpiry(const QrKey& qr)
{
    return QDateTime::fromMSecsSinceEpoch(qr.createdMs + AccountService::kQrKeyLifetimeMs, Qt::UTC)
        .toString(QStringLiteral("HH:mm:ss"));
}

HttpResponse alreadyConfirmedPage(const QrKey& qr)
{
    return htmlPage(QStringLiteral("Already confirmed"),
                    pageText("already-confirmed.html").arg(productName(qr).toHtmlEscaped()));
}

// Echoes what the form said, trimmed and escaped. The single arg() call matters: a person named
// "%2" is shown as such, whereas chained calls would replace that with the country code.
HttpResponse signedInPage(const FormData& form)
{
    return htmlPage(QStringLiteral("Signed in"),
                    pageText("signed-in.html")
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
    // Built once, on first use, and never changed afterwards. Seven library actions in two
    // versions and six other paths make 20 entries.
    static const std::vector<RouteEntry> table = [] {
        // Paths without their prefix: "account/profile" is entered as "/v7/account/profile" and
        // "/v8/account/profile".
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
                // The image is fetched through a plain link, so it alone takes GET; the other
                // library calls send a form and take POST.
                const bool get = route == Route::QrImage;
                entries.push_back({route, std::string("/") + version + "/" + path, version, get, !get});
            }
        }
        // One path serves both sides of the page: GET shows the form and POST submits it. The
        // empty version here and below keeps these paths out of isLibraryPath().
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

// Compares the whole path exactly, without a query: "/privacy" is known, "/privacy/" and
// "/Privacy" are not.
bool Router::isKnownPath(const std::string& path)
{
    const auto& table = routes();
    return std::any_of(table.begin(), table.end(),
                       [&](const RouteEntry& entry) { return entry.path == path; });
}

// A versioned entry marks a library path: true for "/v7/weixin/qrcode.png", false for
// "/weixin/confirm", though both belong to the QR sign-in.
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
    // A reply without an "error" member gives 0 here, since toInt() on a missing value returns 0.
    response.apiError = reply.value(QLatin1String("error")).toInt();
    return response;
}

// The first check that fails decides the reply, in the order path, loopback, method, body. A GET
// for "/dev/clock" from another machine is therefore answered with LoopbackOnly, and from this
// machine with MethodNotAllowed. Only a request that passes them all reaches dispatch().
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

    // HEAD takes the same way as GET, so a full response is built for it here too.
    const bool isGet = request.method == "GET" || request.method == "HEAD";
    const bool isPost = request.method == "POST";
    if (!((isGet && entry->get) || (isPost && entry->post)))
        return jsonResponse(errorReply(ApiError::MethodNotAllowed));

    // A GET carries its fields in the query string. Parsed into the same FormData type as a body,
    // they let dispatch() treat both methods alike; a body sent along is not looked at.
    if (isGet) {
        const FormData query = FormData::parse(request.query);
        if (query.error() != ApiError::None)
            return jsonResponse(errorReply(query.error(), query.errorDetail()));
        return dispatch(entry->route, entry->version, request, query);
    }
    // The size is tested before completeness, so a request flagged with both is reported as too
    // large and not as merely malformed.
    if (request.bodyTooLarge)
        return jsonResponse(errorReply(ApiError::BodyTooLarge));
    if (request.bodyIncomplete)
        return jsonResponse(errorReply(ApiError::BadRequest));
    // Has to precede parsing, or a JSON or multipart body would be taken apart as if it were a
    // form.
    if (!isFormContentType(request.contentTypes))
        return jsonResponse(errorReply(ApiError::UnsupportedContentType));
    const FormData form = FormData::parse(request.body);
    if (form.error() != ApiError::None)
        return jsonResponse(errorReply(form.error(), form.errorDetail()));
    return dispatch(entry->route, entry->version, request, form);
}

// Expects a route whose method has been checked and a form that parsed without error. Here only
// the presence of fields is tested; their values go to the service as text, and it replies with an
// error if it does not accept them.
HttpResponse Router::dispatch(Route route, const QByteArray& version, const HttpRequest& request,
                              const FormData& form)
{
    // Names the field in the reply, so that the caller learns which one to add.
    auto missing = [](const QString& name) { return jsonResponse(errorReply(ApiError::MissingField, name)); };
    switch (route) {
    case Route::RequestCode:
        // An empty string from firstMissing() means that nothing is missing. The other cases use
        // the same test.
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
        // Only a successful reply holds a key to build the link from. The link repeats the version
        // of the request: a key issued through "/v7/account/weixin/mp/qrcode" gets a link starting
        // with the origin and "/v7/weixin/qrcode.png?key=".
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
        // Only the credentials are required here; the fields to change are handed over through
        // fields() for the service to work out.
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
        // This route does not use missing(): its client is a browser, so errors have to come as
        // HTML from the page methods. Testing for "not POST" sends HEAD the same way as GET.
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
    // Reached only if no case returned. The switch has no default, which lets compilers warn when
    // a new Route value is left without a case.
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
    // The length is tested before the pattern, so a Host header of more than 261 bytes is never
    // matched. With a fixed origin the header is not consulted at all.
    if (m_linkHost == LinkHost::Fixed || request.host.size() > 253 + 8)
        return m_origin;
    // Latin-1 maps each byte to one character, so bytes outside ASCII survive the conversion and
    // then fail the pattern.
    const QString host = QString::fromLatin1(request.host);
    const QRegularExpressionMatch match = plainHost.match(host);
    // An empty or absent Host header ends here as well, because the pattern needs at least one
    // character of a host.
    if (!match.hasMatch())
        return m_origin;
    // The pattern lets through up to five digits, so the range needs a test of its own:
    // "localhost:8443" is used, "localhost:70000" falls back to the configured origin. Without a
    // port the group is empty and the host is used alone.
    if (!match.captured(1).isEmpty()) {
        const int port = match.captured(1).toInt();
        if (port < 1 || port > 65535)
            return m_origin;
    }
    return QUrl(m_origin).scheme() + QStringLiteral("://") + host;
}

// The image encodes the address of the confirm page with the key in its query, so that any scanner
// able to open a link leads there. Errors are sent as JSON, although a success is an image.
HttpResponse Router::qrImage(const QString& linkOrigin, const QString& key)
{
    QrKey qr;
    if (const ApiError error = m_service.scannableQrKey(key, &qr); error != ApiError::None)
        return jsonResponse(errorReply(error));
    HttpResponse response;
    response.contentType = "image/png";
    response.body = qrCodePng(QStringLiteral("%1/weixin/confirm?key=%2").arg(linkOrigin, qr.key));
    // qrCodePng() signals failure with an empty array; without this test the client would get an
    // empty "image/png" body.
    if (response.body.isEmpty())
        return jsonResponse(errorReply(ApiError::InternalError));
    return response;
}

// Chooses among four pages: an error for a key that cannot be scanned, a notice for one already
// confirmed, the phone number form in SmsCode mode, and otherwise the form that accepts a number
// without a code.
HttpResponse Router::confirmPage(const QString& key)
{
    QrKey qr;
    if (const ApiError error = m_service.scannableQrKey(key, &qr); error != ApiError::None)
        return errorPage(error);
    // scannableQrKey() does not treat a confirmed key as an error, so it is tested separately;
    // reloading the page after a sign-in then shows a notice and not the form again.
    if (qr.state == QrKey::State::Confirmed)
        return alreadyConfirmedPage(qr);
    if (m_confirmMode == ConfirmMode::SmsCode)
        return codeConfirmPage(qr);

    QString options;
    // Builds the suggestions from known numbers. The value is the number alone, while the label
    // also shows the country code. Each part is escaped here because the finished list goes into
    // the page as HTML.
    for (const PhoneNumber& phone : m_service.recentPhones(50)) {
        options += QStringLiteral("<option value=\"%1\">+%2 %1</option>")
                       .arg(phone.number.toHtmlEscaped(), phone.countryCode.toHtmlEscaped());
    }
    // One arg() call: a later one would substitute into the echoed text.
    const QString body = pageText("confirm.html")
                             .arg(productName(qr).toHtmlEscaped(), qr.key.toHtmlEscaped(), options,
                                  QString::number(AccountService::kMaxNameLength), keyExpiry(qr));
    return htmlPage(QStringLiteral("Sign in with WeChat"), body);
}

// Handles the form in AnyNumber mode, where dispatch() sends it here whether or not it contains a
// code. Unlike the JSON routes it reports a missing field without naming it.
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
    // The key is written into the page because the next POST must bring it back; codeRequested()
    // turns down a form without it.
    const QString body = pageText("code-confirm.html")
                             .arg(productName(qr).toHtmlEscaped(), qr.key.toHtmlEscaped(), keyExpiry(qr));
    return htmlPage(QStringLiteral("Sign in with WeChat"), body);
}

// Checks the key before asking for a code, so that one which has expired or is already confirmed
// does not cause a message to be sent. Afterwards it leads on to the code form, both when a code
// was just sent and when an earlier one still counts.
HttpResponse Router::codeRequested(const FormData& form)
{
    if (!form.firstMissing({"key", "phone_country_code", "phone_number"}).isEmpty())
        return errorPage(ApiError::MissingField);
    QrKey qr;
    // The key was checked when the page was shown, but it may have run out or been confirmed while
    // the number was being typed.
    if (const ApiError error = m_service.scannableQrKey(form.value(QStringLiteral("key")), &qr);
        error != ApiError::None)
        return errorPage(error);
    if (qr.state == QrKey::State::Confirmed)
        return alreadyConfirmedPage(qr);
    // On behalf of the installation that shows the QR code.
    const ApiError error =
        replyError(m_service.requestCode(qr.installationId, form.value(QStringLiteral("phone_country_code")),
                                         form.value(QStringLiteral("phone_number"))));
    // The next page shows and sends back the normalised country code and number, not the text as
    // typed.
    PhoneNumber phone;
    AccountService::normalisePhone(form.value(QStringLiteral("phone_country_code")),
                                   form.value(QStringLiteral("phone_number")), &phone);
    // Keeps its placeholders until the return below, where one arg() call fills in both parts of
    // the number. CodeRequestTooSoon is not treated as a failure: the person can go on and enter
    // the code that was sent before.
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
    // The key and both parts of the number go into this page again, since codeConfirmResult()
    // needs them next to the code and nothing is remembered between the two steps. The note is
    // escaped here, so callers pass it as plain text.
    const QString body = pageText("code-entry.html")
                             .arg(productName(qr).toHtmlEscaped(), note.toHtmlEscaped(),
                                  qr.key.toHtmlEscaped(), countryCode.toHtmlEscaped(), number.toHtmlEscaped(),
                                  QString::number(AccountService::kMaxNameLength), keyExpiry(qr));
    return htmlPage(QStringLiteral("Sign in with WeChat"), body);
}

// Second POST of the SmsCode mode; dispatch() picks it by the presence of "authcode", not by its
// value. The key, number, code and name go to the service in one call, so the form's earlier
// fields are judged again together with the code.
HttpResponse Router::codeConfirmResult(const FormData& form)
{
    if (!form.firstMissing({"key", "phone_country_code", "phone_number", "authcode", "name"}).isEmpty())
        return errorPage(ApiError::MissingField);
    const QJsonObject reply = m_service.confirmQrKeyWithCode(
        form.value(QStringLiteral("key")), form.value(QStringLiteral("phone_country_code")),
        form.value(QStringLiteral("phone_number")), form.value(QStringLiteral("authcode")),
        form.value(QStringLiteral("name")));
    // The service's reply is JSON for the development endpoint's sake; here only its error is read
    // and turned into a page.
    if (const ApiError error = replyError(reply); error != ApiError::None)
        return errorPage(error);
    return signedInPage(form);
}

HttpResponse Router::privacyPage()
{
    // This text is not passed through arg() on its own, and htmlPage() inserts it in a single
    // pass, so percent signs in it are shown as written.
    return htmlPage(QStringLiteral("Privacy Policy"), pageText("privacy.html"));
}

// Like the privacy page it needs no fields and does not call the service, so it works whatever
// state the accounts are in.
HttpResponse Router::licensePage()
{
    return htmlPage(QStringLiteral("User License Agreement"), pageText("license.html"));
}

} // namespace TumoServer

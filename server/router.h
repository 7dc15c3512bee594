#ifndef TUMOSERVER_ROUTER_H
#define TUMOSERVER_ROUTER_H

#include <QByteArray>
#include <QByteArrayList>
#include <QJsonObject>
#include <QString>

#include <string>
#include <vector>

namespace TumoServer {

class AccountService;
class FormData;
struct QrKey;

// One request as the HTTP front end hands it over.
struct HttpRequest
{
    QByteArray method;
    QByteArray path;  // percent-decoded
    QByteArray query; // as sent, without the '?'
    QByteArrayList contentTypes;
    QByteArray userAgent;
    QByteArray host; // the Host header as sent
    QByteArray body;
    bool bodyTooLarge = false;
    bool bodyIncomplete = false; // the connection broke or stalled before the whole body came
    bool fromLoopback = false;
    QString peerAddress; // numeric, as the socket reports it
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    int apiError = 0; // the answer's "error", for the request log
};

// Maps requests to the account service and renders its answers: JSON for the API and the
// development endpoints, HTML for the confirm page and the privacy and licence pages, PNG for the
// QR code. Knows nothing of sockets, so tests can drive it directly.
class Router
{
public:
    // How the confirm page lets a QR key be confirmed.
    enum class ConfirmMode {
        AnyNumber, // any number, with the latest accounts listed: for a server on loopback only
        SmsCode,   // only with the number's SMS code from the outbox, listing nothing
    };

    // Which host QR links and codes name.
    enum class LinkHost {
        FromRequest, // the one the request's Host header names, when it is a plain host[:port]
        Fixed,       // always the origin given (the server's --public-url)
    };

    // origin: the origin written into QR links and codes, without a trailing slash; with
    // LinkHost::FromRequest, only for a request without a usable Host header (its scheme always).
    Router(AccountService& service, const QString& origin, ConfirmMode confirmMode,
           LinkHost linkHost = LinkHost::FromRequest);

    HttpResponse handle(const HttpRequest& request);

    // Every path the router answers, for the front end to register.
    static std::vector<std::string> knownPaths();
    static bool isKnownPath(const std::string& path);
    // Paths of requests that the library itself sends; latency and drops apply to these only.
    static bool isLibraryPath(const std::string& path);

    static HttpResponse jsonResponse(const QJsonObject& reply);

private:
    enum class Route;
    struct RouteEntry;
    static const std::vector<RouteEntry>& routes();

    HttpResponse dispatch(Route route, const QByteArray& version, const HttpRequest& request,
                          const FormData& form);
    HttpResponse confirmPage(const QString& key);
    HttpResponse confirmResult(const FormData& form);
    HttpResponse codeConfirmPage(const QrKey& key);
    HttpResponse codeRequested(const FormData& form);
    HttpResponse codeConfirmResult(const FormData& form);
    HttpResponse codeEntryPage(const QrKey& key, const QString& countryCode, const QString& number,
                               const QString& note);
    HttpResponse qrImage(const QString& linkOrigin, const QString& key);
    // The pages a host's login dialog links to, for everyone (not only loopback).
    static HttpResponse privacyPage();
    static HttpResponse licensePage();
    QString linkOrigin(const HttpRequest& request) const;

    AccountService& m_service;
    QString m_origin;
    ConfirmMode m_confirmMode;
    LinkHost m_linkHost;
};

} // namespace TumoServer

#endif // TUMOSERVER_ROUTER_H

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
// development endpoints, HTML for the confirm page, PNG for the QR code. Knows nothing of sockets,
// so tests can drive it directly.
class Router
{
public:
    // How the confirm page lets a QR key be confirmed.
    enum class ConfirmMode {
        AnyNumber, // any number, with the latest accounts listed: for a server on loopback only
        SmsCode,   // only with the number's SMS code from the outbox, listing nothing
    };

    // publicUrl: the origin written into QR links and codes, without a trailing slash.
    Router(AccountService& service, const QString& publicUrl, ConfirmMode confirmMode);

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
    HttpResponse qrImage(const QString& key);
    QString qrImageLink(const QByteArray& version, const QString& key) const;
    QString confirmLink(const QString& key) const;

    AccountService& m_service;
    QString m_publicUrl;
    ConfirmMode m_confirmMode;
};

} // namespace TumoServer

#endif // TUMOSERVER_ROUTER_H

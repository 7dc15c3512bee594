/*
 * Turns the HTTPS fixture's requests and responses into JSON objects and back, and moves such
 * objects over a loopback TCP stream. Each toJson() and its FromJson counterpart share their keys
 * by spelling alone, so a field added to one has to be added to the other. LineSocket owns a
 * connected handle: send() writes whole lines under a mutex, while receive() cuts lines out of
 * m_buffer however the stream split them. To end a connection, shutdown() comes first, and the
 * destructor closes the handle once the reader has returned.
 */
#include "fixturerelaywire.h"

#include <QJsonArray>
#include <QJsonDocument>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace FixtureRelayWire {

namespace {

// An array of two-element arrays rather than an object, so that the order of the headers and
// repeated names survive. The pair "A", "b" becomes ["QQ==","Yg=="].
QJsonArray pairsToJson(const QList<QPair<QByteArray, QByteArray>>& pairs)
{
    QJsonArray array;
    for (const auto& pair : pairs)
        array.append(QJsonArray{QString::fromLatin1(pair.first.toBase64()),
                                QString::fromLatin1(pair.second.toBase64())});
    return array;
}

// A value that is missing or no array gives an empty list, and an entry with fewer than two
// elements gives empty byte arrays, since at() past the end yields an undefined value.
QList<QPair<QByteArray, QByteArray>> pairsFromJson(const QJsonValue& value)
{
    QList<QPair<QByteArray, QByteArray>> pairs;
    for (const QJsonValue& pair : value.toArray()) {
        const QJsonArray both = pair.toArray();
        pairs.append({QByteArray::fromBase64(both.at(0).toString().toLatin1()),
                      QByteArray::fromBase64(both.at(1).toString().toLatin1())});
    }
    return pairs;
}

// Bytes travel as Base64: headers and bodies need not be UTF-8.
QString bytes(const QByteArray& data)
{
    return QString::fromLatin1(data.toBase64());
}

// A missing key arrives here as an undefined value and gives an empty array.
QByteArray bytes(const QJsonValue& value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}

#ifdef _WIN32
// The static's initializer runs once even when several threads arrive together. Its result goes no
// further: if the startup failed, socket() fails too and connectLoopback() returns kInvalid.
void ensureWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started);
}
#endif

} // namespace

QJsonObject toJson(const TestHttpsServer::Request& request)
{
    // Form fields are text already, so they go as plain JSON strings, and requestFromJson() reads
    // them without Base64.
    QJsonArray form;
    for (const auto& field : request.form)
        form.append(QJsonArray{field.first, field.second});
    return QJsonObject{{"method", bytes(request.method)},       {"path", bytes(request.path)},
                       {"userAgent", bytes(request.userAgent)}, {"contentType", bytes(request.contentType)},
                       {"target", bytes(request.target)},       {"headers", pairsToJson(request.headers)},
                       {"body", bytes(request.body)},           {"form", form},
                       {"tlsResumed", request.tlsResumed},      {"connection", request.connection},
                       {"keptConnection", request.keptConnection}};
}

TestHttpsServer::Request requestFromJson(const QJsonObject& object)
{
    TestHttpsServer::Request request;
    request.method = bytes(object.value("method"));
    request.path = bytes(object.value("path"));
    request.userAgent = bytes(object.value("userAgent"));
    request.contentType = bytes(object.value("contentType"));
    request.target = bytes(object.value("target"));
    request.headers = pairsFromJson(object.value("headers"));
    request.body = bytes(object.value("body"));
    request.tlsResumed = object.value("tlsResumed").toBool();
    request.connection = object.value("connection").toInt();
    request.keptConnection = object.value("keptConnection").toBool();
    for (const QJsonValue& field : object.value("form").toArray()) {
        const QJsonArray both = field.toArray();
        request.form.append({both.at(0).toString(), both.at(1).toString()});
    }
    return request;
}

QJsonObject toJson(const TestHttpsServer::Response& response)
{
    return QJsonObject{{"status", response.status},
                       {"body", bytes(response.body)},
                       {"contentType", bytes(response.contentType)},
                       {"headers", pairsToJson(response.headers)},
                       {"delayMs", response.delayMs},
                       {"stall", response.stall},
                       {"chunked", response.chunked},
                       {"redirectTo", bytes(response.redirectTo)},
                       {"redirectStatus", response.redirectStatus},
                       {"trickleMs", response.trickleMs},
                       {"endless", response.endless},
                       {"drop", int(response.drop)}};
}

TestHttpsServer::Response responseFromJson(const QJsonObject& object)
{
    TestHttpsServer::Response response;
    // A missing status keeps the default that Response was constructed with, as does
    // redirectStatus below; the other numbers and flags fall back to 0 or false.
    response.status = object.value("status").toInt(response.status);
    response.body = bytes(object.value("body"));
    response.contentType = bytes(object.value("contentType"));
    response.headers = pairsFromJson(object.value("headers"));
    response.delayMs = object.value("delayMs").toInt();
    response.stall = object.value("stall").toBool();
    response.chunked = object.value("chunked").toBool();
    response.redirectTo = bytes(object.value("redirectTo"));
    response.redirectStatus = object.value("redirectStatus").toInt(response.redirectStatus);
    response.trickleMs = object.value("trickleMs").toInt();
    response.endless = object.value("endless").toBool();
    // Only the enumerator's number travels, so both programs must number Drop alike. A missing key
    // gives the value 0.
    response.drop = TestHttpsServer::Response::Drop(object.value("drop").toInt());
    return response;
}

// No other thread may still be inside send() or receive() here, because the system can give the
// closed handle's number to a new socket.
LineSocket::~LineSocket()
{
    if (m_handle == kInvalid)
        return;
#ifdef _WIN32
    closesocket(SOCKET(m_handle));
#else
    ::close(int(m_handle));
#endif
}

// The caller owns the returned handle, normally by constructing a LineSocket from it, which also
// accepts kInvalid.
LineSocket::Handle LineSocket::connectLoopback(int port)
{
#ifdef _WIN32
    ensureWinsock();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kInvalid;
#else
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return kInvalid;
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without this option, a short line could be held back until the peer had acknowledged the one
    // before it. A failure to set it costs only time, so the result is not looked at.
    const int noDelay = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // This temporary owner closes the socket at the end of the block, which spares a second
        // platform branch.
        LineSocket closer{Handle(s)};
        return kInvalid;
    }
    return Handle(s);
}

bool LineSocket::send(const QJsonObject& message)
{
    // Compact JSON has no raw line break, as one inside a string is written as an escape, so the
    // byte added here can only mean the end of a message.
    const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    // Held for the whole loop: a line may need several writes, and another thread's line between
    // them would break both.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    // The system may take less than was offered: of 70000 bytes it might take 65536, and the next
    // pass then offers the remaining 4464.
    for (int sent = 0; sent < line.size();) {
#ifdef _WIN32
        const int n = ::send(SOCKET(m_handle), line.constData() + sent, line.size() - sent, 0);
#else
        // With MSG_NOSIGNAL, writing to a connection the peer has closed returns an error instead
        // of raising SIGPIPE, which would end the process.
        const auto n =
            ::send(int(m_handle), line.constData() + sent, size_t(line.size() - sent), MSG_NOSIGNAL);
#endif
        if (n <= 0)
            return false;
        sent += int(n);
    }
    return true;
}

bool LineSocket::receive(QJsonObject* message)
{
    for (;;) {
        // The buffer is searched before the socket is read, since one recv() can bring several
        // lines. If two arrive together, the next call returns the second without blocking. A line
        // that holds no JSON object still returns true, with an empty object.
        const int end = m_buffer.indexOf('\n');
        if (end >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            *message = QJsonDocument::fromJson(line).object();
            return true;
        }
        char chunk[65536];
#ifdef _WIN32
        const int n = ::recv(SOCKET(m_handle), chunk, int(sizeof(chunk)), 0);
#else
        const auto n = ::recv(int(m_handle), chunk, sizeof(chunk), 0);
#endif
        // Zero is the peer's orderly end and a negative value an error. An unfinished line left in
        // the buffer is not delivered.
        if (n <= 0)
            return false;
        m_buffer.append(chunk, int(n));
    }
}

// Unlike closing, this keeps the handle's number reserved, so a reader waking in another thread
// cannot touch a different socket.
void LineSocket::shutdown()
{
#ifdef _WIN32
    ::shutdown(SOCKET(m_handle), SD_BOTH);
#else
    ::shutdown(int(m_handle), SHUT_RDWR);
#endif
}

} // namespace FixtureRelayWire

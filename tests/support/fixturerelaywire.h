#ifndef FIXTURERELAYWIRE_H
#define FIXTURERELAYWIRE_H

#include "testhttpsserver.h"

#include <QJsonObject>

#include <cstdint>
#include <mutex>

// The wire between a test program under wine and tumo-fixture-relay on the build machine, which runs
// the HTTPS fixture for it (cpp-httplib exists for Linux only). One TCP connection on loopback per
// TestHttpsServer; each message is one line of compact JSON:
//   program -> relay  {"id":N,"op":"start","certificate":C}   and the other operations of the class
//   relay -> program  {"id":N,...}                           the operation's answer
//   relay -> program  {"call":K,"path":P,"request":{...}}     a request for a path with a handler
//   program -> relay  {"return":K,"response":{...}}           the handler's answer
namespace FixtureRelayWire {

QJsonObject toJson(const TestHttpsServer::Request& request);
TestHttpsServer::Request requestFromJson(const QJsonObject& object);
QJsonObject toJson(const TestHttpsServer::Response& response);
TestHttpsServer::Response responseFromJson(const QJsonObject& object);

// A connected socket that carries one JSON object per line. send() may be called from any thread,
// receive() from one reader thread.
class LineSocket
{
public:
    using Handle = std::intptr_t;
    static constexpr Handle kInvalid = -1;

    explicit LineSocket(Handle handle) : m_handle(handle) {}
    ~LineSocket();
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    static Handle connectLoopback(int port); // kInvalid on failure
    bool isValid() const { return m_handle != kInvalid; }

    bool send(const QJsonObject& message);
    bool receive(QJsonObject* message); // false at the end of the stream or on an error
    void shutdown();                    // wakes a blocked receive()

private:
    Handle m_handle;
    std::mutex m_sendMutex;
    QByteArray m_buffer;
};

} // namespace FixtureRelayWire

#endif // FIXTURERELAYWIRE_H

#ifndef TESTCONNECTPROXY_H
#define TESTCONNECTPROXY_H

#include <QString>

#include <memory>

// A local HTTP proxy that counts the tunnels (CONNECT requests) asked of it: tinyproxy on
// 127.0.0.1, which logs each one. On Linux the test starts it; a Windows test program under wine
// uses the one that scripts/check-windows.sh runs on the build machine (TUMO_TEST_PROXY_PORT, and
// its log TUMO_TEST_PROXY_LOG), and only reads its log.
class TestConnectProxy
{
public:
    TestConnectProxy();
    ~TestConnectProxy(); // stops a proxy it started
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    // Listens on 127.0.0.1. With a user, a tunnel needs these credentials (Basic); Linux only.
    // False, with why in error(), when no proxy could be had.
    bool start(const QString& user = QString(), const QString& password = QString());
    QString error() const;
    int port() const;
    QString origin() const; // "http://127.0.0.1:<port>"

    // The tunnels asked for since start() or clearTunnels(), to target ("localhost:8443") or, when it
    // is empty, to anywhere; those refused for want of credentials included.
    int tunnels(const QString& target = QString()) const;
    void clearTunnels();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // TESTCONNECTPROXY_H

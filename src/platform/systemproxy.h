#ifndef TUMO_SYSTEMPROXY_H
#define TUMO_SYSTEMPROXY_H

// The proxy that the operating system's settings name for one request. Plain C++ (no Qt), one
// backend per system:
//   systemproxy_linux.cpp  the environment: libcurl reads https_proxy and no_proxy itself
//   systemproxy_win.cpp    the user's Internet settings through WinHTTP, their automatic
//                          configuration (a PAC script, WPAD) first, then the proxy they name
// systemproxy.cpp reads the Windows settings' text; it is the same on every system, so that its
// tests run everywhere.

#include <string>

namespace TumoPlatform {

struct ProxyChoice
{
    enum Kind {
        Environment, // as the process environment says (libcurl's https_proxy, no_proxy)
        Direct,      // no proxy for this request
        Proxy        // through proxy
    };
    Kind kind = Environment;
    std::string proxy; // "http://host:port" when kind is Proxy
};

// For url, whose scheme and host the caller has parsed (host without brackets or port). May block
// while an automatic configuration is found, fetched or run: call it on the transfer's own thread.
ProxyChoice systemProxyFor(const std::string& url, const std::string& scheme, const std::string& host);

// The entry of a Windows proxy list ("host:port", or "http=host:port;https=host:port", entries
// apart by ';' or white space) that serves scheme, as "http://host:port"; a port left out is 80.
// Empty when no entry serves it (a list of other schemes' proxies only, SOCKS included).
std::string proxyForScheme(const std::string& list, const std::string& scheme);

// Whether a Windows bypass list (";"-separated: host names with '*' wildcards, "<local>" for names
// without a dot) sends host direct. Loopback hosts (localhost, 127.*, ::1) always go direct,
// unless the list holds "<-loopback>".
bool bypassesProxy(const std::string& list, const std::string& host);

} // namespace TumoPlatform

#endif // TUMO_SYSTEMPROXY_H

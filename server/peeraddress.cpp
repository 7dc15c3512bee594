#include "peeraddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace TumoServer {

namespace {

// The IPv4 address inside text, also in its IPv6-mapped form; false for anything else.
bool parseIpv4(const QByteArray& text, in_addr* out)
{
    if (inet_pton(AF_INET, text.constData(), out) == 1)
        return true;
    in6_addr v6;
    if (inet_pton(AF_INET6, text.constData(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6))
        return false;
    // A mapped address keeps the IPv4 address in bytes 12 to 15, already in the network order
    // in_addr uses.
    std::memcpy(out, v6.s6_addr + 12, 4);
    return true;
}

} // namespace

bool isLoopbackAddress(const QString& address)
{
    if (address == QLatin1String("localhost"))
        return true;
    const QByteArray text = address.toLatin1();
    in_addr v4;
    if (parseIpv4(text, &v4))
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    return inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

QString peerGroup(const QString& address)
{
    if (isLoopbackAddress(address))
        return QStringLiteral("loopback");
    const QByteArray text = address.toLatin1();
    in_addr v4;
    if (parseIpv4(text, &v4)) {
        char buffer[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
        return QString::fromLatin1(buffer);
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text.constData(), &v6) != 1)
        return address;
    // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 ends up as "2001:db8:1:2::/64".
    std::memset(v6.s6_addr + 8, 0, 8);
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    return QString::fromLatin1(buffer) + QStringLiteral("/64");
}

} // namespace TumoServer

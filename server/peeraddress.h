#ifndef TUMOSERVER_PEERADDRESS_H
#define TUMOSERVER_PEERADDRESS_H

#include <QString>

namespace TumoServer {

// Numeric IPv4 or IPv6 text as sockets report it ("127.0.0.1", "::1", "::ffff:10.0.0.2"), or the
// name "localhost". Anything that is not clearly this machine counts as elsewhere.
bool isLoopbackAddress(const QString& address);

// The key under which limits count a client: one machine or one network is one client, however
// many addresses it uses. Every loopback address is "loopback"; an IPv4 address stands for itself
// (mapped IPv6 forms included); an IPv6 address stands for its /64 network, which a single host
// usually holds whole. Text that is no address is its own key.
QString peerGroup(const QString& address);

} // namespace TumoServer

#endif // TUMOSERVER_PEERADDRESS_H

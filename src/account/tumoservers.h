#ifndef TUMOSERVERS_H
#define TUMOSERVERS_H

#include <QString>

// Base URLs of the four account servers. Each is a deployment setting: a build-time default that
// the environment variables TUMO_SERVER_PRIMARY, TUMO_SERVER_PRIMARY_SANDBOX, TUMO_SERVER_SECONDARY
// and TUMO_SERVER_SECONDARY_SANDBOX override. An override that is not an HTTPS origin is ignored.
namespace TumoServers {

// The base URL for a Tumo::ServerURL value 0 to 3; empty for any other value.
QString baseUrl(int server);

// An HTTPS scheme and a host, optionally a port; no user, path, query, fragment or trailing slash.
bool isHttpsOrigin(const QString& url);

} // namespace TumoServers

#endif // TUMOSERVERS_H

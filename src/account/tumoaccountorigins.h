#ifndef TUMOACCOUNTORIGINS_H
#define TUMOACCOUNTORIGINS_H

#include <QString>

// Base URLs of the four account servers (Tumo::ServerURL 0 to 3). Each is a deployment setting with
// three sources, the first that is set wins: the run-time setting (setOrigin), the environment
// variable (TUMO_SERVER_PRIMARY, TUMO_SERVER_PRIMARY_SANDBOX, TUMO_SERVER_SECONDARY,
// TUMO_SERVER_SECONDARY_SANDBOX; empty counts as unset) and the build's value. A value of the winning
// source that is no HTTPS origin leaves the server without a base URL: the next source is not taken.
namespace TumoAccountOrigins {

// The base URL of server, in its canonical form; empty for an unknown server or when the setting in
// force is no HTTPS origin. With log set, the latter is logged.
QString baseUrl(int server, bool log = true);

// The run-time setting of server. False, with a log line, for an unknown server or an origin that is
// no HTTPS origin; the setting stays as it was then.
bool setOrigin(int server, const QString& origin);
void clearOrigin(int server);

} // namespace TumoAccountOrigins

#endif // TUMOACCOUNTORIGINS_H

/*
 * Picks a server's base URL from a table pairing an environment variable with a build-time
 * default; baseUrl lets the variable win only when isHttpsOrigin accepts its value.
 */
#include "account/tumoservers.h"

#include "account/tumolog.h"

#include <QUrl>

namespace TumoServers {

namespace {

struct Server
{
    const char* variable;
    const char* fallback;
};

// The row position is the number baseUrl takes: 2 selects TUMO_SERVER_SECONDARY, so reordering
// rows redirects callers.
const Server kServers[] = {
    {"TUMO_SERVER_PRIMARY", TUMO_DEFAULT_SERVER_PRIMARY},
    {"TUMO_SERVER_PRIMARY_SANDBOX", TUMO_DEFAULT_SERVER_PRIMARY_SANDBOX},
    {"TUMO_SERVER_SECONDARY", TUMO_DEFAULT_SERVER_SECONDARY},
    {"TUMO_SERVER_SECONDARY_SANDBOX", TUMO_DEFAULT_SERVER_SECONDARY_SANDBOX},
};

} // namespace

bool isHttpsOrigin(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty() &&
           parsed.userInfo().isEmpty() && parsed.path().isEmpty() && !parsed.hasQuery() &&
           !parsed.hasFragment() && !url.endsWith(QLatin1Char('/'));
}

QString baseUrl(int server)
{
    if (server < 0 || server >= int(sizeof(kServers) / sizeof(kServers[0])))
        return QString();
    const Server& entry = kServers[server];
    const QString fallback = QString::fromUtf8(entry.fallback);
    // A variable set to an empty string counts as set: it fails the check, is logged, and the
    // default is returned.
    if (!qEnvironmentVariableIsSet(entry.variable))
        return fallback;
    const QString value = qEnvironmentVariable(entry.variable);
    if (isHttpsOrigin(value))
        return value;
    logMessage(QStringLiteral("ignored %1: not an https origin, using %2")
                   .arg(QString::fromLatin1(entry.variable), fallback));
    return fallback;
}

} // namespace TumoServers

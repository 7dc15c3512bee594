/*
 * Resolves a server number to its base URL afresh on each call: a run-time origin is returned as
 * stored, otherwise the environment's or the build's text goes through canonicalOrigin. setOrigin
 * makes the same check before it stores, so baseUrl need not check again. A change therefore shows
 * in the next baseUrl call, while strings already returned stay as they were.
 */
#include "account/tumoaccountorigins.h"

#include "account/tumolog.h"
#include "transfer/tumoorigin.h"

#include <QMutex>
#include <QMutexLocker>

namespace TumoAccountOrigins {

namespace {

struct Server
{
    const char* name; // as Tumo::ServerURL names it
    const char* variable;
    const char* buildValue;
};

// The row's position is the server number and also indexes g_runtime, so the order must stay that
// of Tumo::ServerURL.
const Server kServers[] = {
    {"SU_Primary", "TUMO_SERVER_PRIMARY", TUMO_DEFAULT_SERVER_PRIMARY},
    {"SU_PrimarySandbox", "TUMO_SERVER_PRIMARY_SANDBOX", TUMO_DEFAULT_SERVER_PRIMARY_SANDBOX},
    {"SU_Secondary", "TUMO_SERVER_SECONDARY", TUMO_DEFAULT_SERVER_SECONDARY},
    {"SU_SecondarySandbox", "TUMO_SERVER_SECONDARY_SANDBOX", TUMO_DEFAULT_SERVER_SECONDARY_SANDBOX},
};
const int kServerCount = int(sizeof(kServers) / sizeof(kServers[0]));

QMutex g_mutex;
QString g_runtime[kServerCount]; // canonical origins; empty: not set at run time

const QString kHttps = QStringLiteral("https");

// A value as a log line shows it: a setting from outside may be of any length.
QString shown(const QString& value)
{
    // A value of 500 characters is logged as its first 200 and "...".
    const int kMaxShown = 200;
    return value.size() > kMaxShown ? value.left(kMaxShown) + QStringLiteral("...") : value;
}

} // namespace

QString baseUrl(int server, bool log)
{
    if (server < 0 || server >= kServerCount)
        return QString();
    {
        // The block frees the mutex before logMessage can run the host's callback; a callback that
        // came back into these functions would otherwise deadlock.
        QMutexLocker lock(&g_mutex);
        if (!g_runtime[server].isEmpty())
            return g_runtime[server];
    }
    const Server& entry = kServers[server];
    const bool fromEnvironment = !qEnvironmentVariableIsEmpty(entry.variable);
    const QString value =
        fromEnvironment ? qEnvironmentVariable(entry.variable) : QString::fromUtf8(entry.buildValue);
    const QString origin = canonicalOrigin(value, kHttps, false);
    if (origin.isEmpty() && log) {
        const QString source = fromEnvironment ? QString::fromLatin1(entry.variable)
                                               : QStringLiteral("the build's %1").arg(entry.variable);
        // One arg call fills all three places in a single pass, so a "%1" inside the value is
        // logged as it stands.
        logMessage(QStringLiteral("no server for %1: %2 \"%3\" is no https origin")
                       .arg(QString::fromLatin1(entry.name), source, shown(value)));
    }
    return origin;
}

bool setOrigin(int server, const QString& origin)
{
    if (server < 0 || server >= kServerCount) {
        logMessage(QStringLiteral("refused a server origin for the unknown server %1").arg(server));
        return false;
    }
    const QString canonical = canonicalOrigin(origin, kHttps, false);
    if (canonical.isEmpty()) {
        logMessage(QStringLiteral("refused the origin \"%1\" for %2: not https://host or https://host:port")
                       .arg(shown(origin), QString::fromLatin1(kServers[server].name)));
        return false;
    }
    QMutexLocker lock(&g_mutex);
    g_runtime[server] = canonical;
    return true;
}

void clearOrigin(int server)
{
    if (server < 0 || server >= kServerCount)
        return;
    // An empty entry counts as not set, so baseUrl falls back to the environment or the build.
    QMutexLocker lock(&g_mutex);
    g_runtime[server].clear();
}

} // namespace TumoAccountOrigins

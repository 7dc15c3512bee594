/*
 * Keeps one proxy setting for the process behind a mutex and turns it into libcurl options for a
 * single transfer. A change is checked in full before any of it is stored, so a refused one leaves
 * the old setting whole. A transfer takes a copy with current() and calls apply() on that copy
 * without the lock, so a later set() does not reach it. In System mode the choice is made per URL,
 * inside apply().
 */
#include "transfer/tumoproxy.h"

#include "platform/systemproxy.h"
#include "transfer/tumoorigin.h"

#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

namespace {

QMutex g_mutex;
TumoProxy::Mode g_mode = TumoProxy::System;
QString g_origin;
QString g_user;
QString g_password;

// The temporary arrays passed in may die on return, because libcurl copies string options.
bool setText(CURL* handle, CURLoption option, const QByteArray& text)
{
    return curl_easy_setopt(handle, option, text.constData()) == CURLE_OK;
}

} // namespace

bool TumoProxy::set(int mode, const QString& origin, const QString& user, const QString& password,
                    QString* why)
{
    QString canonical;
    if (mode == System || mode == None) {
        if (!origin.isEmpty() || !user.isEmpty() || !password.isEmpty()) {
            *why = QStringLiteral("only an explicit proxy takes an address or credentials");
            return false;
        }
    } else if (mode == Explicit) {
        canonical = canonicalOrigin(origin, QStringLiteral("http"), true);
        if (canonical.isEmpty()) {
            // The text itself is not repeated: it may hold credentials.
            *why = QStringLiteral("an explicit proxy is http://host:port, with no credentials, path or "
                                  "query in it");
            return false;
        }
        // apply() skips both credentials when the user is empty, so a password alone would go
        // unused. A user without a password is accepted.
        if (user.isEmpty() && !password.isEmpty()) {
            *why = QStringLiteral("a proxy password needs a user name");
            return false;
        }
    } else {
        *why = QStringLiteral("unknown proxy mode %1").arg(mode);
        return false;
    }
    // All four values change under one lock, so current() cannot pair a new origin with old
    // credentials.
    QMutexLocker lock(&g_mutex);
    g_mode = static_cast<Mode>(mode);
    g_origin = canonical;
    g_user = user;
    g_password = password;
    return true;
}

TumoProxy::Mode TumoProxy::mode()
{
    QMutexLocker lock(&g_mutex);
    return g_mode;
}

QString TumoProxy::origin()
{
    QMutexLocker lock(&g_mutex);
    return g_origin;
}

TumoProxy TumoProxy::current()
{
    QMutexLocker lock(&g_mutex);
    TumoProxy proxy;
    proxy.m_mode = g_mode;
    proxy.m_baOrigin = g_origin.toUtf8();
    proxy.m_baUser = g_user.toUtf8();
    proxy.m_baPassword = g_password.toUtf8();
    return proxy;
}

bool TumoProxy::apply(CURL* handle, const QString& url) const
{
    // An empty CURLOPT_PROXY is "no proxy, whatever the environment says"; an empty CURLOPT_NOPROXY
    // keeps no_proxy from overruling a proxy chosen here.
    switch (m_mode) {
    case None:
        return setText(handle, CURLOPT_PROXY, QByteArray(""));
    case Explicit:
        if (!setText(handle, CURLOPT_PROXY, m_baOrigin) || !setText(handle, CURLOPT_NOPROXY, QByteArray("")))
            return false;
        if (m_baUser.isEmpty())
            return true;
        // libcurl picks the method from those the proxy offers. With name and password as separate
        // options, a colon in the name does not split it.
        return curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_ANY) == CURLE_OK &&
               setText(handle, CURLOPT_PROXYUSERNAME, m_baUser) &&
               setText(handle, CURLOPT_PROXYPASSWORD, m_baPassword);
    case System:
        break;
    }
    const QUrl parsed(url);
    const TumoPlatform::ProxyChoice choice = TumoPlatform::systemProxyFor(
        url.toStdString(), parsed.scheme().toStdString(), parsed.host().toStdString());
    switch (choice.kind) {
    // Setting nothing leaves libcurl to read the environment, which relies on the handle being
    // fresh.
    case TumoPlatform::ProxyChoice::Environment:
        return true;
    case TumoPlatform::ProxyChoice::Direct:
        return setText(handle, CURLOPT_PROXY, QByteArray(""));
    case TumoPlatform::ProxyChoice::Proxy:
        return setText(handle, CURLOPT_PROXY, QByteArray::fromStdString(choice.proxy)) &&
               setText(handle, CURLOPT_NOPROXY, QByteArray(""));
    }
    return true;
}

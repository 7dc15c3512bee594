#ifndef TUMOPROXY_H
#define TUMOPROXY_H

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

// The proxy of every transfer, decided in one place from one process-wide setting:
//   System    the system's: on Windows the user's Internet settings for the request's URL (their
//             automatic configuration included), elsewhere the environment (https_proxy, no_proxy),
//             which libcurl reads itself
//   None      always direct; the environment is not consulted either
//   Explicit  every request through one HTTP proxy, with a user name and password when given; these
//             reach libcurl as options of their own, never inside a URL, and are never logged
class TumoProxy
{
public:
    enum Mode { System = 0, None = 1, Explicit = 2 };

    // Replaces the setting. False, with the reason in why (which names no credential), for a mode
    // outside the three, an explicit proxy that is not "http://host:port" (credentials inside it
    // included), a password without a user name, or an origin or credentials given to System or None;
    // the setting stays as it was then.
    static bool set(int mode, const QString& origin, const QString& user, const QString& password,
                    QString* why);
    static Mode mode();
    // The explicit proxy without its credentials; empty for the other modes.
    static QString origin();

    // The setting as it is now; taken once per transfer.
    static TumoProxy current();

    // Sets the proxy for url on a fresh easy handle; false when an option that decides it did not take.
    bool apply(CURL* handle, const QString& url) const;

private:
    Mode m_mode = System;
    QByteArray m_baOrigin;
    QByteArray m_baUser;
    QByteArray m_baPassword;
};

#endif // TUMOPROXY_H

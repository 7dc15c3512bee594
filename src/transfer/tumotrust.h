#ifndef TUMOTRUST_H
#define TUMOTRUST_H

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

// What libcurl verifies servers against, decided in one place for every transfer.
//
// A configured bundle (the run-time setting, else TUMO_CA_BUNDLE from the environment, else the
// build's default) is the whole trust: no CA folder is consulted beside it, so a deployment that
// names its CAs trusts nothing else. Without one the platform's store applies: on Linux libcurl's
// hashed CA folder when it has one (a handshake then reads the one certificate it looks up, where
// the bundle file would be parsed whole on every connection), else libcurl's bundle file; on
// Windows Schannel's store.
class TumoTrust
{
public:
    // The trust as configured now; taken once per transfer.
    static TumoTrust current();

    // The configured bundle; empty leaves the platform's store.
    static QString configuredBundle();

    // The run-time bundle, in the place of the environment's and the build's. False, with the reason in
    // why, for a path that names no readable file; the setting stays as it was then. A relative path is
    // taken from the current folder now.
    static bool setRuntimeBundle(const QString& path, QString* why);
    static void clearRuntimeBundle();

    // Sets the trust on a fresh easy handle; false when an option that decides it did not take.
    bool apply(CURL* handle) const;

    // Names this trust and the state of its files. TLS sessions made under one identity are never
    // offered under another, so a changed or replaced bundle is not bypassed by a resumed session.
    QByteArray identity() const { return m_baIdentity; }

    // Seams for tests (docs/design.md, "Test seams").
    struct Testing
    {
        // Acts as if libcurl's built-in bundle file and CA folder were these (an empty one as if
        // libcurl had none), so that the platform path runs against files the test made, never the
        // system's. resetSystemStore() gives libcurl its own back.
        static void setSystemStore(const QString& caFile, const QString& caFolder);
        static void resetSystemStore();
    };

private:
    enum Kind {
        Bundle,         // the configured bundle alone
        Folder,         // the platform's CA folder alone
        PlatformDefault // libcurl's defaults as they are (its bundle file, or Schannel's store)
    };
    // libcurl's built-in store, or the one a test stands in for it.
    struct SystemStore
    {
        bool standIn = false;
        QString file;
        QString folder;
    };

    static SystemStore systemStore();

    Kind m_kind = PlatformDefault;
    QString m_strPath; // the bundle or the folder
    SystemStore m_system;
    QByteArray m_baIdentity;
};

#endif // TUMOTRUST_H

// The parts of the HTTPS fixture that do not depend on where the server runs: the request helpers,
// the form decoding, the certificate files and the library's environment.

#include "testhttpsserver.h"

#include <QFile>
#include <QUrl>

namespace {

QString certificateFile(const char* name)
{
#ifdef Q_OS_WIN
    // Under wine the fixture runs on the build machine (tumo-fixture-relay), with the certificates of
    // this build; wine sees that machine's root folder as Z:.
    return QStringLiteral("Z:" TUMO_TEST_CERT_DIR "/") + QLatin1String(name);
#else
    // tumo-fixture-relay serves a Windows build with that build's certificates.
    const QString folder =
        qEnvironmentVariable("TUMO_TEST_FIXTURE_CERTS", QStringLiteral(TUMO_TEST_CERT_DIR));
    return folder + QLatin1Char('/') + QLatin1String(name);
#endif
}

} // namespace

QString TestHttpsServer::Request::formValue(const QString& name) const
{
    for (const auto& field : form) {
        if (field.first == name)
            return field.second;
    }
    return QString();
}

QByteArray TestHttpsServer::Request::header(const QByteArray& name) const
{
    const QByteArray wanted = name.toLower();
    for (const auto& h : headers) {
        if (h.first.toLower() == wanted)
            return h.second;
    }
    return QByteArray();
}

QString TestHttpsServer::untrustedCaFailureText()
{
#ifdef Q_OS_WIN
    return QStringLiteral("schannel: CertGetCertificateChain trust error");
#else
    return QStringLiteral("SSL certificate problem");
#endif
}

QString TestHttpsServer::caBundlePath()
{
    return certificateFile("ca.pem");
}

QString TestHttpsServer::untrustedCaBundlePath()
{
    return certificateFile("untrusted-ca.pem");
}

QString TestHttpsServer::certificatePath(Certificate cert)
{
    switch (cert) {
    case WrongHost:
        return certificateFile("wronghost.pem");
    case UntrustedCa:
        return certificateFile("untrusted-localhost.pem");
    case Trusted:
        break;
    }
    return certificateFile("localhost.pem");
}

QString TestHttpsServer::privateKeyPath(Certificate cert)
{
    switch (cert) {
    case WrongHost:
        return certificateFile("wronghost.key");
    case UntrustedCa:
        return certificateFile("untrusted-localhost.key");
    case Trusted:
        break;
    }
    return certificateFile("localhost.key");
}

void TestHttpsServer::exportToLibraryEnvironment() const
{
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(caBundlePath()));
    const QByteArray o = origin().toUtf8();
    qputenv("TUMO_SERVER_PRIMARY", o);
    qputenv("TUMO_SERVER_PRIMARY_SANDBOX", o);
    qputenv("TUMO_SERVER_SECONDARY", o);
    qputenv("TUMO_SERVER_SECONDARY_SANDBOX", o);
}

QList<QPair<QString, QString>> TestHttpsServer::decodeForm(const QByteArray& body)
{
    QList<QPair<QString, QString>> fields;
    const QList<QByteArray> pairs = body.split('&');
    for (const QByteArray& pair : pairs) {
        if (pair.isEmpty())
            continue;
        const int eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        name.replace('+', ' ');
        value.replace('+', ' ');
        QString decodedValue = QUrl::fromPercentEncoding(value);
        if (decodedValue.isNull())
            decodedValue = QStringLiteral(""); // a present field is never null, unlike a missing one
        fields.append({QUrl::fromPercentEncoding(name), decodedValue});
    }
    return fields;
}

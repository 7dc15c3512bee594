/*
 * Checks the certificates that ensureDevCertificates writes by reading them back with OpenSSL.
 * Each test works in a temporary directory, has a CA and a server certificate made there and loads
 * both from the returned paths. One test checks the issuer's signature and the host names; the
 * other takes the ECDSA signatures apart and measures r and s.
 */
#include "devcertificates.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace TumoServer;

namespace {

struct X509Free
{
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray pem = file.readAll();
    // The BIO reads pem in place without copying it, so pem must outlive the BIO. The parsed
    // certificate has its own memory and survives BIO_free; text that does not parse gives null.
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return certificate;
}

// The byte lengths of r and s of a P-256 signature; {0, 0} when it is none.
QPair<int, int> signatureHalves(const X509* certificate)
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate);
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a local one. The signature itself
    // still belongs to the certificate and is not freed here.
    const unsigned char* der = signature->data;
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, signature->length);
    if (!parsed)
        return {0, 0};
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed, &r, &s);
    // BN_num_bytes leaves out leading zero bytes, so a value below 2^248 counts as 31 bytes or
    // fewer. r and s belong to parsed and must be measured before it is freed.
    const QPair<int, int> halves{BN_num_bytes(r), BN_num_bytes(s)};
    ECDSA_SIG_free(parsed);
    return halves;
}

} // namespace

class tst_DevCertificates : public QObject
{
    Q_OBJECT

private slots:
    void serverCertificateNamesItsHosts();
    void signaturesAreWhole();
};

void tst_DevCertificates::serverCertificateNamesItsHosts()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CertificateFiles files;
    QString error;
    QVERIFY2(ensureDevCertificates(dir.path(), {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")},
                                   &files, &error),
             qPrintable(error));
    const X509Ptr ca = load(files.caCertificate);
    const X509Ptr server = load(files.serverCertificate);
    QVERIFY(ca && server);
    QCOMPARE(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);
    QCOMPARE(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
    QCOMPARE(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    // 0 means no match and errors are negative, so this tells a refused name from a failed check.
    QCOMPARE(X509_check_host(server.get(), "example.org", 0, 0, nullptr), 0);
}

void tst_DevCertificates::signaturesAreWhole()
{
    // A Windows host under wine refuses a signature whose r or s is shorter than 32 bytes, one in
    // about 128: over this many certificates, one such would come up almost surely if kept.
    const int rounds = 300;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Two certificates a round make 600 signatures. At one in 128, about 4.7 short ones would be
    // expected, and the chance of seeing none is near 1 percent.
    for (int round = 0; round < rounds; ++round) {
        const QString folder = dir.filePath(QString::number(round));
        QVERIFY(QDir().mkpath(folder));
        CertificateFiles files;
        QString error;
        QVERIFY2(ensureDevCertificates(folder, {QStringLiteral("localhost")}, &files, &error), qPrintable(error));
        for (const QString& path : {files.caCertificate, files.serverCertificate}) {
            const X509Ptr certificate = load(path);
            QVERIFY(certificate);
            const QPair<int, int> halves = signatureHalves(certificate.get());
            QVERIFY2(halves.first == 32 && halves.second == 32,
                     qPrintable(QStringLiteral("%1 in round %2: r %3 bytes, s %4 bytes")
                                    .arg(QFileInfo(path).fileName())
                                    .arg(round)
                                    .arg(halves.first)
                                    .arg(halves.second)));
        }
    }
}

QTEST_MAIN(tst_DevCertificates)
#include "tst_devcertificates.moc"

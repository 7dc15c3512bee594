/*
 * Keeps a two-level certificate chain in one folder: a self-signed P-256 CA and a server
 * certificate signed with its key, both stored as PEM files beside their private keys.
 * ensureDevCertificates settles the CA first, since replacing it also forces a new server
 * certificate, and returns early when the stored server pair passes its checks. Otherwise
 * makeCertificate builds and signs a new one, and the save helpers write it through writePem. A
 * file that cannot be read or parsed loads as null and leads to a new pair; a failure to create or
 * write one returns false with a message in error.
 */
#include "devcertificates.h"

#include <QFile>
#include <QSaveFile>

#include <ctime>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace TumoServer {

namespace {

constexpr int kCaDays = 3650;
// Short enough for the lifetime limits that browsers put on server certificates.
constexpr int kServerDays = 397;
constexpr long kRenewBeforeSecs = 30L * 24 * 3600;

struct Deleter
{
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

// A missing, unreadable or empty file gives an empty array, which the loaders turn into null.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

X509Ptr loadCertificate(const QString& path)
{
    const QByteArray pem = readFile(path);
    if (pem.isEmpty())
        return nullptr;
    // The BIO reads pem in place without copying it, so pem is declared first and outlives it.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr loadKey(const QString& path)
{
    const QByteArray pem = readFile(path);
    if (pem.isEmpty())
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool writePem(const QString& path, BIO* bio, bool secret, QString* error)
{
    char* data = nullptr;
    // data points into the memory BIO's own buffer: it is not freed here and is valid only while
    // bio lives.
    const long size = BIO_get_mem_data(bio, &data);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // Set before the key bytes are written, so that they do not first sit on disk under wider
    // default permissions.
    if (secret)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(data, size);
    // QSaveFile remembers a failed write and makes commit fail, which is why the result of write
    // is not looked at. Until commit succeeds, the previous file at path stays as it was.
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool saveCertificate(const QString& path, X509* certificate, QString* error)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), certificate)) {
        *error = QStringLiteral("cannot encode a certificate");
        return false;
    }
    return writePem(path, bio.get(), false, error);
}

bool saveKey(const QString& path, EVP_PKEY* key, QString* error)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so loadKey can read the key back unattended.
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        *error = QStringLiteral("cannot encode a key");
        return false;
    }
    return writePem(path, bio.get(), true, error);
}

// Uses OpenSSL's own address parser, so what passes here can also be written as an "IP:" entry. It
// takes IPv4 and IPv6.
bool isIpAddress(const QString& host)
{
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.toLatin1().constData());
    ASN1_OCTET_STRING_free(address);
    return address != nullptr;
}

// Names go into an OpenSSL configuration string, where ',' or ':' would start another entry.
bool isPlainHostName(const QString& host)
{
    for (QChar c : host) {
        // isLetterOrNumber also accepts letters outside ASCII, such as an umlaut, hence the extra
        // bound of 128.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('.') && c != QLatin1Char('-'))
            return false;
    }
    return !host.isEmpty();
}

// value is in OpenSSL's configuration syntax, such as "critical,CA:FALSE". X509_add_ext stores a
// copy, so the extension made here is still freed on return.
bool addExtension(X509* certificate, X509V3_CTX* context, int nid, const QByteArray& value)
{
    std::unique_ptr<X509_EXTENSION, Deleter> extension(
        X509V3_EXT_conf_nid(nullptr, context, nid, value.constData()));
    return extension && X509_add_ext(certificate, extension.get(), -1);
}

// Whether both halves of a P-256 signature have all 32 bytes. Wine's certificate check (a Windows
// host's Schannel under wine) refuses one whose r or s is shorter, which about one signature in 128
// is; a new signature of the same certificate is as good, so such a one is made again.
bool fullLengthSignature(const X509* certificate)
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate);
    if (!signature)
        return false;
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a local copy.
    const unsigned char* der = signature->data;
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, signature->length);
    if (!parsed)
        return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed, &r, &s);
    // BN_num_bytes does not count leading zero bytes: an r below 2^248 gives 31 and fails. Each
    // half has about a 1 in 256 chance of that. Both numbers belong to parsed and must be measured
    // before it is freed.
    const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ECDSA_SIG_free(parsed);
    return full;
}

// A certificate for subject, signed by issuer (itself when null) with issuerKey.
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, int days, X509* issuer, EVP_PKEY* issuerKey,
                        const QList<std::pair<int, QByteArray>>& extensions)
{
    X509Ptr certificate(X509_new());
    std::unique_ptr<BIGNUM, Deleter> serial(BN_new());
    // Version numbers start at zero, so 2 means X.509 v3, which extensions require. The random
    // 127-bit serial keeps certificates reissued by the same CA apart and fits in 16 bytes without
    // a sign byte.
    if (!certificate || !serial || !X509_set_version(certificate.get(), 2) ||
        !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        return nullptr;
    // An hour of slack for clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // Counted from now, not from notBefore, so the whole validity is days plus the hour of slack.
    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("TumoUser development"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), key);

    X509V3_CTX context;
    // The "hash" and "keyid" extension values are computed from the certificates in this context.
    // The public key must therefore already be set, and a self-signed certificate stands in as its
    // own issuer.
    X509V3_set_ctx(&context, issuer ? issuer : certificate.get(), certificate.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        if (!addExtension(certificate.get(), &context, nid, value))
            return nullptr;
    }
    // Signing comes last because the signature covers everything set above. ECDSA draws a fresh
    // random number each time, so signing again gives other r and s values; at about one short
    // result in 128, a second attempt is rarely needed.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (!X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()))
            return nullptr;
        if (fullLengthSignature(certificate.get()))
            return certificate;
    }
    return nullptr;
}

// With 397 days of validity, a server certificate counts as expiring from about day 367 on. One
// that has already expired counts too.
bool expiresSoon(X509* certificate)
{
    time_t limit = std::time(nullptr) + kRenewBeforeSecs;
    return X509_cmp_time(X509_get0_notAfter(certificate), &limit) < 0;
}

// Only 1 is a match; 0 and the negative error codes both lead to a new certificate. Names in the
// certificate that are no longer in hostNames do not matter, and an empty list passes.
bool namesAll(X509* certificate, const QStringList& hostNames)
{
    for (const QString& host : hostNames) {
        const QByteArray name = host.toLatin1();
        const int match = isIpAddress(host)
                              ? X509_check_ip_asc(certificate, name.constData(), 0)
                              : X509_check_host(certificate, name.constData(), name.size(), 0, nullptr);
        if (match != 1)
            return false;
    }
    return true;
}

} // namespace

bool ensureDevCertificates(const QString& folder, const QStringList& hostNames, CertificateFiles* files,
                           QString* error)
{
    const QString caPath = folder + QStringLiteral("/ca.pem");
    const QString caKeyPath = folder + QStringLiteral("/ca-key.pem");
    // The paths are filled in before anything can fail, so they are set even when the result is
    // false.
    files->caCertificate = caPath;
    files->serverCertificate = folder + QStringLiteral("/server.pem");
    files->serverKey = folder + QStringLiteral("/server-key.pem");

    X509Ptr ca = loadCertificate(caPath);
    KeyPtr caKey = loadKey(caKeyPath);
    bool newCa = false;
    // The null checks must stay first, as the later calls use both pointers. Replacing the CA
    // means that hosts have to trust the new one.
    if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1 || expiresSoon(ca.get())) {
        caKey.reset(EVP_EC_gen("P-256"));
        if (!caKey) {
            *error = QStringLiteral("cannot create a key");
            return false;
        }
        ca = makeCertificate(caKey.get(), "TumoUser development CA", kCaDays, nullptr, nullptr,
                             {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}});
        if (!ca) {
            *error = QStringLiteral("cannot create the CA certificate");
            return false;
        }
        // If the second save fails, the new key lies beside an old or missing certificate. The
        // next call sees that the pair does not match and makes both again.
        if (!saveKey(caKeyPath, caKey.get(), error) || !saveCertificate(caPath, ca.get(), error))
            return false;
        newCa = true;
    }

    X509Ptr server = loadCertificate(files->serverCertificate);
    KeyPtr serverKey = loadKey(files->serverKey);
    // X509_verify checks only the signature against the CA's key, so dates and names need their
    // own tests.
    if (!newCa && server && serverKey && X509_check_private_key(server.get(), serverKey.get()) == 1 &&
        X509_verify(server.get(), caKey.get()) == 1 && !expiresSoon(server.get()) &&
        namesAll(server.get(), hostNames))
        return true;

    QStringList altNames;
    for (const QString& host : hostNames) {
        if (isIpAddress(host)) {
            altNames << QStringLiteral("IP:") + host;
        } else if (isPlainHostName(host)) {
            altNames << QStringLiteral("DNS:") + host;
        } else {
            *error = QStringLiteral("%1 is neither an IP address nor a host name").arg(host);
            return false;
        }
    }
    serverKey.reset(EVP_EC_gen("P-256"));
    if (!serverKey) {
        *error = QStringLiteral("cannot create a key");
        return false;
    }
    server =
        makeCertificate(serverKey.get(), "TumoUser development server", kServerDays, ca.get(), caKey.get(),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"},
                         {NID_subject_alt_name, altNames.join(QLatin1Char(',')).toLatin1()}});
    if (!server) {
        *error = QStringLiteral("cannot create the server certificate");
        return false;
    }
    return saveKey(files->serverKey, serverKey.get(), error) &&
           saveCertificate(files->serverCertificate, server.get(), error);
}

} // namespace TumoServer

/*
 * Prepares what the scenarios run against: canned HTTPS answers, certificate stores and a port
 * that accepts connections but never replies. answerEverything loads the fixture server with an
 * answer for each path the library asks for, and a scenario that overrode one calls it again to
 * put them back. ProductionTrust writes its certificate files once, in the constructor; enter and
 * leave then switch settings of the whole process, so they must be called in pairs around a
 * measurement.
 */
#include "bench.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Bench {

// A variant above 0 is appended to the nickname, so 3 gives "Wei-3" and each account can be told
// apart; 0 leaves plain "Wei".
QByteArray profileReply(int variant)
{
    // Counted from the current time, so the session is still 30 days from its end whenever the
    // benchmark runs.
    const QByteArray expire = QByteArray::number(QDateTime::currentSecsSinceEpoch() + 30 * 24 * 3600);
    // A profile as a real account carries it: session, contact data, two linked accounts and a small
    // avatar (about 1.5 kB of Base64).
    const QByteArray picture = QByteArray(1100, '\x5a').toBase64();
    return R"({"error":0,"session":{"type":"phone","expire":)" + expire + "}," +
           R"("email":"li.wei@example.com","phone_country_code":"86","phone_number":"13800138000",)" +
           R"("has_password":false,"3rdparty":[)" +
           R"({"platform":"weixin","platform_account_id":"o6_bmjrPTlm6_2sgVt7hMZOPfL2M","name":"Li Wei"},)" +
           R"({"platform":"qq","platform_account_id":"10001","name":"lw"}],)" + R"("picture":")" + picture +
           R"(","nickname":"Wei)" + (variant > 0 ? "-" + QByteArray::number(variant) : QByteArray()) +
           R"(","family_name":"Li","given_name":"Wei","gender":1,)" +
           R"("birthdate":"1990-05-17","country_code":"CN","address":"Beijing"})";
}

// Sets the body alone; every other field keeps the default of Response.
TestHttpsServer::Response json(const QByteArray& body)
{
    TestHttpsServer::Response r;
    r.body = body;
    return r;
}

void answerEverything(TestHttpsServer& server)
{
    server.setResponse(kProfilePath, json(profileReply()));
    server.setResponse(kCodePath, json(R"({"error":0})"));
    const QByteArray expire = QByteArray::number(QDateTime::currentSecsSinceEpoch() + 86400);
    server.setResponse(kSignInPath, json(R"({"error":0,"t_id":1234567890123,"token":"bench-session-token",)" +
                                         QByteArray(R"("expire":)") + expire + "}"));
    // The link leads back to the fixture, so the QR picture is fetched from the image path
    // answered below and not from outside.
    server.setResponse(kQrPath, json(R"({"error":0,"key":"bench-qr-key","link":")" +
                                     server.url(kQrImagePath).toUtf8() + R"("})"));
    TestHttpsServer::Response image;
    image.contentType = "image/png";
    image.body = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAW9ZL2QAAAABJRU5ErkJggg==");
    server.setResponse(kQrImagePath, image);
    server.setResponse(kPollPath, json(R"({"error":4001})")); // never confirmed
}

// Builds two forms of the store: a hashed folder with the test CA alone, and one file joining the
// system bundle and the test CA. m_valid becomes true only if both succeeded.
ProductionTrust::ProductionTrust(const QString& base)
{
    m_folder = base + QStringLiteral("/ca-folder");
    m_combined = base + QStringLiteral("/system-bundle-and-test-ca.pem");
    QDir().mkpath(m_folder);
    // QFile::copy refuses to overwrite, so a file left in the same folder would make the copy
    // below fail.
    QFile::remove(m_folder + QStringLiteral("/tumo-test-ca.pem"));
    const bool copied =
        QFile::copy(TestHttpsServer::caBundlePath(), m_folder + QStringLiteral("/tumo-test-ca.pem"));
    // OpenSSL finds certificates in a folder by hash-named links, which rehash creates. A missing
    // openssl program gives a negative result and so counts as a failure too.
    const bool hashed =
        copied && QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("rehash"), m_folder}) == 0;
    QFile system(kSystemBundle);
    QFile test(TestHttpsServer::caBundlePath());
    QFile combined(m_combined);
    // The newline between the two parts keeps the first BEGIN line of the test CA on a line of its
    // own even if the system bundle ends without one.
    const bool joined = system.open(QIODevice::ReadOnly) && test.open(QIODevice::ReadOnly) &&
                        combined.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                        combined.write(system.readAll() + "\n" + test.readAll()) > 0;
    m_valid = hashed && joined;
}

// Counts PEM headers, so a system bundle of 140 certificates plus one test CA gives 141. An
// unreadable file gives 0.
int ProductionTrust::combinedCount() const
{
    QFile f(m_combined);
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count("-----BEGIN CERTIFICATE-----")) : 0;
}

// Describes the store that enter sets up in the same build; the two conditional branches must be
// changed together.
QString ProductionTrust::how()
{
#ifdef TUMOBENCH_TRUST_SEAM
    return QStringLiteral("no TUMO_CA_BUNDLE; libcurl's bundle file %1 and, standing in for its CA "
                          "folder, a private hashed folder holding the test CA")
        .arg(kSystemBundle);
#else
    return QStringLiteral("TUMO_CA_BUNDLE = %1 with the test CA appended; libcurl's CA folder "
                          "consulted beside it as this library always does")
        .arg(kSystemBundle);
#endif
}

// There is one slot for the saved value, so calls must not nest: a second enter would overwrite it
// with what the first one set.
void ProductionTrust::enter()
{
    m_saved = qgetenv("TUMO_CA_BUNDLE");
#ifdef TUMOBENCH_TRUST_SEAM
    qunsetenv("TUMO_CA_BUNDLE");
    TumoTrust::Testing::setSystemStore(kSystemBundle, m_folder);
#else
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(m_combined));
#endif
}

void ProductionTrust::leave()
{
    qputenv("TUMO_CA_BUNDLE", m_saved);
#ifdef TUMOBENCH_TRUST_SEAM
    TumoTrust::Testing::resetSystemStore();
#endif
}

// Nothing ever calls accept. The kernel still completes TCP connections into the listen queue, so
// a client connects, sends its TLS hello and waits for an answer that does not come.
BlackHole::BlackHole()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Each call needs the one before it, and the first failure ends the chain. m_port then keeps
    // its initial value, while the destructor still closes a socket that was opened.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_fd, 128) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
}

BlackHole::~BlackHole()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace Bench

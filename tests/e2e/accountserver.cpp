/*
 * Runs the account server as a child process for end-to-end tests and queries its development
 * endpoints. The server prints its origin and CA file on standard output; start() parses both, and
 * the environment exports and HTTPS requests are built from them, so it has to succeed first.
 * Output is gathered in two growing buffers: standard output for those startup lines, standard
 * error as the request log that is searched and counted. A separate helper decodes QR images with
 * an external tool.
 */
#include "accountserver.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>

namespace {

const char* const kServerVariables[] = {"TUMO_SERVER_PRIMARY", "TUMO_SERVER_PRIMARY_SANDBOX",
                                        "TUMO_SERVER_SECONDARY", "TUMO_SERVER_SECONDARY_SANDBOX"};

// Used twice by start(), for launching the process and then for its startup lines, so a start may
// take up to twice this long.
const int kStartTimeoutMs = 30000;
const int kRequestTimeoutMs = 10000;

// Returns the rest of the first line that begins with the key and a space: for key "ca", the line
// "ca /tmp/a.pem" gives "/tmp/a.pem". The space keeps "ca" from matching a longer word such as
// "cache". A missing key gives an empty string.
QString lineValue(const QByteArray& output, const QByteArray& key)
{
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(key + ' '))
            return QString::fromUtf8(line.mid(key.size() + 1).trimmed());
    }
    return QString();
}

} // namespace

AccountServer::AccountServer() = default;

AccountServer::~AccountServer()
{
    // Runs while the members still exist, so the server has its data directory until it has ended.
    stop();
}

bool AccountServer::start(const QStringList& extraArguments)
{
    if (!m_dir.isValid())
        return false;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port is
    // known only from the "listening" line.
    QStringList arguments{QStringLiteral("--data"),    m_dir.path() + QStringLiteral("/data"),
                          QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"),    QStringLiteral("0")};
    arguments << extraArguments;
    m_process.setProgram(QStringLiteral(TUMO_ACCOUNT_SERVER));
    m_process.setArguments(arguments);
    m_process.start();
    if (!m_process.waitForStarted(kStartTimeoutMs))
        return false;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // Waits in short slices and also ends when the process dies, so a server that fails at startup
    // does not use up the whole timeout.
    while (lineValue(m_stdout, "listening").isEmpty() && !deadline.hasExpired() &&
           m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        readOutput();
    }
    // Picks up what arrived last, including the final words of a server that exited, for
    // diagnostics(). Both values must have been read by now, or start() reports failure.
    readOutput();
    m_origin = lineValue(m_stdout, "listening");
    m_caFile = lineValue(m_stdout, "ca");
    return !m_origin.isEmpty() && !m_caFile.isEmpty();
}

// True only for a normal exit with code 0. If the server has already ended, that earlier exit is
// judged; a server that had to be killed counts as a failure.
bool AccountServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    bool clean = m_process.waitForFinished(10000);
    if (!clean) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    readOutput();
    return clean && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QString AccountServer::diagnostics() const
{
    // Both outputs go into a single arg() call, which replaces them in one pass. Chained calls
    // would treat a "%4" inside the server's output as a placeholder.
    return QStringLiteral("server %1, state %2, stdout:\n%3\nstderr:\n%4")
        .arg(QStringLiteral(TUMO_ACCOUNT_SERVER))
        .arg(int(m_process.state()))
        .arg(QString::fromUtf8(m_stdout), QString::fromUtf8(m_stderr));
}

// Reading empties the buffers of QProcess, so these members hold the only copy. They are appended
// to and not cleared here, which keeps earlier log lines countable.
void AccountServer::readOutput()
{
    m_stdout += m_process.readAllStandardOutput();
    m_stderr += m_process.readAllStandardError();
}

// Changes the environment of the current process, for a library used in it; addToEnvironment()
// does the same for a child process. All four server variables get the same origin, so each server
// choice leads here.
void AccountServer::exportToLibrary() const
{
    for (const char* variable : kServerVariables)
        qputenv(variable, m_origin.toUtf8());
    qputenv("TUMO_CA_BUNDLE", QFile::encodeName(m_caFile));
}

void AccountServer::addToEnvironment(QProcessEnvironment& env) const
{
    for (const char* variable : kServerVariables)
        env.insert(QString::fromLatin1(variable), m_origin);
    env.insert(QStringLiteral("TUMO_CA_BUNDLE"), m_caFile);
}

// Sends the request and blocks until it is answered or times out. An empty object is the failure
// signal callers test for, so a reply of "{}" is reported as an error as well.
QJsonObject AccountServer::devRequest(const QByteArray& method, const QString& path,
                                      const QList<QPair<QString, QString>>& fields, QString* error)
{
    QByteArrayList parts;
    // Encoding both halves keeps characters such as + intact: "+86" becomes "%2B86" instead of
    // risking being read as a space and 86.
    for (const auto& field : fields)
        parts << QUrl::toPercentEncoding(field.first) + '=' + QUrl::toPercentEncoding(field.second);
    const QByteArray encoded = parts.join('&');

    QUrl url(m_origin + path);
    if (method == "GET")
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    QNetworkRequest request(url);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so the server's certificate is checked against the CA file it
    // announced.
    ssl.setCaCertificates(QSslCertificate::fromPath(m_caFile));
    request.setSslConfiguration(ssl);

    QNetworkAccessManager manager;
    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = manager.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = manager.post(request, encoded);
    }
    // Whichever comes first, the reply or the timer, ends the loop. Other events of this thread
    // are also handled meanwhile.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kRequestTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();

    QJsonObject object;
    // Still unfinished means the timer won. An HTTP error status lands in the next branch, so the
    // body of such a reply is not parsed.
    if (!reply->isFinished()) {
        reply->abort();
        if (error)
            *error = QStringLiteral("no answer from %1").arg(url.toString());
    } else if (reply->error() != QNetworkReply::NoError) {
        if (error)
            *error = reply->errorString();
    } else {
        object = QJsonDocument::fromJson(reply->readAll()).object();
        if (error && object.isEmpty())
            *error = QStringLiteral("no JSON object from %1").arg(url.toString());
    }
    // Deleted here, while the manager that is its parent still exists.
    delete reply;
    return object;
}

QString AccountServer::latestSmsCode(const QString& countryCode, const QString& number, QString* error)
{
    const QJsonObject reply = devRequest(
        "GET", QStringLiteral("/dev/sms"),
        {{QStringLiteral("phone_country_code"), countryCode}, {QStringLiteral("phone_number"), number}},
        error);
    if (reply.isEmpty())
        return QString();
    // A missing error member reads as 0 and so as success. On a refusal the whole reply goes into
    // the error text.
    if (reply.value(QLatin1String("error")).toInt() != 0) {
        if (error)
            *error = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        return QString();
    }
    return reply.value(QLatin1String("code")).toString();
}

// Returns -1 when no usable reply came, otherwise the server's own error number, 0 meaning
// confirmed.
int AccountServer::confirmQrKey(const QString& key, const QString& countryCode, const QString& number,
                                const QString& name)
{
    const QJsonObject reply = devRequest("POST", QStringLiteral("/dev/weixin/confirm"),
                                         {{QStringLiteral("key"), key},
                                          {QStringLiteral("phone_country_code"), countryCode},
                                          {QStringLiteral("phone_number"), number},
                                          {QStringLiteral("name"), name}},
                                         nullptr);
    return reply.isEmpty() ? -1 : reply.value(QLatin1String("error")).toInt();
}

qint64 AccountServer::advanceClock(qint64 seconds, QString* error)
{
    const QJsonObject reply =
        devRequest("POST", QStringLiteral("/dev/clock"),
                   {{QStringLiteral("advance_seconds"), QString::number(seconds)}}, error);
    if (reply.isEmpty())
        return -1;
    if (reply.value(QLatin1String("error")).toInt() != 0) {
        if (error)
            *error = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        return -1;
    }
    // toInt() would fall back to 0 for a number outside the int range, so the time is read as 64
    // bits.
    return reply.value(QLatin1String("now")).toVariant().toLongLong();
}

QStringList AccountServer::requestLog()
{
    QCoreApplication::processEvents();
    readOutput();
    return QString::fromUtf8(m_stderr).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int AccountServer::requestCount(const QString& methodAndPath)
{
    // "time peer METHOD path outcome": match the path as a whole word.
    const QString needle = QLatin1Char(' ') + methodAndPath + QLatin1Char(' ');
    int count = 0;
    const QStringList lines = requestLog();
    for (const QString& line : lines) {
        if (line.contains(needle))
            ++count;
    }
    return count;
}

// The count is a total since the server started, not since this call. To wait for one more
// request, pass the earlier requestCount() plus one.
bool AccountServer::waitForRequests(const QString& methodAndPath, int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (requestCount(methodAndPath) < count) {
        if (deadline.hasExpired())
            return false;
        // Serves as a pause of at most 20 ms between counts while process output keeps being
        // received.
        m_process.waitForReadyRead(20);
    }
    return true;
}

QString decodeQrImage(const QByteArray& imageFile, QString* error)
{
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbarimg.isEmpty()) {
        if (error)
            *error = QStringLiteral("zbarimg is missing (package zbar-tools: scripts/install-deps.sh test)");
        return QString();
    }
    QTemporaryFile file(QStringLiteral("qrXXXXXX.png"));
    // The file stays open while another process reads it by name, so the bytes must be flushed
    // first. It is removed when the object goes out of scope.
    if (!file.open() || file.write(imageFile) != imageFile.size() || !file.flush()) {
        if (error)
            *error = QStringLiteral("cannot write the image to a temporary file");
        return QString();
    }
    QProcess process;
    process.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"),
                            file.fileName()});
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("zbarimg found no QR code: %1")
                         .arg(QString::fromUtf8(process.readAllStandardError()));
        return QString();
    }
    // Trimming drops the newline the tool prints after the decoded text, and any blanks at either
    // end of the text itself.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

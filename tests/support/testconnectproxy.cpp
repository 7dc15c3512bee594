/*
 * Provides a CONNECT proxy and counts its tunnels by reading the proxy's log. On Windows, start()
 * takes the port and the log path from the environment; elsewhere it writes a configuration into a
 * temporary folder and launches tinyproxy, trying again on another port if that fails. Both ways
 * end in clearTunnels(), which remembers the log's size, and tunnels() then counts only the lines
 * written after that point.
 */
#include "testconnectproxy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

struct TestConnectProxy::Private
{
    QString error;
    int port = -1;
    QString logFile;
    qint64 logOffset = 0; // what clearTunnels() left behind
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<QProcess> process;

    // Reads from logOffset to the current end. A log that cannot be opened counts as empty, so
    // tunnels() gives 0 for it.
    QByteArray newLog() const
    {
        QFile log(logFile);
        if (!log.open(QIODevice::ReadOnly) || !log.seek(logOffset))
            return QByteArray();
        return log.readAll();
    }
#ifndef Q_OS_WIN
    bool launch(const QString& program, const QString& user, const QString& password);
#endif
};

TestConnectProxy::TestConnectProxy() : d(std::make_unique<Private>()) {}

TestConnectProxy::~TestConnectProxy()
{
    // There is no process when the proxy came from the environment, so that one keeps running.
    if (d->process) {
        d->process->kill();
        d->process->waitForFinished(5000);
    }
}

#ifdef Q_OS_WIN

bool TestConnectProxy::start(const QString& user, const QString&)
{
    if (!user.isEmpty()) {
        d->error = QStringLiteral("a proxy with credentials is started on Linux only");
        return false;
    }
    d->port = qEnvironmentVariableIntValue("TUMO_TEST_PROXY_PORT");
    d->logFile = qEnvironmentVariable("TUMO_TEST_PROXY_LOG");
    if (d->port <= 0 || d->logFile.isEmpty()) {
        d->error = QStringLiteral("needs the proxy of scripts/check-windows.sh (TUMO_TEST_PROXY_PORT, "
                                  "TUMO_TEST_PROXY_LOG)");
        return false;
    }
    // The log may already hold requests of earlier test programs, which must not count here.
    clearTunnels();
    return true;
}

#else

bool TestConnectProxy::Private::launch(const QString& program, const QString& user, const QString& password)
{
    // tinyproxy takes only a fixed port: a free one now, and another try if someone takes it first.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) {
        error = probe.errorString();
        return false;
    }
    // listen() without a port lets the system choose a free one. The probe has to let go of it
    // before tinyproxy can bind it.
    port = probe.serverPort();
    probe.close();
    const QString config = folder->filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = file.errorString();
        return false;
    }
    // tunnels() depends on LogLevel and LogFile here, as it looks for the request lines that
    // tinyproxy writes at this level.
    QByteArray text = "Port " + QByteArray::number(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\n" +
                      "Timeout 30\nMaxClients 50\nLogLevel Connect\nLogFile \"" + QFile::encodeName(logFile) +
                      "\"\n";
    if (!user.isEmpty())
        text += "BasicAuth " + user.toUtf8() + ' ' + password.toUtf8() + '\n';
    file.write(text);
    file.close();

    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // With -d tinyproxy stays in the foreground, so the process held here is the proxy itself and
    // kill() reaches it.
    process->start(program, {QStringLiteral("-d"), QStringLiteral("-c"), config});
    if (!process->waitForStarted(5000)) {
        error = process->errorString();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    // A started process need not be listening yet, so connections are tried until one succeeds.
    // The loop ends early when tinyproxy exits, as it does if its port was taken meanwhile.
    while (waited.elapsed() < 5000 && process->state() == QProcess::Running) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(20);
    }
    error = QStringLiteral("tinyproxy did not listen on port %1").arg(port);
    process->kill();
    process->waitForFinished(5000);
    process.reset();
    return false;
}

bool TestConnectProxy::start(const QString& user, const QString& password)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("tinyproxy"));
    if (program.isEmpty()) {
        d->error = QStringLiteral("no tinyproxy: scripts/install-deps.sh test installs it");
        return false;
    }
    d->folder = std::make_unique<QTemporaryDir>();
    d->logFile = d->folder->filePath(QStringLiteral("tinyproxy.log"));
    // Each attempt picks a new port and rewrites the configuration. After five failures, error()
    // holds the reason of the last one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (d->launch(program, user, password)) {
            // Leaves out whatever the log gained while launch() was testing the connection.
            clearTunnels();
            return true;
        }
    }
    return false;
}

#endif

QString TestConnectProxy::error() const
{
    return d->error;
}

int TestConnectProxy::port() const
{
    return d->port;
}

QString TestConnectProxy::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

// The space after the target stands for the end of the port: without it, "localhost:844" would
// also match a request for localhost:8443. An empty target leaves just "CONNECT ", which fits
// every tunnel.
int TestConnectProxy::tunnels(const QString& target) const
{
    // tinyproxy logs "Request (file descriptor N): CONNECT host:port HTTP/1.1" for each.
    const QByteArray wanted = "CONNECT " + target.toUtf8() + (target.isEmpty() ? "" : " ");
    int count = 0;
    const QList<QByteArray> lines = d->newLog().split('\n');
    for (const QByteArray& line : lines) {
        if (line.contains("Request (file descriptor") && line.contains(wanted))
            ++count;
    }
    return count;
}

void TestConnectProxy::clearTunnels()
{
    // The log itself is not truncated, since the proxy still writes to it. A log not yet created
    // has size 0, so reading starts at its beginning.
    d->logOffset = QFileInfo(d->logFile).size();
}

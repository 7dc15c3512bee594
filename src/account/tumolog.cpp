#include "account/tumolog.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTime>

#include <atomic>

namespace {

// Set by the host before the first TumoUser; atomic so that a late change is still seen whole.
std::atomic<TumoLogCallback> g_logCallback{nullptr};

QMutex g_logMutex;
QFile g_logFile; // created and opened at the first line of the process, open until exit
bool g_logFileCreated = false;

QString logDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation) + QStringLiteral("/korsel_logs");
}

} // namespace

void setLogCallback(TumoLogCallback callback)
{
    g_logCallback.store(callback);
}

void logMessage(const QString& message)
{
    const TumoLogCallback callback = g_logCallback.load();
    if (!callback) {
        qDebug().noquote() << message;
        return;
    }
    writeLogFile(message);
    QByteArray line = message.toUtf8();
    callback(line.data());
}

void writeLogFile(const QString& message)
{
    QMutexLocker locker(&g_logMutex);
    qDebug().noquote() << message;

    const QString dir = logDirectory();
    if (!QDir(dir).exists())
        QDir().mkpath(dir);
    if (!QDir(dir).exists())
        return; // dropped; the next message tries again

    if (!g_logFileCreated) {
        g_logFileCreated = true; // one attempt per process, also when opening fails
        g_logFile.setFileName(dir + QStringLiteral("/log.txt"));
        g_logFile.open(QIODevice::WriteOnly); // empties the file of an earlier run
    }
    if (!g_logFile.isOpen())
        return;
    const QString line =
        QStringLiteral("[%1], [%2]").arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")), message);
    g_logFile.write(line.toUtf8());
    g_logFile.write("\n", 1);
    g_logFile.flush();
}

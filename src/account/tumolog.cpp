#include "account/tumolog.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTime>

#include <algorithm>
#include <atomic>

namespace {

// Qt's debug output gets every line under this category, so that a host can silence or route it
// ("tumouser.debug=false" in QT_LOGGING_RULES); the log file and the callback are not affected.
Q_LOGGING_CATEGORY(lcTumoUser, "tumouser")

// Set by the host before the first TumoUser; atomic so that a late change is still seen whole.
std::atomic<TumoLogCallback> g_logCallback{nullptr};

QMutex g_logMutex;
QFile g_logFile; // created and opened at the first line of the process, open until exit
bool g_logFileCreated = false;

QString logDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation) + QStringLiteral("/korsel_logs");
}

// The log names the installation id, the account and the QR keys: on Unix it is for the user only,
// the log folder and the folders made for it included.
const QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;

void makeLogDirectory(const QString& dir)
{
    QStringList missing;
    for (QString d = dir; !QFileInfo::exists(d) && !QDir(d).isRoot(); d = QFileInfo(d).absolutePath())
        missing << d;
    QDir().mkpath(dir);
#ifdef Q_OS_UNIX
    for (const QString& d : qAsConst(missing))
        QFile::setPermissions(d, kOwnerFolder);
#endif
}

// Messages carry outside text: a server's QR link, libcurl's words, a keyring's error. A line
// break in it would start a line of the log that the library never wrote, a terminal control would
// act on whoever reads it: every control character (C0, DEL, C1) and line or paragraph separator is
// written as an escape, "\n", "\r", "\t", "\xHH" below 0x80, "\u{HHHH}" above.
QString escapeControls(const QString& message)
{
    if (std::none_of(message.cbegin(), message.cend(), isControlCharacter))
        return message;
    QString escaped;
    escaped.reserve(message.size() + 16);
    for (const QChar c : message) {
        if (!isControlCharacter(c)) {
            escaped += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            escaped += QLatin1String("\\n");
            break;
        case '\r':
            escaped += QLatin1String("\\r");
            break;
        case '\t':
            escaped += QLatin1String("\\t");
            break;
        default:
            escaped += c.unicode() < 0x80
                           ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                           : QStringLiteral("\\u{%1}").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

} // namespace

bool isControlCharacter(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

void setLogCallback(TumoLogCallback callback)
{
    g_logCallback.store(callback);
}

void logMessage(const QString& text)
{
    const QString message = escapeControls(text);
    const TumoLogCallback callback = g_logCallback.load();
    if (!callback) {
        qCDebug(lcTumoUser).noquote() << message;
        return;
    }
    writeLogFile(message);
    QByteArray line = message.toUtf8();
    callback(line.data());
}

void writeLogFile(const QString& message)
{
    QMutexLocker locker(&g_logMutex);
    qCDebug(lcTumoUser).noquote() << message;

    const QString dir = logDirectory();
    if (!QDir(dir).exists())
        makeLogDirectory(dir);
    if (!QDir(dir).exists())
        return; // dropped; the next message tries again

    if (!g_logFileCreated) {
        g_logFileCreated = true; // one attempt per process, also when opening fails
#ifdef Q_OS_UNIX
        QFile::setPermissions(dir, kOwnerFolder); // ours, also when an earlier run made it
#endif
        g_logFile.setFileName(dir + QStringLiteral("/log.txt"));
        // Empties the file of an earlier run.
        if (g_logFile.open(QIODevice::WriteOnly)) {
#ifdef Q_OS_UNIX
            g_logFile.setPermissions(kOwnerFile);
#endif
        }
    }
    if (!g_logFile.isOpen())
        return;
    const QString line =
        QStringLiteral("[%1], [%2]").arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")), message);
    g_logFile.write(line.toUtf8());
    g_logFile.write("\n", 1);
    g_logFile.flush();
}

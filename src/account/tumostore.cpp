#include "account/tumostore.h"

#include "account/tumolog.h"
#include "platform/secretmemory.h"
#include "platform/tokenprotection.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadStorage>

#include <atomic>
#include <map>
#include <memory>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace TumoStore {

namespace {

QString g_staticStorePath; // set by the host before the first TumoUser

#ifndef Q_OS_WIN // the INI store; on Windows the store is the registry key itself
// A store holds a few sessions and kept profiles; a file far larger is damaged or planted, and
// reading it whole would hold the owner thread for seconds.
const qint64 kMaxStoreSize = 16 * 1024 * 1024;
// A rewrite left behind by a process that died; one this young may be another process's, running.
const int kStaleRewriteSecs = 60;

const QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kOwnerFolder = kOwnerFile | QFileDevice::ExeOwner;

QString configRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tumouser");
}

// Creates the missing folders of the chain and the file itself owner-only, before QSettings first
// writes the file (its later saves keep the permissions).
void prepareFile(const QString& file)
{
    QStringList missing;
    for (QString dir = QFileInfo(file).absolutePath(); !QFileInfo::exists(dir) && !QDir(dir).isRoot();
         dir = QFileInfo(dir).absolutePath())
        missing << dir;
    if (!missing.isEmpty()) {
        QDir().mkpath(missing.first());
        for (const QString& dir : qAsConst(missing))
            QFile::setPermissions(dir, kOwnerFolder);
    }
    if (!QFileInfo::exists(file)) {
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.setPermissions(kOwnerFile);
    }
}

// The store's atomic rewrite writes "<file>.XXXXXX" beside it and renames it into place.
void removeStaleRewrites(const QString& file)
{
    static QMutex mutex;
    static QSet<QString> done; // once per store file and process
    QMutexLocker lock(&mutex);
    if (done.contains(file))
        return;
    done.insert(file);
    const QFileInfo info(file);
    const QRegularExpression rewrite(
        QStringLiteral("^%1\\.[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(info.fileName())));
    const QDateTime stale = QDateTime::currentDateTime().addSecs(-kStaleRewriteSecs);
    const QFileInfoList siblings =
        info.dir().entryInfoList({info.fileName() + QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& sibling : siblings) {
        if (rewrite.match(sibling.fileName()).hasMatch() && sibling.lastModified() < stale) {
            QFile::remove(sibling.filePath());
            logMessage(QStringLiteral("store: removed the left-over rewrite %1").arg(sibling.fileName()));
        }
    }
}

// QSettings' lock file left empty by a process that died between creating and filling it: QLockFile
// cannot tell whose it is and makes every write wait until it is 30 s old. QLockFile holds its lock
// files with flock from the moment it creates them, so one that nobody holds is abandoned.
void removeAbandonedLock(const QString& file)
{
    const QByteArray lock = QFile::encodeName(file + QStringLiteral(".lock"));
    const int fd = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat held
    {
    };
    struct stat now
    {
    };
    if (::fstat(fd, &held) == 0 && held.st_size == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::stat(lock.constData(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
        ::unlink(lock.constData());
        logMessage(QStringLiteral("store: removed an abandoned lock file of %1").arg(file));
    }
    ::close(fd);
}

// Sets an oversized store file aside, as for a damaged one: the store starts anew.
void refuseOversized(const QString& file)
{
    const QFileInfo info(file);
    if (!info.exists() || info.size() <= kMaxStoreSize)
        return;
    const QString aside = file + QStringLiteral(".oversized");
    QFile::remove(aside);
    const bool moved = QFile::rename(file, aside);
    logMessage(QStringLiteral("store %1 is larger than %2 bytes (%3); %4")
                   .arg(file)
                   .arg(kMaxStoreSize)
                   .arg(info.size())
                   .arg(moved ? QStringLiteral("set aside as %1, starting anew").arg(aside)
                              : QStringLiteral("not read")));
    if (!moved)
        QFile::resize(file, 0);
}
#endif

// The settings objects a thread keeps, one per store file: deleted when the thread ends (the owner
// thread's when the application object goes).
struct KeptSettings
{
    std::map<QString, std::unique_ptr<QSettings>> byFile;
};
QThreadStorage<KeptSettings*> g_kept;

std::atomic<quint64> g_syncs{0};

// This thread's settings object for the store, up to date with the file: a rewrite by another
// process since the last access is read in (QSettings compares the file's size and time).
QSettings& keptSettings(const QString& storePath)
{
    if (!g_kept.hasLocalData())
        g_kept.setLocalData(new KeptSettings);
    const QString file = settingsFile(storePath);
    std::unique_ptr<QSettings>& settings = g_kept.localData()->byFile[file];
#ifdef Q_OS_WIN
    // The registry is read afresh at every access, and a write is seen by other processes at once.
    if (!settings)
        settings = std::make_unique<QSettings>(file, QSettings::NativeFormat);
#else
    refuseOversized(file);
    removeStaleRewrites(file);
    prepareFile(file);
    if (!settings)
        settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    else
        settings->sync();
#endif
    return *settings;
}

// Drops a settings object that failed, so that the next access starts from the file again.
void forgetSettings(const QString& storePath)
{
    if (g_kept.hasLocalData())
        g_kept.localData()->byFile.erase(settingsFile(storePath));
}

bool isInteger(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Whether the store already holds value. An absent key is written, even as an empty value. INI
// files give integers back as text, the registry as another width: compared by their digits.
bool alreadyStored(const QVariant& stored, const QVariant& value)
{
    if (!stored.isValid())
        return false;
    if (stored.userType() == value.userType())
        return stored == value;
    if (isInteger(value) && (isInteger(stored) || stored.userType() == QMetaType::QString))
        return stored.toString() == value.toString();
    return false;
}

void forwardPlatformLine(const char* line)
{
    logMessage(QString::fromUtf8(line));
}

void useKeyFolder()
{
    TumoPlatform::setLogFunction(&forwardPlatformLine);
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tumouser");
    TumoPlatform::setKeyFolder(QFile::encodeName(folder).toStdString());
}

} // namespace

QString defaultStorePath()
{
    return QStringLiteral(
        "HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{86E168C7-52FD-4150-85AE-12A8FF60839C}");
}

void setStaticStorePath(const QString& path)
{
    g_staticStorePath = path;
}

QString staticStorePath()
{
    return g_staticStorePath;
}

QString settingsFile(const QString& storePath)
{
#ifdef Q_OS_WIN
    return storePath;
#else
    if (QDir::isAbsolutePath(storePath) && !storePath.contains(QLatin1Char('\\')))
        return QDir::cleanPath(storePath);
    // A key path: its parts become folders under the configuration folder. "." and ".." are
    // dropped so that no key path reaches outside it.
    QStringList parts;
    const QStringList raw =
        storePath.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
    for (const QString& part : raw) {
        if (part != QLatin1String(".") && part != QLatin1String(".."))
            parts << part;
    }
    if (parts.isEmpty())
        parts << QStringLiteral("default");
    return configRoot() + QLatin1Char('/') + parts.join(QLatin1Char('/')) + QStringLiteral(".ini");
#endif
}

QVariant value(const QString& storePath, const QString& key, const QVariant& defaultValue)
{
    return keptSettings(storePath).value(key, defaultValue);
}

Values values(const QString& storePath, const QStringList& keys)
{
    // One look at the file for all of them, as they were written.
    QSettings& settings = keptSettings(storePath);
    Values found;
    for (const QString& key : keys)
        found.append({key, settings.value(key)});
    return found;
}

int write(const QString& storePath, const Values& values)
{
    // Compared with the file as it is now, not as this process last saw it: a value another
    // process has changed since is written again.
    QSettings& settings = keptSettings(storePath);
    int changed = 0;
    for (const auto& v : values) {
        if (!alreadyStored(settings.value(v.first), v.second)) {
            settings.setValue(v.first, v.second);
            ++changed;
        }
    }
    if (changed == 0)
        return 0;
#ifndef Q_OS_WIN
    // Only a write takes QSettings' lock, so only a write can be held up by an abandoned one.
    removeAbandonedLock(settingsFile(storePath));
    // One atomic rewrite holds every changed value, before anyone is told of them.
    settings.sync();
#endif
    ++g_syncs;
    if (settings.status() != QSettings::NoError) {
        logMessage(QStringLiteral("store %1 could not be written").arg(settingsFile(storePath)));
        forgetSettings(storePath);
    }
    return changed;
}

namespace Testing {

quint64 syncCount()
{
    return g_syncs.load();
}

} // namespace Testing

QVariant protectToken(const TumoSecret& token)
{
    if (token.isEmpty())
        return QString();
    useKeyFolder();
    TumoPlatform::Bytes plain(token.constData(), token.constData() + token.size());
    TumoPlatform::Bytes blob;
    const bool sealed = TumoPlatform::protectSecret(plain, blob);
    TumoPlatform::wipe(plain.data(), plain.size());
    if (!sealed) {
        logMessage(QStringLiteral("token could not be protected; the session is kept for this run only"));
        return QString();
    }
    return QByteArray(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
}

QString tokenFromStored(const QVariant& stored)
{
    if (stored.userType() == QMetaType::QString)
        return stored.toString();
    if (stored.userType() != QMetaType::QByteArray)
        return QString();
    const QByteArray bytes = stored.toByteArray();
    if (bytes.isEmpty())
        return QString();
    useKeyFolder();
    const TumoPlatform::Bytes blob(bytes.begin(), bytes.end());
    TumoPlatform::Bytes plain;
    if (!TumoPlatform::unprotectSecret(blob, plain)) {
        logMessage(QStringLiteral("stored token could not be unprotected; no session"));
        return QString();
    }
    const QString token = QString::fromUtf8(reinterpret_cast<const char*>(plain.data()), int(plain.size()));
    TumoPlatform::wipe(plain.data(), plain.size());
    return token;
}

} // namespace TumoStore

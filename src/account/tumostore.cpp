#include "account/tumostore.h"

#include "account/tumolog.h"
#include "platform/secretmemory.h"
#include "platform/storelock.h"
#include "platform/tokenprotection.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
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

#include "account/tumostore_ini.h"

namespace TumoStore {

namespace {

QString g_staticStorePath; // set by the host before the first TumoUser

// How long an access waits for another process's write of the same store. A write takes
// milliseconds; a holder this slow hangs, and the access gives up rather than hold the owner thread.
const int kLockWaitMs = 10000;

// How long a write waits for a program writing through QSettings to let go of its lock file before
// leaving the write to QSettings, which judges a lock file left by a killed program.
const int kSettingsLockWaitMs = 2000;

// One store access at a time in this process: its threads share Qt's copy of each file, which a
// look at the file may read in anew between two values read together.
QMutex g_accessMutex;

QString configRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tumouser");
}

bool namesIniFile(const QString& path)
{
    return path.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive);
}

// Whether a settings file (as settingsFile gives it) is an INI file rather than a registry key.
bool isIniFile(const QString& file)
{
#ifdef Q_OS_WIN
    return namesIniFile(file);
#else
    Q_UNUSED(file)
    return true;
#endif
}

// Lines to log once the store's locks are released: a log callback of the host may itself reach
// for the store.
class Notes
{
public:
    Notes() = default;
    Notes(const Notes&) = delete;
    Notes& operator=(const Notes&) = delete;
    ~Notes()
    {
        for (const QString& line : qAsConst(m_lines))
            logMessage(line);
    }
    QStringList& lines() { return m_lines; }

private:
    QStringList m_lines;
};

// The name of the lock every process takes for the store: on Linux a file beside the INI file; on
// Windows a mutex of the session named after the key or file (the hash keeps the name short and
// free of backslashes; keys and file names are case-insensitive there).
std::string lockName(const QString& file)
{
#ifdef Q_OS_WIN
    QString key = file;
    key.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QByteArray hash =
        QCryptographicHash::hash(key.toLower().toUtf8(), QCryptographicHash::Sha256).toHex();
    return "Local\\TumoUserStore-" + hash.toStdString();
#else
    return QFile::encodeName(file + QStringLiteral(".tumolock")).toStdString();
#endif
}

// The settings objects a thread keeps, one per store file: deleted when the thread ends (the owner
// thread's when the application object goes).
struct KeptSettings
{
    std::map<QString, std::unique_ptr<QSettings>> byFile;
};
QThreadStorage<KeptSettings*> g_kept;

std::atomic<quint64> g_syncs{0};

// Whether an oversized store file can be read after salvaging it. A file whose salvage failed is
// not tried again by this process while it stays oversized.
bool readableSize(const QString& file, bool locked, QStringList& notes)
{
    static QSet<QString> failed; // under g_accessMutex
    if (QFileInfo(file).size() <= IniFile::kMaxSize) {
        failed.remove(file);
        return true;
    }
    if (failed.contains(file))
        return false;
    TumoPlatform::StoreLock lock(lockName(file));
    if (!locked && !lock.acquire(kLockWaitMs)) {
        notes << QStringLiteral("store %1 is oversized and locked by another process; not read").arg(file);
        return false;
    }
    // Another process may have salvaged it while this one waited.
    if (QFileInfo(file).size() <= IniFile::kMaxSize)
        return true;
    if (IniFile::salvage(file, notes))
        return true;
    failed.insert(file);
    return false;
}

// This thread's settings object for the store, up to date with the file: a rewrite by another
// process since the last access is read in (QSettings compares the file's size and time, and every
// rewrite of ours moves the time on). Null when the store cannot be used now (a file too large to
// read that could not be salvaged). locked: the caller holds the store lock.
QSettings* keptSettings(const QString& storePath, bool locked, QStringList& notes)
{
    if (!g_kept.hasLocalData())
        g_kept.setLocalData(new KeptSettings);
    const QString file = settingsFile(storePath);
    std::unique_ptr<QSettings>& settings = g_kept.localData()->byFile[file];
    if (!isIniFile(file)) {
        // The registry is read afresh at every access, and a write is seen by other processes at once.
        if (!settings)
            settings = std::make_unique<QSettings>(file, QSettings::NativeFormat);
        return settings.get();
    }
    IniFile::prepare(file);
    IniFile::noteLeftovers(file, notes);
    if (!readableSize(file, locked, notes))
        return nullptr;
    if (!settings)
        settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    else
        settings->sync();
    return settings.get();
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

// The store lock taken for an access, and this thread's settings object read anew under it.
class LockedStore
{
public:
    LockedStore(const QString& storePath, QStringList& notes)
        : m_storePath(storePath), m_file(settingsFile(storePath)), m_lock(lockName(m_file)), m_notes(notes)
    {
        if (isIniFile(m_file))
            IniFile::prepare(m_file); // the folder the lock file goes in
        if (!m_lock.acquire(kLockWaitMs)) {
            notes << QStringLiteral("store %1 is held by another process for more than %2 s; not written")
                         .arg(m_file)
                         .arg(kLockWaitMs / 1000);
            return;
        }
        m_locked = true;
        if (m_lock.takenOver())
            notes << QStringLiteral("store %1: a process ended while it wrote the store").arg(m_file);
        m_settings = keptSettings(storePath, true, notes);
    }

    QSettings* settings() const
    {
        return m_settings;
    }

    // The values, when any differs from what the store holds: all of them in one rewrite.
    int write(const Values& values, Room room)
    {
        if (!m_settings) {
            if (m_locked)
                m_notes << QStringLiteral("store %1 cannot be read; not written").arg(m_file);
            return kRefused;
        }
        const bool ini = isIniFile(m_file);
        int decided = decide(values, room, ini);
        if (decided != kWrite)
            return decided;
        if (ini) {
            IniFile::clearAbandonedLock(m_file, m_notes);
#ifndef Q_OS_WIN
            IniFile::SettingsLock settingsLock(m_file, kSettingsLockWaitMs);
            if (settingsLock.held()) {
                // A program that writes the file through QSettings alone may have written it since
                // the look above; it waits for this lock now.
                m_settings->sync();
                decided = decide(values, room, ini);
                if (decided != kWrite)
                    return decided;
                QMap<QString, QVariant> whole;
                if (wholeStore(values, whole)) {
                    const qint64 before = IniFile::modifiedMsecs(m_file);
                    const bool written = IniFile::rewrite(m_file, whole);
                    IniFile::stepModificationTime(m_file, before);
                    settingsLock.release();
                    ++g_syncs;
                    m_settings->sync(); // reads the rewrite in
                    return finished(written, values);
                }
            }
            // Another holder of QSettings' lock file, or a value only QSettings writes: through
            // QSettings, which waits for the lock file and syncs it.
            settingsLock.release();
#endif
        }
        // All of them, the unchanged ones too: the rewrite holds the whole group as decided here.
        for (const auto& v : values)
            m_settings->setValue(v.first, v.second);
        if (ini) {
            const qint64 before = IniFile::modifiedMsecs(m_file);
            // One atomic rewrite holds every value, before anyone is told of them.
            m_settings->sync();
            IniFile::stepModificationTime(m_file, before);
        }
        ++g_syncs;
        return finished(true, values);
    }

private:
    static constexpr int kWrite = -2;

    // kWrite when any value differs from the store and the write fits its room; else what write
    // returns (0 or kRefused).
    int decide(const Values& values, Room room, bool ini)
    {
        bool differs = false;
        qint64 growth = 0;
        for (const auto& v : values) {
            const QVariant stored = m_settings->value(v.first);
            if (alreadyStored(stored, v.second))
                continue;
            differs = true;
            if (ini) {
                growth += IniFile::lineCost(v.first, v.second) -
                          (stored.isValid() ? IniFile::lineCost(v.first, stored) : 0);
            }
        }
        if (!differs)
            return 0;
        // A write that does not grow the store always goes in. The registry has no such limit.
        const qint64 limit =
            room == Room::Reserved ? IniFile::kMaxSize : IniFile::kMaxSize - IniFile::kReservedRoom;
        if (ini && growth > 0 && QFileInfo(m_file).size() + growth > limit) {
            m_notes << QStringLiteral(
                           "store %1: a write of %2 more bytes would take it past %3 bytes; refused")
                           .arg(m_file)
                           .arg(growth)
                           .arg(limit);
            return kRefused;
        }
        return kWrite;
    }

#ifndef Q_OS_WIN
    // Every value of the store with values in place, when the library's own rewrite writes each of
    // them as QSettings would.
    bool wholeStore(const Values& values, QMap<QString, QVariant>& whole) const
    {
        const QStringList keys = m_settings->allKeys();
        for (const QString& key : keys)
            whole.insert(key, m_settings->value(key));
        for (const auto& v : values)
            whole.insert(v.first, v.second);
        for (auto it = whole.constBegin(); it != whole.constEnd(); ++it) {
            if (!IniFile::writable(it.key(), it.value()))
                return false;
        }
        return true;
    }
#endif

    int finished(bool written, const Values& values)
    {
        if (!written || m_settings->status() != QSettings::NoError) {
            m_notes << QStringLiteral("store %1 could not be written").arg(m_file);
            forgetSettings(m_storePath);
            m_settings = nullptr;
            return kRefused;
        }
        return values.size();
    }

    QString m_storePath;
    QString m_file;
    TumoPlatform::StoreLock m_lock;
    QStringList& m_notes;
    bool m_locked = false;
    QSettings* m_settings = nullptr;
};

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
    const bool ini = namesIniFile(storePath);
#ifdef Q_OS_WIN
    if (!ini)
        return storePath; // a registry key
    const QString path = QDir::fromNativeSeparators(storePath);
    if (QDir::isAbsolutePath(path))
        return QDir::cleanPath(path);
#else
    if (QDir::isAbsolutePath(storePath) && !storePath.contains(QLatin1Char('\\')))
        return QDir::cleanPath(storePath);
#endif
    // A key path, or a relative INI file: its parts become folders under the configuration
    // folder. "." and ".." are dropped so that no path reaches outside it.
    QStringList parts;
    const QStringList raw =
        storePath.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
    for (const QString& part : raw) {
        if (part != QLatin1String(".") && part != QLatin1String(".."))
            parts << part;
    }
    if (parts.isEmpty())
        parts << QStringLiteral("default");
    return configRoot() + QLatin1Char('/') + parts.join(QLatin1Char('/')) +
           (ini ? QString() : QStringLiteral(".ini"));
}

QVariant value(const QString& storePath, const QString& key, const QVariant& defaultValue)
{
    Notes notes;
    QMutexLocker access(&g_accessMutex);
    QSettings* settings = keptSettings(storePath, false, notes.lines());
    return settings ? settings->value(key, defaultValue) : defaultValue;
}

Values values(const QString& storePath, const QStringList& keys)
{
    Notes notes;
    QMutexLocker access(&g_accessMutex);
    // Registry values are read one by one: under the lock, so that no write falls between them.
    const QString file = settingsFile(storePath);
    TumoPlatform::StoreLock lock(lockName(file));
    if (!isIniFile(file))
        lock.acquire(kLockWaitMs);
    // In an INI file, one look at the file for all of them, as one rewrite left them.
    QSettings* settings = keptSettings(storePath, false, notes.lines());
    Values found;
    for (const QString& key : keys)
        found.append({key, settings ? settings->value(key) : QVariant()});
    return found;
}

int write(const QString& storePath, const Values& values, Room room)
{
    if (values.isEmpty())
        return 0;
    Notes notes;
    QMutexLocker access(&g_accessMutex);
    LockedStore store(storePath, notes.lines());
    return store.write(values, room);
}

QVariant valueOrCreate(const QString& storePath, const QString& key, const QVariant& created)
{
    const QVariant found = value(storePath, key);
    if (found.isValid() && !found.toString().isEmpty())
        return found;
    Notes notes;
    QMutexLocker access(&g_accessMutex);
    LockedStore store(storePath, notes.lines());
    if (store.settings()) {
        const QVariant stored = store.settings()->value(key);
        if (stored.isValid() && !stored.toString().isEmpty())
            return stored; // another process made it meanwhile
    }
    store.write({{key, created}}, Room::Reserved);
    return created; // also when it could not be written: this run goes on with it
}

qint64 storedSize(const QString& storePath, const QVariant& value)
{
    if (isIniFile(settingsFile(storePath)))
        return IniFile::valueCost(value);
    switch (value.userType()) {
    case QMetaType::QByteArray:
        return value.toByteArray().size();
    case QMetaType::QString:
        return (value.toString().size() + 1) * 2;
    default:
        return value.toString().size() * 2 + 8;
    }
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

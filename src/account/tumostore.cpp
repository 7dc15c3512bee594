#include "account/tumostore.h"

#include "account/tumolog.h"
#include "account/tumostore_form.h"
#include "platform/secretmemory.h"
#include "platform/storelock.h"
#include "platform/tokenprotection.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadStorage>

#include <atomic>
#include <map>
#include <memory>

namespace TumoStore {

namespace {

QString g_staticStorePath; // set by the host before the first TumoUser

// One store access at a time in this process: its threads share Qt's copy of each file, which a
// look at the file may read in anew between two values read together.
QMutex g_accessMutex;

// A path ending ".ini" is an INI file on every system; any other is in the system's own form.
const StoreForm& formOf(const QString& storePath)
{
    return namesIniFile(storePath) ? iniForm() : nativeForm();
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

// The settings objects a thread keeps, one per store file: deleted when the thread ends (the owner
// thread's when the application object goes).
struct KeptSettings
{
    std::map<QString, std::unique_ptr<QSettings>> byFile;
};
QThreadStorage<KeptSettings*> g_kept;

std::atomic<quint64> g_syncs{0};

// This thread's settings object for the store, up to date with it: a write by another process
// since the last access is seen. Null when the store cannot be used now (a file too large to read
// that could not be salvaged). locked: the caller holds the store lock.
QSettings* keptSettings(const QString& storePath, bool locked, QStringList& notes)
{
    if (!g_kept.hasLocalData())
        g_kept.setLocalData(new KeptSettings);
    const StoreForm& form = formOf(storePath);
    const QString file = form.settingsFile(storePath);
    return form.open(file, g_kept.localData()->byFile[file], locked, notes);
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
        : m_storePath(storePath), m_form(formOf(storePath)), m_file(m_form.settingsFile(storePath)),
          m_lock(lockName(m_file)), m_notes(notes)
    {
        m_form.prepare(m_file); // the folder the lock file goes in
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

    QSettings* settings() const { return m_settings; }

    // The values, when any differs from what the store holds: all of them in one write.
    int write(const Values& values, Room room)
    {
        if (!m_settings) {
            if (m_locked)
                m_notes << QStringLiteral("store %1 cannot be read; not written").arg(m_file);
            return kRefused;
        }
        StoreForm::Outcome outcome = m_form.decide(m_file, *m_settings, values, room, m_notes);
        if (outcome == StoreForm::Outcome::Write)
            outcome = m_form.write(m_file, *m_settings, values, room, m_notes);
        switch (outcome) {
        case StoreForm::Outcome::Unchanged:
            return 0;
        case StoreForm::Outcome::Written:
        case StoreForm::Outcome::Failed:
            ++g_syncs;
            if (outcome == StoreForm::Outcome::Written && m_settings->status() == QSettings::NoError)
                return values.size();
            m_notes << QStringLiteral("store %1 could not be written").arg(m_file);
            forgetSettings(m_storePath);
            m_settings = nullptr;
            return kRefused;
        case StoreForm::Outcome::Refused:
        case StoreForm::Outcome::Write:
            break;
        }
        return kRefused;
    }

private:
    QString m_storePath;
    const StoreForm& m_form;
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

bool namesIniFile(const QString& storePath)
{
    return storePath.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive);
}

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
    return formOf(storePath).settingsFile(storePath);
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
    // Values read one by one are read under the lock, so that no write falls between them.
    TumoPlatform::StoreLock lock(lockName(settingsFile(storePath)));
    if (formOf(storePath).readsUnderLock())
        lock.acquire(kLockWaitMs);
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
    return formOf(storePath).storedSize(value);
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

StoreForm::Outcome StoreForm::decide(const QString& file, QSettings& settings, const Values& values,
                                     Room room, QStringList& notes) const
{
    bool differs = false;
    qint64 growth = 0;
    for (const auto& v : values) {
        const QVariant stored = settings.value(v.first);
        if (alreadyStored(stored, v.second))
            continue;
        differs = true;
        growth += lineCost(v.first, v.second) - (stored.isValid() ? lineCost(v.first, stored) : 0);
    }
    if (!differs)
        return Outcome::Unchanged;
    return fits(file, growth, room, notes) ? Outcome::Write : Outcome::Refused;
}

} // namespace TumoStore

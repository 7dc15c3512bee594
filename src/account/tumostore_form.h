#ifndef TUMOSTORE_FORM_H
#define TUMOSTORE_FORM_H

#include "account/tumostore.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

// The forms a store takes, behind one interface, so that tumostore.cpp reads the same on every
// system. Used by the store's files only:
//   tumostore_ini.cpp    IniForm: an INI file the library writes itself (every system)
//   tumostore_linux.cpp  every store path names an INI file; the store lock is a lock file
//   tumostore_win.cpp    RegistryForm: a key of the registry through QSettings' native format;
//                        the store lock is a mutex of the user's session
// Lines to log are handed back in notes, to be logged once every lock is released.
namespace TumoStore {

// How long an access waits for another process's write of the same store. A write takes
// milliseconds; a holder this slow hangs, and the access gives up rather than hold the owner thread.
constexpr int kLockWaitMs = 10000;

class StoreForm
{
public:
    // What a write decided, or did.
    enum class Outcome {
        Unchanged, // every value is stored already
        Refused,   // the store would pass its limit (noted)
        Write,     // decided: the values are to be written
        Written,   // one write holds them all
        Failed,    // the write did not go through
    };

    virtual ~StoreForm() = default;

    // The settings file a store path maps to (for a registry key, the key itself).
    virtual QString settingsFile(const QString& storePath) const = 0;
    // Makes what the store lock needs before it is taken (the INI file's folder).
    virtual void prepare(const QString& file) const = 0;
    // The settings object kept, made or brought up to date with the store for an access; null when the
    // store cannot be used now. locked: the caller holds the store lock.
    virtual QSettings* open(const QString& file, std::unique_ptr<QSettings>& kept, bool locked,
                            QStringList& notes) const = 0;
    // Whether values read together need the store lock: the registry reads them one by one.
    virtual bool readsUnderLock() const = 0;
    // What key and value take of the store's room, and whether growth more of it fits.
    virtual qint64 lineCost(const QString& key, const QVariant& value) const = 0;
    virtual bool fits(const QString& file, qint64 growth, Room room, QStringList& notes) const = 0;
    // What value costs as the store holds it (TumoStore::storedSize).
    virtual qint64 storedSize(const QVariant& value) const = 0;

    // Unchanged when every value is stored already, Refused when the change does not fit, else Write.
    Outcome decide(const QString& file, QSettings& settings, const Values& values, Room room,
                   QStringList& notes) const;
    // Writes values, decided to differ, all in one write: Written or Failed; Unchanged or Refused when
    // a look taken again under a further lock decides otherwise. Call it holding the store lock.
    virtual Outcome write(const QString& file, QSettings& settings, const Values& values, Room room,
                          QStringList& notes) const = 0;
};

// Whether a store path names an INI file on every system: it ends ".ini", in any case.
bool namesIniFile(const QString& storePath);
// The form of a store path ending ".ini" on every system.
const StoreForm& iniForm();
// The form of every other store path on this system.
const StoreForm& nativeForm();

// The name of the store lock of a settings file (TumoPlatform::StoreLock): on Linux a file beside
// the INI file; on Windows a mutex of the session.
std::string lockName(const QString& file);

} // namespace TumoStore

#endif // TUMOSTORE_FORM_H

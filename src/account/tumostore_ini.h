#ifndef TUMOSTORE_INI_H
#define TUMOSTORE_INI_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class QSettings;

// The store's INI file beside QSettings (every store on Linux, a path ending ".ini" on Windows): its
// folders, its size, what its values cost in it, and what killed processes leave beside it. Used by
// the store's INI form (tumostore_form.h, in tumostore_ini.cpp); lines to log are handed back in
// notes, to be logged once every lock is released.
namespace TumoStore {
namespace IniFile {

// A store holds a few sessions and kept profiles; QSettings reads a larger file whole at every
// change (100 MB took 43 s and 3 GB), so such a file is salvaged before it is read.
constexpr qint64 kMaxSize = 16 * 1024 * 1024;
// Of that, the room only the session, the installation id and the expiry may take: a store full of
// kept profiles or host values still takes the next sign-in.
constexpr qint64 kReservedRoom = 1024 * 1024;

// Creates the missing folders of the chain owner-only, and the file itself when it does not exist
// (never replacing one another process has just made).
void prepare(const QString& file);

// Notes, once per process and file, files beside the store named like a rewrite QSettings left
// behind when its process was killed. They are left alone: a host's own file may look the same.
void noteLeftovers(const QString& file, QStringList& notes);

// For a file above kMaxSize: writes a store of the lines worth keeping (the session, the ids, the
// expiries and every value of moderate size) in its place and keeps the whole file aside under a
// name of its own. Reads a bounded part of the file. Call it holding the store lock. False when it
// could not be done; the file is then left as it was.
bool salvage(const QString& file, QStringList& notes);

// Removes QSettings' lock file when it is provably abandoned: one file, empty (its holder never
// said who it is), held by nobody, and so for longer than any live holder takes between creating
// and holding it. Waits twice that long at most. Call it holding the store lock.
void clearAbandonedLock(const QString& file, QStringList& notes);

// QSettings' lock file of the store (<file>.lock), taken the way QLockFile takes it, so that a program
// writing the file through QSettings waits for it and judges its holder by the same lines, but
// without the data sync QLockFile makes of it: a lock file is worthless after a crash (its holder is
// gone), so nothing in it needs to reach the disk. Taken only when there is none: one that exists is
// left to QLockFile, which judges it by its holder and age: one still there after waitMs.
#ifndef Q_OS_WIN
class SettingsLock
{
public:
    SettingsLock(const QString& file, int waitMs);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    bool held() const { return m_fd >= 0; }
    void release();

private:
    bool take();

    QByteArray m_name;
    QByteArray m_folder;
    QByteArray m_holder; // what goes into the file, made once for all the looks
    int m_fd = -1;
    bool m_busy = false; // the last take() found the lock file there
};
#endif

// Whether rewrite() writes key and value exactly as QSettings would: a key in the form QSettings
// keeps it, and a value of the kinds the store holds (text, bytes, numbers, lists of text, no
// value). Others go through QSettings itself.
bool writable(const QString& key, const QVariant& value);

// The whole store as QSettings writes it in an INI file: the root's values under [General] first,
// then every group in order, its keys in order. Only for values writable() accepts.
QByteArray iniText(const QMap<QString, QVariant>& values);

// Replaces the file with iniText(values): a temporary file beside it (QSaveFile, which keeps the
// file's mode), one data sync of it, the rename over the file and a sync of the folder, so that
// the rename itself is on disk before anyone is told. Call it holding the store lock and the
// SettingsLock. False when any step failed; the file is then as it was, or as it is renamed.
#ifndef Q_OS_WIN
bool rewrite(const QString& file, const QMap<QString, QVariant>& values);
#endif

// The file's modification time in milliseconds, as QSettings compares it; -1 when there is none.
qint64 modifiedMsecs(const QString& file);
// Moves the modification time of a file just rewritten past before, when it is not already:
// QSettings sees a change only in size or time, and a rewrite of the same size within the clock's
// granularity would otherwise go unseen by every other process.
void stepModificationTime(const QString& file, qint64 before);
// Reads the file into kept (made when there is none) so that what QSettings read is the file as
// it is now. QSettings reads a file, unlocked, before it takes the size and time it compares later:
// a file renamed over it in between leaves it with the old values and the new file's size and time,
// and it would not read the file again until the next change. A file changed across the read has
// its time stepped and is read again, three times at most.
void readInto(const QString& file, std::unique_ptr<QSettings>& kept);

// Seams for tests (docs/design.md, "Test seams").
namespace Testing {
// Called by readInto() after each read, before it looks at the file again (none in production).
using AfterRead = void (*)(const QString& file);
void setAfterRead(AfterRead afterRead);
} // namespace Testing

// The characters a value takes in the file as QSettings writes it, with its key and line end.
qint64 lineCost(const QString& key, const QVariant& value);
// The characters the value alone takes.
qint64 valueCost(const QVariant& value);

} // namespace IniFile
} // namespace TumoStore

#endif // TUMOSTORE_INI_H

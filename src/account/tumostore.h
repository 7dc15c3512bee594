#ifndef TUMOSTORE_H
#define TUMOSTORE_H

#include "account/tumosecret.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

// Where the local store lives and how the token is kept in it.
//
// A store path ending ".ini" (in any case) names an INI file on every system: an absolute one the
// file itself, a relative one a file under the per-user configuration folder. Any other path is a
// registry key on Windows, opened in the native format; elsewhere it is an INI file too: an
// absolute path names the file itself, a registry-style path ("HKEY_CURRENT_USER\…", or any
// relative path) maps to a file under the per-user configuration folder, so host code written for
// Windows runs unchanged. Store files are readable by their user only, because they hold the
// protected token.
//
// Each thread keeps one settings object per store file, so that an access costs a look at the
// file's size and time rather than a new object. A write compares and writes under a lock shared
// by every process of the user (a lock file beside the INI file, a named mutex for the registry).
namespace TumoStore {

// The registry key every host of one user shares when it sets no store path of its own.
QString defaultStorePath();
void setStaticStorePath(const QString& path);
QString staticStorePath();

// The settings file a store path maps to (for a registry key, the key itself).
QString settingsFile(const QString& storePath);

// Keys name their group as "group/key" (the user's group is the t_id in decimal).
using Values = QList<QPair<QString, QVariant>>;

// A value as the store holds it now: another process's write since the last access is seen.
QVariant value(const QString& storePath, const QString& key, const QVariant& defaultValue = QVariant());
// Values as one write left them, together: never the t_id of one session beside the token of
// another.
Values values(const QString& storePath, const QStringList& keys);

// How much of the store's room a write may take. In an INI file an ordinary write stops short of
// a reserve that only the session, the installation id and the expiry may use, so that a store
// filled with kept profiles or host values still takes the next sign-in. The registry has no
// such limit.
enum class Room { Ordinary, Reserved };
// What write returns for a write it refused: the store would pass its limit, another process held
// it too long, or it could not be written. The refusal is logged.
constexpr int kRefused = -1;

// Compares values with the store as it is, under a lock every process of the user takes, and when
// any of them differs writes all of them, in one durable rewrite; none when every one is already
// stored: a reply that changes nothing costs no write. In an INI file either all of them land or,
// when the process dies on the way, none (registry values are set one by one). Returns how many
// were written, or kRefused.
int write(const QString& storePath, const Values& values, Room room = Room::Ordinary);

// The value of key; when the store holds none, created is written (as a reserved write) and
// returned. Decided under the store's lock: two processes starting at once agree on one value.
QVariant valueOrCreate(const QString& storePath, const QString& key, const QVariant& created);

// What value costs as the store holds it: in an INI file the text QSettings writes (a byte of
// non-ASCII text in a byte array takes four characters), in the registry its data.
qint64 storedSize(const QString& storePath, const QVariant& value);

namespace Testing {
// The durable rewrites this process has made (on Linux each writes a temporary file, syncs its data,
// renames it over the store and syncs the folder).
quint64 syncCount();
} // namespace Testing

// The "token" value as written: the UTF-8 token protected with the user's key, or an empty string.
// The clear copy made on the way is wiped.
QVariant protectToken(const TumoSecret& token);
// The token from a stored "token" value: a byte array is unprotected, a string is a clear token
// kept from an older store, anything unreadable is no token. The clear bytes made on the way are
// wiped; the text returned is the caller's to wipe (TumoSecret::wipe).
QString tokenFromStored(const QVariant& stored);

} // namespace TumoStore

#endif // TUMOSTORE_H

#ifndef TUMOSTORE_H
#define TUMOSTORE_H

#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

// Where the local store lives and how the token is kept in it.
//
// On Windows the store path is a registry key, opened in the native format. Elsewhere it is an INI
// file: an absolute store path names the file itself; a registry-style path ("HKEY_CURRENT_USER\…",
// or any relative path) maps to a file under the per-user configuration folder, so host code
// written for Windows runs unchanged. Store files are readable by their user only, because they
// hold the protected token.
namespace TumoStore {

// The registry key every host of one user shares when it sets no store path of its own.
QString defaultStorePath();
void setStaticStorePath(const QString& path);
QString staticStorePath();

// The settings file a store path maps to (the path itself on Windows).
QString settingsFile(const QString& storePath);

// Opens the store at storePath; with a group, inside it (the user's group is the t_id in decimal).
std::unique_ptr<QSettings> open(const QString& storePath, const QString& group = QString());

// The "token" value as written: the UTF-8 token protected with the user's key, or an empty string.
QVariant protectToken(const QString& token);
// The token from a stored "token" value: a byte array is unprotected, a string is a clear token
// kept from an older store, anything unreadable is no token.
QString tokenFromStored(const QVariant& stored);

} // namespace TumoStore

#endif // TUMOSTORE_H

#include "account/tumostore.h"

#include "account/tumolog.h"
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

std::unique_ptr<QSettings> open(const QString& storePath, const QString& group)
{
#ifdef Q_OS_WIN
    auto settings = std::make_unique<QSettings>(storePath, QSettings::NativeFormat);
#else
    const QString file = settingsFile(storePath);
    refuseOversized(file);
    removeStaleRewrites(file);
    prepareFile(file);
    auto settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
#endif
    if (!group.isEmpty())
        settings->beginGroup(group);
    return settings;
}

QVariant protectToken(const QString& token)
{
    if (token.isEmpty())
        return QString();
    useKeyFolder();
    const QByteArray utf8 = token.toUtf8();
    const TumoPlatform::Bytes plain(utf8.begin(), utf8.end());
    TumoPlatform::Bytes blob;
    if (!TumoPlatform::protectSecret(plain, blob)) {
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
    return QString::fromUtf8(reinterpret_cast<const char*>(plain.data()), int(plain.size()));
}

} // namespace TumoStore

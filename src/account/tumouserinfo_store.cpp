// The local store as the account-service object uses it: the store path, the root and the user's
// group, the installation id, the session and the expiry.

#include "account/tumouserinfo.h"

#include "account/tumostore.h"

#include <QUuid>

namespace {

QString storeKey(const QString& key, bool inUserGroup, qint64 tid)
{
    return inUserGroup ? QStringLiteral("%1/%2").arg(tid).arg(key) : key;
}

} // namespace

QString TumoUserInfo::storePath() const
{
    const QString path = TumoStore::staticStorePath();
    return path.isEmpty() ? TumoStore::defaultStorePath() : path;
}

QVariant TumoUserInfo::storeValue(const QString& key, const QVariant& defaultValue, bool inUserGroup) const
{
    return TumoStore::value(storePath(), storeKey(key, inUserGroup, m_nTid), defaultValue);
}

void TumoUserInfo::setStoreValue(const QString& key, const QVariant& value, bool inUserGroup)
{
    setStoreValues({{key, value}}, inUserGroup);
}

QString TumoUserInfo::installationId()
{
    if (!m_strUserId.isEmpty())
        return m_strUserId;
    m_strUserId = storeValue(QStringLiteral("userid"), QString(), false).toString();
    if (m_strUserId.isEmpty()) {
        m_strUserId = QUuid::createUuid()
                          .toString()
                          .remove(QLatin1Char('{'))
                          .remove(QLatin1Char('}'))
                          .remove(QLatin1Char('-'));
        setStoreValue(QStringLiteral("userid"), m_strUserId, false);
    }
    return m_strUserId;
}

void TumoUserInfo::setStoreValues(const QList<QPair<QString, QVariant>>& values, bool inUserGroup)
{
    TumoStore::Values keyed;
    for (const auto& value : values)
        keyed.append({storeKey(value.first, inUserGroup, m_nTid), value.second});
    TumoStore::write(storePath(), keyed);
}

void TumoUserInfo::loadSession()
{
    // Both from one reading of the store, as they were written.
    const TumoStore::Values session =
        TumoStore::values(storePath(), {QStringLiteral("tid"), QStringLiteral("token")});
    m_nTid = session.at(0).second.toLongLong();
    QString token = TumoStore::tokenFromStored(session.at(1).second);
    m_strToken = TumoSecret(token);
    TumoSecret::wipe(token); // a clear token of an older store, shared with the store's cache, stays
}

void TumoUserInfo::saveSession()
{
    const QVariant token = TumoStore::protectToken(m_strToken);
    setStoreValues({{QStringLiteral("tid"), m_nTid}, {QStringLiteral("token"), token}}, false);
}

void TumoUserInfo::saveExpire()
{
    setStoreValue(QStringLiteral("expire"), m_userInfo.nExpire, true);
}

qint64 TumoUserInfo::storedExpire() const
{
    return storeValue(QStringLiteral("expire"), 0, true).toLongLong();
}

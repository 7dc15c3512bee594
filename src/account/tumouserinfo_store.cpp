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
    // Two hosts starting at once on a clean machine keep the one the first of them stored.
    const QString created = QUuid::createUuid()
                                .toString()
                                .remove(QLatin1Char('{'))
                                .remove(QLatin1Char('}'))
                                .remove(QLatin1Char('-'));
    m_strUserId = TumoStore::valueOrCreate(storePath(), QStringLiteral("userid"), created).toString();
    return m_strUserId;
}

bool TumoUserInfo::setStoreValues(const QList<QPair<QString, QVariant>>& values, bool inUserGroup,
                                  TumoStore::Room room)
{
    TumoStore::Values keyed;
    for (const auto& value : values)
        keyed.append({storeKey(value.first, inUserGroup, m_nTid), value.second});
    return TumoStore::write(storePath(), keyed, room) != TumoStore::kRefused;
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
    setStoreValues({{QStringLiteral("tid"), m_nTid}, {QStringLiteral("token"), token}}, false,
                   TumoStore::Room::Reserved);
}

void TumoUserInfo::saveExpire()
{
    setStoreValues({{QStringLiteral("expire"), m_userInfo.nExpire}}, true, TumoStore::Room::Reserved);
}

qint64 TumoUserInfo::storedExpire() const
{
    return storeValue(QStringLiteral("expire"), 0, true).toLongLong();
}

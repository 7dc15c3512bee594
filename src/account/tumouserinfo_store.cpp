// The local store as the account-service object uses it: the store path, the root and the user's
// group, the installation id, the session and the expiry.

#include "account/tumouserinfo.h"

#include "account/tumostore.h"

#include <QSettings>
#include <QUuid>

QString TumoUserInfo::storePath() const
{
    const QString path = TumoStore::staticStorePath();
    return path.isEmpty() ? TumoStore::defaultStorePath() : path;
}

QVariant TumoUserInfo::storeValue(const QString& key, const QVariant& defaultValue, bool inUserGroup) const
{
    const auto settings = TumoStore::open(storePath(), inUserGroup ? QString::number(m_nTid) : QString());
    return settings->value(key, defaultValue);
}

void TumoUserInfo::setStoreValue(const QString& key, const QVariant& value, bool inUserGroup)
{
    const auto settings = TumoStore::open(storePath(), inUserGroup ? QString::number(m_nTid) : QString());
    settings->setValue(key, value);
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
    const auto settings = TumoStore::open(storePath(), inUserGroup ? QString::number(m_nTid) : QString());
    for (const auto& value : values)
        settings->setValue(value.first, value.second);
}

void TumoUserInfo::loadSession()
{
    // Both from one reading of the store, as they were written.
    const auto settings = TumoStore::open(storePath());
    m_nTid = settings->value(QStringLiteral("tid")).toLongLong();
    const QVariant token = settings->value(QStringLiteral("token"));
    m_strToken = TumoStore::tokenFromStored(token);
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

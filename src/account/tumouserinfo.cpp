#include "tumouserinfo.h"

#include "tumocurldownload.h"
#include "tumolog.h"
#include "tumoservers.h"
#include "tumostore.h"

#include <QMutexLocker>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <cmath>

TumoUserInfo::TumoUserInfo()
{
    clearUserInfo(m_userInfo);
    m_nTid = storeValue(QStringLiteral("tid"), QVariant(), false).toLongLong();
    m_strToken = TumoStore::tokenFromStored(storeValue(QStringLiteral("token"), QVariant(), false));
    installationId();
}

TumoUserInfo::~TumoUserInfo()
{
    releaseTransfer(m_pInfoDownload);
    releaseTransfer(m_pUpdateDownload);
}

bool TumoUserInfo::init(Tumo::ServerURL server, Callback callback, void* userData)
{
    m_nServer = server;
    m_pfnCallback = callback;
    m_pUserData = userData;
    const QString baseUrl = TumoServers::baseUrl(server);
    if (baseUrl.isEmpty())
        return false; // unknown server: the previous base URL stays
    m_strBaseUrl = baseUrl;
    return true;
}

void TumoUserInfo::setProductID(int id, const QString& name)
{
    m_nProductId = id;
    m_strProductName = name;
}

QString TumoUserInfo::apiVersion() const
{
    return m_nServer < 2 ? QStringLiteral("v7") : QStringLiteral("v8");
}

bool TumoUserInfo::resetCallback(Callback callback, void* userData)
{
    m_pfnCallback = callback;
    m_pUserData = userData;
    return true;
}

int TumoUserInfo::initResult() const
{
    QMutexLocker locker(&m_mtxInitResult);
    return m_nInitResult;
}

int TumoUserInfo::loginResult() const
{
    QMutexLocker locker(&m_mtxLoginResult);
    return m_nLoginResult;
}

int TumoUserInfo::loadInfoResult() const
{
    QMutexLocker locker(&m_mtxLoadInfoResult);
    return m_nLoadInfoResult;
}

int TumoUserInfo::updateResult() const
{
    QMutexLocker locker(&m_mtxUpdateResult);
    return m_nUpdateResult;
}

void TumoUserInfo::setInitResult(int value)
{
    QMutexLocker locker(&m_mtxInitResult);
    m_nInitResult = value;
}

void TumoUserInfo::setLoginResult(int value)
{
    QMutexLocker locker(&m_mtxLoginResult);
    m_nLoginResult = value;
}

void TumoUserInfo::setLoadInfoResult(int value)
{
    QMutexLocker locker(&m_mtxLoadInfoResult);
    m_nLoadInfoResult = value;
}

void TumoUserInfo::setUpdateResult(int value)
{
    QMutexLocker locker(&m_mtxUpdateResult);
    m_nUpdateResult = value;
}

// Every result is set (and its lock released) before this is called.
void TumoUserInfo::callBack(int code)
{
    if (m_pfnCallback)
        m_pfnCallback(code, m_pUserData);
}

qint64 TumoUserInfo::readInt64(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        return ok ? number : 0;
    }
    if (!value.isDouble())
        return 0;
    // Integers keep all 64 bits through the variant; other numbers are rounded when in range.
    const QVariant variant = value.toVariant();
    if (variant.userType() == QMetaType::LongLong)
        return variant.toLongLong();
    const double number = std::round(value.toDouble());
    return std::isfinite(number) && std::fabs(number) < 9.2e18 ? qint64(number) : 0;
}

void TumoUserInfo::installSession(const QJsonObject& reply)
{
    m_nTid = readInt64(reply.value(QLatin1String("t_id")));
    m_strToken = reply.value(QLatin1String("token")).toString();
    setLoginResult(0);
    callBack(3);
    if (m_bStop)
        return; // the session stays in memory only
    saveSession();
    QTimer::singleShot(1, this, &TumoUserInfo::slLoadUserInfo);
}

void TumoUserInfo::clearUserInfo(UserInfo& info)
{
    info = UserInfo();
}

// --- Local store ---------------------------------------------------------------------------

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

void TumoUserInfo::saveSession()
{
    setStoreValue(QStringLiteral("tid"), m_nTid, false);
    setStoreValue(QStringLiteral("token"), TumoStore::protectToken(m_strToken), false);
}

void TumoUserInfo::saveExpire()
{
    setStoreValue(QStringLiteral("expire"), m_userInfo.nExpire, true);
}

qint64 TumoUserInfo::storedExpire() const
{
    return storeValue(QStringLiteral("expire"), 0, true).toLongLong();
}

// --- Requests and replies ------------------------------------------------------------------

void TumoUserInfo::releaseTransfer(TumoCurlDownload*& transfer)
{
    if (!transfer)
        return;
    QObject::disconnect(transfer, nullptr, nullptr, nullptr);
    transfer->cancel();
    transfer->deleteLater();
    transfer = nullptr;
}

QJsonDocument TumoUserInfo::parseReply(const QByteArray& body)
{
    QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isNull()) {
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        document = QJsonDocument::fromBinaryData(body, QJsonDocument::Validate);
        QT_WARNING_POP
    }
    return document;
}

QString TumoUserInfo::requestUrl(const QString& path) const
{
    return QStringLiteral("%1/%2/%3").arg(m_strBaseUrl, apiVersion(), path);
}

QByteArray TumoUserInfo::formBody(const FormFields& fields, bool withSession)
{
    // The token is encoded like every other value: sent raw, a "&", "=" or "+" in it would add
    // fields or change in the server's form decoding.
    auto field = [](const QString& name, const QString& value) {
        return QStringLiteral("%1=%2").arg(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    QStringList parts;
    parts << field(QStringLiteral("e_id"), installationId());
    if (withSession) {
        parts << field(QStringLiteral("t_id"), QString::number(m_nTid));
        parts << field(QStringLiteral("token"), m_strToken);
    }
    for (const auto& f : fields)
        parts << field(f.first, f.second);
    return parts.join(QLatin1Char('&')).toLatin1();
}

QString TumoUserInfo::userAgent() const
{
    return QStringLiteral("%1/%2").arg(m_nProductId).arg(m_strProductName);
}

TumoCurlDownload* TumoUserInfo::newTransfer(TumoCurlDownload*& field)
{
    releaseTransfer(field);
    field = new TumoCurlDownload(userAgent(), this);
    return field;
}

TumoCurlDownload* TumoUserInfo::currentTransfer(TumoCurlDownload* field) const
{
    auto* transfer = qobject_cast<TumoCurlDownload*>(sender());
    return field && transfer == field ? transfer : nullptr;
}

TumoUserInfo::Reply TumoUserInfo::readReply(TumoCurlDownload* field, bool succeeded, QJsonObject* object,
                                            int* error)
{
    TumoCurlDownload* transfer = currentTransfer(field);
    if (!transfer)
        return Reply::Stale;
    if (!succeeded)
        return Reply::NetworkError;
    const QJsonDocument document = parseReply(transfer->replyData());
    if (document.isNull())
        return Reply::NoDocument;
    *object = document.object();
    if (object->isEmpty())
        return Reply::EmptyObject;
    *error = object->value(QLatin1String("error")).toInt(0);
    return *error == 0 ? Reply::Accepted : Reply::Refused;
}

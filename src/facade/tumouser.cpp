// The exported facade: creates the account-service object of the login type and forwards to it.

#include "tumouser.h"

#include "account/tumoaccountorigins.h"
#include "account/tumolog.h"
#include "account/tumostore.h"
#include "account/tumouserinfo.h"
#include "facade/tumouser_p.h"
#include "login/tumophoneprivate.h"
#include "login/tumoweixinprivate.h"
#include "transfer/tumoproxy.h"
#include "transfer/tumotrust.h"

namespace {

// Picks the class behind the facade. Callers hold it as a TumoUserInfo, so what a login type adds
// has to be reached with a qobject_cast, as getAuthCode() and reloadQrcode() do.
std::unique_ptr<TumoUserInfo> createAccountObject(Tumo::LT type)
{
    // Without a default label, compilers can warn when a new login type has no case here.
    switch (type) {
    case Tumo::LT_Account:
        return std::make_unique<TumoUserInfo>();
    case Tumo::LT_Weixin:
        return std::make_unique<TumoWeixinPrivate>();
    case Tumo::LT_Phone:
        return std::make_unique<TumoPhonePrivate>();
    }
    // Reached for a number cast to the enum that matches no case. The facade then holds no object,
    // and its members test for that before forwarding.
    return nullptr;
}

// Every facade member answers this when it holds no object.
const int kNoObjectResult = 1;
// The same -1 that logout() puts into the error codes, so the code alone does not tell a missing
// object from a request without an answer.
const int kNoObjectError = -1;

} // namespace

TumoUser::TumoUser(Tumo::LT type) : m_pInfo(createAccountObject(type)) {}

// Defined here, where TumoUserInfo is a complete type, because the unique_ptr needs that to delete
// the object.
TumoUser::~TumoUser() = default;

QObject* TumoUserAccess::accountObject(const TumoUser& user)
{
    return user.m_pInfo.get();
}

// Applies to the whole process. TumoUserInfo asks for the path at each store access, so existing
// objects follow a change too, and an empty path selects the default store. An installation id
// that an object has already read stays cached in it.
void TumoUser::setLInfoSavePath(const QString& path)
{
    TumoStore::setStaticStorePath(path);
}

// Despite its name this installs the receiver of log messages; logout() does not call it.
void TumoUser::setLogoutCallBack(void (*callback)(char*))
{
    setLogCallback(callback);
}

bool TumoUser::setServerOrigin(Tumo::ServerURL server, const QString& origin)
{
    return TumoAccountOrigins::setOrigin(server, origin);
}

void TumoUser::clearServerOrigin(Tumo::ServerURL server)
{
    TumoAccountOrigins::clearOrigin(server);
}

QString TumoUser::serverOrigin(Tumo::ServerURL server)
{
    return TumoAccountOrigins::baseUrl(server, false);
}

// The caller gets just false on a refusal; the reason goes to the log.
bool TumoUser::setCaBundle(const QString& path)
{
    QString why;
    if (TumoTrust::setRuntimeBundle(path, &why))
        return true;
    logMessage(QStringLiteral("refused the CA bundle \"%1\": %2").arg(path, why));
    return false;
}

void TumoUser::clearCaBundle()
{
    TumoTrust::clearRuntimeBundle();
}

QString TumoUser::caBundle()
{
    return TumoTrust::configuredBundle();
}

bool TumoUser::setProxy(Tumo::Proxy mode, const QString& origin, const QString& user, const QString& password)
{
    QString why;
    if (TumoProxy::set(mode, origin, user, password, &why))
        return true;
    // Unlike the CA bundle message, this one adds none of the arguments, since a password is among
    // them.
    logMessage(QStringLiteral("refused the proxy setting: %1").arg(why));
    return false;
}

Tumo::Proxy TumoUser::proxy()
{
    return static_cast<Tumo::Proxy>(TumoProxy::mode());
}

QString TumoUser::proxyOrigin()
{
    return TumoProxy::origin();
}

// A virtual call: with the Weixin type it also requests the first QR code, and with the phone type
// it returns false when no server is known.
bool TumoUser::init(Tumo::ServerURL server, Tumo::CallbackFunction callback, void* userData)
{
    return m_pInfo ? m_pInfo->init(server, callback, userData) : false;
}

bool TumoUser::resetCallback(Tumo::CallbackFunction callback, void* userData)
{
    return m_pInfo ? m_pInfo->resetCallback(callback, userData) : false;
}

int TumoUser::initResult()
{
    return m_pInfo ? m_pInfo->initResult() : kNoObjectResult;
}

int TumoUser::initErrorCode()
{
    return m_pInfo ? m_pInfo->initErrorCode() : kNoObjectError;
}

int TumoUser::LoginResult()
{
    return m_pInfo ? m_pInfo->loginResult() : kNoObjectResult;
}

int TumoUser::loginErrorcode()
{
    return m_pInfo ? m_pInfo->loginErrorCode() : kNoObjectError;
}

int TumoUser::LoadInfoResult()
{
    return m_pInfo ? m_pInfo->loadInfoResult() : kNoObjectResult;
}

int TumoUser::loadInfoErrorCode()
{
    return m_pInfo ? m_pInfo->loadInfoErrorCode() : kNoObjectError;
}

int TumoUser::UpdateResult()
{
    return m_pInfo ? m_pInfo->updateResult() : kNoObjectResult;
}

int TumoUser::updateErrorCode()
{
    return m_pInfo ? m_pInfo->updateErrorCode() : kNoObjectError;
}

void TumoUser::stop()
{
    if (m_pInfo)
        m_pInfo->stop();
}

int TumoUser::productID()
{
    return m_pInfo ? m_pInfo->productID() : 0;
}

void TumoUser::setProductID(int id, QString name)
{
    if (m_pInfo)
        m_pInfo->setProductID(id, name);
}

// Reads the root of the store, not the user's group: with tid 42 the key "a" stays "a" and does
// not become "42/a". Without an object the answer is an invalid QVariant, not defaultValue.
QVariant TumoUser::valueUnderGuid(const QString& key, QVariant defaultValue)
{
    return m_pInfo ? m_pInfo->storeValue(key, defaultValue, false) : QVariant();
}

void TumoUser::setValueUnderGuid(const QString& key, QVariant value)
{
    if (m_pInfo)
        m_pInfo->setStoreValue(key, value, false);
}

bool TumoUser::testLogin()
{
    return m_pInfo ? m_pInfo->testLogin() : false;
}

bool TumoUser::getUserInfo(UserInfo& info)
{
    return m_pInfo ? m_pInfo->getUserInfo(info) : false;
}

void TumoUser::reLoadUserInfo()
{
    if (m_pInfo)
        m_pInfo->reLoadUserInfo();
}

void TumoUser::updateUserInfo(const UserInfo* info)
{
    if (m_pInfo)
        m_pInfo->updateUserInfo(info);
}

bool TumoUser::logout()
{
    return m_pInfo ? m_pInfo->logout() : false;
}

// The cast gives null for another login type as well as for no object, and both answer false. True
// means that the request was started; its outcome comes later through the init result and the
// callback.
bool TumoUser::getAuthCode(const QString& phoneNumber, const QString& countryCode)
{
    auto* phone = qobject_cast<TumoPhonePrivate*>(m_pInfo.get());
    return phone ? phone->getAuthCode(phoneNumber, countryCode) : false;
}

bool TumoUser::login(const QString& authCode)
{
    auto* phone = qobject_cast<TumoPhonePrivate*>(m_pInfo.get());
    return phone ? phone->login(authCode) : false;
}

// Does nothing for another login type. A new code does not cancel the older ones at once, because
// the Weixin object keeps polling its recent keys.
void TumoUser::reloadQrcode()
{
    if (auto* weixin = qobject_cast<TumoWeixinPrivate*>(m_pInfo.get()))
        weixin->requestQrCode();
}

// Empty for another login type and until the first image has been downloaded.
QByteArray TumoUser::weichatQrCodeImage()
{
    auto* weixin = qobject_cast<TumoWeixinPrivate*>(m_pInfo.get());
    return weixin ? weixin->weichatQrCodeImage() : QByteArray();
}

// The account-service object itself: construction, server choice, the result codes and the host
// callback, and the session a sign-in installs.

#include "account/tumouserinfo.h"

#include "account/tumoaccountorigins.h"
#include "account/tumolog.h"
#include "account/tumostore.h"
#include "transfer/tumocurldownload.h"

#include <QMutexLocker>
#include <QTimer>

TumoUserInfo::TumoUserInfo()
{
    // The first user readies the trust on a thread of its own while the host goes on, so that the
    // first request costs what later ones do.
    TumoCurlDownload::warmUp();
    clearUserInfo(m_userInfo);
    loadSession();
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
    if (server < Tumo::SU_Primary || server > Tumo::SU_SecondarySandbox)
        return false; // unknown server: the previous base URL stays
    // A setting that is no https origin leaves none: no request goes to another server instead.
    m_strBaseUrl = TumoAccountOrigins::baseUrl(server);
    return !m_strBaseUrl.isEmpty();
}

bool TumoUserInfo::hasServer(const char* request) const
{
    if (!m_strBaseUrl.isEmpty())
        return true;
    logMessage(QStringLiteral("%1 not sent: no usable server origin").arg(QString::fromLatin1(request)));
    return false;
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

void TumoUserInfo::setInitResult(Tumo::InitResult value)
{
    QMutexLocker locker(&m_mtxInitResult);
    m_nInitResult = value;
}

void TumoUserInfo::setLoginResult(Tumo::LoginResult value)
{
    QMutexLocker locker(&m_mtxLoginResult);
    m_nLoginResult = value;
}

void TumoUserInfo::setLoadInfoResult(Tumo::LoadInfoResult value)
{
    QMutexLocker locker(&m_mtxLoadInfoResult);
    m_nLoadInfoResult = value;
}

void TumoUserInfo::setUpdateResult(Tumo::UpdateResult value)
{
    QMutexLocker locker(&m_mtxUpdateResult);
    m_nUpdateResult = value;
}

// Every result is set (and its lock released) before this is called.
void TumoUserInfo::callBack(Tumo::Callback code)
{
    if (m_pfnCallback)
        m_pfnCallback(code, m_pUserData);
}

void TumoUserInfo::installSession(qint64 tid, TumoSecret token)
{
    m_nTid = tid;
    m_strToken = std::move(token);
    if (!m_bStop) {
        saveSession();
        loadUserInfoSoon();
    } // else the session stays in memory only
    setLoginResult(Tumo::LR_SignedIn);
    callBack(Tumo::CB_LoggedIn); // last: the host may delete this object here
}

void TumoUserInfo::loadUserInfoSoon()
{
    QTimer::singleShot(1, this, [this, session = m_nSessionGeneration] {
        if (session == m_nSessionGeneration)
            slLoadUserInfo();
    });
}

void TumoUserInfo::clearUserInfo(UserInfo& info)
{
    info = UserInfo();
}

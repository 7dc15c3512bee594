#include "tumophoneprivate.h"

#include "account/tumolog.h"

TumoPhonePrivate::~TumoPhonePrivate()
{
    releaseTransfer(m_pAuthCodeDownload);
    releaseTransfer(m_pLoginDownload);
}

bool TumoPhonePrivate::init(Tumo::ServerURL server, Callback callback, void* userData)
{
    TumoUserInfo::init(server, callback, userData);
    if (m_strBaseUrl.isEmpty()) {
        setInitResult(2);
        return false;
    }
    return true;
}

bool TumoPhonePrivate::getAuthCode(const QString& phoneNumber, const QString& countryCode)
{
    setInitResult(-1);
    m_nInitErrorCode = -1;
    m_strPhoneNumber = phoneNumber;
    m_strCountryCode = countryCode;
    if (m_strPhoneNumber.trimmed().isEmpty() || m_strCountryCode.trimmed().isEmpty())
        return false;

    const QByteArray body = formBody({{QStringLiteral("phone_country_code"), m_strCountryCode},
                                      {QStringLiteral("phone_number"), m_strPhoneNumber}},
                                     false);
    startTransfer(m_pAuthCodeDownload, requestUrl(QStringLiteral("account/authcode/phone/passless")), body,
                  &TumoPhonePrivate::slReplyFinished);
    return true;
}

void TumoPhonePrivate::slReplyFinished(bool bSucceed)
{
    QJsonObject object;
    int error = 0;
    const Reply reply = readReply(m_pAuthCodeDownload, bSucceed, &object, &error);
    if (reply == Reply::Stale)
        return;
    // Done with this transfer whatever it brought.
    m_pAuthCodeDownload->deleteLater();
    m_pAuthCodeDownload = nullptr;

    switch (reply) {
    case Reply::Stale:
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        setInitResult(3);
        logMessage(QStringLiteral("phone get Auth code network error!"));
        callBack(10);
        return;
    case Reply::NoDocument:
        logMessage(QStringLiteral("phone get Auth code reply error!"));
        setInitResult(4);
        return;
    case Reply::Refused:
        m_nInitErrorCode = error;
        logMessage(QStringLiteral("phone get Auth code error code %1!").arg(error));
        setInitResult(5);
        callBack(-1);
        return;
    case Reply::Accepted:
        m_nInitErrorCode = 0;
        logMessage(QStringLiteral("phone get Auth code succeed!"));
        setInitResult(0);
        callBack(5);
        return;
    }
}

bool TumoPhonePrivate::login(const QString& authCode)
{
    m_nLoginErrorCode = -1;
    m_strAuthCode = authCode;
    if (m_strPhoneNumber.trimmed().isEmpty() || m_strCountryCode.trimmed().isEmpty() ||
        m_strAuthCode.trimmed().isEmpty())
        return false;

    const QByteArray body = formBody({{QStringLiteral("phone_country_code"), m_strCountryCode},
                                      {QStringLiteral("phone_number"), m_strPhoneNumber},
                                      {QStringLiteral("authcode"), m_strAuthCode}},
                                     false);
    startTransfer(m_pLoginDownload, requestUrl(QStringLiteral("account/phone/passless")), body,
                  &TumoPhonePrivate::slLogInReply);
    return true;
}

void TumoPhonePrivate::slLogInReply(bool bSucceed)
{
    QJsonObject object;
    int error = 0;
    const Reply reply = readReply(m_pLoginDownload, bSucceed, &object, &error);
    if (reply == Reply::Stale)
        return;
    m_pLoginDownload->deleteLater();
    m_pLoginDownload = nullptr;

    switch (reply) {
    case Reply::Stale:
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        logMessage(QStringLiteral("Phone login network error!"));
        setLoginResult(2);
        return;
    case Reply::NoDocument:
        logMessage(QStringLiteral("Phone login reply error!"));
        setLoginResult(3);
        return;
    case Reply::Refused:
        m_nLoginErrorCode = error;
        logMessage(QStringLiteral("Phone login error code %1!").arg(error));
        setLoginResult(5);
        callBack(4);
        return;
    case Reply::Accepted:
        m_nLoginErrorCode = 0;
        logMessage(QStringLiteral("Phone login succeed!"));
        installSession(object);
        return;
    }
}

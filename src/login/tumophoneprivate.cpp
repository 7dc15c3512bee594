/*
 * Signs a user in with two requests: one has a code sent to a phone number, the other returns that
 * code together with the number. login() takes number and country from the object, so
 * getAuthCode() or takeOverAuthCode() has to supply them first. Each request has its own transfer
 * and its own slot, which turns the reply into a result, an error code and, for some outcomes, a
 * callback. The code request reports through the init result and the sign-in through the login
 * result. An accepted sign-in ends in installSession().
 */
#include "login/tumophoneprivate.h"

#include "account/tumolog.h"

// The two transfers are members of this class, so they are released here, before the base class
// destructor runs.
TumoPhonePrivate::~TumoPhonePrivate()
{
    releaseTransfer(m_pAuthCodeDownload);
    releaseTransfer(m_pLoginDownload);
}

// The base call's return value is not used; whether a server is known is judged by m_strBaseUrl
// after it.
bool TumoPhonePrivate::init(Tumo::ServerURL server, Callback callback, void* userData)
{
    TumoUserInfo::init(server, callback, userData);
    if (m_strBaseUrl.isEmpty()) {
        setInitResult(Tumo::IR_NoServer);
        return false;
    }
    return true;
}

bool TumoPhonePrivate::getAuthCode(const QString& phoneNumber, const QString& countryCode)
{
    // Reset before the checks, so a blank number leaves IR_None and -1 rather than the outcome of
    // an earlier request.
    setInitResult(Tumo::IR_None);
    m_nInitErrorCode = -1;
    // Stored even when the check below fails: a blank number replaces the earlier one, and login()
    // then returns false until a usable number is set.
    m_strPhoneNumber = phoneNumber;
    m_strCountryCode = countryCode;
    if (m_strPhoneNumber.trimmed().isEmpty() || m_strCountryCode.trimmed().isEmpty())
        return false;
    if (!hasServer("phone get Auth code")) {
        setInitResult(Tumo::IR_NoServer);
        return false;
    }

    const QByteArray body = formBody({{QStringLiteral("phone_country_code"), m_strCountryCode},
                                      {QStringLiteral("phone_number"), m_strPhoneNumber}},
                                     false);
    startTransfer(m_pAuthCodeDownload, RequestKind::OneTime,
                  requestUrl(QStringLiteral("account/authcode/phone/passless")), body,
                  &TumoPhonePrivate::slReplyFinished);
    // The request is on its way, no more; slReplyFinished() sets the outcome.
    return true;
}

void TumoPhonePrivate::slReplyFinished(bool bSucceed)
{
    const TumoCurlDownload* transfer = takeTransfer(m_pAuthCodeDownload);
    if (!transfer)
        return;
    const Reply reply = readReply(*transfer, bSucceed);
    switch (reply.kind) {
    // The init result stays at the IR_None that getAuthCode() set, and no callback is made.
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        setInitResult(Tumo::IR_NetworkError);
        logMessage(QStringLiteral("phone get Auth code network error!"));
        callBack(Tumo::CB_NetworkError);
        return;
    case Reply::ReplyError:
        logMessage(QStringLiteral("phone get Auth code reply error!"));
        setInitResult(Tumo::IR_ReplyError);
        return;
    case Reply::Refused:
        m_nInitErrorCode = reply.error;
        logMessage(QStringLiteral("phone get Auth code error code %1!").arg(reply.error));
        setInitResult(Tumo::IR_Refused);
        callBack(Tumo::CB_AuthCodeRefused);
        return;
    case Reply::Accepted:
        m_nInitErrorCode = 0;
        logMessage(QStringLiteral("phone get Auth code succeed!"));
        setInitResult(Tumo::IR_Done);
        callBack(Tumo::CB_AuthCodeSent);
        return;
    }
}

bool TumoPhonePrivate::login(const QString& authCode)
{
    // Just the error code is reset; the login result keeps its previous value until a missing
    // server or a reply changes it.
    m_nLoginErrorCode = -1;
    m_strAuthCode = authCode;
    if (m_strPhoneNumber.trimmed().isEmpty() || m_strCountryCode.trimmed().isEmpty() ||
        m_strAuthCode.trimmed().isEmpty())
        return false;
    if (!hasServer("Phone login")) {
        setLoginResult(Tumo::LR_NoServer);
        return false;
    }

    const QByteArray body = formBody({{QStringLiteral("phone_country_code"), m_strCountryCode},
                                      {QStringLiteral("phone_number"), m_strPhoneNumber},
                                      {QStringLiteral("authcode"), m_strAuthCode}},
                                     false);
    startTransfer(m_pLoginDownload, RequestKind::OneTime,
                  requestUrl(QStringLiteral("account/phone/passless")), body,
                  &TumoPhonePrivate::slLogInReply);
    return true;
}

void TumoPhonePrivate::slLogInReply(bool bSucceed)
{
    const TumoCurlDownload* transfer = takeTransfer(m_pLoginDownload);
    if (!transfer)
        return;
    const Reply reply = readReply(*transfer, bSucceed);
    switch (reply.kind) {
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        logMessage(QStringLiteral("Phone login network error!"));
        setLoginResult(Tumo::LR_NetworkError);
        callBack(Tumo::CB_NetworkError); // as every other request lost on the network
        return;
    // Leaves the switch for the shared ending below, which a success without a session also takes.
    // That ending makes no callback.
    case Reply::ReplyError:
        break;
    case Reply::Refused:
        m_nLoginErrorCode = reply.error;
        logMessage(QStringLiteral("Phone login error code %1!").arg(reply.error));
        setLoginResult(Tumo::LR_PhoneRefused);
        callBack(Tumo::CB_PhoneLoginRefused);
        return;
    case Reply::Accepted: {
        qint64 tid = 0;
        TumoSecret token;
        if (!readSession(reply.object, &tid, &token))
            break; // a "success" without a session is no answer
        // Set after readSession() has succeeded, so a success without a session leaves the -1 from
        // login() in place.
        m_nLoginErrorCode = 0;
        logMessage(QStringLiteral("Phone login succeed!"));
        // The token is moved out and must not be used here afterwards.
        installSession(tid, std::move(token));
        return;
    }
    }
    logMessage(QStringLiteral("Phone login reply error!"));
    setLoginResult(Tumo::LR_ReplyError);
}

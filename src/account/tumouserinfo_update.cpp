// Profile update and the local sign-out.

#include "account/tumouserinfo.h"

#include "transfer/tumocurldownload.h"

// Reports through the update result: the two early exits set it at once, otherwise
// slUpdateReplay() sets it when the reply arrives. Neither early exit makes a callback.
void TumoUserInfo::updateUserInfo(const UserInfo* info)
{
    if (!info) {
        setUpdateResult(Tumo::UR_NoRecord);
        return;
    }
    if (!hasServer("profile update")) {
        setUpdateResult(Tumo::UR_NoServer);
        return;
    }
    // Empty text fields are left out: the update cannot clear a field on the server.
    FormFields fields;
    auto addIfSet = [&fields](const char* name, const QString& value) {
        if (!value.isEmpty())
            fields.append({QString::fromLatin1(name), value});
    };
    // Base64 is plain ASCII, so the conversion to QString loses nothing; three picture bytes
    // become four characters.
    if (!info->baPicture.isEmpty())
        fields.append({QStringLiteral("picture"), QString::fromLatin1(info->baPicture.toBase64())});
    addIfSet("nickname", info->strNickname);
    addIfSet("family_name", info->strFamilyName);
    addIfSet("given_name", info->strGivenName);
    // Gender has no empty state and is sent with each update. A caller changing just the nickname
    // must still fill in nGender, or the server receives whatever number the struct holds.
    fields.append({QStringLiteral("gender"), QString::number(info->nGender)});
    addIfSet("birthdate", info->strBirthdate);
    addIfSet("country_code", info->strCountryCode);
    addIfSet("address", info->strAddress);

    const QByteArray body = formBody(fields, true);
    startTransfer(m_pUpdateDownload, RequestKind::OneTime,
                  requestUrl(QStringLiteral("account/profile/update")), body, &TumoUserInfo::slUpdateReplay);
}

void TumoUserInfo::slUpdateReplay(bool bSucceed)
{
    const TumoCurlDownload* transfer = currentTransfer(m_pUpdateDownload);
    if (!transfer)
        return;
    const Reply reply = readReply(*transfer, bSucceed);
    switch (reply.kind) {
    // Leaves the result and the error code as they were, without a callback.
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        setUpdateResult(Tumo::UR_NetworkError);
        callBack(Tumo::CB_UpdateNetworkError);
        return;
    case Reply::ReplyError:
        setUpdateResult(Tumo::UR_ReplyError);
        return;
    case Reply::Refused:
        // A refusal leaves the server's code in the user info and in the update error code. It
        // makes no callback, so the host learns of it by asking for the update result.
        m_userInfo.nError = reply.error;
        m_nUpdateErrorCode = reply.error;
        setUpdateResult(Tumo::UR_Refused);
        return;
    case Reply::Accepted:
        m_userInfo.nError = 0;
        m_nUpdateErrorCode = 0;
        setUpdateResult(Tumo::UR_Accepted);
        // Comes after the result and codes are set, so a host that reads them inside the callback
        // sees the accepted update.
        callBack(Tumo::CB_UpdateAccepted);
        return;
    }
}

bool TumoUserInfo::logout()
{
    // Nothing of the old session may come back after this: no late reply, no pending test login,
    // no profile load still to start.
    releaseTransfer(m_pInfoDownload);
    releaseTransfer(m_pUpdateDownload);
    m_bTestLogin = false;
    ++m_nSessionGeneration;
    clearUserInfo(m_userInfo);
    // -1 stands for no answer yet; an accepted request sets 0 and a refused one the server's code.
    m_nInitErrorCode = -1;
    m_nLoginErrorCode = -1;
    m_nLoadInfoErrorCode = -1;
    m_nUpdateErrorCode = -1;
    setInitResult(Tumo::IR_None);
    setLoginResult(Tumo::LR_None);
    setLoadInfoResult(Tumo::LIR_None);
    setUpdateResult(Tumo::UR_None);
    m_nTid = 0;
    m_strToken.clear();
    // Must follow the clearing of tid and token, because it writes these members: the store then
    // holds tid 0 instead of the old session. It touches just these two root keys, so an entry in
    // the user's group such as 42/expire is not overwritten.
    saveSession();
    return false;
}

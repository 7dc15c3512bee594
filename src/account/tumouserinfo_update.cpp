// Profile update and the local sign-out.

#include "tumouserinfo.h"

#include "tumocurldownload.h"

void TumoUserInfo::updateUserInfo(const UserInfo* info)
{
    if (!info) {
        setUpdateResult(1);
        return;
    }
    // Empty text fields are left out: the update cannot clear a field on the server.
    FormFields fields;
    auto addIfSet = [&fields](const char* name, const QString& value) {
        if (!value.isEmpty())
            fields.append({QString::fromLatin1(name), value});
    };
    if (!info->baPicture.isEmpty())
        fields.append({QStringLiteral("picture"), QString::fromLatin1(info->baPicture.toBase64())});
    addIfSet("nickname", info->strNickname);
    addIfSet("family_name", info->strFamilyName);
    addIfSet("given_name", info->strGivenName);
    fields.append({QStringLiteral("gender"), QString::number(info->nGender)});
    addIfSet("birthdate", info->strBirthdate);
    addIfSet("country_code", info->strCountryCode);
    addIfSet("address", info->strAddress);

    const QByteArray body = formBody(fields, true);
    startTransfer(m_pUpdateDownload, requestUrl(QStringLiteral("account/profile/update")), body,
                  &TumoUserInfo::slUpdateReplay);
}

void TumoUserInfo::slUpdateReplay(bool bSucceed)
{
    QJsonObject object;
    int error = 0;
    switch (readReply(m_pUpdateDownload, bSucceed, &object, &error)) {
    case Reply::Stale:
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        setUpdateResult(2);
        callBack(12);
        return;
    case Reply::NoDocument:
        setUpdateResult(3);
        return;
    case Reply::Refused:
        m_userInfo.nError = error;
        m_nUpdateErrorCode = error;
        setUpdateResult(4);
        return;
    case Reply::Accepted:
        m_userInfo.nError = 0;
        m_nUpdateErrorCode = 0;
        setUpdateResult(0);
        callBack(7);
        return;
    }
}

bool TumoUserInfo::logout()
{
    clearUserInfo(m_userInfo);
    m_nInitErrorCode = -1;
    m_nLoginErrorCode = -1;
    m_nLoadInfoErrorCode = -1;
    m_nUpdateErrorCode = -1;
    setInitResult(-1);
    setLoginResult(-1);
    setLoadInfoResult(-1);
    setUpdateResult(-1);
    m_nTid = 0;
    m_strToken.clear();
    saveSession();
    return false;
}

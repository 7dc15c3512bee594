#ifndef TUMO_USERINFO_H
#define TUMO_USERINFO_H

#include "tumouser_global.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One linked account of an outside platform.
struct TUMOUSER_EXPORT ThirdPartyInfo
{
    QString strPlatform;
    QString strPlatformAccountId;
    QString strName;
};

// The signed-in user's profile, as the last profile load delivered it. A plain value: copies are
// independent of the record they were taken from.
struct TUMOUSER_EXPORT UserInfo
{
    QString strType;    // session type, as the server names it
    qint64 nExpire = 0; // session end, seconds since 1970-01-01 00:00 UTC
    QString strEmail;
    QString strPhoneCountryCode;
    QString strPhoneNumber;
    bool bHasPassword = false;
    QList<ThirdPartyInfo> lst3rdParty;
    QByteArray baPicture; // the picture's bytes, in the server's image format
    QString strNickname;
    QString strFamilyName;
    QString strGivenName;
    qint32 nGender = 0; // the server's gender code
    QString strBirthdate;
    QString strCountryCode;
    QString strAddress;
    qint64 nId = 0;     // account id: the session's t_id
    qint32 nError = -1; // "error" of the last profile or update reply that carried an object
};

#endif // TUMO_USERINFO_H

// Profile load, the kept copy of the profile, and the test login at start-up.

#include "account/tumouserinfo.h"

#include "account/tumolog.h"
#include "transfer/tumocurldownload.h"

#include <QDateTime>
#include <QJsonArray>

namespace {

// The session line names the token's presence only.
const QString kTokenPlaceholder = QStringLiteral("<token>");

// A picture larger than this is not kept in the record.
const int kMaxPictureSize = 2 * 1024 * 1024;

// A profile reply that takes more than this in the store is not kept there: the store also holds
// the session, the installation id and the host's values, and one reply (up to 4 MiB, four times
// that as an INI file escapes non-ASCII bytes) must not fill it.
const qint64 kMaxKeptProfile = 1024 * 1024;

// Beyond this QDateTime cannot count the milliseconds of an expiry.
const qint64 kLatestDateSecs = Q_INT64_C(9000000000000000);

QString testFlag(bool testLogin)
{
    return testLogin ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

bool TumoUserInfo::testLogin()
{
    if (m_nTid == 0 || m_strToken.isEmpty())
        return false;
    const qint64 expire = storedExpire();
    if (expire <= 0)
        return false;

    const QString expiry = expire <= kLatestDateSecs
                               ? QDateTime::fromSecsSinceEpoch(expire).toString(Qt::TextDate)
                               : QStringLiteral("%1 s after 1970").arg(expire);
    logMessage(QStringLiteral("date expire %1").arg(expiry));
    // In seconds: a far expiry must not overflow a date on its way.
    if (expire <= QDateTime::currentSecsSinceEpoch())
        return false; // expired: the session stays as it is, no callback

    // Without a server there is nothing to check: the kept profile proves nothing about the session.
    if (!hasServer("test login")) {
        setLoginResult(Tumo::LR_NoServer);
        return false;
    }
    logMessage(QStringLiteral("TID:%1 Toker:%2 usrID %3")
                   .arg(QString::number(m_nTid), kTokenPlaceholder, installationId()));
    m_bTestLogin = true;
    loadUserInfoSoon();
    return true;
}

void TumoUserInfo::reLoadUserInfo()
{
    if (!hasServer("profile load")) {
        setLoadInfoResult(Tumo::LIR_NoServer);
        return;
    }
    setLoadInfoResult(Tumo::LIR_None);
    clearUserInfo(m_userInfo);
    slLoadUserInfo();
}

bool TumoUserInfo::getUserInfo(UserInfo& info)
{
    info = m_userInfo; // the whole record, the list included
    return true;
}

void TumoUserInfo::slLoadUserInfo()
{
    // Reached from a timer after a sign-in or a test login, whose server init() has changed since: the
    // load ends as failed, never from the kept profile.
    if (!hasServer("profile load")) {
        setLoadInfoResult(Tumo::LIR_NoServer);
        if (m_bTestLogin) {
            m_bTestLogin = false;
            setLoginResult(Tumo::LR_NoServer);
            callBack(Tumo::CB_TestLoginFailed);
        } else {
            callBack(Tumo::CB_NetworkError);
        }
        return;
    }
    m_bStop = false;
    const QByteArray body = formBody({}, true);
    startTransfer(m_pInfoDownload, RequestKind::Repeatable, requestUrl(QStringLiteral("account/profile")),
                  body, &TumoUserInfo::slLoadUserInfoReply);
}

void TumoUserInfo::slLoadUserInfoReply(bool bSucceed)
{
    TumoCurlDownload* transfer = currentTransfer(m_pInfoDownload);
    if (!transfer)
        return;

    if (bSucceed) {
        parseUserInfo(transfer->replyData(), false);
        return;
    }
    logTransferFailure(*transfer);

    const QByteArray kept = storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray();
    if (!kept.isEmpty()) {
        logMessage(QStringLiteral("User info load failed, use local info"));
        parseUserInfo(kept, true);
    } else if (m_bTestLogin) {
        logMessage(QStringLiteral("User info load failed, test login"));
        m_bTestLogin = false;
        setLoginResult(Tumo::LR_NetworkError);
        callBack(Tumo::CB_TestLoginFailed);
    } else {
        setLoadInfoResult(Tumo::LIR_NetworkError);
        callBack(Tumo::CB_NetworkError);
    }
}

void TumoUserInfo::parseUserInfo(const QByteArray& reply, bool fromCache)
{
    const Reply read = replyFromBody(reply);
    if (read.kind == Reply::ReplyError) {
        logMessage(
            QStringLiteral("User info load failed, reply error test log ? %1").arg(testFlag(m_bTestLogin)));
        setLoadInfoResult(Tumo::LIR_ReplyError);
        if (m_bTestLogin) {
            m_bTestLogin = false;
            callBack(Tumo::CB_TestLoginFailed);
        }
        return;
    }
    if (read.kind == Reply::EmptyObject) {
        // Nothing to apply; but a test login must not wait for an answer that never comes.
        if (m_bTestLogin) {
            m_bTestLogin = false;
            logMessage(QStringLiteral("test login failed. empty reply"));
            callBack(Tumo::CB_TestLoginFailed);
        }
        return;
    }
    const QJsonObject& object = read.object;
    const int error = read.error;
    m_userInfo.nError = error;
    m_nLoadInfoErrorCode = error;
    if (error != 0) {
        setStoreValue(QStringLiteral("userinfo"), QString(), true);
        logMessage(QStringLiteral("User info load failed, error code %2 test log ? %1")
                       .arg(testFlag(m_bTestLogin), QString::number(error)));
        setLoadInfoResult(Tumo::LIR_Refused);
        if (m_bTestLogin) {
            m_bTestLogin = false;
            logMessage(QStringLiteral("test login failed. error code %1").arg(error));
            callBack(Tumo::CB_TestLoginFailed);
        }
        return;
    }

    logMessage(QStringLiteral("User info load succeed. test log ? %1").arg(testFlag(m_bTestLogin)));
    UserInfo& info = m_userInfo;
    info.nId = m_nTid;
    // The reply is kept for use without network only now that it has shown itself a profile; with
    // the expiry of its session, in one write of the store. One too large to keep leaves no copy,
    // as a refused one does: an older profile is not the last reply.
    QList<QPair<QString, QVariant>> kept;
    if (!fromCache) {
        const qint64 cost = TumoStore::storedSize(storePath(), reply);
        if (cost <= kMaxKeptProfile) {
            kept.append({QStringLiteral("userinfo"), reply});
        } else {
            logMessage(QStringLiteral("User info of %1 bytes in the store (above %2) not kept")
                           .arg(cost)
                           .arg(kMaxKeptProfile));
            kept.append({QStringLiteral("userinfo"), QString()});
        }
    }
    const QJsonValue session = object.value(QLatin1String("session"));
    const bool hasSession = session.isObject() && !session.toObject().isEmpty();
    if (hasSession) {
        const QJsonObject s = session.toObject();
        info.strType = s.value(QLatin1String("type")).toString();
        info.nExpire = readInt64(s.value(QLatin1String("expire")));
        kept.append({QStringLiteral("expire"), info.nExpire});
    }
    if (!kept.isEmpty() && !setStoreValues(kept, true)) {
        // A full store still takes the expiry, which the next start's test login needs; the copy
        // of the reply goes.
        QList<QPair<QString, QVariant>> essential;
        if (!fromCache)
            essential.append({QStringLiteral("userinfo"), QString()});
        if (hasSession)
            essential.append({QStringLiteral("expire"), info.nExpire});
        if (!essential.isEmpty())
            setStoreValues(essential, true, TumoStore::Room::Reserved);
    }
    auto text = [&object](const char* key) { return object.value(QLatin1String(key)).toString(); };
    info.strEmail = text("email");
    info.strPhoneCountryCode = text("phone_country_code");
    info.strPhoneNumber = text("phone_number");
    info.bHasPassword = object.value(QLatin1String("has_password")).toBool(false);
    info.strNickname = text("nickname");
    info.strFamilyName = text("family_name");
    info.strGivenName = text("given_name");
    info.nGender = object.value(QLatin1String("gender")).toInt(0);
    info.strBirthdate = text("birthdate");
    info.strCountryCode = text("country_code");
    info.strAddress = text("address");
    // QByteArray::fromBase64 skips characters outside the alphabet.
    info.baPicture = QByteArray::fromBase64(text("picture").toLatin1());
    if (info.baPicture.size() > kMaxPictureSize) {
        logMessage(QStringLiteral("User info picture of %1 bytes not kept").arg(info.baPicture.size()));
        info.baPicture.clear();
    }

    const QJsonValue thirdParty = object.value(QLatin1String("3rdparty"));
    if (thirdParty.isArray()) {
        info.lst3rdParty.clear();
        const QJsonArray entries = thirdParty.toArray();
        for (const QJsonValue& entry : entries) {
            const QJsonObject account = entry.toObject();
            if (!entry.isObject() || account.isEmpty())
                continue;
            ThirdPartyInfo linked;
            linked.strPlatform = account.value(QLatin1String("platform")).toString();
            linked.strPlatformAccountId = account.value(QLatin1String("platform_account_id")).toString();
            linked.strName = account.value(QLatin1String("name")).toString();
            info.lst3rdParty.append(linked);
        }
    }

    setLoadInfoResult(Tumo::LIR_Loaded);
    if (m_bTestLogin) {
        m_bTestLogin = false;
        logMessage(QStringLiteral("test login succeed."));
        setInitResult(Tumo::IR_Done);
        setLoginResult(fromCache ? Tumo::LR_KeptProfile : Tumo::LR_SignedIn);
        callBack(Tumo::CB_TestLoginSucceeded);
    } else {
        callBack(Tumo::CB_UserInfoLoaded);
    }
}

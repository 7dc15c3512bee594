#ifndef TUMOUSERINFO_H
#define TUMOUSERINFO_H

#include "account/tumosecret.h"
#include "account/tumostore.h"
#include "tumoresults.h"
#include "tumotypes.h"
#include "userinfo.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

class TumoCurlDownload;

// The account-service object behind a TumoUser: session, user record, result and error codes, the
// host callback and the stop flag, and the operations every login type has. Lives on the owner
// thread; only the result codes may be read from other threads.
class TumoUserInfo : public QObject
{
    Q_OBJECT
public:
    using Callback = Tumo::CallbackFunction;

    TumoUserInfo();
    ~TumoUserInfo() override;

    virtual bool init(Tumo::ServerURL server, Callback callback, void* userData);
    void setProductID(int id, const QString& name);
    int productID() const { return m_nProductId; }
    QString apiVersion() const;
    bool resetCallback(Callback callback, void* userData);
    void stop() { m_bStop = true; }

    int initResult() const;
    int loginResult() const;
    int loadInfoResult() const;
    int updateResult() const;
    int initErrorCode() const { return m_nInitErrorCode; }
    int loginErrorCode() const { return m_nLoginErrorCode; }
    int loadInfoErrorCode() const { return m_nLoadInfoErrorCode; }
    int updateErrorCode() const { return m_nUpdateErrorCode; }

    // Local store
    QString storePath() const;
    QVariant storeValue(const QString& key, const QVariant& defaultValue, bool inUserGroup) const;
    void setStoreValue(const QString& key, const QVariant& value, bool inUserGroup);
    QString installationId();
    // "tid" and "token" together, in one write of the store: another process never reads the t_id
    // of one session beside the token of another.
    void saveSession();
    void saveExpire();
    qint64 storedExpire() const;

    // Profile
    bool testLogin();
    void reLoadUserInfo();
    bool getUserInfo(UserInfo& info);
    void updateUserInfo(const UserInfo* info);
    // Forgets the session on this machine and ends what still works for it: a running profile load
    // or update, a pending test login. Calls nothing back.
    bool logout();

    void clearUserInfo(UserInfo& info);

protected:
    // A reply after the steps every reply slot shares.
    struct Reply
    {
        enum Kind {
            NetworkError, // finished(false): a transfer, libcurl or HTTP status failure
            ReplyError,   // neither JSON text nor binary JSON, or its "error" no integer
            EmptyObject,  // an object without members, or no object
            Refused,      // "error" not 0
            Accepted,     // "error" 0
        };
        Kind kind = NetworkError;
        QJsonObject object;
        int error = 0;
    };
    using FormFields = QList<QPair<QString, QString>>;

    void releaseTransfer(TumoCurlDownload*& transfer);
    static QJsonDocument parseReply(const QByteArray& body);
    // A JSON number rounded to a 64-bit integer, or a string of digits; anything else is 0. For
    // values such as "expire", where a number near enough serves; a t_id is read strictly.
    static qint64 readInt64(const QJsonValue& value);

    // "base/version/path" and the form body: e_id, then t_id and token when withSession, then fields.
    // Every value is percent-encoded.
    QString requestUrl(const QString& path) const;
    QByteArray formBody(const FormFields& fields, bool withSession);
    QString userAgent() const;

    // Whether the server may see a request twice. A OneTime request (the server acts on it: sends a
    // code, signs in, changes the profile, hands out a session) is never sent again by libcurl; a
    // Repeatable one only reads, and may go on a kept connection (TumoCurlDownload::setOneTime).
    enum class RequestKind { Repeatable, OneTime };

    // Releases the transfer in field, starts a new one for url (a POST when body is not empty) and
    // connects its finished() to slot. A positive maxReplySize replaces the transfer's default cap.
    template <typename Receiver>
    void startTransfer(TumoCurlDownload*& field, RequestKind kind, const QString& url, const QByteArray& body,
                       void (Receiver::*slot)(bool), qint64 maxReplySize = 0);
    TumoCurlDownload* newTransfer(TumoCurlDownload*& field);

    // The sender check: the transfer that sent the signal being handled when it is the one in field;
    // null for a transfer released earlier.
    TumoCurlDownload* currentTransfer(TumoCurlDownload* field) const;
    // The sender check, then the finished transfer leaves its field and is deleted later; it stays
    // readable until control returns to the event loop. Null for a transfer released earlier.
    TumoCurlDownload* takeTransfer(TumoCurlDownload*& field);
    // The transfer outcome, the document and its "error", for a transfer that passed the sender check.
    static Reply readReply(const TumoCurlDownload& transfer, bool succeeded);
    // The document and its "error" of a reply body (a transfer's, or a kept profile's).
    static Reply replyFromBody(const QByteArray& body);
    static void logTransferFailure(const TumoCurlDownload& transfer);
    // The session of a sign-in reply: a positive integer "t_id" (a number without a fraction within
    // 64 bits, or a string of decimal digits) and a non-empty "token", or false.
    static bool readSession(const QJsonObject& reply, qint64* tid, TumoSecret* token);

    // Whether init() found a usable origin; without one nothing is sent, and the log names request.
    bool hasServer(const char* request) const;

    void setInitResult(Tumo::InitResult value);
    void setLoginResult(Tumo::LoginResult value);
    void setLoadInfoResult(Tumo::LoadInfoResult value);
    void setUpdateResult(Tumo::UpdateResult value);
    void callBack(Tumo::Callback code);

    // A sign-in's session: held, and unless the stop flag is set stored and followed by the profile
    // load; then the result and, last, callback 3.
    void installSession(qint64 tid, TumoSecret token);
    // Starts the profile load 1 ms from now, unless the session has changed by then (a logout).
    void loadUserInfoSoon();

    bool m_bStop = false;
    Callback m_pfnCallback = nullptr;
    void* m_pUserData = nullptr;
    int m_nProductId = 0;
    QString m_strProductName;
    UserInfo m_userInfo;
    QString m_strBaseUrl;
    QString m_strUserId;
    qint64 m_nTid = 0;
    TumoSecret m_strToken; // the token's text, in memory kept out of core dumps and wiped when freed
    int m_nInitErrorCode = -1;
    int m_nLoginErrorCode = -1;
    int m_nLoadInfoErrorCode = -1;
    int m_nUpdateErrorCode = -1;
    TumoCurlDownload* m_pInfoDownload = nullptr;
    TumoCurlDownload* m_pUpdateDownload = nullptr;
    int m_nInitResult = -1;
    int m_nLoginResult = -1;
    int m_nLoadInfoResult = -1;
    int m_nUpdateResult = -1;
    mutable QMutex m_mtxInitResult;
    mutable QMutex m_mtxLoginResult;
    mutable QMutex m_mtxLoadInfoResult;
    mutable QMutex m_mtxUpdateResult;
    bool m_bTestLogin = false;
    int m_nServer = 0;
    int m_nSessionGeneration = 0; // changed by logout, so that a load scheduled before it is dropped

protected slots:
    void slLoadUserInfo();

private slots:
    void slLoadUserInfoReply(bool bSucceed);
    void slUpdateReplay(bool bSucceed);

private:
    void parseUserInfo(const QByteArray& reply, bool fromCache);
    void loadSession();
    // Several values in one write of the store, in the root or the user's group; with none changed
    // nothing is written. False when the store refused them (logged).
    bool setStoreValues(const QList<QPair<QString, QVariant>>& values, bool inUserGroup,
                        TumoStore::Room room = TumoStore::Room::Ordinary);
};

#include "transfer/tumocurldownload.h"

template <typename Receiver>
void TumoUserInfo::startTransfer(TumoCurlDownload*& field, RequestKind kind, const QString& url,
                                 const QByteArray& body, void (Receiver::*slot)(bool), qint64 maxReplySize)
{
    TumoCurlDownload* transfer = newTransfer(field);
    transfer->setOneTime(kind == RequestKind::OneTime);
    if (body.isEmpty())
        transfer->setUrl(url);
    else
        transfer->setUrlAndPostData(url, body);
    if (maxReplySize > 0)
        transfer->setMaxReplySize(maxReplySize);
    connect(transfer, &TumoCurlDownload::finished, static_cast<Receiver*>(this), slot);
    transfer->start();
}

#endif // TUMOUSERINFO_H

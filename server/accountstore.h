#ifndef TUMOSERVER_ACCOUNTSTORE_H
#define TUMOSERVER_ACCOUNTSTORE_H

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <optional>

class QSqlQuery;

namespace TumoServer {

struct PhoneNumber
{
    QString countryCode; // digits only, no "+" or "00"
    QString number;      // digits only
};

struct ThirdPartyLink
{
    QString platform;
    QString platformAccountId;
    QString name;
};

struct Account
{
    qint64 id = 0;
    PhoneNumber phone;
    QString email;
    bool hasPassword = false;
    QString nickname;
    QString familyName;
    QString givenName;
    int gender = 0;
    QString birthdate;
    QString countryCode;
    QString address;
    QByteArray picture;
};

// The editable profile fields of one update; unset members stay as they are.
struct ProfileChanges
{
    std::optional<QString> nickname;
    std::optional<QString> familyName;
    std::optional<QString> givenName;
    std::optional<int> gender;
    std::optional<QString> birthdate;
    std::optional<QString> countryCode;
    std::optional<QString> address;
    std::optional<QByteArray> picture;
};

struct Session
{
    QByteArray tokenHash;
    qint64 accountId = 0;
    QString installationId;
    QString type;
    qint64 created = 0; // seconds since 1970 UTC
    qint64 expire = 0;  // seconds since 1970 UTC
};

struct SmsCode
{
    PhoneNumber phone;
    QString code;
    qint64 sentMs = 0;
    int wrongAttempts = 0;
    bool used = false;
};

struct QrKey
{
    enum class State { Pending = 0, Confirmed = 1, Used = 2 };
    QString key;
    QString installationId;
    QString userAgent;
    qint64 createdMs = 0;
    State state = State::Pending;
    qint64 accountId = 0;
};

// The server's persistent state in one SQLite file. All statements are prepared with bound values.
// A failed statement is logged and marks the running transaction as failed: lookups then read as
// "not found", and commit() rolls back and reports the failure, so callers check once at the end.
class AccountStore
{
public:
    // First account id: above 2^32, so that clients that squeeze t_id into 32 bits fail visibly.
    static constexpr qint64 kFirstAccountId = (Q_INT64_C(1) << 32) + 1;

    explicit AccountStore(const QString& filePath);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    bool open(QString* error);
    QString filePath() const { return m_filePath; }

    bool begin();
    bool commit();
    void rollback();
    bool failed() const { return m_failed; }

    std::optional<Account> accountById(qint64 id);
    std::optional<Account> accountByPhone(const PhoneNumber& phone);
    // Returns the new account's id, 0 on failure.
    qint64 createAccount(const PhoneNumber& phone, qint64 nowSecs);
    bool updateProfile(qint64 accountId, const ProfileChanges& changes);
    QList<PhoneNumber> recentPhones(int limit);

    QList<ThirdPartyLink> links(qint64 accountId);
    std::optional<ThirdPartyLink> link(qint64 accountId, const QString& platform);
    bool saveLink(qint64 accountId, const ThirdPartyLink& link, qint64 nowSecs);

    bool createSession(const Session& session);
    std::optional<Session> sessionByTokenHash(const QByteArray& tokenHash);

    std::optional<SmsCode> smsCode(const PhoneNumber& phone);
    bool saveSmsCode(const SmsCode& code);

    bool createQrKey(const QrKey& key);
    std::optional<QrKey> qrKey(const QString& key);
    bool setQrKeyState(const QString& key, QrKey::State state, qint64 accountId);
    bool purgeQrKeys(qint64 createdBeforeMs);

private:
    bool run(QSqlQuery& query, const QString& sql, const QVariantList& values = QVariantList());
    bool createSchema(QString* error);
    static Account readAccount(const QSqlQuery& query);

    QString m_filePath;
    QString m_connectionName;
    QSqlDatabase m_db;
    bool m_failed = false;
};

} // namespace TumoServer

#endif // TUMOSERVER_ACCOUNTSTORE_H

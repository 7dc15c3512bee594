#ifndef TUMOSERVER_ACCOUNTSERVICE_H
#define TUMOSERVER_ACCOUNTSERVICE_H

#include "accountstore.h"
#include "apierror.h"
#include "failurelimiter.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace TumoServer {

class Outbox;

// The account rules, free of HTTP: sign-in by SMS code and by confirmed QR key, sessions bound to
// the installation they were issued to, the profile and its update. Every operation takes the form
// values as the client sent them, validates them itself and answers a JSON object with "error".
// Time comes from the injected clock, so that tests can step over the windows below.
// Operations that check a session also take the client's address: failed checks are limited per
// client and per installation, so that tokens cannot be guessed.
class AccountService
{
public:
    using Clock = std::function<qint64()>; // milliseconds since 1970 UTC

    static constexpr qint64 kCodeResendIntervalMs = 60 * 1000;
    static constexpr qint64 kCodeLifetimeMs = 5 * 60 * 1000;
    static constexpr int kMaxWrongAttempts = 5;
    static constexpr qint64 kQrKeyLifetimeMs = 120 * 1000;
    static constexpr qint64 kDefaultSessionLifetimeSecs = 30 * 24 * 3600;
    static constexpr int kMaxNameLength = 64;
    static constexpr int kMaxAddressLength = 256;
    static constexpr int kMaxPictureBytes = 512 * 1024;
    static constexpr qint64 kMaxClockAdvanceSecs = 3650LL * 24 * 3600;
    static constexpr qint64 kFailedCheckWindowMs = 10 * 60 * 1000;
    static constexpr int kMaxFailedChecksPerClient = 30;
    static constexpr int kMaxFailedChecksPerInstallation = 10;

    AccountService(AccountStore& store, Outbox* outbox, Clock clock,
                   qint64 sessionLifetimeSecs = kDefaultSessionLifetimeSecs);

    // "account/authcode/phone/passless"
    QJsonObject requestCode(const QString& installationId, const QString& countryCode, const QString& number);
    // "account/phone/passless": {"t_id", "token", "expire"}
    QJsonObject signInWithCode(const QString& installationId, const QString& countryCode,
                               const QString& number, const QString& code);

    // "account/weixin/mp/qrcode": {"key"}; the caller adds the link.
    QJsonObject issueQrKey(const QString& installationId, const QString& userAgent);
    // "account/weixin/mp/login": {"t_id", "token", "expire"} once the key is confirmed.
    QJsonObject pollQrKey(const QString& installationId, const QString& key);
    // The scan on the phone: links a WeChat identity with this display name to the account of the
    // number (created when new) and lets the key's next poll sign in. {"t_id"}
    QJsonObject confirmQrKey(const QString& key, const QString& countryCode, const QString& number,
                             const QString& displayName);
    // The same, for a confirmer who must prove the number with its SMS code: the code is checked
    // and used up as a phone sign-in would.
    QJsonObject confirmQrKeyWithCode(const QString& key, const QString& countryCode, const QString& number,
                                     const QString& code, const QString& displayName);
    // A key that can still be scanned (pending or confirmed, not expired), or the refusal.
    ApiError scannableQrKey(const QString& key, QrKey* out);

    // "account/profile"
    QJsonObject profile(const QString& client, const QString& installationId, const QString& accountId,
                        const QString& token);
    // "account/profile/update": fields holds every form field; the editable ones are applied,
    // all or none.
    QJsonObject updateProfile(const QString& client, const QString& installationId, const QString& accountId,
                              const QString& token, const QHash<QString, QString>& fields);

    // Development: the latest code sent to a number, with its state.
    QJsonObject latestCode(const QString& countryCode, const QString& number);
    // Development: the most recently created accounts' numbers, newest first.
    QList<PhoneNumber> recentPhones(int limit);
    // Development: moves this service's clock forward by the given whole seconds (0 to
    // kMaxClockAdvanceSecs), for every rule that reads it. {"now"} in seconds since 1970.
    QJsonObject advanceClock(const QString& seconds);

    // Blanks are dropped everywhere, and "+" or "00" before the country code; both parts must then
    // be digits (country code 1 to 4 without a leading 0, number 4 to 15).
    static ApiError normalisePhone(const QString& countryCode, const QString& number, PhoneNumber* out);
    static bool isInstallationId(const QString& text);

private:
    qint64 nowMs() const { return m_clock() + m_clockOffsetMs; }
    QJsonObject finish(const QJsonObject& reply);
    QJsonObject issueSession(qint64 accountId, const QString& installationId, const QString& type);
    static ApiError parseChanges(const QHash<QString, QString>& fields, ProfileChanges* changes);
    // An empty object when the session holds, otherwise the refusal.
    QJsonObject authenticate(const QString& client, const QString& installationId, const QString& accountId,
                             const QString& token, Session* session);
    // Checks a typed SMS code against the number's latest one, counting a wrong attempt and using
    // up a right one. Runs inside the caller's transaction.
    ApiError useCode(const PhoneNumber& phone, const QString& code, qint64 nowMs);
    // Both confirmations: the number and the display name checked, then the key; with a code, the
    // code's format first and the code itself once the key is known to be confirmable.
    QJsonObject confirm(const QString& key, const QString& countryCode, const QString& number,
                        const QString* code, const QString& displayName);
    ApiError confirmableKey(const QString& keyText, qint64 nowMs, QrKey* out);
    QJsonObject confirmKey(const QrKey& key, const PhoneNumber& phone, const QString& name, qint64 nowMs);

    AccountStore& m_store;
    Outbox* m_outbox;
    Clock m_clock;
    qint64 m_clockOffsetMs = 0; // in memory only: a restart is back on the real clock
    qint64 m_sessionLifetimeSecs;
    FailureLimiter m_clientFailures{kMaxFailedChecksPerClient, kFailedCheckWindowMs};
    FailureLimiter m_installationFailures{kMaxFailedChecksPerInstallation, kFailedCheckWindowMs};
};

} // namespace TumoServer

#endif // TUMOSERVER_ACCOUNTSERVICE_H

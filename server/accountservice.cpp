/*
 * Runs the account operations against the store: SMS codes, phone sign-in, QR sign-in, sessions,
 * and reading and changing a profile. Store work runs between begin() and a commit, mostly through
 * finish(), so a failed commit replaces the prepared reply with StorageFailure. A phone sign-in
 * spends a code in useCode(). A QR key goes from Pending through confirm() to Confirmed with an
 * account, and pollQrKey() then turns it into a session and marks it Used. Both ways end in
 * issueSession(), whose token authenticate() checks before profile() and updateProfile() do their
 * work.
 */
#include "accountservice.h"

#include "outbox.h"
#include "peeraddress.h"

#include <QCryptographicHash>
#include <QDate>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QVector>

#include <algorithm>

namespace TumoServer {

namespace {

// The platform name is the key under which confirmKey() looks up and saves an account's link. The
// session types are stored by issueSession() and come back as session.type in profileReply().
const QString kPlatformWeixin = QStringLiteral("weixin");
const QString kSessionTypePhone = QStringLiteral("phone");
const QString kSessionTypeWeixin = QStringLiteral("weixin");

// Unreserved URL characters only (Base64url without padding), so a token or key travels
// unchanged whether or not the client percent-encodes it.
QString randomToken(int bytes)
{
    // The generator fills whole 32-bit words, so the count is rounded up and the surplus dropped:
    // 18 bytes need (18 + 3) / 4 = 5 words, which hold 20 bytes, of which the first 18 are used.
    QVector<quint32> words((bytes + 3) / 4);
    // system() draws from the operating system's secure generator. A seeded generator would make
    // session tokens and QR keys predictable.
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray raw(reinterpret_cast<const char*>(words.constData()), bytes);
    // Without padding 16 bytes give 22 characters, 18 give 24 and 32 give 43.
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Builds the code digit by digit as text, so leading zeros survive. As a number, "004217" would
// shrink to "4217" and fail the six-character check at sign-in.
QString randomDigits(int count)
{
    QString digits;
    for (int i = 0; i < count; ++i)
        digits += QChar('0' + QRandomGenerator::system()->bounded(10));
    return digits;
}

// Sessions are stored and looked up by this hash, so issueSession() and authenticate() must derive
// it in the same way; changing it makes every stored session unknown. It has no salt because the
// lookup needs the same result for the same token.
QByteArray tokenHash(const QString& token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

// Accepts 0 to 9 only, where QChar::isDigit() would also take the digits of other scripts. Empty
// text is false, which is how normalisePhone() refuses a country code that was just "+".
bool isAsciiDigits(const QString& text)
{
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty();
}

// Removes white space and hyphens anywhere in the text: "555-01 23" becomes "5550123". Other
// separators, such as brackets or dots, stay in and make the later digit check fail.
QString withoutBlanks(const QString& text)
{
    QString result;
    for (QChar c : text) {
        if (!c.isSpace() && c != QLatin1Char('-'))
            result += c;
    }
    return result;
}

// Empty text passes, which lets a profile field be cleared; a caller that needs text must check
// for that itself, as confirm() does. With allowLineBreaks only \n and \r are let through, a tab
// is still refused.
bool isCleanText(const QString& text, int maxLength, bool allowLineBreaks = false)
{
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control &&
            !(allowLineBreaks && (c == QLatin1Char('\n') || c == QLatin1Char('\r'))))
            return false;
    }
    // Counts code points, not UTF-16 units, so an emoji stored as a surrogate pair takes one place
    // of the limit instead of two.
    return text.toUcs4().size() <= maxLength;
}

bool isIsoDate(const QString& text)
{
    // The length is tested first because at(4) and at(7) need those positions to exist.
    if (text.size() != 10 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-'))
        return false;
    if (!isAsciiDigits(text.left(4)) || !isAsciiDigits(text.mid(5, 2)) || !isAsciiDigits(text.mid(8, 2)))
        return false;
    // The shape alone is not enough: "2023-02-30" passes the digit checks and is refused here
    // because that day does not exist.
    return QDate::fromString(text, Qt::ISODate).isValid();
}

// Checks the form only, not whether such a country exists. Empty text passes and clears the field.
bool isCountry(const QString& text)
{
    if (text.size() > 8)
        return false;
    for (QChar c : text) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
        if (!ok)
            return false;
    }
    return true;
}

// Strict: the standard alphabet with padding, nothing else, and no stray bits in the last group.
bool decodeBase64(const QString& text, QByteArray* out)
{
    // Characters outside Latin-1 are lost in this conversion, so the text must come back unchanged
    // to be accepted.
    const QByteArray encoded = text.toLatin1();
    if (QString::fromLatin1(encoded) != text)
        return false;
    const auto result = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding |
                                                                    QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again must give the input exactly. "QQ==" decodes to "A" and passes;
    // "QR==" differs only in unused bits, would be written back as "QQ==", and is refused, as is
    // "QQ" without its padding. Empty text passes and gives an empty picture.
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok || result.decoded.toBase64() != encoded)
        return false;
    *out = result.decoded;
    return true;
}

// Type and expiry come from the session that asked, the rest from the account and its links. An
// account without a picture sends an empty string, and the list of links may be empty.
QJsonObject profileReply(const Account& account, const Session& session, const QList<ThirdPartyLink>& links)
{
    QJsonArray thirdParty;
    for (const ThirdPartyLink& link : links) {
        thirdParty.append(QJsonObject{{QStringLiteral("platform"), link.platform},
                                      {QStringLiteral("platform_account_id"), link.platformAccountId},
                                      {QStringLiteral("name"), link.name}});
    }
    return successReply({
        {QStringLiteral("session"),
         QJsonObject{{QStringLiteral("type"), session.type}, {QStringLiteral("expire"), session.expire}}},
        {QStringLiteral("email"), account.email},
        {QStringLiteral("phone_country_code"), account.phone.countryCode},
        {QStringLiteral("phone_number"), account.phone.number},
        {QStringLiteral("has_password"), account.hasPassword},
        {QStringLiteral("gender"), account.gender},
        {QStringLiteral("picture"), QString::fromLatin1(account.picture.toBase64())},
        {QStringLiteral("nickname"), account.nickname},
        {QStringLiteral("family_name"), account.familyName},
        {QStringLiteral("given_name"), account.givenName},
        {QStringLiteral("birthdate"), account.birthdate},
        {QStringLiteral("country_code"), account.countryCode},
        {QStringLiteral("address"), account.address},
        {QStringLiteral("3rdparty"), thirdParty},
    });
}

} // namespace

// outbox may be null: requestCode() then stores the code without delivering it, and latestCode()
// can still read it.
AccountService::AccountService(AccountStore& store, Outbox* outbox, Clock clock, qint64 sessionLifetimeSecs)
    : m_store(store), m_outbox(outbox), m_clock(std::move(clock)), m_sessionLifetimeSecs(sessionLifetimeSecs)
{
}

// Exactly 32 lower-case hex digits. Upper case is refused so that an installation has one
// spelling, since the text is compared directly and serves as a key for counting failures.
bool AccountService::isInstallationId(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

// Brings a number to one form, since codes and accounts are found by it: country codes "+49",
// "0049" and "49" all become "49". *out is written only when both parts are valid.
ApiError AccountService::normalisePhone(const QString& countryCode, const QString& number, PhoneNumber* out)
{
    QString code = withoutBlanks(countryCode);
    if (code.startsWith(QLatin1Char('+')))
        code.remove(0, 1);
    else if (code.startsWith(QLatin1String("00")))
        code.remove(0, 2);
    // One prefix at most was removed above, so "+0049" still begins with a zero and is refused
    // here.
    if (!isAsciiDigits(code) || code.size() > 4 || code.startsWith(QLatin1Char('0')))
        return ApiError::InvalidCountryCode;
    const QString digits = withoutBlanks(number);
    // A leading zero of the number itself is kept, so "0555123" and "555123" are two different
    // numbers and lead to two accounts.
    if (!isAsciiDigits(digits) || digits.size() < 4 || digits.size() > 15)
        return ApiError::InvalidPhoneNumber;
    *out = {code, digits};
    return ApiError::None;
}

// Needs an open begin(). Refusals are committed too, because useCode() may have counted a wrong
// try that has to last. When the commit fails the reply is dropped, so no client receives a token
// whose session was not stored.
QJsonObject AccountService::finish(const QJsonObject& reply)
{
    if (!m_store.commit())
        return errorReply(ApiError::StorageFailure);
    return reply;
}

// Works inside the caller's transaction and leaves the commit to finish(). The token itself
// appears only in this reply; the store gets its hash, so a lost token cannot be read back.
QJsonObject AccountService::issueSession(qint64 accountId, const QString& installationId, const QString& type)
{
    Session session;
    const QString token = randomToken(32);
    session.tokenHash = tokenHash(token);
    session.accountId = accountId;
    session.installationId = installationId;
    session.type = type;
    session.created = nowMs() / 1000;
    // In whole seconds: created at 1000 with a lifetime of 3600, the session expires at 4600, and
    // authenticate() refuses it from that second on.
    session.expire = session.created + m_sessionLifetimeSecs;
    m_store.createSession(session);
    return successReply({{QStringLiteral("t_id"), accountId},
                         {QStringLiteral("token"), token},
                         {QStringLiteral("expire"), session.expire}});
}

QJsonObject AccountService::requestCode(const QString& installationId, const QString& countryCode,
                                        const QString& number)
{
    if (!isInstallationId(installationId))
        return errorReply(ApiError::InvalidInstallationId);
    PhoneNumber phone;
    if (const ApiError error = normalisePhone(countryCode, number, &phone); error != ApiError::None)
        return errorReply(error);

    const qint64 now = nowMs();
    m_store.begin();
    const std::optional<SmsCode> previous = m_store.smsCode(phone);
    // Only the age of the last code counts, whether or not it was used. A request exactly one
    // interval later is accepted.
    if (previous && now - previous->sentMs < kCodeResendIntervalMs)
        return finish(errorReply(ApiError::CodeRequestTooSoon));
    SmsCode code;
    code.phone = phone;
    code.code = randomDigits(6);
    code.sentMs = now;
    m_store.saveSmsCode(code);
    // The code is delivered only after a successful commit; otherwise the user could receive one
    // that signing in does not know. The expiry passed on is the moment from which useCode()
    // refuses the code.
    const QJsonObject reply = finish(successReply());
    if (replyError(reply) == ApiError::None && m_outbox)
        m_outbox->deliver(phone, code.code, now + kCodeLifetimeMs);
    return reply;
}

QJsonObject AccountService::signInWithCode(const QString& installationId, const QString& countryCode,
                                           const QString& number, const QString& code)
{
    if (!isInstallationId(installationId))
        return errorReply(ApiError::InvalidInstallationId);
    PhoneNumber phone;
    if (const ApiError error = normalisePhone(countryCode, number, &phone); error != ApiError::None)
        return errorReply(error);
    // A badly formed code is refused before useCode() sees it and so costs none of the permitted
    // tries.
    if (code.size() != 6 || !isAsciiDigits(code))
        return errorReply(ApiError::InvalidAuthCodeFormat);

    const qint64 now = nowMs();
    m_store.begin();
    if (const ApiError error = useCode(phone, code, now); error != ApiError::None)
        return finish(errorReply(error));

    // A number without an account gets one here, so the first phone sign-in is also the
    // registration. Spending the code, creating the account and storing the session share one
    // transaction.
    qint64 accountId = 0;
    if (const std::optional<Account> account = m_store.accountByPhone(phone))
        accountId = account->id;
    else
        accountId = m_store.createAccount(phone, now / 1000);
    return finish(issueSession(accountId, installationId, kSessionTypePhone));
}

// Spends a code for phone sign-in and QR confirmation alike. The caller must have called begin()
// and must commit even on an error. The parameter nowMs hides the method of that name, so one
// reading of the clock serves the whole operation.
ApiError AccountService::useCode(const PhoneNumber& phone, const QString& code, qint64 nowMs)
{
    std::optional<SmsCode> sent = m_store.smsCode(phone);
    if (!sent)
        return ApiError::NoCodeRequested;
    if (sent->used)
        return ApiError::CodeAlreadyUsed;
    // A code whose age equals the lifetime has already expired.
    if (nowMs - sent->sentMs >= kCodeLifetimeMs)
        return ApiError::CodeExpired;
    // Tested before the comparison, so once the limit is reached even the right code is refused.
    // With a limit of 3, three wrong tries answer WrongCode and the fourth answers
    // TooManyAttempts, whatever it holds.
    if (sent->wrongAttempts >= kMaxWrongAttempts)
        return ApiError::TooManyAttempts;
    if (sent->code != code) {
        ++sent->wrongAttempts;
        m_store.saveSmsCode(*sent);
        return ApiError::WrongCode;
    }
    // Saved before the caller goes on, so a code works once, for either a sign-in or a QR
    // confirmation.
    sent->used = true;
    m_store.saveSmsCode(*sent);
    return ApiError::None;
}

QJsonObject AccountService::issueQrKey(const QString& installationId, const QString& userAgent)
{
    if (!isInstallationId(installationId))
        return errorReply(ApiError::InvalidInstallationId);
    const qint64 now = nowMs();
    QrKey key;
    key.key = randomToken(16);
    key.installationId = installationId;
    // Bounds what a client can put into the store: at most the first 256 UTF-16 units are kept.
    key.userAgent = userAgent.left(256);
    key.createdMs = now;
    // The age in the purge below is computed as int: 24 * 3600 * 1000 = 86,400,000 fits, but 25
    // days would be 2,160,000,000 and overflow, so a longer period needs a 64-bit factor.
    m_store.begin();
    // Old keys only serve to tell "expired" from "unknown" for a while.
    m_store.purgeQrKeys(now - 24 * 3600 * 1000);
    m_store.createQrKey(key);
    return finish(successReply({{QStringLiteral("key"), key.key}}));
}

QJsonObject AccountService::pollQrKey(const QString& installationId, const QString& keyText)
{
    if (!isInstallationId(installationId))
        return errorReply(ApiError::InvalidInstallationId);
    m_store.begin();
    const std::optional<QrKey> key = m_store.qrKey(keyText);
    if (!key)
        return finish(errorReply(ApiError::UnknownKey));
    // The session goes only to the installation that requested the key; seeing the QR code
    // elsewhere is not enough to collect it.
    if (key->installationId != installationId)
        return finish(errorReply(ApiError::KeyOfOtherInstallation));
    // Tested before the age, so a used key keeps this answer after its lifetime, for as long as it
    // is stored.
    if (key->state == QrKey::State::Used)
        return finish(errorReply(ApiError::KeyAlreadyUsed));
    // The lifetime runs from the key's creation, not from its confirmation: a key confirmed in
    // time but polled too late gives no session.
    if (nowMs() - key->createdMs >= kQrKeyLifetimeMs)
        return finish(errorReply(ApiError::KeyExpired));
    if (key->state == QrKey::State::Pending)
        return finish(errorReply(ApiError::KeyNotConfirmed));
    // Marking the key and creating the session belong to one commit, so a key yields one session
    // at most.
    m_store.setQrKeyState(key->key, QrKey::State::Used, key->accountId);
    return finish(issueSession(key->accountId, installationId, kSessionTypeWeixin));
}

// Reads without changing the key. A Confirmed key still passes here, unlike in confirmableKey().
// *out is filled only when None is returned.
ApiError AccountService::scannableQrKey(const QString& keyText, QrKey* out)
{
    m_store.begin();
    const std::optional<QrKey> key = m_store.qrKey(keyText);
    ApiError error = ApiError::None;
    if (!key)
        error = ApiError::UnknownKey;
    else if (key->state == QrKey::State::Used)
        error = ApiError::KeyAlreadyUsed;
    else if (nowMs() - key->createdMs >= kQrKeyLifetimeMs)
        error = ApiError::KeyExpired;
    // This returns a code and not a reply, so it commits directly instead of through finish(); a
    // failed commit outranks what was found about the key.
    if (!m_store.commit())
        return ApiError::StorageFailure;
    if (error == ApiError::None)
        *out = *key;
    return error;
}

// Runs inside the transaction of confirm(), with its clock reading. A key that is already
// Confirmed is refused, so a second confirmation cannot move it to another account.
ApiError AccountService::confirmableKey(const QString& keyText, qint64 nowMs, QrKey* out)
{
    const std::optional<QrKey> key = m_store.qrKey(keyText);
    if (!key)
        return ApiError::UnknownKey;
    if (key->state == QrKey::State::Used)
        return ApiError::KeyAlreadyUsed;
    if (nowMs - key->createdMs >= kQrKeyLifetimeMs)
        return ApiError::KeyExpired;
    if (key->state == QrKey::State::Confirmed)
        return ApiError::KeyAlreadyConfirmed;
    *out = *key;
    return ApiError::None;
}

QJsonObject AccountService::confirmKey(const QrKey& key, const PhoneNumber& phone, const QString& name,
                                       qint64 nowMs)
{
    qint64 accountId = 0;
    if (const std::optional<Account> account = m_store.accountByPhone(phone))
        accountId = account->id;
    else
        accountId = m_store.createAccount(phone, nowMs / 1000);
    // One WeChat identity per account: a later confirmation renames it but keeps its id.
    ThirdPartyLink link{kPlatformWeixin, QString(), name};
    if (const std::optional<ThirdPartyLink> existing = m_store.link(accountId, kPlatformWeixin))
        link.platformAccountId = existing->platformAccountId;
    else
        link.platformAccountId = QStringLiteral("wx-") + randomToken(18);
    m_store.saveLink(accountId, link, nowMs / 1000);
    // Stores the account with the key: pollQrKey() knows only the key and takes from it the
    // account to sign in.
    m_store.setQrKeyState(key.key, QrKey::State::Confirmed, accountId);
    return finish(successReply({{QStringLiteral("t_id"), accountId}}));
}

QJsonObject AccountService::confirmQrKey(const QString& keyText, const QString& countryCode,
                                         const QString& number, const QString& displayName)
{
    // With a null code confirm() skips useCode() and takes the number as given.
    return confirm(keyText, countryCode, number, nullptr, displayName);
}

QJsonObject AccountService::confirmQrKeyWithCode(const QString& keyText, const QString& countryCode,
                                                 const QString& number, const QString& code,
                                                 const QString& displayName)
{
    // The pointer, not the content, says that a code is required: an empty code is still checked
    // and refused as badly formed.
    return confirm(keyText, countryCode, number, &code, displayName);
}

QJsonObject AccountService::confirm(const QString& keyText, const QString& countryCode, const QString& number,
                                    const QString* code, const QString& displayName)
{
    PhoneNumber phone;
    if (const ApiError error = normalisePhone(countryCode, number, &phone); error != ApiError::None)
        return errorReply(error);
    // Trimmed first, so a name made of blanks counts as empty and is refused.
    const QString name = displayName.trimmed();
    if (name.isEmpty() || !isCleanText(name, kMaxNameLength))
        return errorReply(ApiError::InvalidDisplayName);
    if (code && (code->size() != 6 || !isAsciiDigits(*code)))
        return errorReply(ApiError::InvalidAuthCodeFormat);

    const qint64 now = nowMs();
    m_store.begin();
    // The key first: a code is only spent on a key that can still be confirmed.
    QrKey key;
    if (const ApiError error = confirmableKey(keyText, now, &key); error != ApiError::None)
        return finish(errorReply(error));
    // A wrong code leaves the key as it was, so the same QR code can be confirmed with another
    // try.
    if (code) {
        if (const ApiError error = useCode(phone, *code, now); error != ApiError::None)
            return finish(errorReply(error));
    }
    return confirmKey(key, phone, name, now);
}

// Returns an empty object on success, which callers test with isEmpty(), and fills *out only then.
// It reads the store but never commits: the caller has called begin() and passes any refusal to
// finish().
QJsonObject AccountService::authenticate(const QString& client, const QString& installationId,
                                         const QString& accountIdText, const QString& token, Session* out)
{
    if (!isInstallationId(installationId))
        return errorReply(ApiError::InvalidInstallationId);
    bool ok = false;
    const qint64 accountId = accountIdText.toLongLong(&ok);
    // toLongLong() also takes a sign or surrounding blanks, so "+5" is refused by the digit check;
    // a number too large for 64 bits clears ok.
    if (!ok || !isAsciiDigits(accountIdText))
        return errorReply(ApiError::InvalidAccountId);

    // Once locked, even a valid session is refused: otherwise the answers would still tell a
    // guesser which token is right.
    const qint64 now = nowMs();
    const QString clientKey = peerGroup(client);
    // Failures are counted separately for the client and for the installation, and the longer of
    // the two waits applies, so changing only one of them does not lift the lock.
    const qint64 waitMs = std::max(m_clientFailures.blockedForMs(clientKey, now),
                                   m_installationFailures.blockedForMs(installationId, now));
    // Rounded up, so the message never says 0 s: 1 ms gives 1 and 1500 ms gives 2.
    if (waitMs > 0)
        return errorReply(ApiError::TooManyFailedSessionChecks,
                          QStringLiteral("try again in %1 s").arg((waitMs + 999) / 1000));

    // A session of another installation is answered as no session at all: no answer may tell a
    // guesser that a token exists.
    const std::optional<Session> session = m_store.sessionByTokenHash(tokenHash(token));
    if (!session || session->accountId != accountId || session->installationId != installationId) {
        // Only this mismatch counts as a failure. A malformed id, an expired session and a refusal
        // during the wait add nothing, and a success does not reset the counts here.
        m_clientFailures.recordFailure(clientKey, now);
        m_installationFailures.recordFailure(installationId, now);
        return errorReply(ApiError::UnknownSession);
    }
    if (now / 1000 >= session->expire)
        return errorReply(ApiError::SessionExpired);
    *out = *session;
    return QJsonObject();
}

QJsonObject AccountService::profile(const QString& client, const QString& installationId,
                                    const QString& accountId, const QString& token)
{
    m_store.begin();
    Session session;
    if (const QJsonObject refusal = authenticate(client, installationId, accountId, token, &session);
        !refusal.isEmpty())
        return finish(refusal);
    const std::optional<Account> account = m_store.accountById(session.accountId);
    // A session whose account is gone is answered like an unknown one, but without counting a
    // failure.
    if (!account)
        return finish(errorReply(ApiError::UnknownSession));
    const QList<ThirdPartyLink> links = m_store.links(session.accountId);
    return finish(profileReply(*account, session, links));
}

// Validates the editable fields that are present; an empty value clears the field.
ApiError AccountService::parseChanges(const QHash<QString, QString>& fields, ProfileChanges* changes)
{
    struct TextRule
    {
        const char* name;
        // Points into *changes, so an accepted value goes straight to its field.
        std::optional<QString>* target;
        int maxLength;
        ApiError error;
        bool allowLineBreaks;
    };
    const TextRule rules[] = {
        {"nickname", &changes->nickname, kMaxNameLength, ApiError::InvalidNickname, false},
        {"family_name", &changes->familyName, kMaxNameLength, ApiError::InvalidFamilyName, false},
        {"given_name", &changes->givenName, kMaxNameLength, ApiError::InvalidGivenName, false},
        {"address", &changes->address, kMaxAddressLength, ApiError::InvalidAddress, true},
    };
    for (const TextRule& rule : rules) {
        const auto it = fields.constFind(QLatin1String(rule.name));
        // An absent field leaves its optional unset, which sets it apart from one that was sent
        // empty. On an error the fields before it are already filled in, so the caller must
        // discard *changes.
        if (it == fields.constEnd())
            continue;
        if (!isCleanText(*it, rule.maxLength, rule.allowLineBreaks))
            return rule.error;
        *rule.target = *it;
    }
    if (const auto it = fields.constFind(QStringLiteral("gender")); it != fields.constEnd()) {
        // Compared as text, so "01" and the empty value are refused: unlike the other fields, the
        // gender cannot be cleared by sending nothing.
        if (*it != QLatin1String("0") && *it != QLatin1String("1") && *it != QLatin1String("2"))
            return ApiError::InvalidGender;
        changes->gender = it->toInt();
    }
    if (const auto it = fields.constFind(QStringLiteral("birthdate")); it != fields.constEnd()) {
        if (!it->isEmpty() && !isIsoDate(*it))
            return ApiError::InvalidBirthdate;
        changes->birthdate = *it;
    }
    if (const auto it = fields.constFind(QStringLiteral("country_code")); it != fields.constEnd()) {
        if (!isCountry(*it))
            return ApiError::InvalidCountry;
        changes->countryCode = *it;
    }
    if (const auto it = fields.constFind(QStringLiteral("picture")); it != fields.constEnd()) {
        QByteArray picture;
        if (!decodeBase64(*it, &picture))
            return ApiError::PictureNotBase64;
        // The limit applies to the decoded bytes; the Base64 text sent is about a third longer, 4
        // characters for every 3 bytes.
        if (picture.size() > kMaxPictureBytes)
            return ApiError::PictureTooLarge;
        changes->picture = picture;
    }

    return ApiError::None;
}

QJsonObject AccountService::updateProfile(const QString& client, const QString& installationId,
                                          const QString& accountId, const QString& token,
                                          const QHash<QString, QString>& fields)
{
    m_store.begin();
    Session session;
    if (const QJsonObject refusal = authenticate(client, installationId, accountId, token, &session);
        !refusal.isEmpty())
        return finish(refusal);
    ProfileChanges changes;
    // Every field is checked before anything is written, so one bad value leaves the whole profile
    // unchanged.
    if (const ApiError error = parseChanges(fields, &changes); error != ApiError::None)
        return finish(errorReply(error));
    m_store.updateProfile(session.accountId, changes);
    return finish(successReply());
}

QJsonObject AccountService::latestCode(const QString& countryCode, const QString& number)
{
    PhoneNumber phone;
    if (const ApiError error = normalisePhone(countryCode, number, &phone); error != ApiError::None)
        return errorReply(error);
    m_store.begin();
    const std::optional<SmsCode> code = m_store.smsCode(phone);
    if (!code)
        return finish(errorReply(ApiError::NoCodeRequested));
    // Used and expired codes are reported as well, so the reader has to look at "used" and
    // "expire". Times are whole seconds, rounded down: a sentMs of 10,900 gives 10.
    return finish(successReply({
        {QStringLiteral("phone_country_code"), phone.countryCode},
        {QStringLiteral("phone_number"), phone.number},
        {QStringLiteral("code"), code->code},
        {QStringLiteral("sent"), code->sentMs / 1000},
        {QStringLiteral("expire"), (code->sentMs + kCodeLifetimeMs) / 1000},
        {QStringLiteral("wrong_attempts"), code->wrongAttempts},
        {QStringLiteral("used"), code->used},
    }));
}

QList<PhoneNumber> AccountService::recentPhones(int limit)
{
    m_store.begin();
    const QList<PhoneNumber> phones = m_store.recentPhones(limit);
    // An empty list can mean that there are no numbers or that the commit failed.
    if (!m_store.commit())
        return {};
    return phones;
}

QJsonObject AccountService::advanceClock(const QString& seconds)
{
    // Digits only: no sign, blanks, fraction or exponent. The length check keeps toLongLong in range.
    if (!isAsciiDigits(seconds) || seconds.size() > 12)
        return errorReply(ApiError::InvalidClockAdvance);
    const qint64 advance = seconds.toLongLong();
    // The limit holds for a single call, not for the sum of several.
    if (advance > kMaxClockAdvanceSecs)
        return errorReply(ApiError::InvalidClockAdvance);
    // Calls add up and can only move forward, since no sign is accepted: "90" adds 90,000 ms, and
    // "0" merely returns the current time.
    m_clockOffsetMs += advance * 1000;
    return successReply({{QStringLiteral("now"), nowMs() / 1000}});
}

} // namespace TumoServer

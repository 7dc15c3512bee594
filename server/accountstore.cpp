/*
 * Keeps accounts, third-party links, sessions, SMS codes and QR keys in one SQLite database
 * through Qt SQL. open() must succeed before anything else is called, since it makes the
 * connection and creates the tables. The row methods send their SQL through run(), which logs a
 * failure and sets a flag shared by the whole store. begin() clears that flag and commit() refuses
 * to keep the work while it is set, so a caller can chain several calls and learn the outcome once
 * at the end. The rules about lifetimes and attempts are left to the caller: rows are stored and
 * returned as they are.
 */
#include "accountstore.h"

#include <QAtomicInteger>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

namespace TumoServer {

namespace {

// Written to the file's user_version by createSchema(), which also refuses a file carrying a
// higher number.
constexpr int kSchemaVersion = 1;

// Run at each open. IF NOT EXISTS leaves an existing table untouched, so a column changed here
// reaches new databases only. Country code and number are separate columns and unique as a pair,
// so 1 with 23456 and 12 with 3456 are two accounts although the digits join to the same text.
// Columns ending in _ms hold milliseconds, while created in accounts and linked hold seconds.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS accounts ("
    " id INTEGER PRIMARY KEY,"
    " phone_country_code TEXT NOT NULL,"
    " phone_number TEXT NOT NULL,"
    " email TEXT DEFAULT '',"
    " has_password INTEGER NOT NULL DEFAULT 0,"
    " nickname TEXT DEFAULT '',"
    " family_name TEXT DEFAULT '',"
    " given_name TEXT DEFAULT '',"
    " gender INTEGER NOT NULL DEFAULT 0,"
    " birthdate TEXT DEFAULT '',"
    " country_code TEXT DEFAULT '',"
    " address TEXT DEFAULT '',"
    " picture BLOB,"
    " created INTEGER NOT NULL,"
    " UNIQUE (phone_country_code, phone_number))",
    "CREATE TABLE IF NOT EXISTS third_party ("
    " account_id INTEGER NOT NULL REFERENCES accounts(id),"
    " platform TEXT NOT NULL,"
    " platform_account_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " linked INTEGER NOT NULL,"
    " PRIMARY KEY (account_id, platform))",
    "CREATE TABLE IF NOT EXISTS sessions ("
    " token_hash BLOB PRIMARY KEY,"
    " account_id INTEGER NOT NULL REFERENCES accounts(id),"
    " installation_id TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " expire INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sms_codes ("
    " phone_country_code TEXT NOT NULL,"
    " phone_number TEXT NOT NULL,"
    " code TEXT NOT NULL,"
    " sent_ms INTEGER NOT NULL,"
    " wrong_attempts INTEGER NOT NULL,"
    " used INTEGER NOT NULL,"
    " PRIMARY KEY (phone_country_code, phone_number))",
    "CREATE TABLE IF NOT EXISTS qr_keys ("
    " key TEXT PRIMARY KEY,"
    " installation_id TEXT NOT NULL,"
    " user_agent TEXT NOT NULL,"
    " created_ms INTEGER NOT NULL,"
    " state INTEGER NOT NULL,"
    " account_id INTEGER NOT NULL)",
};

// readAccount() reads these by position, from id at 0 to picture at 12, so a change in the order
// here must be made there too.
const char kAccountColumns[] =
    "id, phone_country_code, phone_number, email, has_password, nickname, family_name,"
    " given_name, gender, birthdate, country_code, address, picture";

// Qt keeps connections in a table shared by the whole process, and adding one under a name in use
// replaces the old one. The address alone could return when a store is destroyed and another is
// built in its place, so a counter is added: the first store, at 0x1f40, gets
// tumo-account-store-1f40-0.
QString connectionNameFor(const AccountStore* store)
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("tumo-account-store-%1-%2")
        .arg(reinterpret_cast<quintptr>(store), 0, 16)
        .arg(counter.fetchAndAddRelaxed(1));
}

// SQLite binds a null QString as NULL; the columns hold empty text instead.
QVariant text(const QString& value)
{
    // For the NOT NULL columns written through here, such as name in third_party and user_agent in
    // qr_keys, a bound NULL would make the whole insert fail.
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}

} // namespace

AccountStore::AccountStore(const QString& filePath)
    : m_filePath(filePath), m_connectionName(connectionNameFor(this))
{
}

AccountStore::~AccountStore()
{
    // Not valid when open() was never called, in which case there is no connection to remove.
    if (m_db.isValid()) {
        m_db.close();
        // Drops this object's hold on the connection first, because removeDatabase() warns and
        // leaves queries unusable while a QSqlDatabase still refers to it.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

// Qt ties the connection to the thread that calls this. On false, error holds the text and the
// store is not usable, but the destructor still cleans up.
bool AccountStore::open(QString* error)
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(m_filePath);
    // Read when the connection opens, so it has to be set before open(). A statement that meets
    // another connection's lock then waits up to 5 seconds before it fails.
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        return false;
    }
    return createSchema(error);
}

bool AccountStore::createSchema(QString* error)
{
    QSqlQuery query(m_db);
    // WAL keeps the file consistent when the process is killed mid-write.
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
        !query.exec(QStringLiteral("PRAGMA foreign_keys=ON")) ||
        !query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        *error = query.lastError().text();
        return false;
    }
    // A new file reports 0. With kSchemaVersion at 1, files at 0 and 1 go on and a file at 2 is
    // refused before any table is touched.
    const int version = query.value(0).toInt();
    if (version > kSchemaVersion) {
        *error = QStringLiteral("the database was written by a newer server (schema %1)").arg(version);
        return false;
    }
    // The tables and the version number are committed together, so an interrupted first start
    // leaves no half-made schema behind.
    if (!m_db.transaction()) {
        *error = m_db.lastError().text();
        return false;
    }
    for (const char* statement : kSchema) {
        if (!query.exec(QString::fromLatin1(statement))) {
            *error = query.lastError().text();
            m_db.rollback();
            return false;
        }
    }
    if (!query.exec(QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion)) || !m_db.commit()) {
        *error = query.lastError().text();
        m_db.rollback();
        return false;
    }
    return true;
}

// Binds values to the question marks in order, so the list must follow the SQL exactly. Beyond
// returning false, a failure sets m_failed, which lets callers inside a transaction leave the
// check to commit().
bool AccountStore::run(QSqlQuery& query, const QString& sql, const QVariantList& values)
{
    if (query.prepare(sql)) {
        for (const QVariant& value : values)
            query.addBindValue(value);
        if (query.exec())
            return true;
    }
    qWarning("account store: %s", qPrintable(query.lastError().text()));
    m_failed = true;
    return false;
}

// Failures from lookups made before this point are forgotten, so they do not spoil the new
// transaction. Transactions do not nest: a second begin() before commit() fails in SQLite and sets
// the flag, and the outer commit() then rolls back.
bool AccountStore::begin()
{
    m_failed = false;
    if (m_db.transaction())
        return true;
    qWarning("account store: %s", qPrintable(m_db.lastError().text()));
    m_failed = true;
    return false;
}

bool AccountStore::commit()
{
    // SQLite would keep the statements that worked around a failed one. Testing the flag first
    // makes it all or nothing: if createAccount() fails and a later saveSmsCode() works, neither
    // remains.
    if (m_failed || !m_db.commit()) {
        // A failed statement was already logged by run(), so only a failure of the commit itself
        // is logged here.
        if (!m_failed)
            qWarning("account store: %s", qPrintable(m_db.lastError().text()));
        m_db.rollback();
        m_failed = true;
        return false;
    }
    return true;
}

void AccountStore::rollback()
{
    m_db.rollback();
}

// The query must stand on a row selected with kAccountColumns. A NULL picture, as in a new
// account, becomes an empty byte array.
Account AccountStore::readAccount(const QSqlQuery& query)
{
    Account account;
    account.id = query.value(0).toLongLong();
    account.phone.countryCode = query.value(1).toString();
    account.phone.number = query.value(2).toString();
    account.email = query.value(3).toString();
    account.hasPassword = query.value(4).toBool();
    account.nickname = query.value(5).toString();
    account.familyName = query.value(6).toString();
    account.givenName = query.value(7).toString();
    account.gender = query.value(8).toInt();
    account.birthdate = query.value(9).toString();
    account.countryCode = query.value(10).toString();
    account.address = query.value(11).toString();
    account.picture = query.value(12).toByteArray();
    return account;
}

// An empty result means either no such row or a failed query; the two differ only in m_failed,
// which makes a later commit() return false. The other single-row lookups work the same way.
std::optional<Account> AccountStore::accountById(qint64 id)
{
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT %1 FROM accounts WHERE id = ?").arg(QLatin1String(kAccountColumns)),
             {id}) ||
        !query.next())
        return std::nullopt;
    return readAccount(query);
}

std::optional<Account> AccountStore::accountByPhone(const PhoneNumber& phone)
{
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT %1 FROM accounts WHERE phone_country_code = ? AND phone_number = ?")
                 .arg(QLatin1String(kAccountColumns)),
             {phone.countryCode, phone.number}) ||
        !query.next())
        return std::nullopt;
    return readAccount(query);
}

// Returns the new id, or 0 on failure. The id is picked by one statement and used by the next, so
// call it inside a transaction to keep both steps together.
qint64 AccountStore::createAccount(const PhoneNumber& phone, qint64 nowSecs)
{
    QSqlQuery query(m_db);
    if (!run(query, QStringLiteral("SELECT COALESCE(MAX(id) + 1, ?) FROM accounts"), {kFirstAccountId}) ||
        !query.next())
        return 0;
    // COALESCE gives kFirstAccountId for an empty table, as MAX is then NULL. The qMax covers a
    // table whose ids all lie below that start, so that new ids still begin there.
    const qint64 id = qMax(query.value(0).toLongLong(), kFirstAccountId);
    if (!run(query,
             QStringLiteral(
                 "INSERT INTO accounts (id, phone_country_code, phone_number, created) VALUES (?, ?, ?, ?)"),
             {id, phone.countryCode, phone.number, nowSecs}))
        return 0;
    return id;
}

// Builds an UPDATE from the fields that are present. With nickname and gender it reads SET
// nickname = ?, gender = ? WHERE id = ?, and the values are nickname, gender, id. A field that is
// present but empty clears its column, while an absent one keeps its old value. An unknown account
// id changes nothing and still returns true.
bool AccountStore::updateProfile(qint64 accountId, const ProfileChanges& changes)
{
    QStringList assignments;
    QVariantList values;
    // The column name goes into the SQL as text, so pass only literals from this code; the value
    // is bound.
    auto set = [&](const char* column, const QVariant& value) {
        assignments << QStringLiteral("%1 = ?").arg(QLatin1String(column));
        values << value;
    };
    if (changes.nickname)
        set("nickname", text(*changes.nickname));
    if (changes.familyName)
        set("family_name", text(*changes.familyName));
    if (changes.givenName)
        set("given_name", text(*changes.givenName));
    if (changes.gender)
        set("gender", *changes.gender);
    if (changes.birthdate)
        set("birthdate", text(*changes.birthdate));
    if (changes.countryCode)
        set("country_code", text(*changes.countryCode));
    if (changes.address)
        set("address", text(*changes.address));
    if (changes.picture)
        set("picture", *changes.picture);
    // With nothing to set, the statement would have an empty SET list and fail to parse, so no
    // change counts as success.
    if (assignments.isEmpty())
        return true;
    // Last, because the id's question mark follows all the assignments.
    values << accountId;
    QSqlQuery query(m_db);
    return run(
        query,
        QStringLiteral("UPDATE accounts SET %1 WHERE id = ?").arg(assignments.join(QLatin1String(", "))),
        values);
}

// Ids grow with each new account, so descending id means newest first. SQLite reads a negative
// limit as no limit at all. A failed query gives an empty list, like an empty table.
QList<PhoneNumber> AccountStore::recentPhones(int limit)
{
    QList<PhoneNumber> phones;
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT phone_country_code, phone_number FROM accounts ORDER BY id DESC LIMIT ?"),
             {limit}))
        return phones;
    while (query.next())
        phones.append({query.value(0).toString(), query.value(1).toString()});
    return phones;
}

// Oldest link first; links made in the same second are ordered by platform, so the order does not
// vary between calls.
QList<ThirdPartyLink> AccountStore::links(qint64 accountId)
{
    QList<ThirdPartyLink> result;
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT platform, platform_account_id, name FROM third_party WHERE account_id = ?"
                            " ORDER BY linked, platform"),
             {accountId}))
        return result;
    while (query.next())
        result.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    return result;
}

std::optional<ThirdPartyLink> AccountStore::link(qint64 accountId, const QString& platform)
{
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT platform, platform_account_id, name FROM third_party"
                            " WHERE account_id = ? AND platform = ?"),
             {accountId, platform}) ||
        !query.next())
        return std::nullopt;
    return ThirdPartyLink{query.value(0).toString(), query.value(1).toString(), query.value(2).toString()};
}

// An account has at most one link per platform. Linking again replaces the identity and the name
// but keeps the first linked time: linked at 1000 and again at 2000, the row still says 1000 and
// keeps its place in links().
bool AccountStore::saveLink(qint64 accountId, const ThirdPartyLink& link, qint64 nowSecs)
{
    QSqlQuery query(m_db);
    return run(
        query,
        QStringLiteral("INSERT INTO third_party (account_id, platform, platform_account_id, name, linked)"
                       " VALUES (?, ?, ?, ?, ?) ON CONFLICT (account_id, platform)"
                       " DO UPDATE SET platform_account_id = excluded.platform_account_id,"
                       " name = excluded.name"),
        {accountId, link.platform, link.platformAccountId, text(link.name), nowSecs});
}

// The account must already exist, because account_id is a foreign key. A token hash already in the
// table makes the insert fail instead of replacing that session.
bool AccountStore::createSession(const Session& session)
{
    QSqlQuery query(m_db);
    return run(
        query,
        QStringLiteral("INSERT INTO sessions (token_hash, account_id, installation_id, type, created, expire)"
                       " VALUES (?, ?, ?, ?, ?, ?)"),
        {session.tokenHash, session.accountId, session.installationId, session.type, session.created,
         session.expire});
}

// Looks at the hash alone. An expired session, or one issued to another installation, is returned
// too, so the caller must compare expire and installationId.
std::optional<Session> AccountStore::sessionByTokenHash(const QByteArray& tokenHash)
{
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT account_id, installation_id, type, created, expire FROM sessions"
                            " WHERE token_hash = ?"),
             {tokenHash}) ||
        !query.next())
        return std::nullopt;
    Session session;
    session.tokenHash = tokenHash;
    session.accountId = query.value(0).toLongLong();
    session.installationId = query.value(1).toString();
    session.type = query.value(2).toString();
    session.created = query.value(3).toLongLong();
    session.expire = query.value(4).toLongLong();
    return session;
}

// Returns the number's latest code even when it is used, old or has wrong attempts against it; the
// caller judges those fields.
std::optional<SmsCode> AccountStore::smsCode(const PhoneNumber& phone)
{
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT code, sent_ms, wrong_attempts, used FROM sms_codes"
                            " WHERE phone_country_code = ? AND phone_number = ?"),
             {phone.countryCode, phone.number}) ||
        !query.next())
        return std::nullopt;
    SmsCode code;
    code.phone = phone;
    code.code = query.value(0).toString();
    code.sentMs = query.value(1).toLongLong();
    code.wrongAttempts = query.value(2).toInt();
    code.used = query.value(3).toBool();
    return code;
}

// There is one row per number and it is replaced whole, so a new code wipes out the previous one
// with its attempt count. To change only the count or the used mark, load the record with
// smsCode(), alter it and save it back, or the other fields are lost.
bool AccountStore::saveSmsCode(const SmsCode& code)
{
    QSqlQuery query(m_db);
    return run(query,
               QStringLiteral("INSERT OR REPLACE INTO sms_codes"
                              " (phone_country_code, phone_number, code, sent_ms, wrong_attempts, used)"
                              " VALUES (?, ?, ?, ?, ?, ?)"),
               {code.phone.countryCode, code.phone.number, code.code, code.sentMs, code.wrongAttempts,
                code.used ? 1 : 0});
}

// Unlike in sessions, account_id is no foreign key here, so a key can be stored before it belongs
// to an account. A key text already present makes the insert fail.
bool AccountStore::createQrKey(const QrKey& key)
{
    QSqlQuery query(m_db);
    return run(
        query,
        QStringLiteral("INSERT INTO qr_keys (key, installation_id, user_agent, created_ms, state, account_id)"
                       " VALUES (?, ?, ?, ?, ?, ?)"),
        {key.key, key.installationId, text(key.userAgent), key.createdMs, static_cast<int>(key.state),
         key.accountId});
}

std::optional<QrKey> AccountStore::qrKey(const QString& key)
{
    QSqlQuery query(m_db);
    if (!run(query,
             QStringLiteral("SELECT installation_id, user_agent, created_ms, state, account_id FROM qr_keys"
                            " WHERE key = ?"),
             {key}) ||
        !query.next())
        return std::nullopt;
    QrKey result;
    result.key = key;
    result.installationId = query.value(0).toString();
    result.userAgent = query.value(1).toString();
    result.createdMs = query.value(2).toLongLong();
    // The state is stored as its enum number, so renumbering QrKey::State would change the meaning
    // of rows already saved.
    result.state = static_cast<QrKey::State>(query.value(3).toInt());
    result.accountId = query.value(4).toLongLong();
    return result;
}

// State and account change in one statement, so a reader never sees one without the other. A key
// that is gone, perhaps purged, matches no row and still returns true.
bool AccountStore::setQrKeyState(const QString& key, QrKey::State state, qint64 accountId)
{
    QSqlQuery query(m_db);
    return run(query, QStringLiteral("UPDATE qr_keys SET state = ?, account_id = ? WHERE key = ?"),
               {static_cast<int>(state), accountId, key});
}

// Deletes by age whatever the state, confirmed keys included. The bound itself is kept: with 5000,
// a key created at 4999 goes and one created at 5000 stays.
bool AccountStore::purgeQrKeys(qint64 createdBeforeMs)
{
    QSqlQuery query(m_db);
    return run(query, QStringLiteral("DELETE FROM qr_keys WHERE created_ms < ?"), {createdBeforeMs});
}

} // namespace TumoServer

// One libFuzzer target per request kind: each input is the body of one reply, delivered to the real
// reply slot of a fresh account object as if its transfer had just finished. The kind is chosen at
// build time through TUMO_FUZZ_KIND.

#include "account/tumostore.h"
#include "account/tumouserinfo.h"
#include "accountprobe.h"
#include "login/tumophoneprivate.h"
#include "login/tumoweixinprivate.h"
#include "testenvironment.h"
#include "transfer/tumocurldownload.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>

#ifndef TUMO_FUZZ_KIND
#error "TUMO_FUZZ_KIND names the request kind of this target"
#endif

namespace {

// The session every run starts from; the token must never reach the log.
const qint64 kStoredTid = 314159265358;
const char kStoredToken[] = "stored-session-token-3f9a1c";
const char kInstallationId[] = "0123456789abcdef0123456789abcdef";
// Nothing listens there: a transfer that does leave fails at once, on loopback.
const char kNowhere[] = "https://127.0.0.1:1";

// With owner set, the host deletes its account object inside the callback, as a host may:
// the reply slot must not touch it afterwards (AddressSanitizer sees it when it does).
struct Calls
{
    int count = 0;
    int code = 0;
    std::unique_ptr<QObject>* owner = nullptr;
    static void record(int code, void* userData)
    {
        auto* calls = static_cast<Calls*>(userData);
        ++calls->count;
        calls->code = code;
        if (calls->owner)
            calls->owner->reset();
    }
};

QByteArray g_log; // messages of the current run

void keepMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_log += message.toUtf8();
    g_log += '\n';
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "reply fuzzer: %s\n", what);
    std::abort();
}

void checkCallbacks(const Calls& calls, std::initializer_list<int> allowed)
{
    if (calls.count > 1)
        fail("more than one callback for one reply");
    if (calls.count == 1 && std::find(allowed.begin(), allowed.end(), calls.code) == allowed.end())
        fail("callback code this reply kind never gives");
}

// Every run starts from the same store: the stored session, the installation id, nothing else.
void resetStore()
{
    QSettings store(TumoStore::settingsFile(TumoStore::defaultStorePath()), QSettings::IniFormat);
    store.clear();
    store.setValue(QStringLiteral("userid"), QString::fromLatin1(kInstallationId));
    store.setValue(QStringLiteral("tid"), kStoredTid);
    // A clear token: no key is needed to read it.
    store.setValue(QStringLiteral("token"), QString::fromLatin1(kStoredToken));
}

template <typename Account> std::unique_ptr<AccountProbe<Account>> newAccount(Calls& calls)
{
    resetStore();
    auto account = std::make_unique<AccountProbe<Account>>();
    // The base init only chooses the server; the QR login's own init would send a request.
    account->TumoUserInfo::init(Tumo::SU_Primary, &Calls::record, &calls);
    return account;
}

// The stored session, read back as a restarted host would.
QPair<qint64, QString> storedSession()
{
    AccountProbe<TumoUserInfo> restarted;
    return {restarted.m_nTid, restarted.m_strToken.toString()};
}

QByteArray keptProfile()
{
    QSettings store(TumoStore::settingsFile(TumoStore::defaultStorePath()), QSettings::IniFormat);
    return store.value(QStringLiteral("%1/userinfo").arg(kStoredTid)).toByteArray();
}

// Binary JSON that Qt may be given: Qt recurses once per level and follows shared offsets, so the
// library refuses what nests deeper than text JSON may (1024) or reaches more storage, counting
// every visit, than its root holds. Recursive here, to depth 1025 at most.
struct BinaryCheck
{
    const uchar* data;
    quint64 left; // bytes of storage that may still be reached

    quint32 at32(quint64 at) const { return qFromLittleEndian<quint32>(data + at); }
    quint16 at16(quint64 at) const { return qFromLittleEndian<quint16>(data + at); }
    bool take(quint64 bytes)
    {
        if (bytes > left)
            return false;
        left -= bytes;
        return true;
    }

    // A container at base that may take room bytes, level levels deep.
    bool container(quint64 base, quint64 room, bool object, int level)
    {
        if (level > 1024)
            return false;
        const quint64 size = at32(base);
        const quint64 count = at32(base + 4) >> 1;
        const quint64 table = at32(base + 8);
        if (size > room || table + 4 * count > size || !take(12 + 4 * count))
            return false;
        for (quint64 i = 0; i < count; ++i) {
            quint32 word = at32(base + table + 4 * i);
            if (object) {
                // A member: its value word, then its key (Latin-1: 16-bit length; else a 32-bit
                // count of UTF-16 units), all before the table.
                const quint64 member = word;
                if (member + 4 >= table)
                    return false;
                word = at32(base + member);
                const quint64 space = table - member - 4;
                const bool latin1 = (word >> 4) & 1;
                if (space < (latin1 ? 2u : 4u))
                    return false;
                const quint64 key =
                    latin1 ? 2 + quint64(at16(base + member + 4)) : 4 + 2 * quint64(at32(base + member + 4));
                if (key > space || !take(4 + key))
                    return false;
            }
            if (!value(base, table, word, level))
                return false;
        }
        return true;
    }

    bool value(quint64 base, quint64 table, quint32 word, int level)
    {
        const quint64 offset = word >> 5;
        const bool flag = (word >> 3) & 1; // inline number, or Latin-1 string
        switch (word & 7) {
        case 0: // null
        case 1: // bool
            return true;
        case 2: // double: inline, or 8 bytes
            return flag || (offset >= 12 && offset + 8 <= table && take(8));
        case 3: { // string
            if (offset < 12 || offset + 4 > table)
                return false;
            const quint64 bytes =
                flag ? 2 + quint64(at16(base + offset)) : 4 + 2 * quint64(at32(base + offset));
            return bytes <= table - offset && take(bytes);
        }
        case 4: // array
        case 5: // object: its whole header before the table
            return offset >= 12 && offset + 12 <= table &&
                   container(base + offset, table - offset, (word & 7) == 5, level + 1);
        default:
            return false;
        }
    }
};

bool binaryJsonIsSafe(const QByteArray& body)
{
    if (body.size() < 20)
        return false;
    const auto* data = reinterpret_cast<const uchar*>(body.constData());
    const quint64 rootSize = qFromLittleEndian<quint32>(data + 8);
    if (qFromLittleEndian<quint32>(data) != 0x736a6271u || qFromLittleEndian<quint32>(data + 4) != 1 ||
        rootSize + 8 > quint64(body.size()))
        return false;
    BinaryCheck check{data, rootSize};
    return check.container(8, rootSize, qFromLittleEndian<quint32>(data + 12) & 1, 1);
}

// Whether body is a reply the library may act on: a JSON object (text or binary) whose "error" is
// absent (0) or an integer. Written apart from the library, so that the two can disagree.
bool isAnswer(const QByteArray& body, int* error, QJsonObject* object)
{
    QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isNull() && binaryJsonIsSafe(body)) {
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        document = QJsonDocument::fromBinaryData(body, QJsonDocument::Validate);
        QT_WARNING_POP
    }
    *object = document.object();
    const QJsonValue value = object->value(QLatin1String("error"));
    if (value.isUndefined()) {
        *error = 0;
        return true;
    }
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!(number >= -2147483648.0 && number <= 2147483647.0) || std::floor(number) != number)
        return false;
    *error = int(number);
    return true;
}

// Stores a new transfer in field, as the request would have, and lets it finish with body.
void deliver(QObject* account, TumoCurlDownload*& field, const char* slot, const QByteArray& body,
             bool succeeded)
{
    auto* transfer = new TumoCurlDownload(QString(), account);
    field = transfer;
    QObject::connect(transfer, SIGNAL(finished(bool)), account, slot);
    TumoCurlDownload::Testing::setOutcome(transfer, body, succeeded);
    emit transfer->finished(succeeded); // direct: the transfer lives on this thread
}

// The released transfers' deferred deletes, and the single-shot timers the replies started (the
// profile load after a sign-in, the next poll): their receiver is gone, so none may fire.
void drainEvents()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return;
    const QList<QObject*> children = dispatcher->children();
    for (QObject* child : children) {
        if (qstrcmp(child->metaObject()->className(), "QSingleShotTimer") == 0)
            delete child;
    }
}

// A pending test login is answered exactly when the host is called back.
template <typename Account>
void checkTestLogin(const Account& account, const Calls& calls, int loginResultOnSuccess)
{
    checkCallbacks(calls, {Tumo::CB_TestLoginFailed, Tumo::CB_TestLoginSucceeded});
    if ((calls.count == 1) == account.m_bTestLogin)
        fail("test login answered without a callback, or a callback left it pending");
    if (calls.count == 1 && calls.code == Tumo::CB_TestLoginSucceeded &&
        (account.loginResult() != loginResultOnSuccess || account.initResult() != Tumo::IR_Done ||
         account.loadInfoResult() != Tumo::LIR_Loaded))
        fail("test login succeeded with the wrong results");
}

void profileReply(const QByteArray& body, bool testLogin)
{
    Calls calls;
    auto account = newAccount<TumoUserInfo>(calls);
    account->setStoreValue(QStringLiteral("userinfo"), QByteArray("kept"), true);
    account->m_bTestLogin = testLogin;
    deliver(account.get(), account->m_pInfoDownload, SLOT(slLoadUserInfoReply(bool)), body, true);
    if (testLogin)
        checkTestLogin(*account, calls, Tumo::LR_SignedIn);
    else
        checkCallbacks(calls, {Tumo::CB_UserInfoLoaded});
    // Only a successful profile replaces the kept copy; a refusal empties it; nothing else touches it.
    int error = 0;
    QJsonObject object;
    const bool answer = isAnswer(body, &error, &object) && !object.isEmpty();
    const QByteArray kept = keptProfile();
    if (answer && error == 0 && kept != body)
        fail("a successful profile was not kept");
    if (answer && error != 0 && !kept.isEmpty())
        fail("a refused profile left the kept copy");
    if (!answer && kept != "kept")
        fail("a reply that is no profile replaced the kept copy");
}

// The copy kept under "userinfo" is read when the transfer fails.
void keptProfile(const QByteArray& body, bool testLogin)
{
    Calls calls;
    auto account = newAccount<TumoUserInfo>(calls);
    account->setStoreValue(QStringLiteral("userinfo"), body, true);
    if (account->storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray() != body)
        fail("the kept copy changed in the store");
    account->m_bTestLogin = testLogin;
    deliver(account.get(), account->m_pInfoDownload, SLOT(slLoadUserInfoReply(bool)), QByteArray(), false);
    if (testLogin)
        checkTestLogin(*account, calls, Tumo::LR_KeptProfile);
    else
        checkCallbacks(calls, {Tumo::CB_UserInfoLoaded, Tumo::CB_NetworkError});
}

void updateReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoUserInfo>(calls);
    deliver(account.get(), account->m_pUpdateDownload, SLOT(slUpdateReplay(bool)), body, true);
    checkCallbacks(calls, {Tumo::CB_UpdateAccepted});
}

void phoneCodeReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoPhonePrivate>(calls);
    deliver(account.get(), TumoPhonePrivate::Testing::codeTransfer(*account), SLOT(slReplyFinished(bool)),
            body, true);
    checkCallbacks(calls, {Tumo::CB_AuthCodeRefused, Tumo::CB_AuthCodeSent});
    if (TumoPhonePrivate::Testing::codeTransfer(*account))
        fail("code transfer kept after its reply");
}

// The reply's t_id when it holds one exactly: decimal digits only, or a number without a fraction
// that fits in 64 bits (Qt turns such a number into an integer, also from binary JSON's doubles).
bool exactTid(const QJsonValue& value, qint64* tid)
{
    if (value.isString()) {
        const QString text = value.toString();
        const auto notDigit = [](QChar c) { return c.unicode() < '0' || c.unicode() > '9'; };
        if (text.isEmpty() || std::any_of(text.begin(), text.end(), notDigit))
            return false;
        bool ok = false;
        *tid = text.toLongLong(&ok);
        return ok;
    }
    const double number = value.toDouble(0.5);
    if (!value.isDouble() || std::floor(number) != number || !(std::fabs(number) <= 9223372036854775807.0))
        return false;
    const QVariant exact = value.toVariant();
    if (exact.userType() != QMetaType::LongLong)
        return false;
    *tid = exact.toLongLong();
    return true;
}

// A sign-in reply stores a session exactly when it holds one: error 0, a positive t_id and a token.
void checkStoredSession(const Calls& calls, const QByteArray& body)
{
    const QPair<qint64, QString> session = storedSession();
    const bool signedIn = calls.count == 1 && calls.code == Tumo::CB_LoggedIn;
    if (!signedIn && (session.first != kStoredTid || session.second != QLatin1String(kStoredToken)))
        fail("the stored session changed without a sign-in");
    if (signedIn && (session.first <= 0 || session.second.isEmpty()))
        fail("a sign-in stored no usable session");
    int error = 0;
    QJsonObject object;
    qint64 tid = 0;
    const bool holdsSession = isAnswer(body, &error, &object) && error == 0 &&
                              exactTid(object.value(QLatin1String("t_id")), &tid) && tid > 0 &&
                              !object.value(QLatin1String("token")).toString().isEmpty();
    if (holdsSession != signedIn)
        fail(signedIn ? "a sign-in without a session in its reply"
                      : "a reply with a session signed nobody in");
    if (signedIn && session.first != tid)
        fail("a sign-in stored another t_id than its reply holds");
}

void phoneSignInReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoPhonePrivate>(calls);
    TumoCurlDownload*& field = TumoPhonePrivate::Testing::signInTransfer(*account);
    deliver(account.get(), field, SLOT(slLogInReply(bool)), body, true);
    checkCallbacks(calls, {Tumo::CB_LoggedIn, Tumo::CB_PhoneLoginRefused});
    if (TumoPhonePrivate::Testing::signInTransfer(*account))
        fail("sign-in transfer kept after its reply");
    checkStoredSession(calls, body);
}

void qrReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoWeixinPrivate>(calls);
    // A reply with a key and a link starts the image download: with the servers and every proxy
    // variable pointing at 127.0.0.1:1, it fails on loopback; the account's destructor joins it.
    deliver(account.get(), TumoWeixinPrivate::Testing::qrTransfer(*account), SLOT(slReplyFinished(bool)),
            body, true);
    checkCallbacks(calls, {});
    if (TumoWeixinPrivate::Testing::qrTransfer(*account))
        fail("QR transfer kept after its reply");
}

void pollReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoWeixinPrivate>(calls);
    TumoWeixinPrivate::Testing::beginWait(*account);
    deliver(account.get(), TumoWeixinPrivate::Testing::pollTransfer(*account), SLOT(slLogInReply(bool)), body,
            true);
    checkCallbacks(calls, {Tumo::CB_LoggedIn});
    checkStoredSession(calls, body);
    // Anything but a sign-in keeps the wait going: the poll transfer stays for the next poll.
    if (calls.count == 0 && !TumoWeixinPrivate::Testing::pollTransfer(*account))
        fail("a poll reply ended the wait silently");
}

// Every kind once more with a host that deletes its object inside the callback.
template <typename Account>
void deletingHost(const QByteArray& body, TumoCurlDownload*& (*field)(Account&), const char* slot)
{
    Calls calls;
    std::unique_ptr<QObject> owner(newAccount<Account>(calls).release());
    calls.owner = &owner;
    auto* account = static_cast<AccountProbe<Account>*>(owner.get());
    if constexpr (std::is_same<Account, TumoWeixinPrivate>::value)
        TumoWeixinPrivate::Testing::beginWait(*account);
    deliver(account, field(*account), slot, body, true);
}

using Target = void (*)(const QByteArray&);

struct Kind
{
    const char* name;
    Target run;
};

const Kind kKinds[] = {
    {"profile_reply", [](const QByteArray& b) { profileReply(b, false); }},
    {"profile_testlogin_reply", [](const QByteArray& b) { profileReply(b, true); }},
    {"kept_profile", [](const QByteArray& b) { keptProfile(b, false); }},
    {"kept_profile_testlogin", [](const QByteArray& b) { keptProfile(b, true); }},
    {"update_reply", &updateReply},
    {"phone_code_reply", &phoneCodeReply},
    {"phone_signin_reply", &phoneSignInReply},
    {"qr_reply", &qrReply},
    {"poll_reply", &pollReply},
};

Target g_target = nullptr;
Target g_deleting = nullptr;

TumoCurlDownload*& infoTransfer(TumoUserInfo& account)
{
    return static_cast<AccountProbe<TumoUserInfo>&>(account).m_pInfoDownload;
}

TumoCurlDownload*& updateTransfer(TumoUserInfo& account)
{
    return static_cast<AccountProbe<TumoUserInfo>&>(account).m_pUpdateDownload;
}

struct DeletingKind
{
    const char* name;
    Target run;
};

const DeletingKind kDeleting[] = {
    {"profile_reply",
     [](const QByteArray& b) {
         deletingHost<TumoUserInfo>(b, &infoTransfer, SLOT(slLoadUserInfoReply(bool)));
     }},
    {"update_reply",
     [](const QByteArray& b) { deletingHost<TumoUserInfo>(b, &updateTransfer, SLOT(slUpdateReplay(bool))); }},
    {"phone_code_reply",
     [](const QByteArray& b) {
         deletingHost<TumoPhonePrivate>(b, &TumoPhonePrivate::Testing::codeTransfer,
                                        SLOT(slReplyFinished(bool)));
     }},
    {"phone_signin_reply",
     [](const QByteArray& b) {
         deletingHost<TumoPhonePrivate>(b, &TumoPhonePrivate::Testing::signInTransfer,
                                        SLOT(slLogInReply(bool)));
     }},
    {"poll_reply",
     [](const QByteArray& b) {
         deletingHost<TumoWeixinPrivate>(b, &TumoWeixinPrivate::Testing::pollTransfer,
                                         SLOT(slLogInReply(bool)));
     }},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const Kind& kind : kKinds) {
        if (std::strcmp(kind.name, TUMO_FUZZ_KIND) == 0)
            g_target = kind.run;
    }
    if (!g_target)
        fail("unknown TUMO_FUZZ_KIND");
    for (const DeletingKind& kind : kDeleting) {
        if (std::strcmp(kind.name, TUMO_FUZZ_KIND) == 0)
            g_deleting = kind.run;
    }

    // Folders of their own; the key file instead of a Secret Service; no way out of loopback.
    static TestEnvironment environment;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    for (const char* server : {"TUMO_SERVER_PRIMARY", "TUMO_SERVER_PRIMARY_SANDBOX", "TUMO_SERVER_SECONDARY",
                               "TUMO_SERVER_SECONDARY_SANDBOX"})
        qputenv(server, kNowhere);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qputenv(proxy, "http://127.0.0.1:1");
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");

    static int argc = 1;
    static char name[] = "tumo-reply-fuzzer";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv); // kept to the end of the process
    qInstallMessageHandler(&keepMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), int(size));
    g_log.clear();
    g_target(body);
    drainEvents();
    if (g_deleting) {
        g_deleting(body);
        drainEvents();
    }
    // A reply may echo the token into a logged value (a QR link); the library itself must not.
    if (g_log.contains(kStoredToken) && !body.contains(kStoredToken))
        fail("the session token reached the log");
    return 0;
}

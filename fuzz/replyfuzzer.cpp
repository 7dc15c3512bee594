// One libFuzzer target per request kind: each input is the body of one reply, delivered to the real
// reply slot of a fresh account object as if its transfer had just finished. The kind is chosen at
// build time through TUMO_FUZZ_KIND.

#include "tumoreplyinjector.h"

#include "account/tumostore.h"
#include "accountprobe.h"
#include "testenvironment.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QSettings>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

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

template <typename Account> class FuzzAccount : public AccountProbe<Account>
{
public:
    using Account::m_pInfoDownload;
    using Account::m_pUpdateDownload;
};

struct Calls
{
    int count = 0;
    int code = 0;
    static void record(int code, void* userData)
    {
        auto* calls = static_cast<Calls*>(userData);
        ++calls->count;
        calls->code = code;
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

template <typename Account> std::unique_ptr<FuzzAccount<Account>> newAccount(Calls& calls)
{
    resetStore();
    auto account = std::make_unique<FuzzAccount<Account>>();
    // The base init only chooses the server; the QR login's own init would send a request.
    account->TumoUserInfo::init(Tumo::SU_Primary, &Calls::record, &calls);
    return account;
}

// Stores a new transfer in field, as the request would have, and lets it finish with body.
void deliver(QObject* account, TumoCurlDownload*& field, const char* slot, const QByteArray& body,
             bool succeeded)
{
    auto* transfer = new TumoCurlDownload(QString(), account);
    field = transfer;
    QObject::connect(transfer, SIGNAL(finished(bool)), account, slot);
    TumoReplyInjector::setOutcome(transfer, body, succeeded);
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
    checkCallbacks(calls, {101, 102});
    if ((calls.count == 1) == account.m_bTestLogin)
        fail("test login answered without a callback, or a callback left it pending");
    if (calls.count == 1 && calls.code == 102 &&
        (account.loginResult() != loginResultOnSuccess || account.initResult() != 0 ||
         account.loadInfoResult() != 0))
        fail("test login succeeded with the wrong results");
}

void profileReply(const QByteArray& body, bool testLogin)
{
    Calls calls;
    auto account = newAccount<TumoUserInfo>(calls);
    account->m_bTestLogin = testLogin;
    deliver(account.get(), account->m_pInfoDownload, SLOT(slLoadUserInfoReply(bool)), body, true);
    if (testLogin)
        checkTestLogin(*account, calls, 0);
    else
        checkCallbacks(calls, {6});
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
        checkTestLogin(*account, calls, 1);
    else
        checkCallbacks(calls, {6, 10});
}

void updateReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoUserInfo>(calls);
    deliver(account.get(), account->m_pUpdateDownload, SLOT(slUpdateReplay(bool)), body, true);
    checkCallbacks(calls, {7});
}

void phoneCodeReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoPhonePrivate>(calls);
    deliver(account.get(), TumoReplyInjector::codeTransfer(*account), SLOT(slReplyFinished(bool)), body,
            true);
    checkCallbacks(calls, {-1, 5});
    if (TumoReplyInjector::codeTransfer(*account))
        fail("code transfer kept after its reply");
}

void phoneSignInReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoPhonePrivate>(calls);
    deliver(account.get(), TumoReplyInjector::signInTransfer(*account), SLOT(slLogInReply(bool)), body, true);
    checkCallbacks(calls, {3, 4});
    if (TumoReplyInjector::signInTransfer(*account))
        fail("sign-in transfer kept after its reply");
}

void qrReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoWeixinPrivate>(calls);
    // A reply with a key and a link starts the image download: with the servers and every proxy
    // variable pointing at 127.0.0.1:1, it fails on loopback; the account's destructor joins it.
    deliver(account.get(), TumoReplyInjector::qrTransfer(*account), SLOT(slReplyFinished(bool)), body, true);
    checkCallbacks(calls, {});
    if (TumoReplyInjector::qrTransfer(*account))
        fail("QR transfer kept after its reply");
}

void pollReply(const QByteArray& body)
{
    Calls calls;
    auto account = newAccount<TumoWeixinPrivate>(calls);
    TumoReplyInjector::beginWait(*account);
    deliver(account.get(), TumoReplyInjector::pollTransfer(*account), SLOT(slLogInReply(bool)), body, true);
    checkCallbacks(calls, {3});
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const Kind& kind : kKinds) {
        if (std::strcmp(kind.name, TUMO_FUZZ_KIND) == 0)
            g_target = kind.run;
    }
    if (!g_target)
        fail("unknown TUMO_FUZZ_KIND");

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
    // A reply may echo the token into a logged value (a QR link); the library itself must not.
    if (g_log.contains(kStoredToken) && !body.contains(kStoredToken))
        fail("the session token reached the log");
    return 0;
}

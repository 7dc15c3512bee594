#ifndef LOGINTESTSUPPORT_H
#define LOGINTESTSUPPORT_H

#include "account/tumouserinfo.h"
#include "testhttpsserver.h"
#include "tumocurldownload.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTest>

#include <functional>

// What the host callback saw. With `account` set it also notes the results at the moment of each
// call and, for a sign-in (3), the session the store held then.
struct Calls
{
    QList<int> codes;
    QList<int> initResults;
    QList<int> loginResults;
    TumoUserInfo* account = nullptr;
    QVariant storedTidAtSignIn;
};

inline void recordCall(int code, void* userData)
{
    auto* calls = static_cast<Calls*>(userData);
    calls->codes << code;
    if (!calls->account)
        return;
    // A result mutex still held during the callback would deadlock here.
    calls->initResults << calls->account->initResult();
    calls->loginResults << calls->account->loginResult();
    if (code == 3)
        calls->storedTidAtSignIn = calls->account->storeValue(QStringLiteral("tid"), QVariant(), false);
}

inline QStringList& loggedLines()
{
    static QStringList lines;
    return lines;
}

inline void recordLog(char* line)
{
    loggedLines() << QString::fromUtf8(line);
}

inline TestHttpsServer::Response stalled(TestHttpsServer::Response r)
{
    r.stall = true;
    return r;
}

// Every reply slot of the login methods deletes its transfer once it has handled the reply.
inline bool noTransfers(const QObject& account)
{
    return account.findChildren<TumoCurlDownload*>().isEmpty();
}

// Spins the event loop in short steps until condition holds; for waits that must react promptly.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs)
        QTest::qWait(2);
    return condition();
}

#endif // LOGINTESTSUPPORT_H

#ifndef LOGINTESTSUPPORT_H
#define LOGINTESTSUPPORT_H

#include "callbackrecorder.h"
#include "logrecorder.h"
#include "testhttpsserver.h"
#include "transfer/tumocurldownload.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTest>

#include <functional>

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

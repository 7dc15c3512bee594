#include "transfer/tumoexitguard.h"

#include "transfer/tumocurldownload.h"
#include "transfer/tumocurlshare.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <curl/curl.h>
#ifdef TUMO_TLS_OPENSSL
#include <openssl/crypto.h>
#endif

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// The library's category: the log itself lives a layer above, and may be gone at exit.
const QLoggingCategory& exitCategory()
{
    static const QLoggingCategory category("tumouser");
    return category;
}

struct Registry
{
    QMutex mutex; // guards the three below
    QSet<TumoCurlDownload*> transfers;
    bool initialised = false;
    std::thread aside; // runAside()'s job, joined by run()
};

// Never destroyed: a TumoUser destroyed during exit may still reach it after the library's statics.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

std::atomic<bool> g_hasRun{false};

void runAtExit()
{
    TumoExitGuard::run();
}

void initialiseLocked(Registry& r)
{
    if (!r.initialised) {
        r.initialised = true;
        curl_global_init(CURL_GLOBAL_DEFAULT);
#ifndef _WIN32
        // After the init, in which OpenSSL registers its own cleanup: exit runs its handlers in the
        // reverse order, so this one comes first.
        std::atexit(&runAtExit);
#endif
        qAddPostRoutine(&runAtExit);
    }
}

} // namespace

void TumoExitGuard::add(TumoCurlDownload* transfer)
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    initialiseLocked(r);
    r.transfers.insert(transfer);
}

bool TumoExitGuard::runAside(void (*job)())
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    if (g_hasRun || r.aside.joinable())
        return false;
    initialiseLocked(r);
    r.aside = std::thread([job] {
        if (!g_hasRun)
            job();
        releaseThreadState();
    });
    return true;
}

void TumoExitGuard::remove(TumoCurlDownload* transfer)
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.transfers.remove(transfer);
}

void TumoExitGuard::run()
{
    if (g_hasRun.exchange(true))
        return;
    Registry& r = registry();
    {
        // Held throughout, so that no transfer object is destroyed while it is waited for.
        QMutexLocker lock(&r.mutex);
        for (TumoCurlDownload* transfer : qAsConst(r.transfers))
            transfer->cancel();
        const QDeadlineTimer deadline(kWaitMs);
        int left = 0;
        for (TumoCurlDownload* transfer : qAsConst(r.transfers)) {
            if (!transfer->wait(deadline))
                ++left;
        }
        if (left > 0)
            qCWarning(exitCategory, "TumoUser: %d transfers still running at exit", left);
        // Bounded by its own time limits, and short.
        if (r.aside.joinable())
            r.aside.join();
    }
    TumoCurlShare::releaseAll();
}

bool TumoExitGuard::hasRun()
{
    return g_hasRun;
}

void TumoExitGuard::releaseThreadState()
{
#ifdef TUMO_TLS_OPENSSL
    OPENSSL_thread_stop();
#endif
}

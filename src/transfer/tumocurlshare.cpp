#include "transfer/tumocurlshare.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

struct TumoCurlShare::Cache
{
    struct Idle
    {
        CURLM* multi;
        qint64 sinceMs;
    };

    CURLSH* handle = nullptr;
    QByteArray trust;
    int holders = 0;
    QList<Idle> idle; // the last one given back last
    // One lock per kind of shared data, as libcurl asks for them: it may hold one kind's while it
    // takes another's.
    QMutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* cache)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<Cache*>(cache)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* cache)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<Cache*>(cache)->locks[data].unlock();
    }
};

namespace {

QMutex g_mutex;                                  // guards everything below
TumoCurlShare::Cache* g_current = nullptr;       // what new transfers of g_current->trust share
QList<TumoCurlShare::Cache*> g_retired;          // earlier trusts, until their last transfer ends
bool g_released = false;                         // releaseAll() has run: no new cache
TumoCurlShare::Testing::Clock g_clock = nullptr; // tests' clock, else the monotonic one

qint64 nowMs()
{
    if (g_clock)
        return g_clock();
    static const QElapsedTimer start = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return start.elapsed();
}

// Closes the connections a multi handle keeps. Outside g_mutex: it sends each TLS close.
void closeAll(const QList<CURLM*>& multis)
{
    for (CURLM* multi : multis)
        curl_multi_cleanup(multi);
}

// Takes out of the cache's idle list the handles that have been idle too long.
QList<CURLM*> takeExpired(TumoCurlShare::Cache* cache, qint64 now)
{
    QList<CURLM*> expired;
    for (int i = cache->idle.size() - 1; i >= 0; --i) {
        if (now - cache->idle.at(i).sinceMs >= TumoCurlShare::kIdleLimitMs)
            expired.append(cache->idle.takeAt(i).multi);
    }
    return expired;
}

QList<CURLM*> takeAllIdle(TumoCurlShare::Cache* cache)
{
    QList<CURLM*> all;
    for (const TumoCurlShare::Cache::Idle& idle : qAsConst(cache->idle))
        all.append(idle.multi);
    cache->idle.clear();
    return all;
}

// No easy handle holds it any more: curl_easy_cleanup has detached each. The connections go first.
void destroy(TumoCurlShare::Cache* cache)
{
    closeAll(takeAllIdle(cache));
    if (cache->handle)
        curl_share_cleanup(cache->handle);
    delete cache;
}

TumoCurlShare::Cache* create(const QByteArray& trust)
{
    auto* cache = new TumoCurlShare::Cache;
    cache->trust = trust;
    cache->handle = curl_share_init();
    CURLSH* const h = cache->handle;
    const bool ready =
        h && curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &TumoCurlShare::Cache::lock) == CURLSHE_OK &&
        curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &TumoCurlShare::Cache::unlock) == CURLSHE_OK &&
        curl_share_setopt(h, CURLSHOPT_USERDATA, cache) == CURLSHE_OK &&
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ready) {
        // Without its locks a share must never be used from several threads: none rather than that.
        destroy(cache);
        return nullptr;
    }
    return cache;
}

// The current cache leaves for another trust or for the exit: what it kept idle is of no more use.
// Returns it when no transfer holds it, to be destroyed once its connections are closed (outside
// g_mutex; nothing else can reach it any more).
TumoCurlShare::Cache* retireCurrent(QList<CURLM*>* toClose)
{
    TumoCurlShare::Cache* const cache = g_current;
    g_current = nullptr;
    if (!cache)
        return nullptr;
    toClose->append(takeAllIdle(cache));
    if (cache->holders == 0)
        return cache;
    g_retired.append(cache);
    return nullptr;
}

} // namespace

TumoCurlShare::TumoCurlShare(const QByteArray& trust)
{
    QList<CURLM*> toClose;
    Cache* gone = nullptr;
    {
        QMutexLocker lock(&g_mutex);
        if (g_released)
            return;
        if (g_current && g_current->trust != trust)
            gone = retireCurrent(&toClose);
        if (!g_current)
            g_current = create(trust);
        if (g_current) {
            m_pCache = g_current;
            ++m_pCache->holders;
        }
    }
    closeAll(toClose);
    if (gone)
        destroy(gone);
}

TumoCurlShare::~TumoCurlShare()
{
    if (!m_pCache)
        return;
    QMutexLocker lock(&g_mutex);
    if (--m_pCache->holders > 0 || m_pCache == g_current)
        return;
    g_retired.removeOne(m_pCache);
    destroy(m_pCache);
}

CURLSH* TumoCurlShare::handle() const
{
    return m_pCache ? m_pCache->handle : nullptr;
}

CURLM* TumoCurlShare::takeConnections()
{
    CURLM* multi = nullptr;
    QList<CURLM*> expired;
    {
        QMutexLocker lock(&g_mutex);
        if (m_pCache) {
            expired = takeExpired(m_pCache, nowMs());
            if (!m_pCache->idle.isEmpty())
                multi = m_pCache->idle.takeLast().multi;
        }
    }
    closeAll(expired);
    if (multi)
        return multi;
    multi = curl_multi_init();
    if (multi)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerHandle);
    return multi;
}

void TumoCurlShare::keepConnections(CURLM* multi)
{
    if (!multi)
        return;
    QList<CURLM*> toClose{multi};
    {
        QMutexLocker lock(&g_mutex);
        if (m_pCache && m_pCache == g_current && !g_released) {
            const qint64 now = nowMs();
            toClose = takeExpired(m_pCache, now);
            m_pCache->idle.append({multi, now});
            // The handles used longest ago go first.
            while (m_pCache->idle.size() > kMaxIdleHandles)
                toClose.append(m_pCache->idle.takeFirst().multi);
        }
    }
    closeAll(toClose);
}

void TumoCurlShare::releaseAll()
{
    QList<CURLM*> toClose;
    Cache* gone = nullptr;
    {
        QMutexLocker lock(&g_mutex);
        g_released = true;
        gone = retireCurrent(&toClose);
        // The held ones go with their last transfer (the destructor above).
    }
    closeAll(toClose);
    if (gone)
        destroy(gone);
}

int TumoCurlShare::Testing::liveCount()
{
    QMutexLocker lock(&g_mutex);
    return (g_current ? 1 : 0) + g_retired.size();
}

int TumoCurlShare::Testing::idleHandleCount()
{
    QMutexLocker lock(&g_mutex);
    return g_current ? g_current->idle.size() : 0;
}

void TumoCurlShare::Testing::setClock(Clock clock)
{
    QMutexLocker lock(&g_mutex);
    g_clock = clock;
}

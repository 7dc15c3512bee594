#include "transfer/tumocurlshare.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>

struct TumoCurlShare::Cache
{
    CURLSH* handle = nullptr;
    QByteArray trust;
    int holders = 0;
    // One lock per kind of shared data, as libcurl asks for them.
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

QMutex g_mutex;                            // guards everything below
TumoCurlShare::Cache* g_current = nullptr; // what new transfers of g_current->trust share
QList<TumoCurlShare::Cache*> g_retired;    // earlier trusts, until their last transfer ends
bool g_released = false;                   // releaseAll() has run: no new cache

void destroy(TumoCurlShare::Cache* cache)
{
    // No easy handle holds it any more: curl_easy_cleanup has detached each.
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

} // namespace

TumoCurlShare::TumoCurlShare(const QByteArray& trust)
{
    QMutexLocker lock(&g_mutex);
    if (g_released)
        return;
    if (g_current && g_current->trust != trust) {
        if (g_current->holders == 0)
            destroy(g_current);
        else
            g_retired.append(g_current);
        g_current = nullptr;
    }
    if (!g_current) {
        g_current = create(trust);
        if (!g_current)
            return;
    }
    m_pCache = g_current;
    ++m_pCache->holders;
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

void TumoCurlShare::releaseAll()
{
    QMutexLocker lock(&g_mutex);
    g_released = true;
    if (g_current) {
        if (g_current->holders == 0)
            destroy(g_current);
        else
            g_retired.append(g_current);
        g_current = nullptr;
    }
    // The held ones go with their last transfer (the destructor above).
}

int TumoCurlShare::liveCount()
{
    QMutexLocker lock(&g_mutex);
    return (g_current ? 1 : 0) + g_retired.size();
}

/*
 * Routes the program's fdatasync() and fsync() calls through note(), which stores what was synced,
 * and then on to the functions that next() looks up. start() and stop() bracket a recording;
 * g_mutex guards the list and the watched path, since syncs may come from several threads.
 */
#include "syncrecorder.h"

#include <QFile>
#include <QPair>

#include <atomic>
#include <mutex>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

using SyncFunction = int (*)(int);

std::mutex g_mutex;
std::atomic<bool> g_recording{false};
QVector<SyncRecorder::Sync> g_syncs; // under g_mutex
QByteArray g_watched;                // under g_mutex

// Runs before the real call, so a sync that then fails is listed too. A descriptor that fstat()
// refuses leaves device and inode at 0.
void note(int fd, bool dataOnly)
{
    if (!g_recording)
        return;
    SyncRecorder::Sync sync;
    sync.dataOnly = dataOnly;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0) {
        sync.folder = S_ISDIR(st.st_mode);
        sync.device = quint64(st.st_dev);
        sync.inode = quint64(st.st_ino);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Looked up at each sync, because a rename can put another inode behind the same path.
    struct stat watched
    {
    };
    if (!g_watched.isEmpty() && ::stat(g_watched.constData(), &watched) == 0)
        sync.watchedInode = quint64(watched.st_ino);
    g_syncs.append(sync);
}

SyncFunction next(const char* name)
{
    // RTLD_NEXT searches past this program's own definition; finding that one would make the
    // wrapper call itself without end.
    return reinterpret_cast<SyncFunction>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fdatasync(int fd)
{
    static const SyncFunction real = next("fdatasync");
    note(fd, true);
    return real(fd);
}

extern "C" int fsync(int fd)
{
    static const SyncFunction real = next("fsync");
    note(fd, false);
    return real(fd);
}

namespace SyncRecorder {

void start(const QString& watched)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_syncs.clear();
    g_watched = QFile::encodeName(watched);
    g_recording = true;
}

QVector<Sync> stop()
{
    g_recording = false;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_syncs;
}

QPair<quint64, quint64> fileId(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {0, 0};
    return {quint64(st.st_dev), quint64(st.st_ino)};
}

} // namespace SyncRecorder

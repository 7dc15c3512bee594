#ifndef SYNCRECORDER_H
#define SYNCRECORDER_H

#include <QPair>
#include <QString>
#include <QVector>

// The syncs to disk a test program makes, Qt's own included (Linux): syncrecorder.cpp defines
// fdatasync and fsync in front of the C library's, notes each call while recording, and passes it
// on. Add syncrecorder.cpp to the SOURCES of the one test that uses it, not to tumotestsupport: every
// program it is linked into has its syncs go through it.
namespace SyncRecorder {

struct Sync
{
    bool dataOnly = false; // fdatasync rather than fsync
    bool folder = false;   // of a directory
    quint64 device = 0;
    quint64 inode = 0;
    // The file the watched path named at the moment of the sync (0: none).
    quint64 watchedInode = 0;
};

// Starts recording afresh; watched: a path whose file is noted at each sync.
void start(const QString& watched = QString());
// Stops recording and gives what was recorded, in order.
QVector<Sync> stop();

// The device and inode of a path (0, 0 when it does not exist).
QPair<quint64, quint64> fileId(const QString& path);

} // namespace SyncRecorder

#endif // SYNCRECORDER_H

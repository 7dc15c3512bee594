#ifndef LOGRECORDER_H
#define LOGRECORDER_H

#include "tumouser.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

// Collects the library's log lines through its log callback (which also turns the log file on).
// Process-wide, like the callback itself; lines may arrive from any thread.
class LogRecorder
{
public:
    static void install() { TumoUser::setLogoutCallBack(&LogRecorder::record); }
    static void uninstall() { TumoUser::setLogoutCallBack(nullptr); }

    static QStringList lines()
    {
        QMutexLocker lock(&data().mutex);
        return data().lines;
    }
    static void clear()
    {
        QMutexLocker lock(&data().mutex);
        data().lines.clear();
    }
    static bool contains(const QString& line) { return lines().contains(line); }
    static int count(const QString& line) { return lines().count(line); }
    // Whether some line holds text.
    static bool mentions(const QString& text)
    {
        const QStringList all = lines();
        for (const QString& line : all) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
    // Every line, for a failure message.
    static QByteArray dump() { return lines().join(QLatin1Char('\n')).toUtf8(); }

private:
    struct Data
    {
        QMutex mutex;
        QStringList lines;
    };
    static Data& data()
    {
        static Data d;
        return d;
    }
    static void record(char* line)
    {
        QMutexLocker lock(&data().mutex);
        data().lines << QString::fromUtf8(line);
    }
};

#endif // LOGRECORDER_H

#ifndef CALLBACKRECORDER_H
#define CALLBACKRECORDER_H

#include <QList>

// Records host callbacks; pass &recorder as the user data and CallbackRecorder::record as the callback.
struct CallbackRecorder
{
    QList<int> codes;

    static void record(int code, void* userData) { static_cast<CallbackRecorder*>(userData)->codes << code; }
    int count(int code) const { return codes.count(code); }
};

#endif // CALLBACKRECORDER_H

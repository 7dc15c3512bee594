#ifndef CALLBACKRECORDER_H
#define CALLBACKRECORDER_H

#include "account/tumouserinfo.h"

#include <QList>
#include <QVariant>

#include <functional>

// Records host callbacks: pass CallbackRecorder::record as the callback and &recorder as the user data.
// With `account` set it also notes the results at the moment of each call and, for a sign-in (3),
// the session the store held then. `onCall` runs inside the callback after the call is noted: the
// place where a test's host reacts, as a real one would (deletes its TumoUser, re-enters it, ...).
struct CallbackRecorder
{
    QList<int> codes;
    QList<void*> userData;
    QList<int> initResults;
    QList<int> loginResults;
    TumoUserInfo* account = nullptr;
    QVariant storedTidAtSignIn;
    std::function<void(int code)> onCall;

    static void record(int code, void* userData)
    {
        auto* recorder = static_cast<CallbackRecorder*>(userData);
        recorder->codes << code;
        recorder->userData << userData;
        if (recorder->account) {
            // A result mutex still held during the callback would deadlock here.
            recorder->initResults << recorder->account->initResult();
            recorder->loginResults << recorder->account->loginResult();
            if (code == Tumo::CB_LoggedIn)
                recorder->storedTidAtSignIn =
                    recorder->account->storeValue(QStringLiteral("tid"), QVariant(), false);
        }
        if (recorder->onCall)
            recorder->onCall(code);
    }

    int count(int code) const { return codes.count(code); }

    // Forgets what was recorded; the account and the reaction stay.
    void clear()
    {
        codes.clear();
        userData.clear();
        initResults.clear();
        loginResults.clear();
        storedTidAtSignIn.clear();
    }
};

#endif // CALLBACKRECORDER_H

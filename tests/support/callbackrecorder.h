#ifndef CALLBACKRECORDER_H
#define CALLBACKRECORDER_H

#include "tumouser.h"

#include <QList>
#include <QVariant>

#include <functional>

// Records host callbacks: pass CallbackRecorder::record as the callback and &recorder as the user data.
// Once it watches an account it also notes the results at the moment of each call and, for a sign-in (3),
// the session the store held then. `onCall` runs inside the callback after the call is noted: the
// place where a test's host reacts, as a real one would (deletes its TumoUser, re-enters it, ...).
struct CallbackRecorder
{
    QList<int> codes;
    QList<void*> userData;
    QList<int> initResults;
    QList<int> loginResults;
    QVariant storedTidAtSignIn;
    std::function<void(int code)> onCall;
    std::function<void(int code)> note;

    // Also note the account's results at each call and, for a sign-in, the session the store held.
    // A template, so that hosts' tests that never watch an account need none of its internals.
    template <typename Account> void watch(Account* account)
    {
        note = [this, account](int code) {
            // A result mutex still held during the callback would deadlock here.
            initResults << account->initResult();
            loginResults << account->loginResult();
            if (code == Tumo::CB_LoggedIn)
                storedTidAtSignIn = account->storeValue(QStringLiteral("tid"), QVariant(), false);
        };
    }

    static void record(int code, void* userData)
    {
        auto* recorder = static_cast<CallbackRecorder*>(userData);
        recorder->codes << code;
        recorder->userData << userData;
        if (recorder->note)
            recorder->note(code);
        if (recorder->onCall)
            recorder->onCall(code);
    }

    int count(int code) const { return codes.count(code); }

    // Forgets what was recorded; the watched account and the reaction stay.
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

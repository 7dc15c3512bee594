#ifndef ACCOUNTPROBE_H
#define ACCOUNTPROBE_H

#include "account/tumouserinfo.h"
#include "transfer/tumocurldownload.h"

#include <QCoreApplication>
#include <QElapsedTimer>

// Opens an account-service object's session and store helpers to a test.
template <typename Account = TumoUserInfo> class AccountProbe : public Account
{
public:
    using Account::m_bStop;
    using Account::m_bTestLogin;
    using Account::m_nTid;
    using Account::m_pInfoDownload;
    using Account::m_pUpdateDownload;
    using Account::m_strBaseUrl;
    using Account::m_strToken;
    using Account::m_userInfo;
    using Account::slLoadUserInfo;

    void setSession(qint64 tid, const QString& token)
    {
        m_nTid = tid;
        m_strToken = token;
        this->saveSession();
    }

    // Spins the event loop until the transfer in field has ended and its finished() was handled.
    static bool waitForReply(TumoCurlDownload* const& field, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (field && !field->isFinished() && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // finished(bool) is queued before the thread ends: one more pass delivers it.
        QCoreApplication::processEvents();
        return !field || field->isFinished();
    }
};

#endif // ACCOUNTPROBE_H

/*
 * Re-exports an account class's members through using-declarations, so a test can set up a session
 * and inspect state directly.
 */
#ifndef ACCOUNTPROBE_H
#define ACCOUNTPROBE_H

#include "account/tumouserinfo.h"
#include "transfer/tumocurldownload.h"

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
        // Takes no arguments, so both members are set first; this-> is needed because the base
        // depends on the template parameter.
        this->saveSession();
    }
};

#endif // ACCOUNTPROBE_H

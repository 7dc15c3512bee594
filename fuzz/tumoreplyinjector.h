#ifndef TUMOREPLYINJECTOR_H
#define TUMOREPLYINJECTOR_H

#include "account/tumouserinfo.h"
#include "login/tumophoneprivate.h"
#include "login/tumoweixinprivate.h"
#include "transfer/tumocurldownload.h"

#include <QByteArray>

// Hands a reply to the account layer as if a transfer had received it, without a network: sets the
// outcome a finished run leaves behind, and opens the transfer fields of the login methods.
class TumoReplyInjector
{
public:
    static void setOutcome(TumoCurlDownload* transfer, const QByteArray& body, bool succeeded)
    {
        transfer->m_bSucceeded = succeeded;
        transfer->m_baReply = succeeded ? body : QByteArray();
    }

    static TumoCurlDownload*& codeTransfer(TumoPhonePrivate& phone) { return phone.m_pAuthCodeDownload; }
    static TumoCurlDownload*& signInTransfer(TumoPhonePrivate& phone) { return phone.m_pLoginDownload; }
    static TumoCurlDownload*& qrTransfer(TumoWeixinPrivate& weixin) { return weixin.m_pQrcodeDownload; }
    static TumoCurlDownload*& pollTransfer(TumoWeixinPrivate& weixin) { return weixin.m_pPollDownload; }

    // The state slWaitForUser leaves: the wait has just begun.
    static void beginWait(TumoWeixinPrivate& weixin)
    {
        weixin.m_nWaitStartMs = TumoWeixinPrivate::waitClockMs();
    }
};

#endif // TUMOREPLYINJECTOR_H

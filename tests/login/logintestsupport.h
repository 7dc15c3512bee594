#ifndef LOGINTESTSUPPORT_H
#define LOGINTESTSUPPORT_H

#include "callbackrecorder.h"
#include "logrecorder.h"
#include "testhttpsserver.h"
#include "transfer/tumocurldownload.h"

#include <QList>
#include <QStringList>
#include <QTest>

// Every reply slot of the login methods deletes its transfer once it has handled the reply.
inline bool noTransfers(const QObject& account)
{
    return account.findChildren<TumoCurlDownload*>().isEmpty();
}

#endif // LOGINTESTSUPPORT_H

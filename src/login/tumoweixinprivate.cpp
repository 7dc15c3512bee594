#include "tumoweixinprivate.h"

#include "account/tumolog.h"

#include <QTimer>

QStringList TumoWeixinPrivate::m_lstRecentKeys;
int TumoWeixinPrivate::m_nPollIndex = 0;

namespace {

const int kMaxRecentKeys = 3;
const qint64 kWaitLimitMs = 100 * 1000;

std::function<QDateTime()>& waitClock()
{
    static std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    return now;
}

int g_retryIntervalMs = 1000;

} // namespace

void TumoWeixinPrivate::setClock(std::function<QDateTime()> now)
{
    waitClock() = now ? std::move(now) : [] { return QDateTime::currentDateTime(); };
}

void TumoWeixinPrivate::setRetryInterval(int milliseconds)
{
    g_retryIntervalMs = milliseconds;
}

TumoWeixinPrivate::~TumoWeixinPrivate()
{
    releaseTransfer(m_pQrcodeDownload);
    releaseTransfer(m_pQrImageDownload);
    releaseTransfer(m_pPollDownload);
}

bool TumoWeixinPrivate::init(Tumo::ServerURL server, Callback callback, void* userData)
{
    TumoUserInfo::init(server, callback, userData);
    if (m_strBaseUrl.isEmpty())
        setInitResult(2);
    else
        requestQrCode();
    return true;
}

void TumoWeixinPrivate::requestQrCode()
{
    setInitResult(-1);
    m_nInitErrorCode = -1;
    const QString url = requestUrl(QStringLiteral("account/weixin/mp/qrcode"));
    const QByteArray body = formBody({}, false);
    logMessage(
        QStringLiteral("wei xin QRcode post info. url=%1,data=%2").arg(url, QString::fromLatin1(body)));
    startTransfer(m_pQrcodeDownload, url, body, &TumoWeixinPrivate::slReplyFinished);
}

void TumoWeixinPrivate::slReplyFinished(bool bSucceed)
{
    QJsonObject object;
    int error = 0;
    const Reply reply = readReply(m_pQrcodeDownload, bSucceed, &object, &error);
    if (reply == Reply::Stale)
        return;
    QString url;
    QByteArray body;
    m_pQrcodeDownload->urlAndPostData(url, body);
    m_pQrcodeDownload->deleteLater();
    m_pQrcodeDownload = nullptr;

    switch (reply) {
    case Reply::Stale:
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        logMessage(QStringLiteral("wei xin prepare failed. network error"));
        setInitResult(3);
        callBack(10);
        return;
    case Reply::NoDocument:
        logMessage(QStringLiteral("wei xin prepare failed. Reply error"));
        setInitResult(4);
        return;
    case Reply::Refused:
        m_nInitErrorCode = error;
        logMessage(QStringLiteral("wei xin prepare failed. error code %1,get post info url: %2 data: %3")
                       .arg(QString::number(error), url, QString::fromLatin1(body)));
        setInitResult(5);
        return;
    case Reply::Accepted:
        m_nInitErrorCode = 0;
        m_strKey = object.value(QLatin1String("key")).toString();
        if (m_strKey.isEmpty()) {
            setInitResult(6);
            return;
        }
        m_strLink = object.value(QLatin1String("link")).toString();
        if (m_strLink.isEmpty()) {
            setInitResult(7);
            return;
        }
        logMessage(QStringLiteral("wei xin prepare succeed."));
        fetchQrImage();
        return;
    }
}

void TumoWeixinPrivate::fetchQrImage()
{
    logMessage(QStringLiteral("wei xin login QRcode. url=%1").arg(m_strLink));
    startTransfer(m_pQrImageDownload, m_strLink, QByteArray(), &TumoWeixinPrivate::slLinkReplyFinished);
}

void TumoWeixinPrivate::slLinkReplyFinished(bool bSucceed)
{
    TumoCurlDownload* transfer = currentTransfer(m_pQrImageDownload);
    if (!transfer)
        return;
    if (!bSucceed) {
        logMessage(QStringLiteral("Qrcode load failed. network error"));
        setInitResult(8);
        callBack(10);
    } else {
        m_baQrImage = transfer->replyData();
        if (!m_baQrImage.isEmpty()) {
            setInitResult(0);
            m_nLoginErrorCode = -1;
            callBack(1);
            if (!m_bStop)
                QTimer::singleShot(1, this, &TumoWeixinPrivate::slWaitForUser);
        } else {
            logMessage(QStringLiteral("Qrcode load failed. no qrcode img data"));
            setInitResult(9);
        }
    }
    m_pQrImageDownload->deleteLater();
    m_pQrImageDownload = nullptr;
}

void TumoWeixinPrivate::slWaitForUser()
{
    if (m_lstRecentKeys.size() >= kMaxRecentKeys)
        m_lstRecentKeys.removeFirst();
    m_lstRecentKeys.append(m_strKey);
    m_nPollIndex = 0;
    ++m_nWait;
    TumoCurlDownload* transfer = newTransfer(m_pPollDownload);
    m_dtWaitStart = waitClock()();
    connect(transfer, &TumoCurlDownload::finished, this, &TumoWeixinPrivate::slLogInReply);
    pollLogin();
}

void TumoWeixinPrivate::pollLogin()
{
    if (m_lstRecentKeys.isEmpty())
        return;
    if (m_nPollIndex >= m_lstRecentKeys.size())
        m_nPollIndex = 0;
    m_strPollKey = m_lstRecentKeys.at(m_nPollIndex);
    const QString url = requestUrl(QStringLiteral("account/weixin/mp/login"));
    const QByteArray body = formBody({{QStringLiteral("key"), m_strPollKey}}, false);
    if (!m_pPollDownload)
        return;
    m_pPollDownload->setUrlAndPostData(url, body);
    const QList<QByteArray> fields = body.split('&');
    logMessage(QStringLiteral("weixin login post info: %1, %2")
                   .arg(QString::fromLatin1(fields.value(0)), QString::fromLatin1(fields.value(1))));
    m_pPollDownload->start();
}

void TumoWeixinPrivate::slLogInReply(bool bSucceed)
{
    logMessage(QStringLiteral("weixinsl LogIn Reply"));
    QJsonObject object;
    int error = 0;
    const Reply reply = readReply(m_pPollDownload, bSucceed, &object, &error);
    auto endWait = [this] {
        m_pPollDownload->deleteLater();
        m_pPollDownload = nullptr;
    };

    switch (reply) {
    case Reply::Stale:
        return;
    case Reply::NetworkError:
        logMessage(QStringLiteral("weixin login network error! key:%1").arg(m_strPollKey));
        setLoginResult(2);
        callBack(10);
        endWait();
        return;
    case Reply::NoDocument:
        logMessage(QStringLiteral("weixin login reply error! key:%1").arg(m_strPollKey));
        setLoginResult(3);
        endWait();
        return;
    case Reply::EmptyObject:
        endWait();
        return;
    case Reply::Accepted:
        m_nLoginErrorCode = 0;
        m_lstRecentKeys.clear();
        logMessage(QStringLiteral("weixin login succeed!  key:%1").arg(m_strPollKey));
        endWait();
        installSession(object);
        return;
    case Reply::Refused:
        m_nLoginErrorCode = error;
        logMessage(
            QStringLiteral("weixin login error code %1! key:%2").arg(QString::number(error), m_strPollKey));
        setLoginResult(4);
        if (m_dtWaitStart.msecsTo(waitClock()()) >= kWaitLimitMs) {
            m_lstRecentKeys.clear();
            callBack(2);
            return;
        }
        scheduleRetry();
        return;
    }
}

void TumoWeixinPrivate::scheduleRetry()
{
    const int wait = m_nWait;
    QTimer::singleShot(g_retryIntervalMs, Qt::PreciseTimer, this, [this, wait] { retryPoll(wait); });
}

void TumoWeixinPrivate::retryPoll(int wait)
{
    if (m_bStop)
        return;
    // A retry of an earlier wait must not restart or change the transfer of the wait now running.
    if (wait != m_nWait || !m_pPollDownload)
        return;
    if (m_pPollDownload->isRunning()) {
        // Still returning from the run that answered: take the retry up as soon as it has.
        QTimer::singleShot(1, this, [this, wait] { retryPoll(wait); });
        return;
    }
    ++m_nPollIndex;
    pollLogin();
}

/*
 * Signs a user in by QR code in three stages: fetch a key and an image link, download the image,
 * then poll the server with the key until it hands out a session. Each stage starts from the reply
 * of the one before, and stop() is respected through m_bStop before a wait or a retry begins. The
 * recent keys and the poll index are shared by all objects of the class, so one object may poll a
 * key that another fetched. The wait ends with a session, a network error or the time limit; a
 * refusal or a bad reply leads to another poll.
 */
#include "login/tumoweixinprivate.h"

#include "account/tumolog.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <utility>

// Keys of the last few codes shown, oldest first. Older ones are still polled, so a user who
// scanned a code just before it was replaced can still sign in.
QStringList TumoWeixinPrivate::m_lstRecentKeys;
int TumoWeixinPrivate::m_nPollIndex = 0;

namespace {

// With A, B and C stored, a new key D pushes out A and leaves B, C, D.
const int kMaxRecentKeys = 3;
const qint64 kWaitLimitMs = 100 * 1000;

// The image is a small PNG; anything much larger is no QR code worth showing.
const qint64 kMaxImageSize = 1024 * 1024;

// Monotonic: a wall clock set back or forward during the wait must not stretch or end it.
qint64 monotonicMs()
{
    // Started by the first call, so the values count from there and have meaning just as
    // differences.
    static const QElapsedTimer start = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return start.elapsed();
}

// Returns a reference so that Testing::setClock() can replace the function in place.
std::function<qint64()>& waitClock()
{
    static std::function<qint64()> now = &monotonicMs;
    return now;
}

int g_retryIntervalMs = 1000;

// Retries a test holds (TumoWeixinPrivate::Testing::setRetriesHeld).
struct HeldRetry
{
    // Becomes null when the object is destroyed while its retry is held, so runHeldRetries() can
    // skip it.
    QPointer<TumoWeixinPrivate> weixin;
    int wait = 0;
};
bool g_retriesHeld = false;
QList<HeldRetry> g_heldRetries;

} // namespace

qint64 TumoWeixinPrivate::waitClockMs()
{
    return waitClock()();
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
    requestQrCode(); // without a server only its result
    return true;
}

void TumoWeixinPrivate::requestQrCode()
{
    m_nInitErrorCode = -1;
    if (!hasServer("wei xin QRcode")) {
        setInitResult(Tumo::IR_NoServer);
        return;
    }
    setInitResult(Tumo::IR_None);
    const QString url = requestUrl(QStringLiteral("account/weixin/mp/qrcode"));
    const QByteArray body = formBody({}, false);
    logMessage(
        QStringLiteral("wei xin QRcode post info. url=%1,data=%2").arg(url, QString::fromLatin1(body)));
    startTransfer(m_pQrcodeDownload, RequestKind::Repeatable, url, body, &TumoWeixinPrivate::slReplyFinished);
}

void TumoWeixinPrivate::slReplyFinished(bool bSucceed)
{
    const TumoCurlDownload* transfer = takeTransfer(m_pQrcodeDownload);
    if (!transfer)
        return;
    const Reply reply = readReply(*transfer, bSucceed);
    switch (reply.kind) {
    case Reply::EmptyObject:
        return;
    case Reply::NetworkError:
        logMessage(QStringLiteral("wei xin prepare failed. network error"));
        setInitResult(Tumo::IR_NetworkError);
        callBack(Tumo::CB_NetworkError);
        return;
    case Reply::ReplyError:
        logMessage(QStringLiteral("wei xin prepare failed. Reply error"));
        setInitResult(Tumo::IR_ReplyError);
        return;
    case Reply::Refused: {
        m_nInitErrorCode = reply.error;
        QString url;
        QByteArray body;
        transfer->urlAndPostData(url, body);
        logMessage(QStringLiteral("wei xin prepare failed. error code %1,get post info url: %2 data: %3")
                       .arg(QString::number(reply.error), url, QString::fromLatin1(body)));
        setInitResult(Tumo::IR_Refused);
        return;
    }
    case Reply::Accepted:
        // The server did accept, so the code is 0 even when the key or link turns out to be
        // missing; the init result tells these cases apart.
        m_nInitErrorCode = 0;
        m_strKey = reply.object.value(QLatin1String("key")).toString();
        if (m_strKey.isEmpty()) {
            setInitResult(Tumo::IR_QrNoKey);
            return;
        }
        m_strLink = reply.object.value(QLatin1String("link")).toString();
        if (m_strLink.isEmpty()) {
            setInitResult(Tumo::IR_QrNoLink);
            return;
        }
        logMessage(QStringLiteral("wei xin prepare succeed."));
        // The init result stays IR_None until the image has arrived too.
        fetchQrImage();
        return;
    }
}

void TumoWeixinPrivate::fetchQrImage()
{
    logMessage(QStringLiteral("wei xin login QRcode. url=%1").arg(m_strLink));
    startTransfer(m_pQrImageDownload, RequestKind::Repeatable, m_strLink, QByteArray(),
                  &TumoWeixinPrivate::slLinkReplyFinished, kMaxImageSize);
}

void TumoWeixinPrivate::slLinkReplyFinished(bool bSucceed)
{
    const TumoCurlDownload* transfer = takeTransfer(m_pQrImageDownload);
    if (!transfer)
        return;
    // The reply is an image, not a JSON object, so success is judged by the transfer alone and
    // readReply() is not used.
    if (!bSucceed) {
        logTransferFailure(*transfer);
        logMessage(QStringLiteral("Qrcode load failed. network error"));
        setInitResult(Tumo::IR_QrImageNetworkError);
        callBack(Tumo::CB_NetworkError);
        return;
    }
    m_baQrImage = transfer->replyData();
    if (m_baQrImage.isEmpty()) {
        logMessage(QStringLiteral("Qrcode load failed. no qrcode img data"));
        setInitResult(Tumo::IR_QrImageEmpty);
        return;
    }
    // The timer is set before the callback, because the object may be gone after it. Waiting for
    // the event loop also means that polling starts after the callback has returned, and Qt drops
    // the timer if the object is destroyed.
    if (!m_bStop)
        QTimer::singleShot(1, this, &TumoWeixinPrivate::slWaitForUser);
    setInitResult(Tumo::IR_Done);
    m_nLoginErrorCode = -1;
    callBack(Tumo::CB_QrCodeReady); // last: the host may delete or re-enter this object here
}

void TumoWeixinPrivate::slWaitForUser()
{
    if (m_bStop)
        return; // stopped since the image came, from inside callback 1 too
    if (m_lstRecentKeys.size() >= kMaxRecentKeys)
        m_lstRecentKeys.removeFirst();
    m_lstRecentKeys.append(m_strKey);
    // A new wait starts from the oldest key: with A, B, C the polls ask for A, B, C, then A again.
    m_nPollIndex = 0;
    // Makes retries still pending from an earlier wait recognisable, see retryPoll().
    ++m_nWait;
    TumoCurlDownload* transfer = newTransfer(m_pPollDownload);
    // A confirmed poll hands out the session once.
    transfer->setOneTime(true);
    m_nWaitStartMs = waitClockMs();
    // Connected once per wait, not per poll: pollLogin() restarts this same transfer, and a
    // further connection would deliver each answer twice.
    connect(transfer, &TumoCurlDownload::finished, this, &TumoWeixinPrivate::slLogInReply);
    pollLogin();
}

void TumoWeixinPrivate::pollLogin()
{
    // The list is shared, so another object's sign-in or expired wait may have emptied it since
    // the retry was scheduled.
    if (m_lstRecentKeys.isEmpty())
        return;
    // The index grows by one per retry and wraps here: with three keys, index 3 becomes 0. It also
    // covers a list that has become shorter.
    if (m_nPollIndex >= m_lstRecentKeys.size())
        m_nPollIndex = 0;
    // Kept for the log lines of the reply, since the shared list and index can change before it
    // arrives.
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
    // The transfer stays in its member, unlike in the other slots, because the next poll uses it
    // again. The branches that end the wait take it out themselves.
    const TumoCurlDownload* transfer = currentTransfer(m_pPollDownload);
    if (!transfer)
        return;
    const Reply reply = readReply(*transfer, bSucceed);
    switch (reply.kind) {
    case Reply::NetworkError:
        logMessage(QStringLiteral("weixin login network error! key:%1").arg(m_strPollKey));
        takeTransfer(m_pPollDownload); // the wait ends
        setLoginResult(Tumo::LR_NetworkError);
        callBack(Tumo::CB_NetworkError);
        return;
    case Reply::ReplyError:
    // Elsewhere an empty object is ignored, but returning here would schedule no further poll and
    // leave the wait hanging.
    case Reply::EmptyObject:
        break;
    case Reply::Accepted: {
        qint64 tid = 0;
        TumoSecret token;
        if (!readSession(reply.object, &tid, &token))
            break; // a "success" without a session is no answer
        m_nLoginErrorCode = 0;
        // The session has been handed out, so no key needs another poll; this also stops other
        // objects that poll from the shared list.
        m_lstRecentKeys.clear();
        logMessage(QStringLiteral("weixin login succeed!  key:%1").arg(m_strPollKey));
        takeTransfer(m_pPollDownload);
        installSession(tid, std::move(token));
        return;
    }
    // The usual answer while the user has not yet confirmed, so it sets a result without a
    // callback and polling goes on.
    case Reply::Refused:
        m_nLoginErrorCode = reply.error;
        logMessage(QStringLiteral("weixin login error code %1! key:%2")
                       .arg(QString::number(reply.error), m_strPollKey));
        setLoginResult(Tumo::LR_NotConfirmed);
        continueWait();
        return;
    }
    // A bad reply (a proxy's page, a server hiccup) is asked again, like a refusal.
    logMessage(QStringLiteral("weixin login reply error! key:%1").arg(m_strPollKey));
    setLoginResult(Tumo::LR_ReplyError);
    continueWait();
}

void TumoWeixinPrivate::continueWait()
{
    // Checked when a reply has come, not by a timer of its own: at 99,999 ms another poll is
    // scheduled, at 100,000 ms the wait ends. A slow reply can therefore carry the wait past the
    // limit.
    if (waitClockMs() - m_nWaitStartMs >= kWaitLimitMs) {
        m_lstRecentKeys.clear();
        takeTransfer(m_pPollDownload);
        callBack(Tumo::CB_QrCodeStale);
        return;
    }
    scheduleRetry();
}

void TumoWeixinPrivate::scheduleRetry()
{
    // Copied into the retry, so that it keeps the number of its own wait: one from wait 1 that
    // fires during wait 2 is dropped.
    const int wait = m_nWait;
    if (holdRetry(wait))
        return;
    QTimer::singleShot(g_retryIntervalMs, Qt::PreciseTimer, this, [this, wait] { retryPoll(wait); });
}

bool TumoWeixinPrivate::holdRetry(int wait)
{
    if (!g_retriesHeld)
        return false;
    g_heldRetries.append({this, wait});
    return true;
}

void TumoWeixinPrivate::retryPoll(int wait)
{
    if (m_bStop)
        return;
    // A retry of an earlier wait must not restart or change the transfer of the wait now running.
    if (wait != m_nWait || !m_pPollDownload)
        return;
    // Starting again has to wait until the previous run is over, so the retry is put off by 1 ms
    // at a time.
    if (m_pPollDownload->isRunning()) {
        // Still returning from the run that answered: take the retry up as soon as it has.
        if (!holdRetry(wait))
            QTimer::singleShot(1, this, [this, wait] { retryPoll(wait); });
        return;
    }
    // Advanced after all the checks, so a postponed or dropped retry does not skip a key.
    ++m_nPollIndex;
    pollLogin();
}

void TumoWeixinPrivate::Testing::setClock(std::function<qint64()> nowMs)
{
    // A wait already running keeps a start time from the old clock; beginWait() takes a new one.
    waitClock() = nowMs ? std::move(nowMs) : &monotonicMs;
}

void TumoWeixinPrivate::Testing::setRetryInterval(int milliseconds)
{
    // Applies to retries scheduled from now on; a timer already running keeps its interval.
    g_retryIntervalMs = milliseconds;
}

void TumoWeixinPrivate::Testing::setRetriesHeld(bool held)
{
    // Cleared before the held retries run, so one that finds its transfer still running goes to a
    // timer instead of being held again.
    g_retriesHeld = held;
    if (!held)
        runHeldRetries();
}

int TumoWeixinPrivate::Testing::heldRetryCount()
{
    return g_heldRetries.size();
}

void TumoWeixinPrivate::Testing::runHeldRetries()
{
    // The list is emptied first, because a retry may hold itself again while it runs. It then
    // lands in the new list, and this loop stays finite.
    const QList<HeldRetry> due = std::exchange(g_heldRetries, {});
    for (const HeldRetry& retry : due) {
        if (retry.weixin)
            retry.weixin->retryPoll(retry.wait);
    }
}

void TumoWeixinPrivate::Testing::forgetRecentKeys()
{
    m_lstRecentKeys.clear();
    m_nPollIndex = 0;
}

void TumoWeixinPrivate::Testing::beginWait(TumoWeixinPrivate& weixin)
{
    // Sets just the start time; the wait number, the keys and the transfer stay as they are.
    weixin.m_nWaitStartMs = waitClockMs();
}

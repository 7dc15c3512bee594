#include "connectionguard.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace TumoServer;
using Reason = ConnectionGuard::Reason;
using Phase = ConnectionGuard::Phase;

namespace {

struct Closing
{
    int socket;
    Reason reason;
    Phase phase = Phase::Head; // what the connection was waiting for
    bool operator==(const Closing& other) const
    {
        return socket == other.socket && reason == other.reason && phase == other.phase;
    }
};

// Limits small enough to read: 4 workers, a 1000 ms head deadline, 3000 ms for the body and 100
// bytes a second after its first 1000 ms, slow after 100 ms, 2 waiting per client.
ConnectionGuard::Limits smallLimits()
{
    ConnectionGuard::Limits limits;
    limits.workers = 4;
    limits.headDeadlineMs = 1000;
    limits.bodyDeadlineMs = 3000;
    limits.bodyGraceMs = 1000;
    limits.bodyMinBytesPerSecond = 100;
    limits.slowAfterMs = 100;
    limits.waitingPerPeer = 2;
    return limits;
}

// How far a connection has come: 'h' waits for its head, 'b' for its body, 'a' is being answered.
void advance(ConnectionGuard& guard, quint64 id, QChar stage)
{
    if (stage != QLatin1Char('h'))
        guard.headRead(id);
    if (stage == QLatin1Char('a'))
        guard.requestRead(id);
}

} // namespace

Q_DECLARE_METATYPE(Closing)
Q_DECLARE_METATYPE(ConnectionGuard::Reason)

namespace QTest {
template <> char* toString(const Closing& closing)
{
    return qstrdup(QByteArray::number(closing.socket) + '/' + QByteArray::number(int(closing.reason)) +
                   (closing.phase == Phase::Head ? "/head" : "/body"));
}
} // namespace QTest

class tst_ConnectionGuard : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void limitsFollowThePool();
    void headDeadline_data();
    void headDeadline();
    void bodyDeadlineAndRate_data();
    void bodyDeadlineAndRate();
    void waitingPerClient_data();
    void waitingPerClient();
    void busyPoolClosesTheOldestSlowConnection();
    void forgottenSocketIsNeverTouched();
    void stopClosesWaitingConnections();
    void watcherAppliesTheRules();

private:
    std::unique_ptr<ConnectionGuard> makeGuard(const ConnectionGuard::Limits& limits = smallLimits());
    QList<Closing> closings();

    std::atomic<qint64> m_nowMs{0};
    QMutex m_mutex;
    QList<Closing> m_closings;
};

void tst_ConnectionGuard::init()
{
    m_nowMs = 0;
    QMutexLocker locker(&m_mutex);
    m_closings.clear();
}

std::unique_ptr<ConnectionGuard> tst_ConnectionGuard::makeGuard(const ConnectionGuard::Limits& limits)
{
    return std::make_unique<ConnectionGuard>(
        limits, [this] { return m_nowMs.load(); },
        [this](int socket, const QString&, Reason reason, Phase phase) {
            QMutexLocker locker(&m_mutex);
            m_closings.append({socket, reason, phase});
        });
}

QList<Closing> tst_ConnectionGuard::closings()
{
    QMutexLocker locker(&m_mutex);
    return m_closings;
}

void tst_ConnectionGuard::limitsFollowThePool()
{
    const ConnectionGuard::Limits limits = ConnectionGuard::limits(60, 10000);
    QCOMPARE(limits.workers, 60);
    QCOMPARE(limits.headDeadlineMs, qint64(10000));
    QCOMPARE(limits.slowAfterMs, qint64(1000));
    QCOMPARE(limits.bodyDeadlineMs, qint64(30000));
    QCOMPARE(limits.bodyGraceMs, qint64(10000));
    QCOMPARE(limits.bodyMinBytesPerSecond, ConnectionGuard::kDefaultBodyMinBytesPerSecond);
    QCOMPARE(ConnectionGuard::limits(60, 10000, 0).bodyMinBytesPerSecond, qint64(0));
    // One client keeps at most a quarter of the workers waiting.
    QCOMPARE(limits.waitingPerPeer, 15);
    QVERIFY(ConnectionGuard::limits(1, 10000).waitingPerPeer >= 1);
    const int workers = ConnectionGuard::workersForMachine();
    QVERIFY(workers >= 16 && workers <= 128);
    QVERIFY(workers >= QThread::idealThreadCount());
}

void tst_ConnectionGuard::headDeadline_data()
{
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<bool>("requestRead");
    QTest::addColumn<bool>("closed");
    QTest::newRow("just before the deadline") << qint64(999) << false << false;
    QTest::newRow("at the deadline") << qint64(1000) << false << true;
    QTest::newRow("request read in time") << qint64(60000) << true << false;
}

void tst_ConnectionGuard::headDeadline()
{
    QFETCH(qint64, elapsedMs);
    QFETCH(bool, requestRead);
    QFETCH(bool, closed);
    auto guard = makeGuard();
    const quint64 id = guard->opened(7, QStringLiteral("192.0.2.1"));
    advance(*guard, id, QLatin1Char(requestRead ? 'a' : 'h'));
    m_nowMs = elapsedMs;
    guard->enforce();
    QCOMPARE(closings(), closed ? QList<Closing>({{7, Reason::HeadDeadline}}) : QList<Closing>());
    // A connection is closed once, however often the rules run.
    guard->enforce();
    QCOMPARE(closings().size(), closed ? 1 : 0);
}

void tst_ConnectionGuard::bodyDeadlineAndRate_data()
{
    // The head comes at headReadAtMs, then body bytes; the rules run at checkedAtMs.
    QTest::addColumn<qint64>("minRate");
    QTest::addColumn<qint64>("headReadAtMs");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("requestRead");
    QTest::addColumn<qint64>("checkedAtMs");
    QTest::addColumn<QList<Reason>>("closed");
    const QList<Reason> open;
    const QList<Reason> tooSlow{Reason::BodyTooSlow};
    const QList<Reason> late{Reason::BodyDeadline};
    QTest::newRow("nothing yet, within the grace")
        << qint64(100) << qint64(200) << qint64(0) << false << qint64(1199) << open;
    QTest::newRow("below the rate after the grace")
        << qint64(100) << qint64(200) << qint64(99) << false << qint64(1200) << tooSlow;
    QTest::newRow("at the rate after the grace")
        << qint64(100) << qint64(200) << qint64(100) << false << qint64(1200) << open;
    QTest::newRow("a burst carries it for a while")
        << qint64(100) << qint64(200) << qint64(280) << false << qint64(3000) << open;
    QTest::newRow("behind the average later")
        << qint64(100) << qint64(200) << qint64(279) << false << qint64(3000) << tooSlow;
    QTest::newRow("fast, just before the deadline")
        << qint64(100) << qint64(200) << qint64(1 << 20) << false << qint64(3199) << open;
    QTest::newRow("fast, at the deadline")
        << qint64(100) << qint64(200) << qint64(1 << 20) << false << qint64(3200) << late;
    // A slow head does not shorten the body's time, and its own deadline is over.
    QTest::newRow("deadline counted from the head")
        << qint64(100) << qint64(900) << qint64(1 << 20) << false << qint64(3899) << open;
    QTest::newRow("no minimum rate: the deadline only")
        << qint64(0) << qint64(200) << qint64(0) << false << qint64(3199) << open;
    QTest::newRow("no minimum rate, at the deadline")
        << qint64(0) << qint64(200) << qint64(0) << false << qint64(3200) << late;
    QTest::newRow("whole request read")
        << qint64(100) << qint64(200) << qint64(0) << true << qint64(60000) << open;
}

void tst_ConnectionGuard::bodyDeadlineAndRate()
{
    QFETCH(qint64, minRate);
    QFETCH(qint64, headReadAtMs);
    QFETCH(qint64, bytes);
    QFETCH(bool, requestRead);
    QFETCH(qint64, checkedAtMs);
    QFETCH(QList<Reason>, closed);
    ConnectionGuard::Limits limits = smallLimits();
    limits.bodyMinBytesPerSecond = minRate;
    auto guard = makeGuard(limits);
    const quint64 id = guard->opened(7, QStringLiteral("192.0.2.1"));
    m_nowMs = headReadAtMs;
    guard->headRead(id);
    // In pieces, as the reader reports them.
    guard->bodyReceived(id, bytes / 2);
    m_nowMs = headReadAtMs + 10;
    guard->bodyReceived(id, bytes - bytes / 2);
    if (requestRead)
        QVERIFY(guard->requestRead(id));
    m_nowMs = checkedAtMs;
    guard->enforce();
    QList<Closing> expected;
    for (Reason reason : closed)
        expected.append({7, reason, Phase::Body});
    QCOMPARE(closings(), expected);
    // A request cut by the guard is not answered: its worker learns that it has been closed.
    if (!requestRead)
        QCOMPARE(guard->requestRead(id), closed.isEmpty());
}

void tst_ConnectionGuard::waitingPerClient_data()
{
    // Four connections from the addresses, opened 10 ms apart, each as far as its stage says (see
    // advance()); two may wait per client.
    QTest::addColumn<QStringList>("peers");
    QTest::addColumn<QString>("stages");
    QTest::addColumn<qint64>("checkedAtMs");
    QTest::addColumn<QList<int>>("closedSockets");
    const QStringList one{QStringLiteral("198.51.100.7"), QStringLiteral("198.51.100.7"),
                          QStringLiteral("198.51.100.7"), QStringLiteral("198.51.100.7")};
    const QString heads = QStringLiteral("hhhh");
    QTest::newRow("honest burst: all quick so far") << one << heads << qint64(99) << QList<int>{};
    QTest::newRow("oldest slow ones beyond the share") << one << heads << qint64(140) << QList<int>{0, 1};
    QTest::newRow("only the slow ones") << one << heads << qint64(105) << QList<int>{0};
    QTest::newRow("bodies count toward the share")
        << one << QStringLiteral("bbbb") << qint64(140) << QList<int>{0, 1};
    QTest::newRow("heads and bodies share one share")
        << one << QStringLiteral("bhbh") << qint64(140) << QList<int>{0, 1};
    QTest::newRow("requests being answered do not count")
        << one << QStringLiteral("aabh") << qint64(140) << QList<int>{};
    QTest::newRow("every loopback address is one client")
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), QStringLiteral("::1"),
                       QStringLiteral("::ffff:127.0.0.9")}
        << heads << qint64(140) << QList<int>{0, 1};
    QTest::newRow("one IPv6 network is one client")
        << QStringList{QStringLiteral("2001:db8:1:2::1"), QStringLiteral("2001:db8:1:2::2"),
                       QStringLiteral("2001:db8:1:2:aaaa::3"), QStringLiteral("2001:db8:1:3::1")}
        << heads << qint64(140) << QList<int>{0};
    QTest::newRow("separate clients")
        << QStringList{QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2"),
                       QStringLiteral("198.51.100.3"), QStringLiteral("198.51.100.4")}
        << QStringLiteral("bbbb") << qint64(140) << QList<int>{};
}

void tst_ConnectionGuard::waitingPerClient()
{
    QFETCH(QStringList, peers);
    QFETCH(QString, stages);
    QFETCH(qint64, checkedAtMs);
    QFETCH(QList<int>, closedSockets);
    auto guard = makeGuard();
    for (int i = 0; i < peers.size(); ++i) {
        m_nowMs = 10 * i;
        advance(*guard, guard->opened(i, peers.at(i)), stages.at(i));
    }
    m_nowMs = checkedAtMs;
    guard->enforce();
    QList<Closing> expected;
    for (int socket : closedSockets)
        expected.append(
            {socket, Reason::PeerLimit, stages.at(socket) == QLatin1Char('b') ? Phase::Body : Phase::Head});
    QCOMPARE(closings(), expected);
}

void tst_ConnectionGuard::busyPoolClosesTheOldestSlowConnection()
{
    auto guard = makeGuard();
    // Every worker holds a connection of its own client, so the per-client share never applies.
    QList<quint64> ids;
    for (int i = 0; i < 4; ++i) {
        m_nowMs = 10 * i;
        guard->jobQueued();
        guard->jobStarted();
        ids.append(guard->opened(i, QStringLiteral("203.0.113.%1").arg(i + 1)));
    }
    advance(*guard, ids.at(0), QLatin1Char('a')); // being answered: not waiting any more
    advance(*guard, ids.at(2), QLatin1Char('b')); // its body trickles in: as slow as a head
    m_nowMs = 50;
    guard->jobQueued();
    QCOMPARE(closings(), QList<Closing>{}); // nothing is slow yet: the new one waits its turn

    m_nowMs = 125; // 1 and 2 are slow, 3 is not
    guard->enforce();
    QCOMPARE(closings(), (QList<Closing>{{1, Reason::Busy}}));
    // The closed one frees a worker in a moment: no second victim for the same queued job.
    guard->enforce();
    QCOMPARE(closings().size(), 1);

    // Its worker closes it and takes the queued connection; nothing waits for a worker any more.
    guard->closed(ids.at(1));
    guard->jobFinished();
    guard->jobStarted();
    guard->opened(9, QStringLiteral("203.0.113.9"));
    m_nowMs = 500;
    guard->enforce();
    QCOMPARE(closings().size(), 1);

    // Two more queued: the two oldest waiting slow ones go, oldest first, body or head.
    guard->jobQueued();
    guard->jobQueued();
    QCOMPARE(closings(),
             (QList<Closing>{{1, Reason::Busy}, {2, Reason::Busy, Phase::Body}, {3, Reason::Busy}}));
}

void tst_ConnectionGuard::forgottenSocketIsNeverTouched()
{
    // The worker closed the socket; the number may already belong to a new connection.
    auto guard = makeGuard();
    const quint64 id = guard->opened(5, QStringLiteral("192.0.2.5"));
    guard->closed(id);
    m_nowMs = 5000;
    guard->enforce();
    guard->stop();
    QCOMPARE(closings(), QList<Closing>{});
    QCOMPARE(guard->waitingCount(), 0);
}

void tst_ConnectionGuard::stopClosesWaitingConnections()
{
    auto guard = makeGuard();
    guard->opened(1, QStringLiteral("192.0.2.1"));
    guard->headRead(guard->opened(2, QStringLiteral("192.0.2.2")));
    guard->stop();
    QCOMPARE(closings(), QList<Closing>({{1, Reason::Stopping}}));
    // A connection that a worker takes after the stop has nothing to wait for.
    guard->opened(3, QStringLiteral("192.0.2.3"));
    QCOMPARE(closings(), (QList<Closing>{{1, Reason::Stopping}, {3, Reason::Stopping}}));
    // The body of a request in progress may still come, but not for longer than its deadline.
    m_nowMs = 3000;
    guard->enforce();
    QCOMPARE(closings(),
             (QList<Closing>{
                 {1, Reason::Stopping}, {3, Reason::Stopping}, {2, Reason::BodyDeadline, Phase::Body}}));
}

void tst_ConnectionGuard::watcherAppliesTheRules()
{
    auto guard = makeGuard();
    guard->startWatching();
    guard->opened(4, QStringLiteral("192.0.2.4"));
    m_nowMs = 1000;
    QTRY_COMPARE(closings(), QList<Closing>({{4, Reason::HeadDeadline}}));
    guard->stopWatching();
    guard->opened(5, QStringLiteral("192.0.2.5"));
    m_nowMs = 2000;
    QTest::qWait(50);
    QCOMPARE(closings().size(), 1);
}

QTEST_MAIN(tst_ConnectionGuard)
#include "tst_connectionguard.moc"

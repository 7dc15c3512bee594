#include "connectionguard.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace TumoServer;
using Reason = ConnectionGuard::Reason;

namespace {

struct Closing
{
    int socket;
    Reason reason;
    bool operator==(const Closing& other) const { return socket == other.socket && reason == other.reason; }
};

// Limits small enough to read: 4 workers, a 1000 ms deadline, slow after 100 ms, 2 waiting per client.
ConnectionGuard::Limits smallLimits()
{
    ConnectionGuard::Limits limits;
    limits.workers = 4;
    limits.headDeadlineMs = 1000;
    limits.slowAfterMs = 100;
    limits.waitingPerPeer = 2;
    return limits;
}

} // namespace

Q_DECLARE_METATYPE(Closing)

namespace QTest {
template <> char* toString(const Closing& closing)
{
    return qstrdup(QByteArray::number(closing.socket) + '/' + QByteArray::number(int(closing.reason)));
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
        [this](int socket, const QString&, Reason reason) {
            QMutexLocker locker(&m_mutex);
            m_closings.append({socket, reason});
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
    QTest::addColumn<bool>("headRead");
    QTest::addColumn<bool>("closed");
    QTest::newRow("just before the deadline") << qint64(999) << false << false;
    QTest::newRow("at the deadline") << qint64(1000) << false << true;
    QTest::newRow("head read in time") << qint64(60000) << true << false;
}

void tst_ConnectionGuard::headDeadline()
{
    QFETCH(qint64, elapsedMs);
    QFETCH(bool, headRead);
    QFETCH(bool, closed);
    auto guard = makeGuard();
    const quint64 id = guard->opened(7, QStringLiteral("192.0.2.1"));
    if (headRead)
        guard->headRead(id);
    m_nowMs = elapsedMs;
    guard->enforce();
    QCOMPARE(closings(), closed ? QList<Closing>({{7, Reason::HeadDeadline}}) : QList<Closing>());
    // A connection is closed once, however often the rules run.
    guard->enforce();
    QCOMPARE(closings().size(), closed ? 1 : 0);
}

void tst_ConnectionGuard::waitingPerClient_data()
{
    // Four connections from the addresses, opened 10 ms apart; two may wait per client.
    QTest::addColumn<QStringList>("peers");
    QTest::addColumn<qint64>("checkedAtMs");
    QTest::addColumn<QList<int>>("closedSockets");
    const QStringList one{QStringLiteral("198.51.100.7"), QStringLiteral("198.51.100.7"),
                          QStringLiteral("198.51.100.7"), QStringLiteral("198.51.100.7")};
    QTest::newRow("honest burst: all quick so far") << one << qint64(99) << QList<int>{};
    QTest::newRow("oldest slow ones beyond the share") << one << qint64(140) << QList<int>{0, 1};
    QTest::newRow("only the slow ones") << one << qint64(105) << QList<int>{0};
    QTest::newRow("every loopback address is one client")
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), QStringLiteral("::1"),
                       QStringLiteral("::ffff:127.0.0.9")}
        << qint64(140) << QList<int>{0, 1};
    QTest::newRow("one IPv6 network is one client")
        << QStringList{QStringLiteral("2001:db8:1:2::1"), QStringLiteral("2001:db8:1:2::2"),
                       QStringLiteral("2001:db8:1:2:aaaa::3"), QStringLiteral("2001:db8:1:3::1")}
        << qint64(140) << QList<int>{0};
    QTest::newRow("separate clients")
        << QStringList{QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2"),
                       QStringLiteral("198.51.100.3"), QStringLiteral("198.51.100.4")}
        << qint64(140) << QList<int>{};
}

void tst_ConnectionGuard::waitingPerClient()
{
    QFETCH(QStringList, peers);
    QFETCH(qint64, checkedAtMs);
    QFETCH(QList<int>, closedSockets);
    auto guard = makeGuard();
    for (int i = 0; i < peers.size(); ++i) {
        m_nowMs = 10 * i;
        guard->opened(i, peers.at(i));
    }
    m_nowMs = checkedAtMs;
    guard->enforce();
    QList<Closing> expected;
    for (int socket : closedSockets)
        expected.append({socket, Reason::PeerLimit});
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
    guard->headRead(ids.at(0)); // being answered: not waiting any more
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

    // Two more queued: the two oldest waiting slow ones go, oldest first.
    guard->jobQueued();
    guard->jobQueued();
    QCOMPARE(closings(), (QList<Closing>{{1, Reason::Busy}, {2, Reason::Busy}, {3, Reason::Busy}}));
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

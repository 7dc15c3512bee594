/*
 * Drives FailureLimiter with explicit timestamps, so no test waits for real time. The table-driven
 * test records failures for one key and asks how long that key stays blocked; the other fills a
 * small table and checks which entries give way when it is full.
 */
#include "failurelimiter.h"

#include <QtTest>

using namespace TumoServer;

class tst_FailureLimiter : public QObject
{
    Q_OBJECT

private slots:
    void window_data();
    void window();
    void tableStaysBounded();
};

void tst_FailureLimiter::window_data()
{
    // Limit 3 in a window of 1000 ms that opens with the first failure.
    QTest::addColumn<QList<qint64>>("failuresAtMs");
    QTest::addColumn<qint64>("checkedAtMs");
    QTest::addColumn<qint64>("blockedForMs");
    QTest::newRow("below the limit") << QList<qint64>{0, 10} << qint64(20) << qint64(0);
    // The third failure reaches the limit. The window opened at 0 and ends at 1000, so at 30 there
    // are 970 ms left; later failures do not extend it.
    QTest::newRow("at the limit") << QList<qint64>{0, 10, 20} << qint64(30) << qint64(970);
    QTest::newRow("last moment of the window") << QList<qint64>{0, 10, 20} << qint64(999) << qint64(1);
    QTest::newRow("window over") << QList<qint64>{0, 10, 20} << qint64(1000) << qint64(0);
    QTest::newRow("a new window after the old one")
        << QList<qint64>{0, 10, 1000, 1010} << qint64(1020) << qint64(0);
    // The failure at 0 belongs to an ended window. The one at 1000 opens the next, 1500 brings the
    // third failure, and the block lasts until 2000: 400 ms from 1600.
    QTest::newRow("the new window fills")
        << QList<qint64>{0, 1000, 1010, 1500} << qint64(1600) << qint64(400);
}

void tst_FailureLimiter::window()
{
    QFETCH(QList<qint64>, failuresAtMs);
    QFETCH(qint64, checkedAtMs);
    QFETCH(qint64, blockedForMs);
    FailureLimiter limiter(3, 1000);
    for (qint64 at : failuresAtMs)
        limiter.recordFailure(QStringLiteral("key"), at);
    QCOMPARE(limiter.blockedForMs(QStringLiteral("key"), checkedAtMs), blockedForMs);
    QCOMPARE(limiter.blockedForMs(QStringLiteral("other"), checkedAtMs), qint64(0));
}

void tst_FailureLimiter::tableStaysBounded()
{
    FailureLimiter limiter(2, 1000, 8);
    limiter.recordFailure(QStringLiteral("blocked"), 0);
    limiter.recordFailure(QStringLiteral("blocked"), 0);
    // With "blocked" these seven make exactly eight entries, the maximum, so nothing has to go
    // yet. Their windows run from 100 to 1100.
    for (int i = 0; i < 7; ++i)
        limiter.recordFailure(QStringLiteral("key %1").arg(i), 100);
    QCOMPARE(limiter.size(), 8);
    QVERIFY(limiter.blockedForMs(QStringLiteral("blocked"), 100) > 0);

    // Full: ended windows make room first.
    limiter.recordFailure(QStringLiteral("new"), 1050);
    QCOMPARE(limiter.size(), 8);
    QCOMPARE(limiter.blockedForMs(QStringLiteral("blocked"), 1050), qint64(0));

    // Still full and nothing ended: the oldest window goes.
    for (int i = 0; i < 20; ++i)
        limiter.recordFailure(QStringLiteral("flood %1").arg(i), 1060 + i);
    QCOMPARE(limiter.size(), 8);
}

QTEST_MAIN(tst_FailureLimiter)
#include "tst_failurelimiter.moc"

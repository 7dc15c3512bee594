/*
 * Runs a table of address texts through isLoopbackAddress and peerGroup. The first decides whether
 * a peer counts as local, the second gives the name under which peers are counted together.
 */
#include "peeraddress.h"

#include <QtTest>

using namespace TumoServer;

class tst_PeerAddress : public QObject
{
    Q_OBJECT

private slots:
    void addresses_data();
    void addresses();
};

void tst_PeerAddress::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<QString>("group");
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << true << "loopback";
    QTest::newRow("other IPv4 loopback") << "127.45.6.7" << true << "loopback";
    QTest::newRow("IPv6 loopback") << "::1" << true << "loopback";
    // An IPv4 address mapped into IPv6 is judged by the IPv4 address inside it, so both spellings
    // of a peer share one group.
    QTest::newRow("mapped IPv4 loopback") << "::ffff:127.0.0.1" << true << "loopback";
    QTest::newRow("localhost") << "localhost" << true << "loopback";
    QTest::newRow("any IPv4") << "0.0.0.0" << false << "0.0.0.0";
    QTest::newRow("any IPv6") << "::" << false << "::/64";
    QTest::newRow("LAN") << "192.168.1.20" << false << "192.168.1.20";
    QTest::newRow("mapped LAN") << "::ffff:192.168.1.20" << false << "192.168.1.20";
    // The text must be a whole address: neither a bare 127 nor a name that starts like a loopback
    // address passes.
    QTest::newRow("prefix only") << "127" << false << "127";
    // IPv6 peers are grouped by their first 64 bits, here 2001:db8:1:2, so changing the lower half
    // does not give a new group.
    QTest::newRow("IPv6 host") << "2001:db8:1:2:3:4:5:6" << false << "2001:db8:1:2::/64";
    QTest::newRow("a name") << "example.org" << false << "example.org";
    QTest::newRow("name with loopback prefix") << "127.0.0.1.example.org" << false << "127.0.0.1.example.org";
}

void tst_PeerAddress::addresses()
{
    QFETCH(QString, address);
    QFETCH(bool, loopback);
    QFETCH(QString, group);
    QCOMPARE(isLoopbackAddress(address), loopback);
    QCOMPARE(peerGroup(address), group);
}

QTEST_MAIN(tst_PeerAddress)
#include "tst_peeraddress.moc"

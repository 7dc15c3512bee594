// What the text of the Windows Internet settings means, read the same on every system: the proxy
// list and the bypass list.

#include "platform/systemproxy.h"

#include <QtTest>

// Checks how the proxy text and the bypass text are read, with plain strings in and a proxy
// address or a yes/no out, so no system settings are touched. Each check is a pair: the _data slot
// fills a table, and Qt Test runs the slot of the same name once per row, fetching the values by
// column name. A row must give its values in the order and types of the addColumn calls. The class
// holds no state, so rows do not depend on each other.
class tst_SystemProxy : public QObject
{
    Q_OBJECT
private slots:
    void proxyForScheme_data();
    void proxyForScheme();
    void bypassesProxy_data();
    void bypassesProxy();
};

void tst_SystemProxy::proxyForScheme_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("proxy"); // empty: none serves it
    QTest::newRow("one for all") << "proxy.corp:8080"
                                 << "https"
                                 << "http://proxy.corp:8080";
    // A missing port becomes 80, the http default, although the page asked for is https: the port
    // belongs to the proxy.
    QTest::newRow("port left out") << "proxy.corp"
                                   << "https"
                                   << "http://proxy.corp:80";
    // The trailing slash is dropped, so both spellings give the same address.
    QTest::newRow("with its scheme") << "http://proxy.corp:8080/"
                                     << "https"
                                     << "http://proxy.corp:8080";
    QTest::newRow("per scheme") << "http=a:1;https=b:2;ftp=c:3"
                                << "https"
                                << "http://b:2";
    QTest::newRow("per scheme, upper case") << "HTTPS=b:2"
                                            << "https"
                                            << "http://b:2";
    // Blanks separate entries just as semicolons do, and runs of them count once.
    QTest::newRow("per scheme, spaces") << " http=a:1  https=b:2 "
                                        << "https"
                                        << "http://b:2";
    // The matching entry wins even though a general one stands before it.
    QTest::newRow("the scheme's over the general") << "a:1;https=b:2"
                                                   << "https"
                                                   << "http://b:2";
    QTest::newRow("the first general one") << "a:1;b:2"
                                           << "https"
                                           << "http://a:1";
    QTest::newRow("another scheme's only") << "http=a:1"
                                           << "https"
                                           << "";
    QTest::newRow("SOCKS only") << "socks=s:1080"
                                << "https"
                                << "";
    QTest::newRow("an https proxy") << "https://secure.corp:443"
                                    << "https"
                                    << "";
    QTest::newRow("IPv6 with port") << "[::1]:3128"
                                    << "https"
                                    << "http://[::1]:3128";
    // The colons inside the brackets are part of the address, so this still counts as having no
    // port and gets :80.
    QTest::newRow("IPv6 without port") << "[::1]"
                                       << "https"
                                       << "http://[::1]:80";
    QTest::newRow("empty") << ""
                           << "https"
                           << "";
    // Empty pieces are skipped; they must not turn into an address without a host.
    QTest::newRow("separators only") << " ; ;"
                                     << "https"
                                     << "";
}

void tst_SystemProxy::proxyForScheme()
{
    QFETCH(QString, list);
    QFETCH(QString, scheme);
    QFETCH(QString, proxy);
    QCOMPARE(QString::fromStdString(TumoPlatform::proxyForScheme(list.toStdString(), scheme.toStdString())),
             proxy);
}

void tst_SystemProxy::bypassesProxy_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("bypassed");
    QTest::newRow("empty list") << ""
                                << "accounts.example" << false;
    QTest::newRow("listed") << "intranet.corp;accounts.example"
                            << "accounts.example" << true;
    // Case differs on both sides, so lowering only the list or only the host would not be enough.
    QTest::newRow("listed, other case") << "Accounts.Example"
                                        << "accounts.EXAMPLE" << true;
    QTest::newRow("listed with spaces") << " a.corp ; accounts.example "
                                        << "accounts.example" << true;
    QTest::newRow("not listed") << "intranet.corp"
                                << "accounts.example" << false;
    QTest::newRow("wildcard") << "*.example"
                              << "accounts.example" << true;
    QTest::newRow("wildcard needs its dot") << "*.example"
                                            << "example" << false;
    QTest::newRow("address range") << "10.*"
                                   << "10.1.2.3" << true;
    QTest::newRow("address range, other") << "10.*"
                                          << "110.1.2.3" << false;
    QTest::newRow("with a scheme") << "https://accounts.example"
                                   << "accounts.example" << true;
    QTest::newRow("<local>, no dot") << "<local>"
                                     << "intranet" << true;
    QTest::newRow("<local>, a dot") << "<local>"
                                    << "accounts.example" << false;
    // Loopback hosts skip the proxy without being listed; the next two rows hold the same for
    // addresses.
    QTest::newRow("localhost by default") << ""
                                          << "localhost" << true;
    QTest::newRow("127.* by default") << ""
                                      << "127.0.0.1" << true;
    QTest::newRow("::1 by default") << ""
                                    << "::1" << true;
    // This entry takes the built-in loopback exception away, and the next row shows that its case
    // does not matter.
    QTest::newRow("<-loopback>: localhost") << "<-loopback>"
                                            << "localhost" << false;
    QTest::newRow("<-loopback>: 127.0.0.1") << "<-LOOPBACK>"
                                            << "127.0.0.1" << false;
    // Only the built-in exception is gone: a loopback host that is listed by name is still
    // bypassed.
    QTest::newRow("<-loopback>, then listed") << "<-loopback>;localhost"
                                              << "localhost" << true;
}

void tst_SystemProxy::bypassesProxy()
{
    QFETCH(QString, list);
    QFETCH(QString, host);
    QFETCH(bool, bypassed);
    QCOMPARE(TumoPlatform::bypassesProxy(list.toStdString(), host.toStdString()), bypassed);
}

// The class is declared in this .cpp, so the moc output has to be included below, or the test
// would not link.
QTEST_MAIN(tst_SystemProxy)
#include "tst_systemproxy.moc"

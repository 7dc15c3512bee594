// The transfer on Windows, through libcurl with Schannel, against servers on the build machine:
//   TUMO_TEST_ORIGIN       https://localhost:PORT of the development account server
//   TUMO_TEST_SLOW_ORIGIN  the same kind of server, answering no library request in time
//   TUMO_TEST_CA           its CA file; TUMO_TEST_WRONG_CA another CA
// scripts/check-windows.sh starts the servers and sets these. A server that accepts connections
// and never says a word runs inside the test.

#include "callbackrecorder.h"
#include "endpoints.h"
#include "transfer/tumocurldownload.h"
#include "tumouser.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>

namespace {

// Accepts connections and keeps them open without ever sending a byte: the TLS handshake stalls.
class SilentServer : public QTcpServer
{
public:
    SilentServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                socket->setParent(this);
                ++m_accepted;
            }
        });
    }
    int accepted() const { return m_accepted; }

private:
    int m_accepted = 0;
};

struct Finished
{
    std::atomic<int> count{0};
    std::atomic<bool> succeeded{true};
};

// Direct connection: recorded on the transfer thread, so also during a delete.
void record(TumoCurlDownload* transfer, Finished* seen)
{
    QObject::connect(
        transfer, &TumoCurlDownload::finished, transfer,
        [seen](bool ok) {
            seen->succeeded = ok;
            ++seen->count;
        },
        Qt::DirectConnection);
}

// libcurl wakes by itself shortly after connecting, then only about once a second while no data
// flows; past that first wake only the cancel's own wakeup ends the wait quickly.
void settleIntoStall()
{
    QTest::qWait(400);
}

} // namespace

class tst_TransferWin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void trustedServerAnswers();
    void wrongCaFailsAtOnce();
    void facadeReportsWrongCaAsNetworkError();
    void cancelDuringStallEndsAtOnce_data();
    void cancelDuringStallEndsAtOnce();
    void deletingStalledTransferReturnsAtOnce_data();
    void deletingStalledTransferReturnsAtOnce();
    void destroyingFacadeDuringStallReturnsAtOnce_data();
    void destroyingFacadeDuringStallReturnsAtOnce();

private:
    void addStallRows();
    // The origin of a server that stalls in the way the row names.
    QString stalledOrigin(const QString& kind) const;
    void startStalled(TumoCurlDownload& transfer, const QString& kind) const;

    QString m_origin;
    QString m_slowOrigin;
    QByteArray m_ca;
    QByteArray m_wrongCa;
    SilentServer m_silent;
};

void tst_TransferWin::initTestCase()
{
    m_origin = qEnvironmentVariable("TUMO_TEST_ORIGIN");
    m_slowOrigin = qEnvironmentVariable("TUMO_TEST_SLOW_ORIGIN");
    m_ca = qgetenv("TUMO_TEST_CA");
    m_wrongCa = qgetenv("TUMO_TEST_WRONG_CA");
    if (m_origin.isEmpty() || m_slowOrigin.isEmpty() || m_ca.isEmpty() || m_wrongCa.isEmpty())
        QSKIP("needs the servers of scripts/check-windows.sh (TUMO_TEST_ORIGIN, TUMO_TEST_SLOW_ORIGIN, "
              "TUMO_TEST_CA, TUMO_TEST_WRONG_CA)");
    QVERIFY(m_silent.listen(QHostAddress::LocalHost));
}

void tst_TransferWin::init()
{
    qputenv("TUMO_CA_BUNDLE", m_ca);
}

void tst_TransferWin::addStallRows()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("handshake never answered") << "silent";
    QTest::newRow("reply never sent") << "slow";
}

QString tst_TransferWin::stalledOrigin(const QString& kind) const
{
    if (kind == QLatin1String("silent"))
        return QStringLiteral("https://localhost:%1").arg(m_silent.serverPort());
    return m_slowOrigin;
}

void tst_TransferWin::startStalled(TumoCurlDownload& transfer, const QString& kind) const
{
    // The slow server delays the library's requests only: a form POST under "v7".
    transfer.setUrlAndPostData(stalledOrigin(kind) + kProfile, "e_id=0123");
    transfer.start();
}

void tst_TransferWin::trustedServerAnswers()
{
    TumoCurlDownload transfer(QStringLiteral("1/tst"), nullptr);
    Finished seen;
    record(&transfer, &seen);
    transfer.setUrl(m_origin + QStringLiteral("/dev/sms?phone_country_code=86&phone_number=13800000000"));
    transfer.start();
    QVERIFY(transfer.wait(30000));
    QCOMPARE(seen.count.load(), 1);
    QCOMPARE(seen.succeeded.load(), true);
    QVERIFY2(transfer.replyData().contains("\"error\""), transfer.replyData().constData());
}

void tst_TransferWin::wrongCaFailsAtOnce()
{
    qputenv("TUMO_CA_BUNDLE", m_wrongCa);
    TumoCurlDownload transfer(QStringLiteral("1/tst"), nullptr);
    Finished seen;
    record(&transfer, &seen);
    transfer.setUrl(m_origin + QStringLiteral("/dev/sms?phone_country_code=86&phone_number=13800000000"));
    transfer.start();
    // Refused in the handshake, long before the 20 s a stalled transfer is given.
    QVERIFY(transfer.wait(10000));
    QCOMPARE(seen.count.load(), 1);
    QCOMPARE(seen.succeeded.load(), false);
    QVERIFY(transfer.replyData().isEmpty());
}

void tst_TransferWin::facadeReportsWrongCaAsNetworkError()
{
    qputenv("TUMO_SERVER_PRIMARY", m_origin.toUtf8());
    qputenv("TUMO_CA_BUNDLE", m_wrongCa);
    CallbackRecorder recorder;
    TumoUser user(Tumo::LT_Phone);
    QVERIFY(user.init(Tumo::SU_Primary, &CallbackRecorder::record, &recorder));
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.codes, QList<int>{Tumo::CB_NetworkError}, 10000);
    QCOMPARE(user.initResult(), int(Tumo::IR_NetworkError));
}

void tst_TransferWin::cancelDuringStallEndsAtOnce_data()
{
    addStallRows();
}

void tst_TransferWin::cancelDuringStallEndsAtOnce()
{
    QFETCH(QString, kind);
    TumoCurlDownload transfer(QString(), nullptr);
    Finished seen;
    record(&transfer, &seen);
    startStalled(transfer, kind);
    settleIntoStall();
    QVERIFY(!transfer.isFinished());

    QElapsedTimer timer;
    timer.start();
    transfer.cancel();
    QVERIFY(transfer.wait(5000));
    // Well inside libcurl's one-second progress interval: the cancel woke the transfer itself.
    QVERIFY2(timer.elapsed() < 500, qPrintable(QStringLiteral("took %1 ms").arg(timer.elapsed())));
    QCOMPARE(seen.count.load(), 1);
    QCOMPARE(seen.succeeded.load(), false);
    QVERIFY(transfer.replyData().isEmpty());
}

void tst_TransferWin::deletingStalledTransferReturnsAtOnce_data()
{
    addStallRows();
}

void tst_TransferWin::deletingStalledTransferReturnsAtOnce()
{
    QFETCH(QString, kind);
    auto* transfer = new TumoCurlDownload(QString(), nullptr);
    Finished seen;
    record(transfer, &seen);
    startStalled(*transfer, kind);
    settleIntoStall();
    QVERIFY(!transfer->isFinished());

    QElapsedTimer timer;
    timer.start();
    delete transfer;
    QVERIFY2(timer.elapsed() < 500, qPrintable(QStringLiteral("took %1 ms").arg(timer.elapsed())));
    QCOMPARE(seen.count.load(), 1);
    QCOMPARE(seen.succeeded.load(), false);
}

void tst_TransferWin::destroyingFacadeDuringStallReturnsAtOnce_data()
{
    addStallRows();
}

void tst_TransferWin::destroyingFacadeDuringStallReturnsAtOnce()
{
    QFETCH(QString, kind);
    const int acceptedBefore = m_silent.accepted();
    qputenv("TUMO_SERVER_PRIMARY", stalledOrigin(kind).toUtf8());
    CallbackRecorder recorder;
    auto* user = new TumoUser(Tumo::LT_Phone);
    QVERIFY(user->init(Tumo::SU_Primary, &CallbackRecorder::record, &recorder));
    QVERIFY(user->getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    if (kind == QLatin1String("silent"))
        QTRY_VERIFY(m_silent.accepted() > acceptedBefore);
    settleIntoStall();

    QElapsedTimer timer;
    timer.start();
    delete user;
    QVERIFY2(timer.elapsed() < 500, qPrintable(QStringLiteral("took %1 ms").arg(timer.elapsed())));
    QTest::qWait(200);
    QVERIFY(recorder.codes.isEmpty()); // no callback after the destructor
}

QTEST_GUILESS_MAIN(tst_TransferWin)
#include "tst_transfer_win.moc"

// The console host as a user runs it: separate processes against the development server, sharing
// this test's store, so that the session a host process leaves behind can be looked at here.

#include "accountprobe.h"
#include "accountserver.h"
#include "testenvironment.h"
#include "testimages.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace {

// The longest wait for a host process to print something or to end. A run that goes well doesn't
// use it up.
const int kWaitMs = 30000;

struct ConsoleResult
{
    // Stays -1 while the host runs, and also when it crashed or had to be killed, so such a run
    // can't pass for one that exited with 0.
    int exitCode = -1;
    QString out;
    QString err;

    // Standard output in full and then standard error, not in the order in which the lines were
    // printed.
    QString all() const { return out + err; }
};

// One run of the console host; the caller may talk to it while it runs.
class ConsoleRun
{
public:
    ConsoleRun(const QStringList& arguments, const QProcessEnvironment& env)
    {
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(TUMO_CONSOLE), arguments);
    }
    // A failed check leaves the test function early, perhaps while the host still waits for input.
    // It is ended here, so that it doesn't run on into the next test.
    ~ConsoleRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }

    // What the host has printed so far.
    ConsoleResult output() { return read(); }

    // Looks at standard output only. A host that ends without printing the text gives false at
    // once, not after the full time.
    bool waitForOutput(const QString& text, int timeoutMs = kWaitMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!read().out.contains(text)) {
            // Reads once more, as the text may have arrived after the loop's last look, for
            // instance just before the process ended.
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return read().out.contains(text);
            // Waits in short steps, so that the deadline and the state of the process are looked
            // at again even when nothing is printed.
            m_process.waitForReadyRead(50);
        }
        return true;
    }

    // Waits for the host to end and gives all it printed. A host that is still running after
    // timeoutMs is killed, and its exit code is then given as -1.
    ConsoleResult finish(int timeoutMs = kWaitMs)
    {
        if (!m_process.waitForFinished(timeoutMs))
            m_process.kill();
        // Gives a killed process time to go. For one that has already ended it returns at once.
        m_process.waitForFinished(5000);
        // Read only after the end, so that the last lines are included.
        ConsoleResult result = read();
        result.exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        return result;
    }

private:
    // The bytes are kept as they came and decoded as a whole each time. A character can be split
    // between two reads, such as a block character with its three bytes in UTF-8, and decoding
    // piece by piece would spoil it.
    const ConsoleResult& read()
    {
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        m_result.out = QString::fromUtf8(m_out);
        m_result.err = QString::fromUtf8(m_err);
        return m_result;
    }

    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
    ConsoleResult m_result;
};

// The QR code as the host drew it with half blocks for a dark terminal (light modules drawn), back
// into an image that a scanner reads.
QByteArray terminalQrToPng(const QString& output)
{
    QStringList rows;
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // A line belongs to the drawing when it holds nothing but full blocks, upper halves, lower
        // halves and spaces. Other printed text drops out this way.
        const bool blocks = !line.isEmpty() && std::all_of(line.begin(), line.end(), [](QChar c) {
            return c == QChar(0x2588) || c == QChar(0x2580) || c == QChar(0x2584) || c == QLatin1Char(' ');
        });
        // Lines of spaces alone are left out, as they show no light module.
        if (blocks && line.trimmed().size() > 0)
            rows << line;
    }
    if (rows.isEmpty())
        return QByteArray();
    const int scale = 4;
    // The first row sets the width. Longer rows are cut to it, and what a shorter one lacks stays
    // black.
    const int width = rows.first().size();
    // A character is one module wide and two high. With a scale of 4, 17 rows of 33 characters
    // give an image of 132 x 136 pixels.
    QImage image(width * scale, rows.size() * 2 * scale, QImage::Format_Grayscale8);
    // Dark modules are the ones the host doesn't draw, so black is the ground and only the light
    // ones are painted.
    image.fill(Qt::black);
    for (int row = 0; row < rows.size(); ++row) {
        for (int x = 0; x < rows.at(row).size() && x < width; ++x) {
            const QChar c = rows.at(row).at(x);
            // The full block lights both of its modules, a half block one of them, a space none.
            const bool top = c == QChar(0x2588) || c == QChar(0x2580);
            const bool bottom = c == QChar(0x2588) || c == QChar(0x2584);
            for (int half = 0; half < 2; ++half) {
                if (!(half == 0 ? top : bottom))
                    continue;
                for (int dy = 0; dy < scale; ++dy) {
                    uchar* line = image.scanLine((row * 2 + half) * scale + dy);
                    std::fill_n(line + x * scale, scale, uchar(255));
                }
            }
        }
    }
    return pngOf(image);
}

// Whether every text occurs in out, each after the one before.
bool inOrder(const QString& out, const QStringList& texts)
{
    int from = 0;
    for (const QString& text : texts) {
        const int at = out.indexOf(text, from);
        if (at < 0)
            return false;
        // The search goes on behind the text just found, so a text listed twice has to occur
        // twice. An empty list is always in order.
        from = at + text.size();
    }
    return true;
}

} // namespace

// The functions run in the order they are declared and share one store and one server.
// updateThenReload() works on the session left by the last phone sign-in, and
// logoutForgetsTheSession() ends it, so their order has to stay.
class tst_E2eConsole : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void phoneSignInThroughThePrompt_data();
    void phoneSignInThroughThePrompt();
    void updateThenReload();
    void logoutForgetsTheSession();
    void failuresExitNonZero_data();
    void failuresExitNonZero();
    void qrSignInScannedFromTheTerminal();

private:
    ConsoleResult run(const QStringList& arguments);
    QString storedToken() const;

    std::unique_ptr<TestEnvironment> m_env;
    AccountServer m_server;
    QProcessEnvironment m_childEnv;
};

void tst_E2eConsole::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY2(m_server.start(), qPrintable(m_server.diagnostics()));
    // This process reads the stored session through the library too, so it needs the server's
    // settings as well as the host processes do.
    m_server.exportToLibrary();

    // The host runs without Qt's test mode: its XDG folders are pointed at the ones this process
    // uses, so that both share the store and the key folder.
    m_childEnv = QProcessEnvironment::systemEnvironment();
    m_childEnv.insert(QStringLiteral("XDG_CONFIG_HOME"),
                      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    m_childEnv.insert(QStringLiteral("XDG_DATA_HOME"),
                      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    m_server.addToEnvironment(m_childEnv);
}

void tst_E2eConsole::cleanupTestCase()
{
    // The server's own ending is checked too, and its diagnostics are printed when it fails.
    QVERIFY2(m_server.stop(), qPrintable(m_server.diagnostics()));
}

// For runs that need no input: standard input is closed at once, so a host that asks for a code
// finds the end of its input and doesn't hang until the timeout.
ConsoleResult tst_E2eConsole::run(const QStringList& arguments)
{
    ConsoleRun console(arguments, m_childEnv);
    console.process().closeWriteChannel();
    return console.finish();
}

// A new probe for each call, so that it shows what a host process stored last. Empty after a
// logout.
QString tst_E2eConsole::storedToken() const
{
    AccountProbe<> probe;
    return probe.m_strToken.toString();
}

void tst_E2eConsole::phoneSignInThroughThePrompt_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("number");
    // A number of its own for each row, so that the SMS code looked up on the server can't be the
    // other row's.
    QTest::newRow("primary") << QStringLiteral("primary") << QStringLiteral("v7")
                             << QStringLiteral("13900000101");
    QTest::newRow("secondary") << QStringLiteral("secondary") << QStringLiteral("v8")
                               << QStringLiteral("13900000102");
}

void tst_E2eConsole::phoneSignInThroughThePrompt()
{
    QFETCH(QString, server);
    QFETCH(QString, version);
    QFETCH(QString, number);
    const QString signInPath = QStringLiteral("POST /%1/account/phone/passless").arg(version);
    // The server runs through all the tests, so only the difference to this count says something
    // about this run.
    const int signInsBefore = m_server.requestCount(signInPath);

    ConsoleRun console(
        {QStringLiteral("phone"), number, QStringLiteral("--server"), server, QStringLiteral("--log")},
        m_childEnv);
    // The prompt has to be there before the server is asked, since the code exists only once the
    // host has requested it.
    QVERIFY(console.waitForOutput(QStringLiteral("SMS code: ")));
    QString error;
    const QString code = m_server.latestSmsCode(QStringLiteral("86"), number, &error);
    QVERIFY2(!code.isEmpty(), qPrintable(error));
    // The line break ends the input line, as the Enter key would.
    console.process().write(code.toUtf8() + '\n');
    console.process().closeWriteChannel();
    const ConsoleResult phone = console.finish();
    QVERIFY2(phone.exitCode == 0, qPrintable(phone.all()));
    // The order is checked along with the texts: callback 5 before callback 3, then callback 6,
    // and the profile with the number last.
    QVERIFY2(inOrder(phone.out, {QStringLiteral("callback 5:"), QStringLiteral("callback 3:"),
                                 QStringLiteral("callback 6:"), QStringLiteral("Profile:"),
                                 QStringLiteral("+86 ") + number}),
             qPrintable(phone.out));
    QVERIFY2(phone.err.contains(QStringLiteral("log: Phone login succeed!")), qPrintable(phone.err));
    // One more request under this row's version, v7 or v8, shows that the host signed in once and
    // at the server it was told to use.
    QCOMPARE(m_server.requestCount(signInPath), signInsBefore + 1);

    // The session the host stored is the one it must never show.
    const QString token = storedToken();
    // A text always contains the empty one, so the searches below mean something only with a real
    // token in hand.
    QVERIFY(token.size() >= 16);
    QVERIFY(!phone.all().contains(token));
    const QString logFile = m_childEnv.value(QStringLiteral("XDG_DATA_HOME")) +
                            QStringLiteral("/TumoUser/tumo-console/korsel_logs/log.txt");
    const QByteArray log = TestEnvironment::readFile(logFile);
    // Finding the message first shows that this is the right log. In an empty or missing one, the
    // search for the token would prove nothing.
    QVERIFY2(log.contains("Phone login succeed!"), qPrintable(logFile));
    QVERIFY(!log.contains(token.toUtf8()));

    // A restarted host: a new process confirms the stored session with the server.
    const ConsoleResult status = run({QStringLiteral("status"), QStringLiteral("--server"), server});
    // Exit code 0 means that the stored session was found and confirmed, this time without a code.
    QVERIFY2(status.exitCode == 0, qPrintable(status.all()));
    QVERIFY2(inOrder(status.out, {QStringLiteral("callback 102:"), QStringLiteral("LoginResult = 0"),
                                  QStringLiteral("+86 ") + number}),
             qPrintable(status.out));
    QVERIFY(!status.all().contains(token));
}

void tst_E2eConsole::updateThenReload()
{
    // The accented letter and the ampersand have to come through the command line, the request and
    // the output unchanged.
    const QString nickname = QStringLiteral("Console Zoë & co");
    const ConsoleResult update =
        run({QStringLiteral("update"), QStringLiteral("--nickname"), nickname, QStringLiteral("--gender"),
             QStringLiteral("1"), QStringLiteral("--birthdate"), QStringLiteral("2001-02-03")});
    QVERIFY2(update.exitCode == 0, qPrintable(update.all()));
    // Callback 102 comes first: the host checks the stored session before it sends the changes.
    QVERIFY2(inOrder(update.out, {QStringLiteral("callback 102:"), QStringLiteral("callback 7:"),
                                  QStringLiteral("callback 6:"), nickname, QStringLiteral("2001-02-03")}),
             qPrintable(update.out));

    // Another process, which is given none of the new values, so it can't just print back its own
    // arguments.
    const ConsoleResult reload = run({QStringLiteral("reload")});
    QVERIFY2(reload.exitCode == 0, qPrintable(reload.all()));
    QVERIFY2(inOrder(reload.out, {QStringLiteral("callback 6:"), nickname, QStringLiteral("2001-02-03")}),
             qPrintable(reload.out));
}

void tst_E2eConsole::logoutForgetsTheSession()
{
    const ConsoleResult logout = run({QStringLiteral("logout")});
    QVERIFY2(logout.exitCode == 0, qPrintable(logout.all()));
    // Checked in the store itself, as the host's exit code alone doesn't show that the session has
    // gone.
    QVERIFY(storedToken().isEmpty());

    const ConsoleResult status = run({QStringLiteral("status")});
    // A code of its own for a missing session, apart from the 1 and 2 of the failures below.
    QVERIFY2(status.exitCode == 3, qPrintable(status.all()));
    QVERIFY2(status.err.contains(QStringLiteral("no usable session")), qPrintable(status.err));
}

// In these rows 1 stands for a refusal by the server, and 2 for a run that lacks its input or has
// arguments it can't use. The expected texts are in the order of all(), so those from standard
// error come last.
void tst_E2eConsole::failuresExitNonZero_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expected");

    // The server wants six digits: refused at once, whatever code was sent.
    QTest::newRow("malformed code") << QStringList{QStringLiteral("phone"), QStringLiteral("13900000301"),
                                                   QStringLiteral("--code"), QStringLiteral("12345")}
                                    << 1
                                    << QStringList{QStringLiteral("callback 5:"),
                                                   QStringLiteral("callback 4:"),
                                                   QStringLiteral("LoginResult = 5"),
                                                   QStringLiteral("server error code 1105")};
    QTest::newRow("number refused") << QStringList{QStringLiteral("phone"), QStringLiteral("12")} << 1
                                    << QStringList{QStringLiteral("callback -1:"),
                                                   QStringLiteral("initResult = 5"),
                                                   QStringLiteral("server error code 1103")};
    // The code request goes through, but run() has closed standard input, so there is nothing to
    // read at the prompt.
    QTest::newRow("no standard input")
        << QStringList{QStringLiteral("phone"), QStringLiteral("13900000302")} << 2
        << QStringList{QStringLiteral("callback 5:"), QStringLiteral("no SMS code was given")};
    QTest::newRow("no number") << QStringList{QStringLiteral("phone")} << 2
                               << QStringList{QStringLiteral("phone takes exactly one NUMBER")};
    QTest::newRow("unknown server") << QStringList{QStringLiteral("status"), QStringLiteral("--server"),
                                                   QStringLiteral("tertiary")}
                                    << 2 << QStringList{QStringLiteral("unknown server")};
}

void tst_E2eConsole::failuresExitNonZero()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expected);
    const ConsoleResult result = run(arguments);
    // The message shows the real exit code and the whole output, as the comparison alone would
    // only say that it failed.
    QVERIFY2(result.exitCode == exitCode,
             qPrintable(QStringLiteral("exit %1\n%2").arg(result.exitCode).arg(result.all())));
    QVERIFY2(inOrder(result.all(), expected), qPrintable(result.all()));
}

void tst_E2eConsole::qrSignInScannedFromTheTerminal()
{
    const QString number = QStringLiteral("13900000401");
    ConsoleRun console({QStringLiteral("qr")}, m_childEnv);
    console.process().closeWriteChannel();
    // By this line the QR code has been printed, so the output can be cut up while the host goes
    // on waiting.
    QVERIFY(console.waitForOutput(QStringLiteral("Waiting for the confirmation")));
    const ConsoleResult drawn = console.output();

    QString error;
    // Decoding what was really drawn shows that a phone could scan it, which the printed address
    // alone wouldn't.
    const QString scanned = decodeQrImage(terminalQrToPng(drawn.out), &error);
    QVERIFY2(!scanned.isEmpty(), qPrintable(error + QLatin1Char('\n') + drawn.out));
    // The host reads the same address out of the code, for a browser on this machine.
    QVERIFY2(drawn.out.contains(QStringLiteral("Confirm page: ") + scanned + QLatin1Char('\n')),
             qPrintable(drawn.out));
    const QUrl link(scanned);
    QCOMPARE(link.path(), QStringLiteral("/weixin/confirm"));
    const QString key = QUrlQuery(link).queryItemValue(QStringLiteral("key"));
    // Plays the phone's part with the key from the code. The host has to be running still, as it
    // is the one waiting for this confirmation.
    QCOMPARE(m_server.confirmQrKey(key, QStringLiteral("86"), number, QStringLiteral("Terminal user")), 0);

    // Nothing more is sent to the host: it has to notice the confirmation and end by itself.
    const ConsoleResult result = console.finish();
    QVERIFY2(result.exitCode == 0, qPrintable(result.all()));
    QVERIFY2(inOrder(result.out, {QStringLiteral("callback 1:"), QStringLiteral("callback 3:"),
                                  QStringLiteral("callback 6:"), QStringLiteral("+86 ") + number,
                                  QStringLiteral("weixin"), QStringLiteral("Terminal user")}),
             qPrintable(result.out));
    // A text always contains the empty one, so this fails as well when no session was stored.
    QVERIFY(!result.all().contains(storedToken()));
}

QTEST_MAIN(tst_E2eConsole)
#include "tst_e2e_console.moc"

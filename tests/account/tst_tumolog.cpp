/*
 * Checks what one logMessage call sends to three places: the log file, the callback behind
 * LogRecorder and Qt's debug output. The file and the recorder gather lines across the tests, so
 * later tests either count from what is there or, in one case, expect an exact total. The recorder
 * is installed by the second test and stays so until nullCallbackStopsFileAndCallback removes it.
 * File checks go through fileLines, which splits the raw bytes, and messageOf, which strips the
 * time stamp.
 */
#include "account/tumolog.h"
#include "logrecorder.h"
#include "testenvironment.h"
#include "tumouser.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

QList<QByteArray> fileLines(const QString& path)
{
    // Text ending in a newline splits into one piece too many: "a\nb\n" gives a, b and an empty
    // piece, which is dropped so that sizes count log lines.
    QList<QByteArray> lines = TestEnvironment::readFile(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The greedy group runs to the last bracket of the line, so a message holding "]" itself, such as
// "[12:00:00], [forged]", is captured whole.
const QRegularExpression kLine(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\], \\[(.*)\\]$"));

QString messageOf(const QByteArray& line)
{
    // A line of another shape gives an empty string, which concurrentLinesStayWhole takes as the
    // sign of a torn line.
    const auto match = kLine.match(QString::fromUtf8(line));
    return match.hasMatch() ? match.captured(1) : QString();
}

// What reached Qt's message handler: "category: message" per debug message.
QMutex g_debugMutex;
QStringList g_debugMessages;

void recordDebug(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg)
        return;
    QMutexLocker locker(&g_debugMutex);
    g_debugMessages << QStringLiteral("%1: %2").arg(QString::fromLatin1(context.category), message);
}

} // namespace

// The log file is emptied once per process, so these run in this order in one process.
class tst_TumoLog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void withoutCallbackNothingIsWritten();
    void firstLineEmptiesTheFileOfAnEarlierRun();
    void logFileIsPrivate();
    void nonAsciiArrivesAsUtf8();
    void concurrentLinesStayWhole();
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
    void nullCallbackStopsFileAndCallback();
    void debugOutputUnderCategory_data();
    void debugOutputUnderCategory();
    void cleanup();

private:
    std::unique_ptr<TestEnvironment> m_env;
};

void tst_TumoLog::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    QCoreApplication::setOrganizationName(QStringLiteral("TumoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_tumolog"));
}

void tst_TumoLog::withoutCallbackNothingIsWritten()
{
    // Besides hiding the message, this fails the test if it never comes, which proves that the
    // debug output works without a callback.
    QTest::ignoreMessage(QtDebugMsg, "only on the debug output");
    logMessage(QStringLiteral("only on the debug output"));
    // Not even the folder may be created. This has to run before the next test, which makes that
    // folder itself.
    QVERIFY(!QFileInfo::exists(QFileInfo(m_env->logFile()).absolutePath()));
    QVERIFY(LogRecorder::lines().isEmpty());
}

void tst_TumoLog::firstLineEmptiesTheFileOfAnEarlierRun()
{
    const QString file = m_env->logFile();
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    {
        QFile earlier(file);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("[10:00:00], [from an earlier run]\n");
    }
    LogRecorder::install();
    const QTime before = QTime::currentTime();
    logMessage(QStringLiteral("first line"));
    const QTime after = QTime::currentTime();

    const QList<QByteArray> lines = fileLines(file);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(messageOf(lines.first()), QStringLiteral("first line"));
    // Skips the opening bracket and takes the eight characters of the stamp: "[10:00:00], [" gives
    // 10:00:00.
    const QTime stamp =
        QTime::fromString(QString::fromLatin1(lines.first().mid(1, 8)), QStringLiteral("hh:mm:ss"));
    QVERIFY(stamp.isValid());
    // The stamp has whole seconds, so before is cut down to its second: a start at 10:00:00.700
    // must accept a stamp of 10:00:00.
    QVERIFY(stamp >= before.addMSecs(-before.msec()) && stamp <= after);
    QCOMPARE(LogRecorder::lines(), QStringList{QStringLiteral("first line")});
}

void tst_TumoLog::logFileIsPrivate()
{
    // It names the installation id, the account and the QR keys: for the user only.
    const QString file = m_env->logFile();
    // The test before created the folder and the file with plain Qt calls, so this covers a log
    // that was there before the first line.
    QCOMPARE(unixMode(file), 0600);
    QCOMPARE(unixMode(QFileInfo(file).absolutePath()), 0700);
}

void tst_TumoLog::nonAsciiArrivesAsUtf8()
{
    const QString text = QStringLiteral("Grüße, 你好, Ключ");
    logMessage(text);
    QCOMPARE(LogRecorder::lines().last(), text);
    QCOMPARE(messageOf(fileLines(m_env->logFile()).last()), text);
}

void tst_TumoLog::concurrentLinesStayWhole()
{
    const int threads = 8;
    const int perThread = 200;
    // Each line also goes to the debug output; keep the test's own output readable.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                logMessage(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) +
                           QString(40, QLatin1Char('x')));
        });
    }
    for (auto& worker : workers)
        worker.join();
    // Restored before the checks, since a failing one returns from the function at once.
    qInstallMessageHandler(previous);

    // Texts differ by thread and line number, so a lost line leaves fewer than 1600 entries.
    QSet<QString> seen;
    for (const QByteArray& line : fileLines(m_env->logFile())) {
        const QString message = messageOf(line);
        QVERIFY2(!message.isEmpty(), line.constData());
        if (message.startsWith(QLatin1String("thread ")))
            seen.insert(message);
    }
    QCOMPARE(seen.size(), threads * perThread);
    // The 2 are the lines of firstLineEmptiesTheFileOfAnEarlierRun and nonAsciiArrivesAsUtf8: 2 +
    // 8 * 200 = 1602. A test added before this one that logs with the recorder installed changes
    // the sum.
    QCOMPARE(LogRecorder::lines().size(), 2 + threads * perThread);
}

void tst_TumoLog::controlCharactersAreEscaped_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("written");
    // Unescaped, this would put a second line into the file that matches kLine like a real one.
    QTest::newRow("CR LF forging a line") << QStringLiteral("url=https://x/\r\n[12:00:00], [forged]")
                                          << QStringLiteral("url=https://x/\\r\\n[12:00:00], [forged]");
    QTest::newRow("LF alone") << QStringLiteral("a\nb") << QStringLiteral("a\\nb");
    QTest::newRow("CR alone") << QStringLiteral("a\rb") << QStringLiteral("a\\rb");
    QTest::newRow("TAB") << QStringLiteral("a\tb") << QStringLiteral("a\\tb");
    // The length is given because the NUL would otherwise end the text after one character.
    QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << QStringLiteral("a\\x00b");
    QTest::newRow("terminal escape and DEL")
        << QStringLiteral("\x1b[31mred\x7f") << QStringLiteral("\\x1b[31mred\\x7f");
    QTest::newRow("C1 next line") << QStringLiteral("a\u0085b") << QStringLiteral("a\\u{0085}b");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029c") << QStringLiteral("a\\u{2028}b\\u{2029}c");
    QTest::newRow("other text as it is")
        << QStringLiteral("C:\\dir \u00fc \u4f60") << QStringLiteral("C:\\dir \u00fc \u4f60");
}

void tst_TumoLog::controlCharactersAreEscaped()
{
    QFETCH(QString, message);
    QFETCH(QString, written);
    const QList<QByteArray> before = fileLines(m_env->logFile());
    const int callbacks = LogRecorder::lines().size();
    logMessage(message);
    const QList<QByteArray> after = fileLines(m_env->logFile());
    QCOMPARE(after.size(), before.size() + 1);
    QCOMPARE(messageOf(after.last()), written);
    QVERIFY(!TestEnvironment::readFile(m_env->logFile()).contains('\r'));
    QCOMPARE(LogRecorder::lines().size(), callbacks + 1);
    QCOMPARE(LogRecorder::lines().last(), written);
}

void tst_TumoLog::nullCallbackStopsFileAndCallback()
{
    const int lines = fileLines(m_env->logFile()).size();
    const int callbacks = LogRecorder::lines().size();
    LogRecorder::uninstall();
    QTest::ignoreMessage(QtDebugMsg, "after the callback was removed");
    logMessage(QStringLiteral("after the callback was removed"));
    QCOMPARE(fileLines(m_env->logFile()).size(), lines);
    QCOMPARE(LogRecorder::lines().size(), callbacks);
}

void tst_TumoLog::debugOutputUnderCategory_data()
{
    // shown follows the rules alone; withCallback is varied to prove that it makes no difference.
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("withCallback");
    QTest::addColumn<bool>("shown");

    QTest::newRow("no rule") << QString() << false << true;
    QTest::newRow("no rule, log callback") << QString() << true << true;
    QTest::newRow("debug off") << QStringLiteral("tumouser.debug=false") << false << false;
    QTest::newRow("debug off, log callback") << QStringLiteral("tumouser.debug=false") << true << false;
}

// A host routes or silences the library's debug output by its category; the log file and the log
// callback get every line whatever the rules say.
void tst_TumoLog::debugOutputUnderCategory()
{
    QFETCH(QString, rules);
    QFETCH(bool, withCallback);
    QFETCH(bool, shown);

    QLoggingCategory::setFilterRules(rules);
    if (withCallback)
        LogRecorder::install();
    else
        LogRecorder::uninstall();
    LogRecorder::clear();
    g_debugMessages.clear();
    // The row's tag makes the text unique, so the last line of the file cannot be one left by an
    // earlier row.
    const QString text =
        QStringLiteral("under the category: %1").arg(QString::fromLatin1(QTest::currentDataTag()));
    const QtMessageHandler previous = qInstallMessageHandler(recordDebug);
    logMessage(text);
    qInstallMessageHandler(previous);

    QCOMPARE(g_debugMessages, shown ? QStringList{QStringLiteral("tumouser: ") + text} : QStringList());
    if (withCallback) {
        QCOMPARE(LogRecorder::lines(), QStringList{text});
        QCOMPARE(messageOf(fileLines(m_env->logFile()).last()), text);
    }
}

void tst_TumoLog::cleanup()
{
    // Filter rules hold for the whole process; this runs after every test and data row, also a
    // failed one, so none leak into the next.
    QLoggingCategory::setFilterRules(QString());
}

QTEST_MAIN(tst_TumoLog)
#include "tst_tumolog.moc"

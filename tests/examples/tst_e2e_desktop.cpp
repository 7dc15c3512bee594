// The desktop demo as a person uses it: a real window on the virtual X display that xvfb-run gives
// this test, pointer and keyboard through the X server (xdotool), screenshots of the window
// (ImageMagick's import) read with zbarimg, and Debian's chromium, driven by python3-selenium, in
// the part of the phone that confirms the QR code. The demo talks to the development server that
// the test starts. What the window shows is read back through the demo's --test-hook.
//
// Each run of the demo gets a private home and a session bus address where nothing listens: with
// a display, a locked keyring would hold the token key on an unlock prompt, so the key goes to the
// key file instead.
//
// Runs in the sanitizer build too: the browser is not instrumented, the demo is.

#include "accountserver.h"
#include "testenvironment.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const int kStartMs = 20000;
const int kSignInMs = 30000;
const QString kCountry = QStringLiteral("86");

struct ToolResult
{
    int exitCode = -1;
    QString out;
    QString err;
};

ToolResult runTool(const QString& program, const QStringList& arguments, int timeoutMs = 30000,
                   const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    ToolResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = QStringLiteral("%1 did not finish within %2 ms").arg(program).arg(timeoutMs);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err += QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The person at the display: every action goes through the X server, as from a real mouse and
// keyboard.
bool click(const QPoint& where)
{
    return runTool(QStringLiteral("xdotool"),
                   {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(where.x()),
                    QString::number(where.y()), QStringLiteral("click"), QStringLiteral("1")})
               .exitCode == 0;
}

bool typeText(const QString& text)
{
    return runTool(QStringLiteral("xdotool"),
                   {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text})
               .exitCode == 0;
}

bool pressKey(const QString& key)
{
    return runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), key}).exitCode == 0;
}

// One run of the demo, with its test hook on stdin and stdout.
class DemoRun
{
public:
    DemoRun(const QStringList& arguments, const QProcessEnvironment& env)
    {
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(TUMO_DESKTOP), arguments + QStringList{QStringLiteral("--test-hook")});
        m_process.waitForStarted(kStartMs);
    }

    ~DemoRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    DemoRun(const DemoRun&) = delete;
    DemoRun& operator=(const DemoRun&) = delete;

    // One command of the hook and its answer; empty when the demo does not answer.
    QJsonObject ask(const QByteArray& command)
    {
        if (m_process.state() != QProcess::Running)
            return QJsonObject();
        m_process.write(command + '\n');
        const QDeadlineTimer deadline(5000);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || !m_process.waitForReadyRead(100)) {
                if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                    return QJsonObject();
            }
        }
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    QJsonObject state() { return ask("state"); }

    // The centre of the visible widget of this accessible name, on the screen; null when none.
    QPoint locate(const QString& name)
    {
        const QJsonObject place = ask("locate " + name.toUtf8());
        if (!place.value(QLatin1String("found")).toBool())
            return QPoint();
        return QPoint(place.value(QLatin1String("x")).toInt(), place.value(QLatin1String("y")).toInt());
    }

    bool clickOn(const QString& name)
    {
        const QPoint where = locate(name);
        return !where.isNull() && click(where);
    }

    // Asks for the state until holds() accepts it; the last state seen goes to last.
    bool waitFor(const std::function<bool(const QJsonObject&)>& holds, QJsonObject* last, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            *last = state();
            if (!last->isEmpty() && holds(*last))
                return true;
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            QTest::qWait(100);
        }
    }

    // The window as it is on the screen, as a PNG.
    QByteArray screenshot(const QString& file)
    {
        const QString window = state().value(QLatin1String("window")).toString();
        if (window.isEmpty() ||
            runTool(QStringLiteral("import"), {QStringLiteral("-window"), window, file}).exitCode != 0)
            return QByteArray();
        QFile shot(file);
        return shot.open(QIODevice::ReadOnly) ? shot.readAll() : QByteArray();
    }

    // Closes the window with the keyboard, as a person leaves the program; the exit status, or -1.
    // There is no window manager: the window is given the keyboard focus as one would give it.
    int quit()
    {
        const QString window = state().value(QLatin1String("window")).toString();
        if (window.isEmpty() ||
            runTool(QStringLiteral("xdotool"),
                    {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window})
                    .exitCode != 0 ||
            !pressKey(QStringLiteral("ctrl+q")) || !m_process.waitForFinished(15000))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
};

QString describe(const QJsonObject& state)
{
    return QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact));
}

QStringList history(const QJsonObject& state)
{
    QStringList views;
    for (const QJsonValue& view : state.value(QLatin1String("history")).toArray())
        views << view.toString();
    return views;
}

QString text(const QJsonObject& state, const char* key)
{
    return state.value(QLatin1String(key)).toString();
}

bool onQrCode(const QJsonObject& state)
{
    return text(state, "view") == QLatin1String("login") &&
           text(state, "page") == QLatin1String("pageQRCode") &&
           state.value(QLatin1String("qrCode")).toBool();
}

} // namespace

class tst_E2eDesktop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void qrSignInAsAPersonDoes();
    void phoneSignInAsAPersonDoes();
    void chineseWindow();

private:
    // A private home for the demo's runs of one test: store, key file, runtime folder, and a
    // stand-in for the desktop's link opener that writes each link to opened.txt.
    QString makeHome(const QString& name);
    QProcessEnvironment demoEnvironment(const QString& home) const;
    QStringList demoArguments(const QString& home) const;
    qint64 storedAccount(const QString& home) const;
    void saveShot(const QString& name, const QByteArray& png);
    // After a sign-in: a restart shows the user centre at once, "Sign out" goes back to the dialog,
    // and the next start shows the dialog.
    void restartSignOutRestart(const QString& home, const QString& name, const QString& id);

    std::unique_ptr<TestEnvironment> m_env;
    QTemporaryDir m_work;
    AccountServer m_server;
    QString m_shots;
};

void tst_E2eDesktop::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("no X display: run this test through ctest, which starts it under xvfb-run");
    m_env = std::make_unique<TestEnvironment>();
    for (const char* tool : {"xdotool", "import", "zbarimg", "certutil", "chromium", "chromedriver"}) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                 qPrintable(QStringLiteral("%1 is missing: scripts/install-deps.sh desktop").arg(tool)));
    }
    QVERIFY(QFile::exists(QStringLiteral(TUMO_BROWSER_SCRIPT)));
    QVERIFY(m_work.isValid());
    QVERIFY2(m_server.start(), qPrintable(m_server.diagnostics()));
    // TUMO_DESKTOP_SHOTS=<folder> keeps the screenshots; docs/desktop/ holds desktop-signin.png and
    // desktop-usercenter.png as signin.png and usercenter.png, and the same at a device pixel ratio
    // of 2 as "@2x" files, from a run with QT_SCALE_FACTOR=2 on a screen large enough for the
    // doubled window (in build/tests/e2e):
    //   TUMO_DESKTOP_SHOTS=/tmp/s QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2560x1600x24" ./tst_e2e_desktop
    m_shots = qEnvironmentVariable("TUMO_DESKTOP_SHOTS");
    if (m_shots.isEmpty())
        m_shots = m_work.filePath(QStringLiteral("shots"));
    QVERIFY(QDir().mkpath(m_shots));
}

void tst_E2eDesktop::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

QString tst_E2eDesktop::makeHome(const QString& name)
{
    const QString home = m_work.filePath(name);
    QDir().mkpath(home + QStringLiteral("/run"));
    QFile::setPermissions(home + QStringLiteral("/run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(home + QStringLiteral("/bin"));
    const QString opener = home + QStringLiteral("/bin/xdg-open");
    QFile script(opener);
    if (script.open(QIODevice::WriteOnly)) {
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return home;
}

QProcessEnvironment tst_E2eDesktop::demoEnvironment(const QString& home) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The server comes from the command line, as a person would give it.
    for (const char* variable : {"TUMO_SERVER_PRIMARY", "TUMO_SERVER_PRIMARY_SANDBOX",
                                 "TUMO_SERVER_SECONDARY", "TUMO_SERVER_SECONDARY_SANDBOX", "TUMO_CA_BUNDLE"})
        env.remove(QString::fromLatin1(variable));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=%1/no-bus").arg(home));
    env.insert(QStringLiteral("PATH"), home + QStringLiteral("/bin:") + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    return env;
}

QStringList tst_E2eDesktop::demoArguments(const QString& home) const
{
    // English whatever the machine's language; of two --lang the last counts.
    return {QStringLiteral("--server"),       m_server.origin(),
            QStringLiteral("--ca"),           m_server.caFile(),
            QStringLiteral("--store"),        home + QStringLiteral("/store.ini"),
            QStringLiteral("--product-name"), QStringLiteral("Desktop demo under test"),
            QStringLiteral("--lang"),         QStringLiteral("en")};
}

qint64 tst_E2eDesktop::storedAccount(const QString& home) const
{
    return QSettings(home + QStringLiteral("/store.ini"), QSettings::IniFormat)
        .value(QStringLiteral("tid"))
        .toLongLong();
}

void tst_E2eDesktop::saveShot(const QString& name, const QByteArray& png)
{
    QFile file(QDir(m_shots).filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(png);
}

void tst_E2eDesktop::qrSignInAsAPersonDoes()
{
    const QString home = makeHome(QStringLiteral("qr"));
    const QString number = QStringLiteral("13800138001");
    const QString name = QStringLiteral("Wei Desktop");
    QJsonObject state;
    QString id;
    {
        DemoRun demo(demoArguments(home), demoEnvironment(home));
        QVERIFY2(demo.waitFor(onQrCode, &state, kStartMs), qPrintable(describe(state) + demo.errors()));
        // Nothing stored yet: straight to the dialog, with the guide beside it.
        QCOMPARE(history(state), QStringList{QStringLiteral("login")});
        QVERIFY(state.value(QLatin1String("guide")).toBool());

        // The QR code as the window shows it, read as a phone's camera would.
        QString link;
        QString why;
        QByteArray shot;
        for (int attempt = 0; attempt < 3 && link.isEmpty(); ++attempt) {
            shot = demo.screenshot(m_work.filePath(QStringLiteral("qr-window.png")));
            link = decodeQrImage(shot, &why);
        }
        saveShot(QStringLiteral("desktop-signin.png"), shot);
        QVERIFY2(link.startsWith(m_server.origin() + QStringLiteral("/weixin/confirm?key=")),
                 qPrintable(link + QLatin1Char(' ') + why));

        // The footer's privacy link, opened by the desktop's link opener.
        QVERIFY(demo.clickOn(QStringLiteral("Privacy Policy")));
        QTRY_COMPARE_WITH_TIMEOUT(
            QString::fromUtf8(TestEnvironment::readFile(home + QStringLiteral("/opened.txt"))),
            m_server.origin() + QStringLiteral("/privacy\n"), 5000);

        QProcessEnvironment browserEnv = QProcessEnvironment::systemEnvironment();
        const ToolResult browser = runTool(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral(TUMO_BROWSER_SCRIPT), QStringLiteral("--link"), link, QStringLiteral("--ca"),
             m_server.caFile(), QStringLiteral("--number"), number, QStringLiteral("--name"), name},
            60000, browserEnv);
        QVERIFY2(browser.exitCode == 0, qPrintable(browser.out + browser.err));
        QVERIFY2(browser.out.contains(QStringLiteral("Confirmed as %1").arg(name)), qPrintable(browser.out));

        // The window finds out by itself and shows who signed in: the WeChat name, the full id.
        QVERIFY2(demo.waitFor(
                     [&](const QJsonObject& s) {
                         return text(s, "view") == QLatin1String("usercenter") && text(s, "userName") == name;
                     },
                     &state, kSignInMs),
                 qPrintable(describe(state) + demo.errors()));
        const qint64 account = storedAccount(home);
        QVERIFY2(account > Q_INT64_C(4294967296), qPrintable(QString::number(account)));
        id = QStringLiteral("(ID:%1)").arg(account);
        QCOMPARE(text(state, "userId"), id);
        QCOMPARE(state.value(QLatin1String("windows")).toInt(), 1);

        const QByteArray centre = demo.screenshot(m_work.filePath(QStringLiteral("usercenter.png")));
        saveShot(QStringLiteral("desktop-usercenter.png"), centre);
        QVERIFY(!centre.isEmpty());
        QVERIFY2(decodeQrImage(centre).isEmpty(), "the QR code is still on the screen");
        QVERIFY(QImage::fromData(centre) != QImage::fromData(shot));

        // The token key went to the key file of the private home, not to a keyring.
        QVERIFY(QFile::exists(home + QStringLiteral("/.local/share/tumouser/token.key")));
        QCOMPARE(demo.quit(), 0);
    }
    restartSignOutRestart(home, name, id);
}

void tst_E2eDesktop::phoneSignInAsAPersonDoes()
{
    const QString home = makeHome(QStringLiteral("phone"));
    const QString number = QStringLiteral("13900139002");
    QJsonObject state;
    QString id;
    {
        DemoRun demo(demoArguments(home), demoEnvironment(home));
        QVERIFY2(demo.waitFor(onQrCode, &state, kStartMs), qPrintable(describe(state) + demo.errors()));
        QVERIFY(demo.clickOn(QStringLiteral("Mobile phone quick login")));
        QVERIFY(demo.waitFor(
            [](const QJsonObject& s) { return text(s, "page") == QLatin1String("pageLoginPhone"); }, &state,
            5000));

        QVERIFY(demo.clickOn(QStringLiteral("Phone number")));
        QVERIFY(typeText(number));
        QVERIFY(demo.clickOn(QStringLiteral("Get verification code")));
        QString code;
        QString why;
        const bool sent = QTest::qWaitFor(
            [&] {
                code = m_server.latestSmsCode(kCountry, number, &why);
                return !code.isEmpty();
            },
            10000);
        QVERIFY2(sent && code.size() == 6, qPrintable(why));
        QVERIFY(demo.clickOn(QStringLiteral("Verification code")));
        QVERIFY(typeText(code));
        QVERIFY(pressKey(QStringLiteral("Return")));

        // No nickname and no WeChat name: the panel shows the number.
        QVERIFY2(demo.waitFor(
                     [&](const QJsonObject& s) {
                         return text(s, "view") == QLatin1String("usercenter") &&
                                text(s, "userName") == number;
                     },
                     &state, kSignInMs),
                 qPrintable(describe(state) + demo.errors()));
        const qint64 account = storedAccount(home);
        QVERIFY2(account > Q_INT64_C(4294967296), qPrintable(QString::number(account)));
        id = QStringLiteral("(ID:%1)").arg(account);
        QCOMPARE(text(state, "userId"), id);
        saveShot(QStringLiteral("desktop-usercenter-phone.png"),
                 demo.screenshot(m_work.filePath(QStringLiteral("phone.png"))));
        QCOMPARE(demo.quit(), 0);
    }
    restartSignOutRestart(home, number, id);
}

void tst_E2eDesktop::chineseWindow()
{
    const QString home = makeHome(QStringLiteral("zh_CN"));
    const QString name = QStringLiteral("王小明");
    QJsonObject state;
    DemoRun demo(demoArguments(home) << QStringLiteral("--lang") << QStringLiteral("zh_CN"),
                 demoEnvironment(home));
    QVERIFY2(demo.waitFor(onQrCode, &state, kStartMs), qPrintable(describe(state) + demo.errors()));
    // The widgets and the demo speak Chinese: the phone button, the footer's links.
    QVERIFY(!demo.locate(QStringLiteral("手机号快捷登录")).isNull());
    QVERIFY(!demo.locate(QStringLiteral("《隐私政策》")).isNull());
    QString link;
    QByteArray shot;
    for (int attempt = 0; attempt < 3 && link.isEmpty(); ++attempt) {
        shot = demo.screenshot(m_work.filePath(QStringLiteral("qr-zh_CN.png")));
        link = decodeQrImage(shot);
    }
    saveShot(QStringLiteral("desktop-signin-zh_CN.png"), shot);
    QVERIFY2(link.startsWith(m_server.origin()), qPrintable(link));

    const ToolResult browser = runTool(QStringLiteral("/usr/bin/python3"),
                                       {QStringLiteral(TUMO_BROWSER_SCRIPT), QStringLiteral("--link"), link,
                                        QStringLiteral("--ca"), m_server.caFile(), QStringLiteral("--number"),
                                        QStringLiteral("13800138003"), QStringLiteral("--name"), name},
                                       60000, QProcessEnvironment::systemEnvironment());
    QVERIFY2(browser.exitCode == 0, qPrintable(browser.out + browser.err));
    QVERIFY2(demo.waitFor(
                 [&](const QJsonObject& s) {
                     return text(s, "view") == QLatin1String("usercenter") && text(s, "userName") == name;
                 },
                 &state, kSignInMs),
             qPrintable(describe(state) + demo.errors()));
    QVERIFY(!demo.locate(QStringLiteral("退出登录")).isNull());
    QVERIFY(!demo.locate(QStringLiteral("在线客服")).isNull());
    saveShot(QStringLiteral("desktop-usercenter-zh_CN.png"),
             demo.screenshot(m_work.filePath(QStringLiteral("usercenter-zh_CN.png"))));
    QCOMPARE(demo.quit(), 0);
}

void tst_E2eDesktop::restartSignOutRestart(const QString& home, const QString& name, const QString& id)
{
    QJsonObject state;
    {
        DemoRun demo(demoArguments(home), demoEnvironment(home));
        QVERIFY2(demo.waitFor(
                     [&](const QJsonObject& s) {
                         return text(s, "view") == QLatin1String("usercenter") &&
                                text(s, "userName") == name && text(s, "userId") == id;
                     },
                     &state, kSignInMs),
                 qPrintable(describe(state) + demo.errors()));
        // The stored session holds: never the dialog on the way.
        QCOMPARE(history(state), (QStringList{QStringLiteral("checking"), QStringLiteral("usercenter")}));

        QVERIFY(demo.clickOn(QStringLiteral("Sign out")));
        QVERIFY2(demo.waitFor(onQrCode, &state, kStartMs), qPrintable(describe(state) + demo.errors()));
        QCOMPARE(history(state).last(), QStringLiteral("login"));
        QVERIFY2(text(state, "notice").contains(QLatin1String("Signed out")), qPrintable(describe(state)));
        QCOMPARE(storedAccount(home), Q_INT64_C(0));
        QCOMPARE(demo.quit(), 0);
    }
    {
        DemoRun demo(demoArguments(home), demoEnvironment(home));
        QVERIFY2(demo.waitFor(onQrCode, &state, kStartMs), qPrintable(describe(state) + demo.errors()));
        QCOMPARE(history(state), QStringList{QStringLiteral("login")});
        QCOMPARE(demo.quit(), 0);
    }
}

QTEST_GUILESS_MAIN(tst_E2eDesktop)
#include "tst_e2e_desktop.moc"

/*
 * Checks the user centre panel against a test HTTPS server that answers for the account service. A
 * typical test signs a TumoUser in, hands it to the panel with setTumoUser(), then judges the
 * panel by its label texts, the number of profile requests the server saw and the trace lines in
 * the recorded log. The server and the log recorder are shared by all tests, so init() resets them
 * before each data row and cleanup() lets go of replies still held back. Timing matters
 * throughout: the panel shows in 500 ms steps and reloads the profile once by itself after its
 * first show, so tests that count requests must allow for that reload.
 */
#include "endpoints.h"
#include "testenvironment.h"
#include "tumoufrmusercenter.h"
#include "usercentertestsupport.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QLayout>
#include <QScopeGuard>
#include <QTranslator>
#include <QtTest>

#include <new>

using namespace usercenter;

namespace {

// Builds the exact rich text expected of a link label. The '#' is already in the pattern, so the
// colour is passed as bare digits: "285380" gives color:#285380, and "ff123456" gives the
// eight-digit form with alpha in front. Comparing the whole string also catches a change in the
// markup.
QString link(const QString& colour, const QString& words)
{
    return QStringLiteral(
               "<a href=\"about\"><span style=\" text-decoration: underline; color:#%1;\">%2</span></a>")
        .arg(colour, words);
}

// Long enough for a 500 ms step that must not come to show itself.
constexpr int kQuietMs = 700;

// Marks what the panel translates in its own context.
class MarkingTranslator : public QTranslator
{
public:
    // A QTranslator with no file loaded counts as empty, and installTranslator() returns false for
    // an empty one without announcing a language change. Without this override the QVERIFY around
    // the install would fail.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override
    {
        // A null string means "no translation here", so Qt goes on to the source text for every
        // other context.
        if (qstrcmp(context, "TumoUFrmUserCenter") != 0)
            return {};
        QString text = QString::fromUtf8(source);
        // The fallback name is a bare word with no tags around it, so the replacement below would
        // not find it.
        if (text == QLatin1String("user"))
            return QStringLiteral("Benutzer");
        // The links are translated together with their markup. Matching the word between '>' and
        // '<' swaps just the visible text: ">Refresh<" becomes ">Aktualisieren<", while the href
        // and the colour stay as they are.
        for (const auto& word :
             {std::make_pair("Refresh", "Aktualisieren"), std::make_pair("Online service", "Kundendienst"),
              std::make_pair("Manage Account", "Konto verwalten"), std::make_pair("Sign out", "Abmelden")})
            text.replace(QStringLiteral(">%1<").arg(QLatin1String(word.first)),
                         QStringLiteral(">%1<").arg(QLatin1String(word.second)));
        return text;
    }
};

// What the panel logs when it finds that its TumoUser has been destroyed.
const QString kUserGone =
    QStringLiteral("User centre: its TumoUser was destroyed; the panel stops showing it");

// The host's phone user. destroy() ends it as a host's delete does; with keepAddress the memory
// stays the test's, and create() puts the next user at the very address of the one destroyed.
class HostUser
{
public:
    // The block is raw memory of the right size; no TumoUser exists until create() is called.
    // Without keepAddress it stays null, which is also how the other methods tell the two modes
    // apart.
    explicit HostUser(bool keepAddress) : m_block(keepAddress ? ::operator new(sizeof(TumoUser)) : nullptr) {}
    ~HostUser()
    {
        // The user must end before its memory goes. In the plain mode m_block is null, and
        // deleting null does nothing.
        destroy();
        ::operator delete(m_block);
    }
    // A copy would own the same user and block, and both would be released twice.
    HostUser(const HostUser&) = delete;
    HostUser& operator=(const HostUser&) = delete;

    TumoUser* create()
    {
        // Ends the previous user first, so there is at most one at a time and the block is free
        // for the next one.
        destroy();
        m_user = m_block ? new (m_block) TumoUser(Tumo::LT_Phone) : new TumoUser(Tumo::LT_Phone);
        return m_user;
    }
    void destroy()
    {
        // An object made by placement new needs its destructor called by hand, because delete
        // would also free the block. With a block but no user, control falls to the delete of a
        // null pointer, which does nothing, so repeated calls are harmless.
        if (m_block && m_user)
            m_user->~TumoUser();
        else
            delete m_user;
        // Set after the destructor has run, so get() turns null once the user is really gone;
        // userDestroyed() polls for that.
        m_user = nullptr;
    }
    TumoUser* get() const { return m_user; }

private:
    void* m_block;
    TumoUser* m_user = nullptr;
};

} // namespace

// Qt Test runs the private slots in order: initTestCase() once, then init(), the test and
// cleanup() for each data row, and cleanupTestCase() at the end. A slot named with the suffix
// _data supplies the rows for the test of the same name.
class tst_TumoUFrmUserCenter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void widgetTree_data();
    void widgetTree();
    void builtPanel();
    void translatedTexts();
    void displayName_data();
    void displayName();
    void accountId_data();
    void accountId();
    void waitsForLoadThenReloadsOnce();
    void refreshTwice();
    void refreshAfterFailedLoad_data();
    void refreshAfterFailedLoad();
    void keptProfileSignInDefersReload();
    void userDestroyed_data();
    void userDestroyed();
    void linkColour_data();
    void linkColour();
    void linkSignals_data();
    void linkSignals();

private:
    QLabel* label(TumoUFrmUserCenter& panel, const char* name);
    // Waits for the first show and the show after the automatic reload.
    bool settled() const;

    // Declared before the server, so it is destroyed after it.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_TumoUFrmUserCenter::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    LogRecorder::install();
}

void tst_TumoUFrmUserCenter::cleanupTestCase()
{
    LogRecorder::uninstall();
}

void tst_TumoUFrmUserCenter::cleanup()
{
    // The "waiting" rows of userDestroyed() leave a stalled reply behind. Qt Test calls cleanup()
    // after a failed row too, so a held reply does not reach into the next test.
    m_server->releaseStalls();
}

void tst_TumoUFrmUserCenter::init()
{
    // Every row starts with a profile named Alice, no recorded requests and an empty log. The
    // tests compare absolute counts, so leftovers from an earlier row would break them.
    m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Alice"))));
    m_server->clearRequests();
    LogRecorder::clear();
}

// Callers use the result without a check, so the warning puts the name of a missing label into the
// test output first. The pointer belongs to the panel and is valid as long as the panel is.
QLabel* tst_TumoUFrmUserCenter::label(TumoUFrmUserCenter& panel, const char* name)
{
    auto* found = panel.findChild<QLabel*>(QLatin1String(name));
    if (!found)
        qWarning("no label %s", name);
    return found;
}

bool tst_TumoUFrmUserCenter::settled() const
{
    // Counts end-of-show lines since the log was last cleared: one for the first show, one for the
    // show after the automatic reload. Gives up after 10 s and returns false, so callers wrap it
    // in QVERIFY.
    return QTest::qWaitFor([] { return LogRecorder::count(kTraceEnd) >= 2; }, 10000);
}

void tst_TumoUFrmUserCenter::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    // The widget name doubles as the row name, so a failure names the widget. Qt Test stores a
    // const char* streamed into a row as a QString, which fits the columns above.
    const auto row = [](const char* name, const char* className, const char* parent) {
        QTest::newRow(name) << name << className << parent;
    };
    row("frmTop", "QFrame", "TumoUFrmUserCenter");
    row("frmTittle", "QFrame", "frmTop");
    row("lblHead", "QLabel", "frmTittle");
    row("frmUserInfo", "QFrame", "frmTittle");
    row("lblUserName", "QLabel", "frmUserInfo");
    row("lblUserID", "QLabel", "frmUserInfo");
    row("frmHelp", "QFrame", "TumoUFrmUserCenter");
    row("lblRefresh", "QLabel", "frmHelp");
    row("lblAccount", "QLabel", "frmHelp");
    row("lblOnlineService", "QLabel", "frmHelp");
    row("lblLogOut", "QLabel", "frmHelp");
}

void tst_TumoUFrmUserCenter::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    TumoUFrmUserCenter panel;
    auto* widget = panel.findChild<QWidget*>(name);
    QVERIFY(widget);
    // Compares the exact class, not just a base class: a QLabel where a plain QFrame belongs would
    // fail here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    // QLabel derives from QFrame, so the cast succeeds for the labels as well. The class name
    // keeps the shape and shadow checks to the plain frames.
    if (auto* frame = qobject_cast<QFrame*>(widget); frame && className == QLatin1String("QFrame")) {
        QCOMPARE(frame->frameShape(), QFrame::NoFrame);
        QCOMPARE(frame->frameShadow(), QFrame::Raised);
    }
}

void tst_TumoUFrmUserCenter::builtPanel()
{
    TumoUFrmUserCenter panel;
    QCOMPARE(panel.objectName(), QStringLiteral("TumoUFrmUserCenter"));
    QCOMPARE(panel.size(), QSize(612, 496));
    QVERIFY(panel.windowTitle().isEmpty());
    QCOMPARE(panel.frameShape(), QFrame::NoFrame);
    QCOMPARE(panel.frameShadow(), QFrame::Plain);
    // The links sit in one row below the name, in this order.
    QStringList row;
    for (QLayout* layout : panel.findChildren<QLayout*>()) {
        QCOMPARE(layout->contentsMargins(), QMargins());
        // The row of links keeps its words apart without a host style sheet.
        const bool spaced = layout->objectName() == QLatin1String("verticalLayout_4") ||
                            layout->objectName() == QLatin1String("horizontalLayout");
        QCOMPARE(layout->spacing(), spaced ? 12 : 0);
        // Collects the row of links in layout order. A layout item without a widget is recorded as
        // "spacer", so the gap after lblRefresh is checked along with the order.
        if (layout->objectName() == QLatin1String("horizontalLayout"))
            for (int i = 0; i < layout->count(); ++i)
                row << (layout->itemAt(i)->widget() ? layout->itemAt(i)->widget()->objectName() : "spacer");
    }
    QCOMPARE(row, (QStringList{"lblRefresh", "spacer", "lblAccount", "lblOnlineService", "lblLogOut"}));

    QCOMPARE(label(panel, "lblRefresh")->text(), link("285380", "Refresh"));
    QCOMPARE(label(panel, "lblOnlineService")->text(), link("285380", "Online service"));
    QCOMPARE(label(panel, "lblAccount")->text(), link("285380", "Manage Account"));
    QCOMPARE(label(panel, "lblLogOut")->text(), link("285380", "Sign out"));
    // isHidden() tells an explicitly hidden label from one that is merely not on screen. The panel
    // has not been shown yet, so isVisible() would be false for every child.
    QVERIFY(label(panel, "lblAccount")->isHidden());
    QVERIFY(label(panel, "lblAccount")->hasMouseTracking());
    for (const char* name : {"lblHead", "lblUserName", "lblUserID"})
        QVERIFY2(label(panel, name)->text().isEmpty(), name);
    QVERIFY(!panel.clrTitleText().isValid());
    // With external links off, QLabel emits linkActivated() instead of passing "about" to the
    // desktop, which lets the panel handle the click itself.
    QVERIFY(!label(panel, "lblRefresh")->openExternalLinks());

    // Without a user, a show and "Refresh" do nothing.
    panel.setTumoUser(nullptr);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    clickLink(label(panel, "lblRefresh"));
    QVERIFY(label(panel, "lblUserName")->text().isEmpty());
    QVERIFY(LogRecorder::lines().isEmpty());
}

void tst_TumoUFrmUserCenter::translatedTexts()
{
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // A failing check returns from the test at once; the guard still takes the translator out, so
    // later tests see English texts. After the explicit removal further down it finds nothing left
    // to remove.
    const auto cleanup = qScopeGuard([&] { QCoreApplication::removeTranslator(&translator); });

    // The empty nickname brings the panel to its fallback word "user", the name that can be
    // translated.
    m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(QString())));
    CallbackRecorder calls;
    auto user = signIn(*m_server, "7", &calls);
    QVERIFY(user);
    TumoUFrmUserCenter panel;
    // At construction every link is translated, in #285380 until a colour is set.
    QCOMPARE(label(panel, "lblRefresh")->text(), link("285380", "Aktualisieren"));
    QCOMPARE(label(panel, "lblOnlineService")->text(), link("285380", "Kundendienst"));
    QCOMPARE(label(panel, "lblAccount")->text(), link("285380", "Konto verwalten"));
    QCOMPARE(label(panel, "lblLogOut")->text(), link("285380", "Abmelden"));

    // Setting a colour rebuilds the link texts, and they must come out translated again. The red,
    // green and blue values 12, 34 and 56 turn into "ff123456", with the alpha in front.
    panel.setClrTitleText(QColor(0x12, 0x34, 0x56));
    QCOMPARE(label(panel, "lblRefresh")->text(), link("ff123456", "Aktualisieren"));
    QCOMPARE(label(panel, "lblOnlineService")->text(), link("ff123456", "Kundendienst"));
    QCOMPARE(label(panel, "lblLogOut")->text(), link("ff123456", "Abmelden"));

    panel.setTumoUser(user.get());
    QCOMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Benutzer"));

    // Removed while the panel shows the user: the name and the links are English again at once.
    QCoreApplication::removeTranslator(&translator);
    // QApplication passes a language change on to the windows through the event loop, so this
    // check has to poll. Once the name has changed, the links are expected to have changed with
    // it.
    QTRY_COMPARE(label(panel, "lblUserName")->text(), QStringLiteral("user"));
    QCOMPARE(label(panel, "lblRefresh")->text(), link("ff123456", "Refresh"));
    QCOMPARE(label(panel, "lblLogOut")->text(), link("ff123456", "Sign out"));
}

// The rows fix the order in which a name is chosen: nickname, first linked account, phone, then
// "user". Just the first linked account counts: with {"", "Oh"} the panel goes on to the phone and
// does not try "Oh". A nickname of one space is not empty, so it wins and shows as it is.
void tst_TumoUFrmUserCenter::displayName_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QStringList>("linkedNames");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("shown");
    const QString phone = QStringLiteral("13800000000");
    QTest::newRow("nickname first") << "Nick" << QStringList{"Wei"} << phone << "Nick";
    QTest::newRow("first linked account") << "" << QStringList{"Wei", "Oh"} << phone << "Wei";
    QTest::newRow("first linked name empty: phone") << "" << QStringList{"", "Oh"} << phone << phone;
    QTest::newRow("no linked account: phone") << "" << QStringList{} << phone << phone;
    QTest::newRow("first linked name empty, no phone") << "" << QStringList{"", "Oh"} << ""
                                                       << "user";
    QTest::newRow("nothing") << "" << QStringList{} << ""
                             << "user";
    QTest::newRow("not trimmed") << " " << QStringList{"Wei"} << phone << " ";
}

void tst_TumoUFrmUserCenter::displayName()
{
    QFETCH(QString, nickname);
    QFETCH(QStringList, linkedNames);
    QFETCH(QString, phone);
    QFETCH(QString, shown);
    m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(nickname, linkedNames, phone)));
    CallbackRecorder calls;
    auto user = signIn(*m_server, "41", &calls);
    QVERIFY(user);
    // Precondition for the check below: the profile must already be loaded when the panel gets the
    // user, or the name would still be empty.
    QCOMPARE(user->LoadInfoResult(), int(Tumo::LIR_Loaded));
    TumoUFrmUserCenter panel;
    // A loaded profile shows at once.
    panel.setTumoUser(user.get());
    QCOMPARE(label(panel, "lblUserName")->text(), shown);
    QCOMPARE(label(panel, "lblUserID")->text(), QStringLiteral("(ID:41)"));
    QVERIFY(label(panel, "lblHead")->text().isEmpty());
}

// The large ids catch a narrowing on the way to the label. 4294967297 is 2^32 + 1 and would show
// as 1 after a cut to 32 bits; 9007199254740993 is 2^53 + 1 and would become 9007199254740992 if
// it passed through a double.
void tst_TumoUFrmUserCenter::accountId_data()
{
    QTest::addColumn<QByteArray>("tid");
    QTest::addColumn<QString>("shown");
    QTest::newRow("zero") << QByteArray("0") << "(ID:0)";
    QTest::newRow("above 2^32") << QByteArray("4294967297") << "(ID:4294967297)";
    QTest::newRow("above 2^53") << QByteArray("9007199254740993") << "(ID:9007199254740993)";
}

void tst_TumoUFrmUserCenter::accountId()
{
    QFETCH(QByteArray, tid);
    QFETCH(QString, shown);
    CallbackRecorder calls;
    // No server hands out t_id 0: a record with id 0 is the profile loaded while signed out.
    auto user = tid == "0" ? loadedSignedOut(*m_server, &calls) : signIn(*m_server, tid, &calls);
    QVERIFY(user);
    TumoUFrmUserCenter panel;
    panel.setTumoUser(user.get());
    QCOMPARE(label(panel, "lblUserID")->text(), shown);
}

void tst_TumoUFrmUserCenter::waitsForLoadThenReloadsOnce()
{
    // The first reply answers the sign-in's own load, late enough for the panel to be set up while
    // that load still runs. The second answers the panel's automatic reload, and its different
    // name tells the two shows apart.
    TestHttpsServer::Response first = TestHttpsServer::json(profileReply(QStringLiteral("Alice")));
    first.delayMs = 300;
    m_server->queueResponses(kProfile,
                             {first, TestHttpsServer::json(profileReply(QStringLiteral("Alicia")))});
    CallbackRecorder calls;
    // The last argument makes signIn() return before the profile has arrived, which the LIR_None
    // check below relies on.
    auto user = signIn(*m_server, "51", &calls, false);
    QVERIFY(user);
    TumoUFrmUserCenter panel;
    panel.setTumoUser(user.get());
    QCOMPARE(user->LoadInfoResult(), int(Tumo::LIR_None));
    QVERIFY(label(panel, "lblUserName")->text().isEmpty());

    // The first show waits for the sign-in's load, then the panel reloads once and shows again.
    QTRY_COMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Alice"));
    QCOMPARE(label(panel, "lblUserID")->text(), QStringLiteral("(ID:51)"));
    QTRY_COMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Alicia"));
    // One request from the sign-in and one from the panel's reload. The panel is not made visible
    // in this test, so loading and showing do not depend on a visible window.
    QCOMPARE(m_server->requestCount(kProfile), 2);
    QCOMPARE(LogRecorder::count(kTraceReload), 1);
    QCOMPARE(LogRecorder::count(kTraceEnd), 2);

    // Waits longer than one 500 ms step, so a second automatic reload or another show would turn
    // up in the counts.
    QTest::qWait(kQuietMs);
    QCOMPARE(m_server->requestCount(kProfile), 2);
    QCOMPARE(LogRecorder::count(kTraceEnd), 2);
}

void tst_TumoUFrmUserCenter::refreshTwice()
{
    CallbackRecorder calls;
    auto user = signIn(*m_server, "61", &calls);
    QVERIFY(user);
    TumoUFrmUserCenter panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.setTumoUser(user.get());
    // Lets the automatic reload finish first. Otherwise its request and its show would mix with
    // those of the clicks below.
    QVERIFY(settled());

    m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Bob"))));
    m_server->clearRequests();
    QElapsedTimer clock;
    clock.start();
    clickLink(label(panel, "lblRefresh"));
    // Starting a load resets the result to LIR_None at once, so this proves that the click began
    // one before any reply came.
    QCOMPARE(user->LoadInfoResult(), int(Tumo::LIR_None));
    // The request is out, its reply not handled yet: a second click finds the load running.
    QVERIFY(m_server->waitForRequests(kProfile, 1));
    clickLink(label(panel, "lblRefresh"));
    QTRY_COMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Bob"));
    // Shows come in 500 ms steps: the new profile is not shown sooner.
    QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_server->requestCount(kProfile), 1);

    QTest::qWait(kQuietMs);
    QCOMPARE(m_server->requestCount(kProfile), 1);
    QCOMPARE(LogRecorder::count(kTraceReload), 1); // the automatic reload came only once
}

// Two ways for a load to fail: a well-formed reply that carries an error, and a reply that is not
// JSON at all. The panel must treat both alike.
void tst_TumoUFrmUserCenter::refreshAfterFailedLoad_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("loadResult");
    QTest::newRow("refused") << QByteArray(R"({"error":5})") << int(Tumo::LIR_Refused);
    QTest::newRow("no json") << QByteArray("<html>busy</html>") << int(Tumo::LIR_ReplyError);
}

void tst_TumoUFrmUserCenter::refreshAfterFailedLoad()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, loadResult);
    CallbackRecorder calls;
    auto user = signIn(*m_server, "71", &calls);
    QVERIFY(user);
    // Set after the sign-in has loaded Alice, so the failure hits the panel's automatic reload and
    // the panel has a name to keep.
    m_server->setResponse(kProfile, TestHttpsServer::json(reply));
    TumoUFrmUserCenter panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.setTumoUser(user.get());
    QCOMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Alice"));
    // The automatic reload fails.
    QTRY_COMPARE(user->LoadInfoResult(), loadResult);

    m_server->clearRequests();
    clickLink(label(panel, "lblRefresh"));
    // A load that had started would have reset the result to LIR_None, as refreshTwice() shows.
    // The old failure still standing means the click started nothing.
    QCOMPARE(user->LoadInfoResult(), loadResult); // no reload was started
    QTest::qWait(kQuietMs);
    QCOMPARE(m_server->requestCount(kProfile), 0);
    QCOMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Alice"));
    QCOMPARE(label(panel, "lblUserID")->text(), QStringLiteral("(ID:71)"));

    // The panel keeps looking: a load the host starts shows when it succeeds.
    m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Bob"))));
    user->reLoadUserInfo();
    QTRY_COMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Bob"));
}

void tst_TumoUFrmUserCenter::keptProfileSignInDefersReload()
{
    CallbackRecorder calls;
    // The returned user is a temporary and ends with this statement. What it stored remains, and
    // the second TumoUser below starts from that.
    QVERIFY(signIn(*m_server, "81", &calls)); // leaves the session and its profile in the store

    // Next start: the server is out of reach, the test login rests on the kept profile.
    TestHttpsServer::Response down;
    down.status = 503;
    m_server->setResponse(kProfile, down);
    CallbackRecorder restartCalls;
    TumoUser user(Tumo::LT_Phone);
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &restartCalls));
    QVERIFY(user.testLogin());
    // Compares the whole list of codes, so a further callback, such as one for a profile load,
    // would fail the test.
    QTRY_COMPARE(restartCalls.codes, QList<int>{Tumo::CB_TestLoginSucceeded});
    QCOMPARE(user.LoginResult(), int(Tumo::LR_KeptProfile));
    QCOMPARE(user.LoadInfoResult(), int(Tumo::LIR_Loaded));

    m_server->clearRequests();
    LogRecorder::clear();
    TumoUFrmUserCenter panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.setTumoUser(&user);
    QCOMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Alice"));
    QCOMPARE(label(panel, "lblUserID")->text(), QStringLiteral("(ID:81)"));
    // After a login on the kept profile the panel shows once and holds its automatic reload back:
    // no request, no reload line, one end-of-show line.
    QTest::qWait(kQuietMs);
    QCOMPARE(m_server->requestCount(kProfile), 0);
    QCOMPARE(LogRecorder::count(kTraceReload), 0);
    QCOMPARE(LogRecorder::count(kTraceEnd), 1);

    // The server is back and the user signs in afresh: the reload put off comes at the next show.
    m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Alicia"))));
    answerSignIn(*m_server, "81");
    QVERIFY(phoneSignIn(user, restartCalls));
    QTRY_COMPARE(restartCalls.count(Tumo::CB_UserInfoLoaded), 1);
    QCOMPARE(user.LoginResult(), int(Tumo::LR_SignedIn));
    // The sign-in's own load is the one request so far; the panel adds its requests after the
    // click below.
    QCOMPARE(m_server->requestCount(kProfile), 1);
    clickLink(label(panel, "lblRefresh"));
    QTRY_COMPARE(LogRecorder::count(kTraceReload), 1);
    // Three shows since the log was cleared: the one at setTumoUser(), the one for the refresh and
    // the one after the automatic reload that the refresh's show sets off.
    QTRY_COMPARE(LogRecorder::count(kTraceEnd), 3);
    QCOMPARE(m_server->requestCount(kProfile), 3); // the sign-in's, the refresh's, the automatic one
    QCOMPARE(label(panel, "lblUserName")->text(), QStringLiteral("Alicia"));
}

void tst_TumoUFrmUserCenter::userDestroyed_data()
{
    // What the panel is doing when the host destroys things, and in which order it does.
    QTest::addColumn<QString>("stage"); // waiting (for the first load), reloading, settled
    QTest::addColumn<QString>("order");
    QTest::newRow("panel first, while it waits") << "waiting"
                                                 << "panel first";
    QTest::newRow("user first, while the panel waits") << "waiting"
                                                       << "user first";
    QTest::newRow("user first, the show after the reload pending") << "reloading"
                                                                   << "user first";
    QTest::newRow("user first, then Refresh") << "settled"
                                              << "user first";
    QTest::newRow("user inside its callback, a show pending") << "reloading"
                                                              << "user in callback";
    QTest::newRow("user and panel inside the user's callback") << "reloading"
                                                               << "both in callback";
    QTest::newRow("user re-created at the same address, while the panel waits") << "waiting"
                                                                                << "same address";
}

void tst_TumoUFrmUserCenter::userDestroyed()
{
    QFETCH(QString, stage);
    QFETCH(QString, order);
    const bool waiting = stage == QLatin1String("waiting");
    if (waiting) {
        TestHttpsServer::Response held = TestHttpsServer::json(profileReply(QStringLiteral("Alice")));
        // Holds the profile reply back, so the first load stays open and the panel keeps waiting
        // while things are destroyed.
        held.stall = true;
        m_server->setResponse(kProfile, held);
    }
    HostUser host(order == QLatin1String("same address"));
    CallbackRecorder calls;
    answerSignIn(*m_server, "17");
    TumoUser* user = host.create();
    QVERIFY(user->init(Tumo::SU_Primary, CallbackRecorder::record, &calls));
    QVERIFY(phoneSignIn(*user, calls));
    // For the "reloading" and "settled" rows the profile is there before the panel gets the user.
    // The panel then shows Alice at once and starts its automatic reload; "settled" also waits for
    // that reload's show.
    if (!waiting)
        QTRY_COMPARE(calls.count(Tumo::CB_UserInfoLoaded), 1);

    auto panel = std::make_unique<TumoUFrmUserCenter>();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    panel->setTumoUser(user);
    if (stage == QLatin1String("settled"))
        QVERIFY(settled());
    // Points into the panel, so it may be read just while the panel exists; the final checks test
    // for that first.
    QLabel* name = label(*panel, "lblUserName");
    const QString shown = waiting ? QString() : QStringLiteral("Alice");
    QCOMPARE(name->text(), shown);

    if (order == QLatin1String("panel first")) {
        panel.reset();
        host.destroy();
    } else if (order.endsWith(QLatin1String("in callback"))) {
        // The callback of the panel's automatic reload comes before the show that follows it.
        calls.onCall = [&](int code) {
            if (code != Tumo::CB_UserInfoLoaded)
                return;
            host.destroy();
            if (order == QLatin1String("both in callback"))
                panel.reset();
        };
        QTRY_VERIFY(!host.get());
    } else {
        host.destroy();
    }
    // Taken right after the destruction: any show beyond this number would come from a panel still
    // following a user that is gone.
    const int shows = LogRecorder::count(kTraceEnd);

    if (order == QLatin1String("same address")) {
        // Another account signs in on a new TumoUser that took the old one's address.
        m_server->setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Mallory"))));
        answerSignIn(*m_server, "18");
        // Clears the first user's codes, so the count of 1 below belongs to the new user. The
        // object keeps its address, which is what init() receives.
        calls = CallbackRecorder();
        // The address must be the same, or the row would prove nothing: a panel that compared or
        // kept a plain pointer would take the new user for the old one and show "Mallory".
        QCOMPARE(host.create(), user);
        QVERIFY(user->init(Tumo::SU_Primary, CallbackRecorder::record, &calls));
        QVERIFY(phoneSignIn(*user, calls));
        QTRY_COMPARE(calls.count(Tumo::CB_UserInfoLoaded), 1);
    }
    if (panel && stage == QLatin1String("settled"))
        clickLink(label(*panel, "lblRefresh"));
    const int loads = m_server->requestCount(kProfile);

    // The panel stops: it shows nothing more and loads nothing more.
    QTest::qWait(kQuietMs);
    QCOMPARE(m_server->requestCount(kProfile), loads);
    QCOMPARE(LogRecorder::count(kTraceEnd), shows);
    // In the waiting rows the first show never came, so there was no reload either. In the other
    // rows the automatic reload had already started before the user was destroyed.
    QCOMPARE(LogRecorder::count(kTraceReload), waiting ? 0 : 1);
    if (panel) {
        QCOMPARE(name->text(), shown);
        // The panel reports the loss once and does not repeat it at later steps or clicks.
        QCOMPARE(LogRecorder::count(kUserGone), 1);
    }
}

// The link text takes red, green and blue from the colour with full alpha: alpha 0 still gives
// "ff123456", not "00123456". An invalid QColor comes out as opaque black.
void tst_TumoUFrmUserCenter::linkColour_data()
{
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("text");
    QTest::newRow("opaque") << QColor(0x12, 0x34, 0x56) << "ff123456";
    QTest::newRow("alpha ignored") << QColor(0x12, 0x34, 0x56, 0) << "ff123456";
    QTest::newRow("invalid") << QColor() << "ff000000";
}

void tst_TumoUFrmUserCenter::linkColour()
{
    QFETCH(QColor, colour);
    QFETCH(QString, text);
    TumoUFrmUserCenter panel;
    panel.setClrTitleText(colour);
    // The getter returns the colour as it was set, with alpha 0 or invalid, although the link text
    // normalises it. The next line reads the same value through the Qt property.
    QCOMPARE(panel.clrTitleText(), colour);
    QCOMPARE(panel.property("clrTitleText").value<QColor>(), colour);
    QCOMPARE(label(panel, "lblRefresh")->text(), link(text, "Refresh"));
    QCOMPARE(label(panel, "lblOnlineService")->text(), link(text, "Online service"));
    QCOMPARE(label(panel, "lblLogOut")->text(), link(text, "Sign out"));
    // The hidden account link keeps the colour it was built with, whatever colour is set.
    QCOMPARE(label(panel, "lblAccount")->text(), link("285380", "Manage Account"));
    QVERIFY(label(panel, "lblAccount")->isHidden());
}

// The numbers are signals expected per click; the zeros make sure that one link does not set off
// the other's signal.
void tst_TumoUFrmUserCenter::linkSignals_data()
{
    QTest::addColumn<QString>("labelName");
    QTest::addColumn<int>("supports");
    QTest::addColumn<int>("logouts");
    QTest::newRow("Online service") << "lblOnlineService" << 1 << 0;
    QTest::newRow("Sign out") << "lblLogOut" << 0 << 1;
}

void tst_TumoUFrmUserCenter::linkSignals()
{
    QFETCH(QString, labelName);
    QFETCH(int, supports);
    QFETCH(int, logouts);
    CallbackRecorder calls;
    auto user = signIn(*m_server, "91", &calls);
    QVERIFY(user);
    TumoUFrmUserCenter panel;
    panel.setClrTitleText(Qt::darkGreen); // the links keep working with the host's colour
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.setTumoUser(user.get());
    // With the automatic reload and its show over, no later show can change a label between the
    // two snapshots of the texts.
    QVERIFY(settled());
    QSignalSpy support(&panel, &TumoUFrmUserCenter::sigSupport);
    QSignalSpy logout(&panel, &TumoUFrmUserCenter::sigLogout);
    QStringList texts;
    for (QLabel* l : panel.findChildren<QLabel*>())
        texts << l->text();

    auto* target = panel.findChild<QLabel*>(labelName);
    QVERIFY(target);
    clickLink(target);
    QCOMPARE(support.count(), supports);
    QCOMPARE(logout.count(), logouts);
    // A second click must count as well: the link stays active, and the panel does not disable it
    // or swallow repeats.
    clickLink(target);
    QCOMPARE(support.count(), 2 * supports);
    QCOMPARE(logout.count(), 2 * logouts);

    QStringList after;
    for (QLabel* l : panel.findChildren<QLabel*>())
        after << l->text();
    QCOMPARE(after, texts);
    QCOMPARE(user->LoadInfoResult(), int(Tumo::LIR_Loaded)); // the panel signed nobody out
    // The account id is read back from the user itself: sigLogout is a request to the host, and
    // the record of account 91 must still be there after the clicks.
    UserInfo info;
    user->getUserInfo(info);
    QCOMPARE(info.nId, qint64(91));
}

// Creates the QApplication that widgets need and runs the slots. The include after it is required
// because the class with Q_OBJECT is defined in a .cpp, so its moc output has to be compiled in
// here.
QTEST_MAIN(tst_TumoUFrmUserCenter)
#include "tst_tumoufrmusercenter.moc"

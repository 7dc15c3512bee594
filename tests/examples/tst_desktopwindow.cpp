// The desktop demo's window, offscreen: what it shows at start for each answer to the stored
// session, and how it answers what the login dialog reports. The sign-ins themselves run in
// tests/examples/tst_e2e_desktop, against the development server on a real display.
#include "desktopwindow.h"
#include "endpoints.h"
#include "noticebar.h"
#include "testenvironment.h"
#include "usercentertestsupport.h"

#include <tumoufrmadguide.h>
#include <tumoufrmlogin.h>
#include <tumoufrmusercenter.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {

// Links to this address are only compared, as the recorder takes them before a browser does, so
// nothing needs to listen there.
const QString kOrigin = QStringLiteral("https://127.0.0.1:1");

// The object name of the page the login dialog shows, or an empty string when there is no page.
// The window must be showing its dialog, as the pointer to it isn't checked.
QString loginPage(const DesktopWindow& window)
{
    const auto* pages = window.loginDialog()->findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
    return pages && pages->currentWidget() ? pages->currentWidget()->objectName() : QString();
}

// Forgets the session an earlier case stored.
void signOutStored()
{
    TumoUser account(Tumo::LT_Account);
    account.logout();
}

// Counts top-level widgets on show. With the window alone it gives 1; a message box beside it
// would make it 2.
int visibleWindows()
{
    int count = 0;
    for (const QWidget* widget : QApplication::topLevelWidgets())
        count += widget->isVisible() ? 1 : 0;
    return count;
}

} // namespace

// Stands in for the browser: takes the links the window hands to QDesktopServices.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Has to stay a slot named open: QDesktopServices calls it by that name, given as text in
    // initTestCase().
    void open(const QUrl& url) { urls << url; }
};

class tst_DesktopWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dialogSignalsAnswerInTheWindow_data();
    void dialogSignalsAnswerInTheWindow();
    void refusedCodeGivesTheButtonBack();
    void footerLinksOpenTheServerPages_data();
    void footerLinksOpenTheServerPages();
    void linksWithoutAServerSayWhy();
    void guideClosesOnItsButton();
    void startShowsWhatTheStoredSessionAllows_data();
    void startShowsWhatTheStoredSessionAllows();

    // How the window looks as views, pages and notices come and go.
    void noticeKeepsTheWindowSize();
    void pageChangeClearsTheNotice();
    void viewsKeepTheWindowSize();
    void guideSpeaksToTheView();
    void closedGuideKeepsTheLinksTogether();
    void signInMethodInWords_data();
    void signInMethodInWords();
    void serverErrorsInWords_data();
    void serverErrorsInWords();

private:
    // A window started on a session stored by a phone sign-in as tid, showing the user centre.
    bool startSignedIn(const QByteArray& tid, const QByteArray& profile);

private:
    // Members are destroyed from the last to the first, so the window goes before the server that
    // answers its requests and before the test environment.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    std::unique_ptr<DesktopWindow> m_window;
    UrlRecorder m_browser;
};

void tst_DesktopWindow::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    // The demo's own look, which sets the sizes of its views.
    QFile styleSheet(QStringLiteral(":/desktop/desktop.qss"));
    QVERIFY(styleSheet.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(styleSheet.readAll()));
    // The library's requests go to the fixture; the window's own links to kOrigin.
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    // Takes every https link for the whole run. kOrigin is an https address, so the footer links
    // end up in m_browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_browser, "open");
}

// Runs before each test function, and for a function with data before each of its rows, so all of
// them begin with a fresh window on the login dialog.
void tst_DesktopWindow::init()
{
    DesktopSettings settings;
    settings.serverOrigin = kOrigin;
    m_window = std::make_unique<DesktopWindow>(settings);
    m_window->show();
    // The checks below don't wait, so without a stored session start() has to reach the dialog
    // before it returns.
    m_window->start();
    // No stored session: straight to the dialog.
    QCOMPARE(m_window->view(), DesktopWindow::View::Login);
    QVERIFY(m_window->loginDialog());
    // The recorder outlives the windows, so links from an earlier case have to go.
    m_browser.urls.clear();
}

// Runs after a failed case too, so a session stored there can't change what the next init() finds.
// The window goes first, so that it doesn't live through the sign-out.
void tst_DesktopWindow::cleanup()
{
    m_window.reset();
    signOutStored();
}

void tst_DesktopWindow::dialogSignalsAnswerInTheWindow_data()
{
    // The signals are called by name, so a row needs only the text of it. The words are a fragment
    // of the notice, not the whole line.
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("words");
    QTest::newRow("number") << QByteArray("sigPhoneNumError") << "error"
                            << "11-digit mobile phone number";
    QTest::newRow("code length") << QByteArray("sigAuthCodeError") << "error"
                                 << "has 6 characters";
    // The curly quotes are part of the notice's text, and QString reads this literal as UTF-8.
    QTest::newRow("no code asked") << QByteArray("sigNeedGetAuthCode") << "error"
                                   << "“Get verification code” first";
    QTest::newRow("code refused") << QByteArray("sigAuthCodegetFailed") << "error"
                                  << "sent no verification code";
    QTest::newRow("sign-in refused") << QByteArray("sigPhoneLoginFailed") << "error"
                                     << "wrong or has expired";
    QTest::newRow("scan help") << QByteArray("sigOpenScanFailedUrl") << "info"
                               << "No response after scanning";
    QTest::newRow("login help") << QByteArray("sigOpenLoginFailedUrl") << "info"
                                << "No response after scanning";
}

// Each one as a line in the window, never as a box that stops the user.
void tst_DesktopWindow::dialogSignalsAnswerInTheWindow()
{
    QFETCH(QByteArray, signal);
    QFETCH(QString, kind);
    QFETCH(QString, words);
    const NoticeBar* notice = m_window->notice();
    // Nothing is shown yet, so the notice found further down can only come from the signal.
    QVERIFY(!notice->isVisible());

    // Within one thread this is a direct call, so the notice must be there when it returns. It
    // gives false when the dialog has no signal of that name, which catches a renamed one.
    QVERIFY(QMetaObject::invokeMethod(m_window->loginDialog(), signal.constData()));
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->kind(), kind);
    QVERIFY2(notice->text().contains(words), qPrintable(notice->text()));
    // One visible window means that no box was opened beside it, and the next check rules out a
    // modal one.
    QCOMPARE(visibleWindows(), 1);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(m_window->view(), DesktopWindow::View::Login);

    // The close button takes the line away again.
    auto* close = notice->findChild<QToolButton*>(QStringLiteral("btnNoticeClose"));
    QVERIFY(close);
    close->click();
    QVERIFY(!notice->isVisible());
}

// The refusal is played by emitting the signal by hand. No event loop runs in this test, so the
// real answer to the click can't come in between.
void tst_DesktopWindow::refusedCodeGivesTheButtonBack()
{
    TumoUFrmLogin* dialog = m_window->loginDialog();
    dialog->findChild<QToolButton*>(QStringLiteral("btnLoginPhone"))->click();
    // Eleven digits, the length that the notice about the number asks for.
    dialog->findChild<QLineEdit*>(QStringLiteral("ledPhoneNum"))->setText(QStringLiteral("13800138000"));
    auto* getCode = dialog->findChild<QToolButton*>(QStringLiteral("btnVerify"));
    getCode->click();
    QVERIFY(!getCode->isEnabled()); // counting down from 60 s

    emit dialog->sigAuthCodegetFailed();
    // The button has to come back at once and with its plain text, not when the 60 seconds are
    // over.
    QVERIFY(getCode->isEnabled());
    QCOMPARE(getCode->text(), QStringLiteral("Get verification code"));
}

void tst_DesktopWindow::footerLinksOpenTheServerPages_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QString>("path");
    QTest::newRow("privacy") << QByteArray("sigPrivacy") << "/privacy";
    QTest::newRow("licence") << QByteArray("sigUserLicense") << "/license";
}

void tst_DesktopWindow::footerLinksOpenTheServerPages()
{
    QFETCH(QByteArray, signal);
    QFETCH(QString, path);
    QVERIFY(QMetaObject::invokeMethod(m_window->loginDialog(), signal.constData()));
    // Comparing the whole list also shows that the link was opened once and that no other was.
    QCOMPARE(m_browser.urls, QList<QUrl>{QUrl(kOrigin + path)});
    QVERIFY(!m_window->notice()->isVisible());
}

void tst_DesktopWindow::linksWithoutAServerSayWhy()
{
    // Settings as they are by default, with no server origin given. The new window is built while
    // the one from init() still exists, and the assignment then destroys the old one.
    m_window = std::make_unique<DesktopWindow>(DesktopSettings());
    m_window->show();
    m_window->start();
    QVERIFY(m_window->loginDialog());
    emit m_window->loginDialog()->sigPrivacy();
    // No link may be opened at all; the notice has to name the option that gives the server
    // instead.
    QVERIFY(m_browser.urls.isEmpty());
    QVERIFY(m_window->notice()->isVisible());
    QCOMPARE(m_window->notice()->kind(), QStringLiteral("error"));
    QVERIFY2(m_window->notice()->text().contains(QLatin1String("--server")),
             qPrintable(m_window->notice()->text()));
}

// The guide is asked for its state after the click, so closing it has to hide it and not delete it
// at once.
void tst_DesktopWindow::guideClosesOnItsButton()
{
    const TumoUFrmADGuide* guide = m_window->guide();
    QVERIFY(guide->isVisible());
    QVERIFY(guide->findChild<QLabel*>(QStringLiteral("lblGuideText")));
    guide->findChild<QToolButton*>(QStringLiteral("btnClose"))->click();
    QVERIFY(!guide->isVisible());
    QVERIFY(m_window->isVisible());
}

void tst_DesktopWindow::startShowsWhatTheStoredSessionAllows_data()
{
    QTest::addColumn<QByteArray>("tid");    // of its own: a profile is kept per account
    QTest::addColumn<bool>("profileKept");  // the profile of the sign-in is still in the store
    QTest::addColumn<int>("restartStatus"); // how the profile request of the next start is answered
    QTest::addColumn<QByteArray>("restartBody");
    QTest::addColumn<bool>("userCenter");
    QTest::addColumn<QString>("page");  // the dialog's page, when the dialog is shown
    QTest::addColumn<bool>("qrAsked");  // a QR code was asked for at once
    QTest::addColumn<QString>("kind");  // the notice's kind, empty: no notice
    QTest::addColumn<QString>("words"); // in the notice

    const QByteArray alice = usercenter::profileReply(QStringLiteral("Alice"));
    // The server confirms the session, so the user centre comes up with no notice.
    QTest::newRow("session holds") << QByteArray("81") << true << 200 << alice << true << QString() << false
                                   << QString() << QString();
    // A 503 says nothing about the session itself, so the kept profile is enough for the user
    // centre, with a notice to explain it.
    QTest::newRow("out of reach, profile kept")
        << QByteArray("82") << true << 503 << QByteArray() << true << QString() << false << "info"
        << "profile kept";
    // The QR code is asked for at once, and fails as well: the fixture has none.
    QTest::newRow("out of reach, nothing kept")
        << QByteArray("83") << false << 503 << QByteArray() << false << "pageNetworkError" << true << "error"
        << "cannot be reached";
    // The reply has HTTP status 200 and carries the refusal in its body. A kept profile doesn't
    // help here: the dialog opens on its page for an expired session, and no QR code is asked for
    // yet.
    QTest::newRow("session refused") << QByteArray("84") << true << 200 << QByteArray(R"({"error":1001})")
                                     << false << "pageDue" << false << "info"
                                     << "expired";
}

// After a sign-in in an earlier run: the window checks the stored session before it shows anything.
void tst_DesktopWindow::startShowsWhatTheStoredSessionAllows()
{
    QFETCH(QByteArray, tid);
    QFETCH(bool, profileKept);
    QFETCH(int, restartStatus);
    QFETCH(QByteArray, restartBody);
    QFETCH(bool, userCenter);
    QFETCH(QString, page);
    QFETCH(bool, qrAsked);
    QFETCH(QString, kind);
    QFETCH(QString, words);
    // The window from init() goes first, so that the sign-in below runs without one, as in a
    // separate run of the demo.
    m_window.reset();

    // The earlier sign-in gets a good profile in every row. The row's own answer is set only after
    // it, for the new window.
    m_server->setResponse(kProfile, TestHttpsServer::json(usercenter::profileReply(QStringLiteral("Alice"))));
    CallbackRecorder calls;
    QVERIFY(usercenter::signIn(*m_server, tid, &calls)); // the earlier run, which ends
    if (!profileKept) {
        // The session and its expiry stay, the profile kept beside them has gone.
        const std::unique_ptr<QSettings> store = m_env->openDefaultStore();
        // Removing a key that isn't there does nothing and gives no error, so the key is checked
        // first. Otherwise a changed key would leave the profile in place and the row would test
        // the wrong case.
        QVERIFY(store->contains(QString::fromLatin1(tid + "/userinfo")));
        store->remove(QString::fromLatin1(tid + "/userinfo"));
    }

    m_server->setResponse(kProfile, TestHttpsServer::json(restartBody, restartStatus));
    // Drops the requests of the earlier sign-in, so the QR count below covers the new window
    // alone.
    m_server->clearRequests();
    DesktopSettings settings;
    settings.serverOrigin = kOrigin;
    m_window = std::make_unique<DesktopWindow>(settings);
    m_window->show();
    m_window->start();
    // Checked straight after start(), before any reply can be handled, so the window must enter
    // this view by itself.
    QCOMPARE(m_window->view(), DesktopWindow::View::Checking);
    QTRY_VERIFY(m_window->view() != DesktopWindow::View::Checking);

    const QList<DesktopWindow::View> expected{DesktopWindow::View::Checking,
                                              userCenter ? DesktopWindow::View::UserCenter
                                                         : DesktopWindow::View::Login};
    // The whole path counts, not just its end. A login dialog that flashed up before the user
    // centre would add a third entry and fail here.
    QCOMPARE(m_window->viewHistory(), expected);
    if (userCenter) {
        QVERIFY(m_window->userCenter());
        // The view may change before the label has its text, so the name is waited for. Once it is
        // there, the ID beside it is compared without a wait, as "(ID:81)" for the first row.
        QTRY_COMPARE(m_window->userCenter()->findChild<QLabel*>(QStringLiteral("lblUserName"))->text(),
                     QStringLiteral("Alice"));
        QCOMPARE(m_window->userCenter()->findChild<QLabel*>(QStringLiteral("lblUserID"))->text(),
                 QStringLiteral("(ID:%1)").arg(QString::fromLatin1(tid)));
    } else {
        QVERIFY(m_window->loginDialog());
        // The network-error page comes with the failure of the QR request, a reply later.
        QTRY_COMPARE(loginPage(*m_window), page);
    }
    // True for tid 83 alone, where neither the server nor a kept profile can help.
    QCOMPARE(m_server->requestCount(kQrCode) > 0, qrAsked);
    const NoticeBar* notice = m_window->notice();
    // An empty kind stands for no notice, so the notice has to be visible exactly when the row
    // names a kind.
    QCOMPARE(notice->isVisible(), !kind.isEmpty());
    if (!kind.isEmpty()) {
        QCOMPARE(notice->kind(), kind);
        QVERIFY2(notice->text().contains(words), qPrintable(notice->text()));
    }
    QVERIFY(!QApplication::activeModalWidget());
}

namespace {

// Lets the window's layouts settle after a change.
void settle()
{
    // One layout's change can post a request to the layout around it, so a single round may leave
    // the outer ones out of date.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// For use with the user centre on show, as the panel's pointer isn't checked. Gives null when the
// panel has no label of that name.
QLabel* panelLabel(const DesktopWindow& window, const char* name)
{
    return window.userCenter()->findChild<QLabel*>(QLatin1String(name));
}

} // namespace

// Signs in without a window, then starts a new one on the stored session. The profile has to carry
// the name Alice, as the last wait looks for it; with another name the result is false after 10
// seconds. Pointers taken from the earlier window are invalid after this call.
bool tst_DesktopWindow::startSignedIn(const QByteArray& tid, const QByteArray& profile)
{
    m_window.reset();
    m_server->setResponse(kProfile, TestHttpsServer::json(profile));
    CallbackRecorder calls;
    if (!usercenter::signIn(*m_server, tid, &calls))
        return false;
    DesktopSettings settings;
    settings.serverOrigin = kOrigin;
    m_window = std::make_unique<DesktopWindow>(settings);
    m_window->show();
    m_window->start();
    // The order matters: the label can be looked up only once the user centre exists, and && keeps
    // the second wait from running when the first one fails.
    return QTest::qWaitFor([&] { return m_window->view() == DesktopWindow::View::UserCenter; }, 10000) &&
           QTest::qWaitFor(
               [&] { return panelLabel(*m_window, "lblUserName")->text() == QLatin1String("Alice"); }, 10000);
}

void tst_DesktopWindow::noticeKeepsTheWindowSize()
{
    // The size is taken only after the first layout is done, or a late change from it would look
    // like the notice's doing.
    settle();
    const QSize size = m_window->size();
    QVERIFY(QMetaObject::invokeMethod(m_window->loginDialog(), "sigPhoneLoginFailed"));
    QVERIFY(m_window->notice()->isVisible());
    // A notice that needs more room would make the window grow only now, when the layouts run.
    settle();
    QCOMPARE(m_window->size(), size);
}

void tst_DesktopWindow::pageChangeClearsTheNotice()
{
    TumoUFrmLogin* dialog = m_window->loginDialog();
    dialog->findChild<QToolButton*>(QStringLiteral("btnLoginPhone"))->click();
    // Puts up a notice while the phone page is open, without a real sign-in.
    QVERIFY(QMetaObject::invokeMethod(dialog, "sigPhoneLoginFailed"));
    QVERIFY(m_window->notice()->isVisible());
    // The wrong-code notice is about the phone page: it goes with it.
    dialog->findChild<QToolButton*>(QStringLiteral("btnLoginWechat"))->click();
    QCOMPARE(loginPage(*m_window), QStringLiteral("pageQRCode"));
    // Checked right after the click, before a reply to a request of the new page could bring a
    // notice of its own.
    QVERIFY(!m_window->notice()->isVisible());
}

void tst_DesktopWindow::viewsKeepTheWindowSize()
{
    settle();
    const QSize login = m_window->size();
    // This replaces the window, so the size kept above comes from another window and is compared
    // with the new one's user centre.
    QVERIFY(startSignedIn("91", usercenter::profileReply(QStringLiteral("Alice"))));
    settle();
    QCOMPARE(m_window->size(), login);
    // Emitted by hand, in place of a click on the link. The window has to be back at the login
    // view when the call returns.
    emit m_window->userCenter()->sigLogout();
    QCOMPARE(m_window->view(), DesktopWindow::View::Login);
    settle();
    QCOMPARE(m_window->size(), login);
}

void tst_DesktopWindow::guideSpeaksToTheView()
{
    const TumoUFrmADGuide* guide = m_window->guide();
    const auto* words = guide->findChild<QLabel*>(QStringLiteral("lblGuideText"));
    QVERIFY(words->text().contains(QLatin1String("New here?")));
    // Without an accessible name a screen reader couldn't say what the button does.
    QVERIFY(!guide->findChild<QToolButton*>(QStringLiteral("btnClose"))->accessibleName().isEmpty());

    QVERIFY(startSignedIn("92", usercenter::profileReply(QStringLiteral("Alice"))));
    // Looked up afresh, as the first guide and its label went with the old window.
    words = m_window->guide()->findChild<QLabel*>(QStringLiteral("lblGuideText"));
    QVERIFY2(!words->text().contains(QLatin1String("New here?")), qPrintable(words->text()));
    // The guide has to say something else to a signed-in user, not just drop its words.
    QVERIFY(!words->text().isEmpty());
}

void tst_DesktopWindow::closedGuideKeepsTheLinksTogether()
{
    QVERIFY(startSignedIn("93", usercenter::profileReply(QStringLiteral("Alice"))));
    settle();
    // The free space between the two links, from the right edge of the first to the left edge of
    // the second, both in the window's coordinates. With the first at 100 and 50 wide, and the
    // second at 180, it is 180 - 150 = 30.
    const auto gap = [&] {
        QLabel* refresh = panelLabel(*m_window, "lblRefresh");
        QLabel* service = panelLabel(*m_window, "lblOnlineService");
        return service->mapTo(m_window.get(), QPoint()).x() -
               refresh->mapTo(m_window.get(), QPoint(refresh->width(), 0)).x();
    };
    const int before = gap();
    m_window->guide()->findChild<QToolButton*>(QStringLiteral("btnClose"))->click();
    QVERIFY(!m_window->guide()->isVisible());
    settle();
    // A user centre that stretched into the guide's place would pull the links apart.
    QCOMPARE(gap(), before);
    // A hidden widget keeps its last width, so the guide's can still be asked for. The window must
    // be narrower than the two side by side.
    QVERIFY(m_window->width() < m_window->userCenter()->width() + m_window->guide()->width());
}

void tst_DesktopWindow::signInMethodInWords_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("words");
    QTest::newRow("weixin") << "weixin"
                            << "Signed in with: WeChat";
    QTest::newRow("phone") << "phone"
                           << "Signed in with: phone number and SMS code";
    // A method the demo has no words for is shown as the server names it.
    QTest::newRow("unknown to the demo") << "email"
                                         << "Signed in with: email";
}

void tst_DesktopWindow::signInMethodInWords()
{
    QFETCH(QString, type);
    QFETCH(QString, words);
    QByteArray profile = usercenter::profileReply(QStringLiteral("Alice"));
    // Swaps the type inside the JSON text, so that "type":"phone" becomes "type":"weixin" in the
    // first row. If the reply were written differently, nothing would be replaced and the other
    // types' rows would fail.
    profile.replace(R"("type":"phone")", QStringLiteral(R"("type":"%1")").arg(type).toUtf8());
    QVERIFY(startSignedIn("94", profile));
    const auto* details = m_window->findChild<QLabel*>(QStringLiteral("lblProfile"));
    // The label is split into lines and one of them must match in full, so "Signed in with: email"
    // followed by more words wouldn't pass.
    QTRY_VERIFY2(details->text().split(QLatin1Char('\n')).contains(words), qPrintable(details->text()));
}

void tst_DesktopWindow::serverErrorsInWords_data()
{
    QTest::addColumn<bool>("signIn"); // the sign-in refused, rather than the code request
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("counting"); // "Get verification code" still counts down
    // A code is already on its way, so the button stays off and the wait goes on.
    QTest::newRow("code: sent less than a minute ago") << false << 2001 << "less than a minute ago" << true;
    // No code was sent here, so the button is given back at once.
    QTest::newRow("code: another refusal") << false << 1003 << "sent no verification code" << false;
    // In the two sign-in rows the code request itself went well, so a refused sign-in must not
    // stop the countdown it began.
    QTest::newRow("sign-in: wrong code") << true << 2004 << "The verification code is wrong." << true;
    QTest::newRow("sign-in: code too old") << true << 2003 << "wrong or has expired" << true;
}

void tst_DesktopWindow::serverErrorsInWords()
{
    QFETCH(bool, signIn);
    QFETCH(int, error);
    QFETCH(QString, words);
    QFETCH(bool, counting);
    // Good answers for the whole sign-in come first, then one of them is replaced. The other way
    // round, the refusal would be overwritten.
    usercenter::answerSignIn(*m_server, "95");
    // With signIn true and error 2004, the sign-in request is answered {"error":2004} and the code
    // request still succeeds.
    m_server->setResponse(signIn ? kSignIn : kAuthCode,
                          TestHttpsServer::json(QStringLiteral(R"({"error":%1})").arg(error).toUtf8()));
    TumoUFrmLogin* dialog = m_window->loginDialog();
    dialog->findChild<QToolButton*>(QStringLiteral("btnLoginPhone"))->click();
    dialog->findChild<QLineEdit*>(QStringLiteral("ledPhoneNum"))->setText(QStringLiteral("13800138000"));
    auto* getCode = dialog->findChild<QToolButton*>(QStringLiteral("btnVerify"));
    getCode->click();
    if (signIn) {
        // Set up after the click and still in time: the reply is handled only when wait() runs the
        // event loop.
        QSignalSpy sent(dialog, &TumoUFrmLogin::sigAuthCodeSent);
        QVERIFY(sent.wait());
        dialog->findChild<QLineEdit*>(QStringLiteral("ledVerifyNum"))->setText(QStringLiteral("123456"));
        dialog->findChild<QToolButton*>(QStringLiteral("btnNowLogin"))->click();
    }
    const NoticeBar* notice = m_window->notice();
    QTRY_VERIFY(notice->isVisible());
    QCOMPARE(notice->kind(), QStringLiteral("error"));
    QVERIFY2(notice->text().contains(words), qPrintable(notice->text()));
    // Looked at as soon as the notice is up, long before a countdown from 60 seconds could end by
    // itself.
    QCOMPARE(getCode->isEnabled(), !counting);
}

QTEST_MAIN(tst_DesktopWindow)
#include "tst_desktopwindow.moc"

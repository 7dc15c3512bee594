/*
 * Drives the login dialog from outside: tests click its widgets or hand callback codes to
 * userinfo_cb(), while a test HTTPS server answers the library's requests and records them. The
 * server lives for the whole run; init() puts its default replies back and cleanup() undoes the
 * settings that outlast a dialog. Results are read from the current page, the QR label, the
 * signals, the request counts and the log. Once signed in, the TumoUser belongs to the test, which
 * usually replaces its callback and then deletes it.
 */
#include "callbackrecorder.h"
#include "endpoints.h"
#include "logrecorder.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "testimages.h"
#include "tumoufrmlogin.h"
#include "tumouser.h"
#include "ui/frmloginphone.h"
#include "ui/frmnetworkerror.h"
#include "ui/tumoufrmlogin_p.h"
#include "usercentertestsupport.h"

#include "login/tumoweixinprivate.h"

#include <QDateTime>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMovie>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

// TUMO_UI_TEST_DATA is a string literal given by the build; the compiler joins it to the file
// name, so it must be defined as a quoted directory without a closing slash.
const QString kWaitGif = QStringLiteral(TUMO_UI_TEST_DATA "/wait.gif");

// The dialog's signals, in declaration order.
using DialogSignal = void (TumoUFrmLogin::*)();
// Not the dialog's whole set: sigAuthCodeSent, sigQrCodeStale and sigPageChanged are left out. A
// phone sign-in also emits the first of them and page changes emit the last, so adding them here
// would break the tests that expect one exact list. feedbackSignals() watches those three.
const DialogSignal kSignals[] = {
    &TumoUFrmLogin::sigAuthCodeError,     &TumoUFrmLogin::sigLoginSucceed,
    &TumoUFrmLogin::sigAuthCodegetFailed, &TumoUFrmLogin::sigOpenLoginFailedUrl,
    &TumoUFrmLogin::sigOpenScanFailedUrl, &TumoUFrmLogin::sigUserLicense,
    &TumoUFrmLogin::sigPrivacy,           &TumoUFrmLogin::sigPhoneNumError,
    &TumoUFrmLogin::sigNeedGetAuthCode,   &TumoUFrmLogin::sigPhoneLoginFailed,
};

// The text a link label must hold exactly. The parameters come in the opposite order to the
// placeholders: the colour fills %1 and the words fill %2. The colour is given without its hash
// sign.
QString linkText(const QString& words, const QString& colour)
{
    return QStringLiteral(
               "<a href=\"about\"><span style=\" text-decoration: underline; color:#%1;\">%2</span></a>")
        .arg(colour, words);
}

// The footer: one sentence around its two links.
QString footerText(const QString& colour)
{
    // %1 stands in both links and the single arg() call replaces both, so the two links are
    // expected in the same colour.
    return QStringLiteral("By logging in, you read and agree to our <a href=\"privacy\"><span style=\" "
                          "text-decoration: underline; color:#%1;\">Privacy Policy</span></a> and <a "
                          "href=\"license\"><span style=\" text-decoration: underline; color:#%1;\">User "
                          "License Agreement</span></a>")
        .arg(colour);
}

// The themed links of their own and their words, in the order setClrTitleText() fills them in;
// the footer comes after them.
const QList<QPair<const char*, QString>> kLinks = {
    {"lblLoginHelp", QStringLiteral("Unable to log in, click to refresh the QR code")},
    {"lblLoginHelp2", QStringLiteral("Scan code no response?")},
};

// A profile that a sign-in's load accepts: its session runs for another hour.
TestHttpsServer::Response profile()
{
    // Counted from the moment of the call, in seconds. serveDefaults() builds the reply anew for
    // each test, so a long run does not end up serving an expired session.
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + 3600;
    return TestHttpsServer::json(
        QStringLiteral(R"({"error":0,"session":{"type":"phone","expire":%1},"nickname":"Pat"})")
            .arg(expire)
            .toUtf8());
}

// The reply to a successful sign-in. tid fills both places, so 1001 gives t_id 1001 with token
// tok-1001, and two accounts differ in their tokens as well.
TestHttpsServer::Response signedIn(qint64 tid)
{
    return TestHttpsServer::json(
        QStringLiteral(R"({"error":0,"t_id":%1,"token":"tok-%1","expire":4102444800})").arg(tid).toUtf8());
}

// Records every signal of a dialog.
class DialogSignals
{
public:
    // The spies listen from here on. A test that is not interested in the signals of its own
    // preparations creates this object after them.
    explicit DialogSignals(TumoUFrmLogin* dialog)
    {
        for (const DialogSignal signal : kSignals)
            m_spies.push_back(std::make_unique<QSignalSpy>(dialog, signal));
    }

    // The name of every emission so far, grouped by signal.
    QStringList fired() const
    {
        // The list follows kSignals and not time: sigNeedGetAuthCode followed by sigLoginSucceed
        // is reported with sigLoginSucceed first. Expected lists have to be written in that order.
        QStringList names;
        for (const auto& spy : m_spies) {
            // signal() gives the signature, for instance sigPrivacy(); cutting at the bracket
            // leaves the bare name that the tests compare.
            const QString name = QString::fromLatin1(spy->signal()).section(QLatin1Char('('), 0, 0);
            for (int i = 0; i < spy->count(); ++i)
                names << name;
        }
        return names;
    }

private:
    // Held through pointers because a QSignalSpy is a QObject and can be neither copied nor moved
    // when the vector grows.
    std::vector<std::unique_ptr<QSignalSpy>> m_spies;
};

// The embedded forms reuse some of the dialog's object names (label_2, label_11): the dialog's own
// widget comes first.
template <typename T = QWidget> QList<T*> named(QWidget& dialog, const QString& name)
{
    QList<T*> own;
    QList<T*> embedded;
    // With label_2, which the dialog and its phone form both have, the result is the dialog's own
    // one alone. A name that occurs only inside a form is still found, through the second list.
    for (T* widget : dialog.findChildren<T*>(name)) {
        bool inForm = false;
        // Walks up from the widget to the dialog. Meeting either form class on the way marks the
        // widget as embedded, however deep it lies.
        for (QWidget* p = widget->parentWidget(); p && p != &dialog; p = p->parentWidget())
            inForm = inForm || qobject_cast<FrmLoginPhone*>(p) || qobject_cast<FrmNetworkError*>(p);
        (inForm ? embedded : own) << widget;
    }
    return own.isEmpty() ? embedded : own;
}

template <typename T = QWidget> T* part(QWidget& dialog, const char* name)
{
    const QList<T*> widgets = named<T>(dialog, QLatin1String(name));
    // None or several both end the program with the count and the name. Taking the first of
    // several could make a test look at the wrong widget without anyone noticing.
    if (widgets.size() != 1)
        qFatal("%d widgets %s", int(widgets.size()), name);
    return widgets.constFirst();
}

QWidget* currentPage(TumoUFrmLogin& dialog)
{
    return part<QStackedWidget>(dialog, "stackedWidget")->currentWidget();
}

QLabel* qrArea(TumoUFrmLogin& dialog)
{
    return part<QLabel>(dialog, "lblQRCode");
}

// A label without a picture hands back a null pixmap. That is also its state while an animation
// plays, so this tells the QR code from the wait for it.
bool showsPixmap(QLabel* label)
{
    return !label->pixmap(Qt::ReturnByValue).isNull();
}

// The test pictures are of one colour, so the middle pixel tells which one shows: blue for the QR
// code, red for the stale picture, green for the image that must not appear. Call it once a
// picture is shown; an empty image has no middle pixel.
QColor centreColour(QLabel* label)
{
    const QImage image = label->pixmap(Qt::ReturnByValue).toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// movie() is null once the label has been given a picture, so the running state is asked for only
// when there is a movie.
bool animationPlays(TumoUFrmLogin& dialog)
{
    QMovie* movie = qrArea(dialog)->movie();
    return movie && movie->state() == QMovie::Running;
}

// Clicks along the middle of a label whose sentence holds links, from its left or its right edge,
// until done() holds: the first link met is the one clicked. False when no click did it.
bool clickFirstLink(QLabel* label, bool fromRight, const std::function<bool()>& done)
{
    const int y = label->height() / 2;
    // Steps of three pixels, fine enough to meet any word. For a label 300 wide the clicks fall at
    // 0, 3, 6 and so on, or from the right at 299, 296, 293. Clicks between the links hit plain
    // text, and done() is asked after each one so that no second link is clicked.
    for (int step = 0; step < label->width(); step += 3) {
        const int x = fromRight ? label->width() - 1 - step : step;
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
        if (done())
            return true;
    }
    return false;
}

// Prefixes every text of one context, so that a test sees which texts went through translation.
class MarkingTranslator : public QTranslator
{
public:
    // A QTranslator with no file loaded counts as empty, and installTranslator() then returns
    // false and announces no change of language. Without this override the marker would never
    // reach an existing dialog.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override
    {
        // A null string means "no translation here", so Qt goes on to the next translator or the
        // source text. Texts of other contexts therefore stay as they are.
        if (qstrcmp(context, "TumoUFrmLogin") != 0)
            return QString();
        return QStringLiteral("[T]") + QString::fromUtf8(source);
    }
};

} // namespace

class tst_TumoUFrmLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Layout and properties.
    void freshDialog();
    void metaObjectContents();
    void widgetTree_data();
    void widgetTree();
    void layoutsAndFrames();
    void footerOnEveryPage();
    void noStyleOfItsOwn();
    void accessibleNames();
    void tabOrderOfPhonePage();
    void linkColour_data();
    void linkColour();
    void translatorReachesEveryText();
    void styleSheetPropertyBeforeQrLogin();

    // Flows and signals.
    void signalTable_data();
    void signalTable();
    void callbacksThatChangeNothing_data();
    void callbacksThatChangeNothing();
    void qrRestarts_data();
    void qrRestarts();
    void networkErrorAndRetry_data();
    void networkErrorAndRetry();
    void weixinSignIn();
    void missingAnimationLetsClickRestart();
    void phoneSignIn_data();
    void phoneSignIn();
    void settingsApplyToNextLogin();
    void startLoginTwiceDropsFirstUser();
    void signedInUserBelongsToHost();
    void hostActsOnItsUser_data();
    void hostActsOnItsUser();
    void networkFailureAfterSignInKeepsPage();
    void handedOverUserIsLeftAlone_data();
    void handedOverUserIsLeftAlone();
    void handedOverUserCallsNoDialog_data();
    void handedOverUserCallsNoDialog();
    void phoneLoginLostOnNetworkShowsNetworkPage();
    void noServerShowsNetworkPage_data();
    void noServerShowsNetworkPage();
    void logInBeforeAnyLoginAsksForCode();
    void reinitgetAuthcodebtnEndsCountdown();
    void refreshTimerRuns_data();
    void refreshTimerRuns();
    void refreshTimerStops_data();
    void refreshTimerStops();
    void hiddenDialogStopsWaiting();
    void hiddenOffTheQrPageKeepsItsPage();
    void minimisedDialogKeepsWaiting();
    void countdownAfterMethodSwitch_data();
    void countdownAfterMethodSwitch();
    void phonePageFocusesNumber();

    // Additions for the host's feedback.
    void feedbackSignals();
    void serverErrorOfRefusedStep_data();
    void serverErrorOfRefusedStep();

private:
    void serveDefaults();
    // Phone page, number, "Get verification code", the code, Return; waits for sigLoginSucceed.
    void signInByPhone(TumoUFrmLogin& dialog, const QString& code);

    // Declared before the server and created before it; members go in reverse order, so the server
    // is destroyed while the environment still exists.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    QTemporaryDir m_dir;
    // The red picture written by initTestCase(). Tests hand its path to the dialog as the picture
    // for a QR code that has run out.
    QString m_stalePath;
    QByteArray m_qrImage;
    // Numbers the keys of the served QR codes, K1 for the first. It is atomic, so the count holds
    // whichever thread the server calls the handler on.
    std::atomic<int> m_keys{0};
    // Goes up with each default sign-in and is never set back, so the first account is 1001 and a
    // later test does not meet a profile that the library kept for an earlier one.
    qint64 m_nextTid = 1000;
};

void tst_TumoUFrmLogin::initTestCase()
{
    // The environment comes first, and the server is started and exported before any test builds a
    // dialog, so that the library finds its address when a login starts.
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    LogRecorder::install();
    // Checked once up front: a missing animation file would otherwise show up as many unrelated
    // failures of animationPlays().
    QVERIFY(QFile::exists(kWaitGif));
    QVERIFY(m_dir.isValid());
    m_stalePath = m_dir.filePath(QStringLiteral("stale.png"));
    QFile stale(m_stalePath);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // A real file, because qrcodeFutility takes a path and not a picture. It lies in a temporary
    // directory that is deleted with the test object.
    stale.write(solidPng(Qt::red));
    stale.close();
    m_qrImage = solidPng(Qt::blue);
}

void tst_TumoUFrmLogin::init()
{
    // Runs before each data row. The requests and the log are emptied as well, because the tests
    // count from zero and search the log for messages that an earlier row may have written too.
    serveDefaults();
    m_server->clearRequests();
    LogRecorder::clear();
}

void tst_TumoUFrmLogin::cleanup()
{
    // A test may end, by a failed check or by design, with replies still held back; they are let
    // go here so that nothing stays waiting into the next test.
    m_server->releaseStalls();
    // The style sheet belongs to the application and not to a dialog, so it would reach the
    // dialogs of all later tests.
    qApp->setStyleSheet(QString());
    TumoWeixinPrivate::Testing::setClock({});
    // 180000 ms, three minutes. Tests that watch the refresh shorten it to 100 or 300, which would
    // make every later dialog fetch new codes in the middle of its test.
    TumoUFrmLoginPrivate::Testing::setQrRefreshInterval(180000);
}

void tst_TumoUFrmLogin::cleanupTestCase()
{
    LogRecorder::uninstall();
}

// Besides preparing each test, this is called in the middle of some to bring the server back after
// an error reply. It replaces replies only; the recorded requests stay, so counts taken before the
// call remain comparable.
void tst_TumoUFrmLogin::serveDefaults()
{
    m_keys = 0;
    // A handler and not a fixed reply, so that each request gets a key of its own: K1, then K2.
    // The link points back to this server, where the blue picture waits.
    m_server->setHandler(kQrCode, [this](const TestHttpsServer::Request&) {
        const QJsonObject reply{
            {"error", 0}, {"key", QStringLiteral("K%1").arg(++m_keys)}, {"link", m_server->url(kImage)}};
        return TestHttpsServer::json(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    });
    m_server->setResponse(kImage, TestHttpsServer::png(m_qrImage));
    // Error 1 is the answer to a poll nobody has confirmed yet, so by default a QR login goes on
    // waiting and no test is signed in by surprise.
    m_server->setResponse(kPoll, TestHttpsServer::json(R"({"error":1})"));
    m_server->setResponse(kProfile, profile());
    m_server->setResponse(kAuthCode, TestHttpsServer::json(R"({"error":0})"));
    m_server->setResponse(kSignIn, signedIn(++m_nextTid));
}

void tst_TumoUFrmLogin::signInByPhone(TumoUFrmLogin& dialog, const QString& code)
{
    // Created before the dialog is shown, so the final comparison covers the whole sign-in: any
    // other signal from kSignals along the way fails it. A failed check returns from this helper
    // only, so callers must ask QTest::currentTestFailed() before they go on.
    DialogSignals fired(&dialog);
    dialog.show();
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));

    auto* number = part<QLineEdit>(dialog, "ledPhoneNum");
    auto* field = part<QLineEdit>(dialog, "ledVerifyNum");
    QTest::keyClicks(number, QStringLiteral("13800138000"));
    QTest::mouseClick(part<QToolButton>(dialog, "btnVerify"), Qt::LeftButton);
    // Pressing Return without a code request before it would give sigNeedGetAuthCode. Waiting for
    // the request shows that the click on the button really sent one.
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    QTest::keyClicks(field, code);
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_COMPARE(fired.fired(), QStringList{QStringLiteral("sigLoginSucceed")});
}

// --- Layout and properties ---------------------------------------------------------------------

void tst_TumoUFrmLogin::freshDialog()
{
    TumoUFrmLogin dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("TumoUFrmLogin"));
    QCOMPARE(dialog.size(), QSize(516, 298));
    QCOMPARE(dialog.frameShape(), QFrame::NoFrame);
    QCOMPARE(dialog.frameShadow(), QFrame::Raised);
    QVERIFY(dialog.windowTitle().isEmpty());
    // Before startLogin() the dialog stands on the page for an expired login, although it is not
    // the first page of the stack.
    QCOMPARE(currentPage(dialog), part(dialog, "pageDue"));
    QCOMPARE(part<QLabel>(dialog, "label_10")->text(),
             QStringLiteral("Your login has expired, please log in again"));
    QCOMPARE(part<QToolButton>(dialog, "btnReLogin")->text(), QStringLiteral("Re-register"));
    QVERIFY(dialog.tumoUser() == nullptr);

    // No colour set reads back as an invalid QColor, while the links are drawn in 285380. The
    // default lives in the link texts and is not reported as the property's value.
    QVERIFY(!dialog.clrTitleText().isValid());
    for (const auto& link : kLinks)
        QCOMPARE(part<QLabel>(dialog, link.first)->text(), linkText(link.second, QStringLiteral("285380")));
    QVERIFY(dialog.qrcodeWaitGif().isEmpty());
    QVERIFY(dialog.qrcodeFutility().isEmpty());

    // A named host can keep its own object name.
    TumoUFrmLogin named;
    named.setObjectName(QStringLiteral("hostLogin"));
    QCOMPARE(named.objectName(), QStringLiteral("hostLogin"));
}

namespace {

// The methods of one kind that a class declares itself, in declaration order.
QStringList ownMethods(const QMetaObject& meta, QMetaMethod::MethodType type, QMetaMethod::Access access)
{
    QStringList names;
    // Counting from methodOffset() leaves out what the base classes declare, so an addition in
    // QFrame or QWidget cannot change the result.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == type && method.access() == access)
            names << QString::fromLatin1(method.methodSignature());
    }
    return names;
}

} // namespace

void tst_TumoUFrmLogin::metaObjectContents()
{
    // The meta-object is what connections by name, style sheets and scripts of a host see. Names,
    // order and signatures are pinned here, so adding, renaming or moving a signal, a private slot
    // or a property has to be matched in these lists.
    const QMetaObject& meta = TumoUFrmLogin::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("TumoUFrmLogin"));
    QCOMPARE(meta.superClass(), &QFrame::staticMetaObject);
    QCOMPARE(
        ownMethods(meta, QMetaMethod::Signal, QMetaMethod::Public),
        (QStringList{"sigAuthCodeError()", "sigLoginSucceed()", "sigAuthCodegetFailed()",
                     "sigOpenLoginFailedUrl()", "sigOpenScanFailedUrl()", "sigUserLicense()", "sigPrivacy()",
                     "sigPhoneNumError()", "sigNeedGetAuthCode()", "sigPhoneLoginFailed()",
                     "sigAuthCodeSent()", "sigQrCodeStale()", "sigPageChanged(QString)"}));
    QCOMPARE(ownMethods(meta, QMetaMethod::Slot, QMetaMethod::Private),
             (QStringList{"slLoginPhone()", "slLoginWeixin()", "slAuthCodeLogin()", "slRetry()",
                          "slRefreshQrcode()"}));
    // The operations a host calls, such as startLogin(), are plain member functions: turning one
    // into a public slot would fail here.
    QVERIFY(ownMethods(meta, QMetaMethod::Slot, QMetaMethod::Public).isEmpty());

    const QList<QPair<QString, int>> properties{{"qrcodeWaitGif", QMetaType::QString},
                                                {"qrcodeFutility", QMetaType::QString},
                                                {"clrTitleText", QMetaType::QColor}};
    // The difference is the number of properties the class declares itself; with the loop below,
    // an additional one is noticed as well as a missing one.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), properties.size());
    for (int i = 0; i < properties.size(); ++i) {
        const QMetaProperty property = meta.property(meta.propertyOffset() + i);
        QCOMPARE(QString::fromLatin1(property.name()), properties.at(i).first);
        QCOMPARE(property.userType(), properties.at(i).second);
        // Writable matters in practice: the style sheet test sets two of these through qproperty-
        // rules.
        QVERIFY(property.isReadable() && property.isWritable());
        QVERIFY(property.isDesignable() && property.isScriptable() && property.isStored());
        QVERIFY(!property.hasNotifySignal());
    }

    QCOMPARE(ownMethods(FrmLoginPhone::staticMetaObject, QMetaMethod::Signal, QMetaMethod::Public),
             QStringList{"sigPhoneNumError()"});
    QCOMPARE(ownMethods(FrmLoginPhone::staticMetaObject, QMetaMethod::Slot, QMetaMethod::Private),
             (QStringList{"slVerifyPhoneNum()", "slCountDown()"}));
    QCOMPARE(ownMethods(FrmNetworkError::staticMetaObject, QMetaMethod::Signal, QMetaMethod::Public),
             QStringList{"sigRetry()"});
    // One method in all: the signal just checked. The panel has no slots or invokable functions of
    // its own.
    QCOMPARE(FrmNetworkError::staticMetaObject.methodCount() -
                 FrmNetworkError::staticMetaObject.methodOffset(),
             1);
    for (const QMetaObject* form : {&FrmLoginPhone::staticMetaObject, &FrmNetworkError::staticMetaObject}) {
        QCOMPARE(form->superClass(), &QFrame::staticMetaObject);
        // Equal numbers mean that the form adds no property to those of QFrame.
        QCOMPARE(form->propertyCount(), form->propertyOffset());
    }
}

void tst_TumoUFrmLogin::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QString>("text");

    // Adds one row named after the widget. The text may be left out for plain frames, since
    // widgetTree() compares it only for labels and tool buttons.
    const auto row = [](const char* name, const char* cls, const char* parent,
                        const QString& text = QString()) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(cls)
                            << QString::fromLatin1(parent) << text;
    };
    row("stackedWidget", "QStackedWidget", "TumoUFrmLogin");
    row("label_2", "QLabel", "pageQRCode", QStringLiteral("3s login to enjoy the function"));
    row("frmQRCode", "QFrame", "pageQRCode");
    // The picture labels are expected to have empty text: what they show later is a picture or an
    // animation, and a text would take its place.
    row("lblQRCode", "QLabel", "frmQRCode", QString(""));
    row("label_4", "QLabel", "pageQRCode",
        QStringLiteral("WeChat scan code, follow the official account to log in"));
    row("frame_3", "QFrame", "pageQRCode");
    row("btnLoginPhone", "QToolButton", "frame_3", QStringLiteral("Mobile phone quick login"));
    row("label_3", "QLabel", "pageSubscribeWechat",
        QStringLiteral("Follow the official account to get more benefits"));
    row("label_7", "QLabel", "pageSubscribeWechat",
        QStringLiteral("Follow the official account to quickly log in, get software help, welfare push, "
                       "troubleshooting, etc."));
    row("frmQRCode2", "QFrame", "pageSubscribeWechat");
    row("lblQRCode2", "QLabel", "frmQRCode2", QString(""));
    row("label_5", "QLabel", "pageSubscribeWechat",
        QStringLiteral("WeChat scan code, pay attention to the public account"));
    row("label_6", "QLabel", "pageLoginPhone", QStringLiteral("3s login to enjoy the function"));
    row("frmLoginPhone", "FrmLoginPhone", "pageLoginPhone");
    row("frmNowLogin", "QFrame", "pageLoginPhone");
    row("btnNowLogin", "QToolButton", "frmNowLogin", QStringLiteral("Log in immediately"));
    row("frmLoginWechat", "QFrame", "pageLoginPhone");
    row("btnLoginWechat", "QToolButton", "frmLoginWechat", QStringLiteral("WeChat login"));
    row("frmDueWarning", "QFrame", "pageDue");
    row("lblDueWarning", "QLabel", "frmDueWarning", QString(""));
    row("label_10", "QLabel", "pageDue", QStringLiteral("Your login has expired, please log in again"));
    row("frmDueLogin", "QFrame", "pageDue");
    row("btnReLogin", "QToolButton", "frmDueLogin", QStringLiteral("Re-register"));
    row("frmNetworkError", "FrmNetworkError", "pageNetworkError");
    row("frmPrivacy", "QFrame", "TumoUFrmLogin");
    row("lblInfo", "QLabel", "frmPrivacy", footerText(QStringLiteral("285380")));
}

void tst_TumoUFrmLogin::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QString, text);

    TumoUFrmLogin dialog;
    // named() and not part(), so that a missing widget or a duplicate fails this row alone instead
    // of ending the program. For label_2 it returns the dialog's own label and leaves out the one
    // in the phone form.
    const auto matches = named(dialog, name);
    QCOMPARE(matches.size(), 1);
    QWidget* widget = matches.constFirst();
    // Compared by exact name, so a plain QFrame in place of FrmLoginPhone fails although it could
    // be cast to the same base.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        QCOMPARE(label->text(), text);
        // In a fresh dialog no label has a picture yet: the QR code appears only after a login has
        // been started.
        QVERIFY(!showsPixmap(label));
    }
    if (auto* button = qobject_cast<QToolButton*>(widget))
        QCOMPARE(button->text(), text);
}

void tst_TumoUFrmLogin::layoutsAndFrames()
{
    TumoUFrmLogin dialog;
    auto* stack = part<QStackedWidget>(dialog, "stackedWidget");
    QStringList pages;
    // The order is checked as well as the names, because a page can also be reached by its index
    // in the stack.
    for (int i = 0; i < stack->count(); ++i)
        pages << stack->widget(i)->objectName();
    QCOMPARE(pages, (QStringList{"pageQRCode", "pageSubscribeWechat", "pageLoginPhone", "pageDue",
                                 "pageNetworkError"}));
    QCOMPARE(dialog.layout()->objectName(), QStringLiteral("verticalLayout_3"));
    QCOMPARE(dialog.layout()->indexOf(stack), 0);
    QCOMPARE(dialog.layout()->indexOf(part(dialog, "frmPrivacy")), 1);

    // The dialog's own layouts; those of the two embedded forms are their tests' business.
    QWidget* phone = part(dialog, "frmLoginPhone");
    QWidget* network = part(dialog, "frmNetworkError");
    int own = 0;
    for (QLayout* layout : dialog.findChildren<QLayout*>()) {
        // QStackedWidget creates this layout itself to manage the pages; its spacing and margins
        // are not the dialog's to set.
        if (qobject_cast<QStackedLayout*>(layout))
            continue;
        if (phone->isAncestorOf(layout->parentWidget()) || network->isAncestorOf(layout->parentWidget()))
            continue;
        // Counted so that a layout which disappears is noticed. The loop on its own would simply
        // check one less and pass.
        ++own;
        QCOMPARE(layout->spacing(), 0);
        QCOMPARE(layout->contentsMargins(), QMargins());
    }
    QCOMPARE(own, 1 + 5 + 7 + 1); // the dialog, five pages, seven framed rows, the footer

    for (QFrame* frame : dialog.findChildren<QFrame*>()) {
        // QLabel and QStackedWidget both derive from QFrame, so findChildren() returns them as
        // well; only the plain frames are meant here.
        if (qobject_cast<QLabel*>(frame) || qobject_cast<QStackedWidget*>(frame))
            continue;
        if (phone->isAncestorOf(frame) || network->isAncestorOf(frame))
            continue;
        // The footer is the one frame with a plain shadow; the others are raised. With no frame
        // shape neither draws a border.
        const bool footer = frame->objectName() == QLatin1String("frmPrivacy");
        QCOMPARE(frame->frameShape(), QFrame::NoFrame);
        QCOMPARE(frame->frameShadow(), footer ? QFrame::Plain : QFrame::Raised);
    }

    auto* qr = qrArea(dialog);
    QCOMPARE(qr->minimumSize(), QSize(200, 200));
    QCOMPARE(qr->alignment(), Qt::AlignCenter);
    QVERIFY(part<QLabel>(dialog, "label_4")->wordWrap());
    QVERIFY(part<QLabel>(dialog, "label_7")->wordWrap());

    // Spacer pairs centre each row's widget; those of the expired-login page are 0 x 0.
    const auto spacerSizes = [](QWidget* frame) {
        QList<QSize> sizes;
        for (int i = 0; i < frame->layout()->count(); ++i) {
            if (QSpacerItem* spacer = frame->layout()->itemAt(i)->spacerItem()) {
                sizes << spacer->sizeHint();
                if (spacer->sizePolicy().horizontalPolicy() != QSizePolicy::Expanding)
                    sizes << QSize(-1, -1);
            }
        }
        return sizes;
    };
    QCOMPARE(spacerSizes(part(dialog, "frmQRCode")), (QList<QSize>{QSize(0, 20), QSize(0, 20)}));
    QCOMPARE(spacerSizes(part(dialog, "frmNowLogin")), (QList<QSize>{QSize(0, 20), QSize(0, 20)}));
    QCOMPARE(spacerSizes(part(dialog, "frmDueLogin")), (QList<QSize>{QSize(0, 0), QSize(0, 0)}));
    QCOMPARE(spacerSizes(part(dialog, "frmPrivacy")), (QList<QSize>{QSize(0, 20), QSize(0, 20)}));
    QLayout* due = part(dialog, "pageDue")->layout();
    QCOMPARE(due->count(), 5);
    // The expanding items at both ends, 0 and 4, share the spare height, which keeps the three
    // widgets between them in the middle of the page.
    for (int i : {0, 4}) {
        QSpacerItem* spacer = due->itemAt(i)->spacerItem();
        QVERIFY(spacer);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    }
}

void tst_TumoUFrmLogin::footerOnEveryPage()
{
    TumoUFrmLogin dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* stack = part<QStackedWidget>(dialog, "stackedWidget");
    QWidget* footer = part(dialog, "frmPrivacy");
    for (int i = 0; i < stack->count(); ++i) {
        // Switches the stack directly and not through the dialog, so that pageSubscribeWechat,
        // which the dialog itself does not choose, is covered too.
        stack->setCurrentIndex(i);
        QVERIFY2(footer->isVisible(), qPrintable(stack->currentWidget()->objectName()));
        // Visible is not enough: the footer must also begin lower than the stack, whichever page
        // is showing.
        QVERIFY(footer->geometry().top() > stack->geometry().top());
        QVERIFY(part(dialog, "lblInfo")->isVisible());
    }
}

void tst_TumoUFrmLogin::noStyleOfItsOwn()
{
    TumoUFrmLogin dialog;
    // The login is started with an animation set, so the check also covers what the dialog does to
    // its widgets when it starts, not only how it builds them.
    dialog.setQrcodeWaitGif(kWaitGif);
    dialog.startLogin();
    QList<QWidget*> widgets = dialog.findChildren<QWidget*>();
    // findChildren() leaves out the dialog itself, so it is added by hand.
    widgets << &dialog;
    for (QWidget* widget : widgets) {
        const QByteArray name = widget->objectName().toLatin1();
        QVERIFY2(widget->styleSheet().isEmpty(), name);
        // Qt sets these attributes on a widget that was given a palette, font or style of its own.
        // Such a widget would no longer follow what the host sets for the application.
        QVERIFY2(!widget->testAttribute(Qt::WA_SetPalette), name);
        QVERIFY2(!widget->testAttribute(Qt::WA_SetFont), name);
        QVERIFY2(!widget->testAttribute(Qt::WA_SetStyle), name);
    }
}

void tst_TumoUFrmLogin::accessibleNames()
{
    TumoUFrmLogin dialog;
    // This local list hides the helper function of the same name for the rest of the test.
    QList<QWidget*> named{qrArea(dialog)};
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>())
        named << button;
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>())
        named << field;
    // The QR area, six buttons and two fields. The buttons are those for phone login, immediate
    // login, WeChat login, registering again, the verification code and reconnecting. A new button
    // or field has to be counted here, and so gets its name checked.
    QCOMPARE(named.size(), 1 + 6 + 2);
    for (QWidget* widget : named)
        QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->objectName()));
    // The countdown changes the button's text, not what a screen reader calls it.
    QCOMPARE(part(dialog, "btnVerify")->accessibleName(), QStringLiteral("Get verification code"));
}

void tst_TumoUFrmLogin::tabOrderOfPhonePage()
{
    TumoUFrmLogin dialog;
    dialog.show();
    // QApplication::focusWidget() is null while no window of the program is active, so the test
    // activates the dialog and waits before it sends any key.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    // Set by hand so that the walk begins at a known place, whatever the page does with the focus
    // when it opens.
    part(dialog, "ledPhoneNum")->setFocus(Qt::TabFocusReason);

    QStringList order{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < 4; ++i) {
        // Each Tab goes to the widget that has the focus at that moment, so four presses give a
        // chain of five names. The code field comes before the button that requests the code.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order,
             (QStringList{"ledPhoneNum", "ledVerifyNum", "btnVerify", "btnNowLogin", "btnLoginWechat"}));
}

void tst_TumoUFrmLogin::linkColour_data()
{
    QTest::addColumn<QColor>("colour");
    // The digits expected in the links: two for the alpha and two for each component, in lower
    // case.
    QTest::addColumn<QString>("text");
    QTest::newRow("0x12 0x34 0x56") << QColor(0x12, 0x34, 0x56) << "ff123456";
    // The links ignore transparency. A colour with alpha 0 still gives ff123456, since a link
    // drawn fully transparent could not be seen.
    QTest::newRow("alpha 0") << QColor(0x12, 0x34, 0x56, 0) << "ff123456";
    // Setting an invalid colour is not a return to the default: the links turn black, ff000000,
    // and not 285380.
    QTest::newRow("invalid") << QColor() << "ff000000";
    // A component below 16 needs its leading zero. Without it 1, 2, 3 would run together as ff123,
    // which is another colour or none at all.
    QTest::newRow("small components keep two digits") << QColor(1, 2, 3) << "ff010203";
    QTest::newRow("white") << QColor(Qt::white) << "ffffffff";
    QTest::newRow("named, lower-case digits") << QColor(QStringLiteral("#ABCDEF")) << "ffabcdef";
}

void tst_TumoUFrmLogin::linkColour()
{
    QFETCH(QColor, colour);
    QFETCH(QString, text);
    TumoUFrmLogin dialog;
    dialog.setClrTitleText(colour);
    // The property returns exactly what was set, alpha 0 or invalid included; only the link texts
    // force the alpha to ff.
    QCOMPARE(dialog.clrTitleText(), colour);
    for (const auto& link : kLinks)
        QCOMPARE(part<QLabel>(dialog, link.first)->text(), linkText(link.second, text));
    QCOMPARE(part<QLabel>(dialog, "lblInfo")->text(), footerText(text));
    QCOMPARE(dialog.property("clrTitleText").value<QColor>(), colour);
}

void tst_TumoUFrmLogin::translatorReachesEveryText()
{
    TumoUFrmLogin dialog;
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // Takes the translator out again when a failed check leaves the test early. Otherwise the
    // application would keep using a translator that no longer exists, or later tests would see
    // marked texts.
    auto cleanup = qScopeGuard([&] { QCoreApplication::removeTranslator(&translator); });

    // Installed after the dialog was built: the plain texts and the links take it at once, the
    // links in the colour they have, #285380 until one is set.
    QTRY_COMPARE(part<QLabel>(dialog, "label_2")->text(),
                 QStringLiteral("[T]3s login to enjoy the function"));
    QCOMPARE(part<QToolButton>(dialog, "btnNowLogin")->text(), QStringLiteral("[T]Log in immediately"));
    // The link's markup is part of the translated text, so the marker stands in front of the whole
    // anchor and not in front of the words inside it.
    for (const auto& link : kLinks)
        QCOMPARE(part<QLabel>(dialog, link.first)->text(),
                 QStringLiteral("[T]") + linkText(link.second, QStringLiteral("285380")));
    QCOMPARE(part<QLabel>(dialog, "lblInfo")->text(),
             QStringLiteral("[T]") + footerText(QStringLiteral("285380")));
    // The page and its picture area stay as they are.
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    // The QR area must not be given a text when the language changes: QLabel::setText() would
    // throw away the picture or animation it is showing.
    QVERIFY(qrArea(dialog)->text().isEmpty());

    // Changing the colour builds the links again, which must start from the translated text and
    // not from the English one.
    dialog.setClrTitleText(QColor(0x12, 0x34, 0x56));
    QCOMPARE(part<QLabel>(dialog, "lblInfo")->text(),
             QStringLiteral("[T]") + footerText(QStringLiteral("ff123456")));

    // Removed, the English texts come back, the links keep their colour.
    cleanup.dismiss();
    // From here on the translator is put in and taken out by hand, which is why the guard has been
    // switched off just before.
    QCoreApplication::removeTranslator(&translator);
    QTRY_COMPARE(part<QLabel>(dialog, "label_2")->text(), QStringLiteral("3s login to enjoy the function"));
    for (const auto& link : kLinks)
        QCOMPARE(part<QLabel>(dialog, link.first)->text(), linkText(link.second, QStringLiteral("ff123456")));
    QCOMPARE(part<QLabel>(dialog, "lblInfo")->text(), footerText(QStringLiteral("ff123456")));

    // Built while it is installed, every text takes it too.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // Qt posts the change of language to the widgets, and the event loop does not run between the
    // removal and the two checks. They therefore read the texts from the construction, although
    // the translator is already gone.
    TumoUFrmLogin translated;
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(part<QLabel>(translated, "label_2")->text(),
             QStringLiteral("[T]3s login to enjoy the function"));
    QCOMPARE(part<QLabel>(translated, "lblInfo")->text(),
             QStringLiteral("[T]") + footerText(QStringLiteral("285380")));
}

void tst_TumoUFrmLogin::styleSheetPropertyBeforeQrLogin()
{
    // Set on the application before the dialog exists, as a host with a theme does it. The rule
    // selects by class name, which is one reason why the name in the meta-object matters.
    qApp->setStyleSheet(QStringLiteral("TumoUFrmLogin { qproperty-qrcodeWaitGif: \"%1\"; "
                                       "qproperty-qrcodeFutility: \"%2\"; }")
                            .arg(kWaitGif, m_stalePath));
    TumoUFrmLogin dialog;
    // The held-back reply keeps the login in its waiting state, so the animation is still there to
    // look at.
    m_server->setResponse(kQrCode, stalled(TestHttpsServer::json(R"({"error":1})")));
    // The dialog is never shown here. Qt applies qproperty- values when a widget is polished,
    // which normally happens at its first show, so startLogin() has to see to that before it picks
    // the animation file.
    dialog.startLogin();
    QCOMPARE(dialog.qrcodeWaitGif(), kWaitGif);
    QCOMPARE(dialog.qrcodeFutility(), m_stalePath);
    QVERIFY(animationPlays(dialog));
    QCOMPARE(qrArea(dialog)->movie()->fileName(), kWaitGif);
}

// --- Flows and signals -------------------------------------------------------------------------

void tst_TumoUFrmLogin::signalTable_data()
{
    QTest::addColumn<QString>("trigger"); // callback, link, verify or login
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("target"); // the link's label, or the footer link's target
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("authCode");
    QTest::addColumn<QString>("signal");

    // The expected signal is the last column. The callback rows are named after the numeric code,
    // while the value itself comes from the enumeration.
    QTest::newRow("callback -1") << "callback" << int(Tumo::CB_AuthCodeRefused) << ""
                                 << ""
                                 << ""
                                 << "sigAuthCodegetFailed";
    QTest::newRow("callback 3") << "callback" << int(Tumo::CB_LoggedIn) << ""
                                << ""
                                << ""
                                << "sigLoginSucceed";
    QTest::newRow("callback 4") << "callback" << int(Tumo::CB_PhoneLoginRefused) << ""
                                << ""
                                << ""
                                << "sigPhoneLoginFailed";
    QTest::newRow("Scan code no response?") << "link" << 0 << "lblLoginHelp2"
                                            << ""
                                            << ""
                                            << "sigOpenScanFailedUrl";
    QTest::newRow("User License Agreement") << "footer" << 0 << "license"
                                            << ""
                                            << ""
                                            << "sigUserLicense";
    QTest::newRow("Privacy Policy") << "footer" << 0 << "privacy"
                                    << ""
                                    << ""
                                    << "sigPrivacy";
    // Ten digits, one short of a complete number. The error comes from the form, before any
    // request is made.
    QTest::newRow("code for ten digits") << "verify" << 0 << ""
                                         << "1380013800"
                                         << ""
                                         << "sigPhoneNumError";
    QTest::newRow("log in with ten digits") << "login" << 0 << ""
                                            << "1380013800"
                                            << "123456"
                                            << "sigPhoneNumError";
    // The number is valid here and the code is one character short, so the signal must be the one
    // about the code.
    QTest::newRow("log in with five characters") << "login" << 0 << ""
                                                 << "13800138000"
                                                 << "12345"
                                                 << "sigAuthCodeError";
    // The field keeps six of them: the code goes on to the sign-in, which needs a code request first.
    QTest::newRow("log in with seven characters") << "login" << 0 << ""
                                                  << "13800138000"
                                                  << "1234567"
                                                  << "sigNeedGetAuthCode";
    QTest::newRow("log in before a code request") << "login" << 0 << ""
                                                  << "13800138000"
                                                  << "123456"
                                                  << "sigNeedGetAuthCode";
}

void tst_TumoUFrmLogin::signalTable()
{
    QFETCH(QString, trigger);
    QFETCH(int, code);
    QFETCH(QString, target);
    QFETCH(QString, number);
    QFETCH(QString, authCode);
    QFETCH(QString, signal);

    TumoUFrmLogin dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    // Created after the dialog has reached the phone page, so only what the trigger itself causes
    // is recorded.
    DialogSignals fired(&dialog);

    if (trigger == QLatin1String("callback")) {
        // The callback is a static function; the dialog it is meant for travels as the untyped
        // second argument.
        TumoUFrmLogin::userinfo_cb(code, &dialog);
    } else if (trigger == QLatin1String("link")) {
        auto* label = dialog.findChild<QLabel*>(target);
        // The subscription page is never chosen by the dialog; its link still works once shown.
        if (target == QLatin1String("lblLoginHelp2"))
            part<QStackedWidget>(dialog, "stackedWidget")
                ->setCurrentWidget(part(dialog, "pageSubscribeWechat"));
        // The click is aimed at a place inside the label, which has its real geometry only once
        // its page is showing.
        QVERIFY(label->isVisible());
        clickLink(label);
    } else if (trigger == QLatin1String("footer")) {
        // The privacy link comes first in the sentence, the licence last.
        auto* footer = part<QLabel>(dialog, "lblInfo");
        QVERIFY(footer->isVisible());
        // Searching from the left meets the privacy link first, from the right the licence link.
        // The search ends at the first signal, so the comparison below also shows that only one of
        // them reacted.
        QVERIFY(clickFirstLink(footer, target == QLatin1String("license"),
                               [&] { return !fired.fired().isEmpty(); }));
    } else {
        part<QLineEdit>(dialog, "ledPhoneNum")->setText(number);
        part<QLineEdit>(dialog, "ledVerifyNum")->setText(authCode);
        const char* button = trigger == QLatin1String("verify") ? "btnVerify" : "btnNowLogin";
        QTest::mouseClick(part<QToolButton>(dialog, button), Qt::LeftButton);
    }
    // Checked without waiting: these signals are emitted during the click or the callback itself.
    // The exact list means one emission and no other recorded signal.
    QCOMPARE(fired.fired(), QStringList{signal});
    // Nothing the dialog emits opens or sends anything: no sign-in left.
    QTest::qWait(20);
    QCOMPARE(m_server->requestCount(kSignIn), 0);
}

void tst_TumoUFrmLogin::callbacksThatChangeNothing_data()
{
    QTest::addColumn<int>("code");
    // Codes that reach the dialog through the same callback as the others but call for no visible
    // reaction, plus 0. Each becomes a row named after its number.
    for (int code :
         {0, int(Tumo::CB_AuthCodeSent), int(Tumo::CB_UserInfoLoaded), int(Tumo::CB_UpdateAccepted),
          int(Tumo::CB_UpdateNetworkError), int(Tumo::CB_TestLoginFailed), int(Tumo::CB_TestLoginSucceeded)})
        QTest::addRow("code %d", code) << code;
}

void tst_TumoUFrmLogin::callbacksThatChangeNothing()
{
    QFETCH(int, code);
    TumoUFrmLogin dialog;
    dialog.setQrcodeWaitGif(kWaitGif);
    dialog.show();
    // With the QR reply held back, any change of the picture area can only come from the callback
    // under test.
    m_server->setResponse(kQrCode, stalled(TestHttpsServer::json(R"({"error":1})")));
    dialog.startLogin();
    QVERIFY(animationPlays(dialog));
    DialogSignals fired(&dialog);
    // Kept for comparison by address: a handler that restarted the wait with a new movie would
    // also show a running animation, and only the pointer gives it away.
    QMovie* movie = qrArea(dialog)->movie();

    TumoUFrmLogin::userinfo_cb(code, &dialog);
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
    QCOMPARE(qrArea(dialog)->movie(), movie);
    QVERIFY(animationPlays(dialog));
    QVERIFY(!showsPixmap(qrArea(dialog)));
    QVERIFY(fired.fired().isEmpty());
    QVERIFY(dialog.tumoUser() == nullptr);

    // Also on the phone page, with its countdown running.
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(part<QToolButton>(dialog, "btnVerify"), Qt::LeftButton);
    // Here the thing to protect is the countdown: the callback for a sent code, for example, must
    // not end it or start it again.
    TumoUFrmLogin::userinfo_cb(code, &dialog);
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    QCOMPARE(part<QToolButton>(dialog, "btnVerify")->text(), QStringLiteral("60s"));
    QVERIFY(fired.fired().isEmpty());
}

void tst_TumoUFrmLogin::qrRestarts_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::newRow("link under the QR code") << "lblLoginHelp";
    QTest::newRow("Re-register") << "btnReLogin";
    QTest::newRow("WeChat login") << "btnLoginWechat";
}

void tst_TumoUFrmLogin::qrRestarts()
{
    QFETCH(QString, trigger);
    TumoUFrmLogin dialog;
    dialog.setQrcodeWaitGif(kWaitGif);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.startLogin();
    // The first QR code has to be on screen before the restart, so that the animation seen
    // afterwards clearly belongs to the second request.
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    auto* stack = part<QStackedWidget>(dialog, "stackedWidget");
    // The login has left this page by now, so the test puts it back by hand to make its button
    // clickable.
    if (trigger == QLatin1String("btnReLogin"))
        stack->setCurrentWidget(part(dialog, "pageDue"));
    if (trigger == QLatin1String("btnLoginWechat"))
        QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);

    QWidget* target = dialog.findChild<QWidget*>(trigger);
    QVERIFY(target->isVisible());
    if (auto* label = qobject_cast<QLabel*>(target))
        clickLink(label);
    else
        QTest::mouseClick(static_cast<QToolButton*>(target), Qt::LeftButton);

    // Page and animation are checked right after the click, without waiting: the restart must show
    // at once and not only when the server answers.
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
    QVERIFY(animationPlays(dialog));
    // Two in all, the first being the one from startLogin().
    QVERIFY(m_server->waitForRequests(kQrCode, 2));
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    QCOMPARE(centreColour(qrArea(dialog)), QColor(Qt::blue));
}

void tst_TumoUFrmLogin::networkErrorAndRetry_data()
{
    QTest::addColumn<bool>("phone");
    QTest::newRow("QR code request") << false;
    QTest::newRow("verification-code request") << true;
}

void tst_TumoUFrmLogin::networkErrorAndRetry()
{
    QFETCH(bool, phone);
    TumoUFrmLogin dialog;
    dialog.setQrcodeWaitGif(kWaitGif);
    dialog.show();
    DialogSignals fired(&dialog);
    auto* verify = part<QToolButton>(dialog, "btnVerify");

    // A reply with HTTP status 500 counts as a network failure, although its body is well-formed
    // JSON with an error number.
    if (!phone)
        m_server->setResponse(kQrCode, TestHttpsServer::json(R"({"error":500})", 500));
    dialog.startLogin();
    if (phone) {
        // Waiting for the picture means that the QR request is over, so no late one can disturb
        // the count taken further down.
        QTRY_VERIFY(showsPixmap(qrArea(dialog)));
        QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
        m_server->setResponse(kAuthCode, TestHttpsServer::json(R"({"error":500})", 502));
        part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
        QTest::mouseClick(verify, Qt::LeftButton);
        // The countdown starts with the click, before the server has answered, and so is already
        // running when the request fails.
        QCOMPARE(verify->text(), QStringLiteral("60s"));
    }
    QTRY_COMPARE(currentPage(dialog), part(dialog, "pageNetworkError"));
    QVERIFY(part(dialog, "frmPrivacy")->isVisible());
    // A lost connection is shown by the page alone; no signal of the recorded set goes with it.
    QVERIFY(fired.fired().isEmpty());

    serveDefaults();
    // The baseline for both branches: the QR retry must add one request, the phone retry none.
    const int qrRequests = m_server->requestCount(kQrCode);
    QTest::mouseClick(part<QToolButton>(dialog, "btnReConnect"), Qt::LeftButton);
    if (!phone) {
        QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
        QVERIFY(animationPlays(dialog));
        QVERIFY(m_server->waitForRequests(kQrCode, qrRequests + 1));
        QTRY_VERIFY(showsPixmap(qrArea(dialog)));
        return;
    }
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    // The countdown goes on, and the new TumoUser has not been asked for a code yet.
    QCOMPARE(verify->text(), QStringLiteral("60s"));
    // A failed request does not free the button early. The user comes back to the phone page and
    // waits for the rest of the countdown.
    QVERIFY(!verify->isEnabled());
    part<QLineEdit>(dialog, "ledVerifyNum")->setText(QStringLiteral("123456"));
    QTest::mouseClick(part<QToolButton>(dialog, "btnNowLogin"), Qt::LeftButton);
    QCOMPARE(fired.fired(), QStringList{QStringLiteral("sigNeedGetAuthCode")});
    QCOMPARE(m_server->requestCount(kQrCode), qrRequests);
}

void tst_TumoUFrmLogin::weixinSignIn()
{
    TumoUFrmLogin dialog;
    // Both pictures are set because this test passes through all three states of the QR area:
    // animation, code and stale picture.
    dialog.setQrcodeWaitGif(kWaitGif);
    dialog.setQrcodeFutility(m_stalePath);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    DialogSignals fired(&dialog);

    // The first QR code takes its time: the wait animation plays meanwhile.
    m_server->setResponse(
        kQrCode,
        stalled(TestHttpsServer::json(
            QStringLiteral(R"({"error":0,"key":"W1","link":"%1"})").arg(m_server->url(kImage)).toUtf8())));
    dialog.startLogin();
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
    QVERIFY(animationPlays(dialog));
    QVERIFY(m_server->waitForRequests(kQrCode, 1));

    // A click on the QR area while the animation plays does nothing.
    QTest::mouseClick(qrArea(dialog), Qt::LeftButton);
    // A tenth of a second gives an unwanted request time to arrive before the count is compared.
    QTest::qWait(100);
    QCOMPARE(m_server->requestCount(kQrCode), 1);
    QVERIFY(animationPlays(dialog));

    // Callback 1: the QR code replaces the animation. Every clock reading is 200 s after the last,
    // so the first unconfirmed poll, held back until then, ends the wait: callback 2, the stale
    // picture.
    auto readings = std::make_shared<std::atomic<int>>(0);
    // The readings are 200000, 400000, 600000 and so on, in milliseconds, so any two of them are
    // at least 200 seconds apart. The counter is shared with the lambda and so lives as long as
    // the clock is in use, even if a failed check ends the test here.
    TumoWeixinPrivate::Testing::setClock([readings] { return qint64(200000) * ++*readings; });
    // Set before the first replies are released: an immediate answer to the poll would bring the
    // stale picture so soon that the blue one might be missed.
    m_server->setResponse(kPoll, stalled(TestHttpsServer::json(R"({"error":1})")));
    m_server->releaseStalls();
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    QCOMPARE(qrArea(dialog)->movie(), nullptr);
    QCOMPARE(centreColour(qrArea(dialog)), QColor(Qt::blue));
    // The second release must come after the poll has arrived, or there would be nothing for it to
    // let go.
    QTRY_VERIFY(m_server->requestCount(kPoll) >= 1);
    m_server->releaseStalls();
    QTRY_COMPARE(centreColour(qrArea(dialog)), QColor(Qt::red));
    // The normal clock has to return before the next code is fetched, or that one would run out
    // just as quickly.
    TumoWeixinPrivate::Testing::setClock({});
    QVERIFY(fired.fired().isEmpty());

    // Once the animation has stopped, a click on the QR area fetches a new code; this one is confirmed.
    serveDefaults();
    // A confirmed poll answers with the same kind of reply as a phone sign-in. It is set after
    // serveDefaults(), which would put the unconfirmed answer back.
    m_server->setResponse(kPoll, signedIn(++m_nextTid));
    QTest::mouseClick(qrArea(dialog), Qt::LeftButton);
    QVERIFY(animationPlays(dialog));
    QVERIFY(m_server->waitForRequests(kQrCode, 2));
    QTRY_COMPARE(fired.fired(), QStringList{QStringLiteral("sigLoginSucceed")});
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
    TumoUser* user = dialog.tumoUser();
    QVERIFY(user);
    QCOMPARE(user->LoginResult(), int(Tumo::LR_SignedIn));
    // The profile load follows (callback 6), which changes nothing.
    QTRY_COMPARE(user->LoadInfoResult(), int(Tumo::LIR_Loaded));
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
    QCOMPARE(fired.fired(), QStringList{QStringLiteral("sigLoginSucceed")});
    // The callback that the dialog installed is taken off before the TumoUser is deleted; from
    // here on the test is its owner.
    user->resetCallback(nullptr, nullptr);
    delete user;
}

void tst_TumoUFrmLogin::missingAnimationLetsClickRestart()
{
    TumoUFrmLogin dialog;
    // A path that leads to no file. The dialog must then go without an animation and not keep a
    // movie that never runs.
    dialog.setQrcodeWaitGif(m_dir.filePath(QStringLiteral("missing.gif")));
    dialog.show();
    m_server->setResponse(kQrCode, stalled(TestHttpsServer::json(R"({"error":1})")));
    dialog.startLogin();
    QCOMPARE(qrArea(dialog)->movie(), nullptr);
    QVERIFY(!showsPixmap(qrArea(dialog)));
    QVERIFY(m_server->waitForRequests(kQrCode, 1));
    // While an animation plays, a click on this area is ignored, as weixinSignIn() shows. Here
    // none plays, so the click has to start over even though the first request is still open.
    QTest::mouseClick(qrArea(dialog), Qt::LeftButton);
    QVERIFY(m_server->waitForRequests(kQrCode, 2));
}

void tst_TumoUFrmLogin::phoneSignIn_data()
{
    QTest::addColumn<QString>("code");
    // Digits and letters are both accepted: the form checks the length of the code, not its
    // characters.
    QTest::newRow("six digits") << "246810";
    QTest::newRow("six letters") << "abcdef";
}

void tst_TumoUFrmLogin::phoneSignIn()
{
    QFETCH(QString, code);
    TumoUFrmLogin dialog;
    signInByPhone(dialog, code);
    // The helper's checks return only from the helper, so a failure inside it has to be picked up
    // here, before tumoUser() is used.
    if (QTest::currentTestFailed())
        return;
    const auto login = m_server->requests(kSignIn);
    QCOMPARE(login.size(), 1);
    // The dialog has no field for the country, so 86 comes from the dialog or the library and not
    // from anything typed here.
    QCOMPARE(login.constFirst().formValue(QStringLiteral("phone_country_code")), QStringLiteral("86"));
    QCOMPARE(login.constFirst().formValue(QStringLiteral("phone_number")), QStringLiteral("13800138000"));
    QCOMPARE(login.constFirst().formValue(QStringLiteral("authcode")), code);
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    TumoUser* user = dialog.tumoUser();
    QVERIFY(user);
    QCOMPARE(user->LoginResult(), int(Tumo::LR_SignedIn));
    user->resetCallback(nullptr, nullptr);
    delete user;
}

void tst_TumoUFrmLogin::settingsApplyToNextLogin()
{
    TumoUFrmLogin dialog;
    dialog.setProductID(7, QStringLiteral("Host"));
    dialog.startLogin();
    QVERIFY(m_server->waitForRequests(kQrCode, 1));
    // Changed while the first login is still running. The settings must be kept for the next
    // startLogin() and not reach into the current one.
    dialog.setProductID(8, QStringLiteral("Other"));
    dialog.setServerURL(Tumo::SU_Secondary);
    // The secondary server is reached through another version of the path, which lets one test
    // server tell the two logins apart.
    const QString v8QrCode = QStringLiteral("/v8/account/weixin/mp/qrcode");
    m_server->setResponse(v8QrCode, TestHttpsServer::json(R"({"error":1})"));
    // The running login keeps what it was started with: its image comes, its poll goes to v7.
    QTRY_VERIFY(m_server->requestCount(kPoll) >= 1);
    // The product travels as id, slash and name in the user agent. The poll carries 7/Host
    // although 8 has been set by then.
    QCOMPARE(m_server->requests(kPoll).constFirst().userAgent, QByteArray("7/Host"));

    dialog.startLogin();
    QVERIFY(m_server->waitForRequests(v8QrCode, 1));
    QCOMPARE(m_server->requests(kQrCode).constFirst().userAgent, QByteArray("7/Host"));
    QCOMPARE(m_server->requests(v8QrCode).constFirst().userAgent, QByteArray("8/Other"));
    // Still one: the second login asked on the new path and did not touch the old one.
    QCOMPARE(m_server->requestCount(kQrCode), 1);
}

void tst_TumoUFrmLogin::startLoginTwiceDropsFirstUser()
{
    const QString firstImage = QStringLiteral("/img/first.png");
    m_server->setResponse(firstImage, TestHttpsServer::png(solidPng(Qt::green)));
    // Two replies for two requests. The first, with the green image, is held back; the second,
    // with the blue one, is sent at once, so the answers arrive in the opposite order to the
    // requests.
    m_server->queueResponses(
        kQrCode,
        {stalled(TestHttpsServer::json(
             QStringLiteral(R"({"error":0,"key":"A","link":"%1"})").arg(m_server->url(firstImage)).toUtf8())),
         TestHttpsServer::json(
             QStringLiteral(R"({"error":0,"key":"B","link":"%1"})").arg(m_server->url(kImage)).toUtf8())});

    TumoUFrmLogin dialog;
    dialog.show();
    dialog.startLogin();
    // The first request must have taken the first reply from the queue before the second login
    // starts, or the two could be swapped.
    QVERIFY(m_server->waitForRequests(kQrCode, 1));
    dialog.startLogin();
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    QCOMPARE(centreColour(qrArea(dialog)), QColor(Qt::blue));

    // The first request may answer now: its TumoUser is gone, so nothing fetches its image.
    m_server->releaseStalls();
    // Time for the late answer to do harm, if anything were still listening to it. The image count
    // and the colour then show that nothing was.
    QTest::qWait(200);
    QCOMPARE(m_server->requestCount(firstImage), 0);
    QCOMPARE(centreColour(qrArea(dialog)), QColor(Qt::blue));
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
}

void tst_TumoUFrmLogin::signedInUserBelongsToHost()
{
    TumoUser* user = nullptr;
    {
        // The inner block ends the dialog's life before the test ends, so that the user can be
        // looked at afterwards.
        TumoUFrmLogin dialog;
        signInByPhone(dialog, QStringLiteral("135790"));
        if (QTest::currentTestFailed())
            return;
        user = dialog.tumoUser();
        QVERIFY(user);
        QTRY_COMPARE(user->LoadInfoResult(), int(Tumo::LIR_Loaded));
        // The host gives it a callback of its own, as it must before the dialog goes.
        QVERIFY(user->resetCallback(nullptr, nullptr));

        const int qrRequests = m_server->requestCount(kQrCode);
        QTest::mouseClick(part<QToolButton>(dialog, "btnLoginWechat"), Qt::LeftButton);
        QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
        // Starting another login makes the dialog let go of a signed-in user without deleting it:
        // its own pointer reads null, while the one the host took is still good.
        QVERIFY(dialog.tumoUser() == nullptr);
        QCOMPARE(user->LoginResult(), int(Tumo::LR_SignedIn));
        // The new attempt is a real one: a further QR request arrives, made by another TumoUser.
        QVERIFY(m_server->waitForRequests(kQrCode, qrRequests + 1));
    }
    // Still alive after the dialog: the host deletes it.
    QCOMPARE(user->LoginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(user->LoadInfoResult(), int(Tumo::LIR_Loaded));
    delete user;
}

void tst_TumoUFrmLogin::hostActsOnItsUser_data()
{
    QTest::addColumn<bool>("deletes");
    QTest::newRow("host deletes it") << true;
    QTest::newRow("host logs it out") << false;
}

void tst_TumoUFrmLogin::hostActsOnItsUser()
{
    QFETCH(bool, deletes);
    TumoUser* user = nullptr;
    {
        TumoUFrmLogin dialog;
        signInByPhone(dialog, QStringLiteral("864200"));
        if (QTest::currentTestFailed())
            return;
        user = dialog.tumoUser();
        QVERIFY(user);
        QTRY_COMPARE(user->LoadInfoResult(), int(Tumo::LIR_Loaded));
        user->resetCallback(nullptr, nullptr);
        // What the host does with its own TumoUser while the dialog is still there: the dialog
        // neither reads a deleted one nor deletes one that is no longer signed in.
        if (deletes) {
            delete user;
            user = nullptr;
        } else {
            user->logout();
            // After the logout the object no longer looks signed in. The dialog must remember that
            // it was handed over and not judge by its present state, or it would delete it as one
            // of its own.
            QCOMPARE(user->LoginResult(), int(Tumo::LR_None));
        }
        // Pressing the button makes the dialog drop what it holds, which must not touch the
        // deleted object. In the other row nothing is pressed: the dialog still returns the user,
        // and its destructor is what gets tested at the end of the block.
        if (deletes)
            QTest::mouseClick(part<QToolButton>(dialog, "btnLoginWechat"), Qt::LeftButton);
        else
            QCOMPARE(dialog.tumoUser(), user);
    }
    if (user) {
        // Reading the result after the dialog has gone shows that its destructor left the user
        // alone.
        QCOMPARE(user->LoginResult(), int(Tumo::LR_None));
        delete user;
    }
}

void tst_TumoUFrmLogin::networkFailureAfterSignInKeepsPage()
{
    // No profile kept for this account, so a profile load lost on the network calls back 10.
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":500})", 500));
    TumoUFrmLogin dialog;
    signInByPhone(dialog, QStringLiteral("112233"));
    if (QTest::currentTestFailed())
        return;
    TumoUser* user = dialog.tumoUser();
    QVERIFY(user);
    // The profile load has failed by now, but the sign-in itself stands.
    QTRY_COMPARE(user->LoadInfoResult(), int(Tumo::LIR_NetworkError));
    // Before a sign-in the same callback leads to the network page. Afterwards the login is done,
    // and a lost profile load must not take the page away.
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    QCOMPARE(dialog.tumoUser(), user);
    user->resetCallback(nullptr, nullptr);
    delete user;
}

void tst_TumoUFrmLogin::handedOverUserIsLeftAlone_data()
{
    QTest::addColumn<bool>("hostDeletes");
    QTest::addColumn<bool>("logInFirst");
    QTest::newRow("host keeps it, code asked first") << false << false;
    QTest::newRow("host keeps it, log in pressed first") << false << true;
    QTest::newRow("host deleted it, code asked first") << true << false;
    QTest::newRow("host deleted it, log in pressed first") << true << true;
}

void tst_TumoUFrmLogin::handedOverUserIsLeftAlone()
{
    QFETCH(bool, hostDeletes);
    QFETCH(bool, logInFirst);
    // 2 to the power of 32 plus 1, and plus 2 below. An id squeezed into 32 bits would come back
    // as 1 or 2 and fail the comparisons at the end.
    const qint64 firstTid = 4294967297;
    const qint64 secondTid = 4294967298;
    m_server->setResponse(kSignIn, signedIn(firstTid));
    TumoUFrmLogin dialog;
    signInByPhone(dialog, QStringLiteral("246810"));
    if (QTest::currentTestFailed())
        return;
    // Takes over the ownership that a host has after the sign-in; host.reset() further down is
    // then the host deleting it.
    std::unique_ptr<TumoUser> host(dialog.tumoUser());
    QVERIFY(host);
    CallbackRecorder hostCalls;
    // The recorder replaces the dialog's callback. Anything the second sign-in did with the host's
    // user would appear in its list of codes.
    host->resetCallback(CallbackRecorder::record, &hostCalls);
    QTRY_COMPARE(host->LoadInfoResult(), int(Tumo::LIR_Loaded));
    hostCalls.clear();
    // Kept only to compare addresses. When the host has deleted the user it points to nothing and
    // must not be followed.
    const TumoUser* handedOver = host.get();
    if (hostDeletes)
        host.reset();

    // The user stays on the phone page and signs in once more, as another account.
    LogRecorder::clear();
    // Request counts and log start again from here, so the checks at the end speak of the second
    // sign-in alone.
    m_server->clearRequests();
    m_server->setResponse(kSignIn, signedIn(secondTid));
    DialogSignals fired(&dialog);
    dialog.reinitgetAuthcodebtn(); // the first code's countdown still runs
    auto* field = part<QLineEdit>(dialog, "ledVerifyNum");
    field->setText(QStringLiteral("135790"));
    QStringList expected;
    if (logInFirst) {
        // The first attempt's code went with its TumoUser: this one needs a code of its own.
        QTest::mouseClick(part<QToolButton>(dialog, "btnNowLogin"), Qt::LeftButton);
        QCOMPARE(fired.fired(), QStringList{QStringLiteral("sigNeedGetAuthCode")});
        expected << QStringLiteral("sigNeedGetAuthCode");
    }
    QTest::mouseClick(part<QToolButton>(dialog, "btnVerify"), Qt::LeftButton);
    // The log tells when the answer to the code request has been handled, not merely when the
    // request reached the server.
    QTRY_VERIFY(LogRecorder::mentions(QStringLiteral("phone get Auth code succeed!")));
    QVERIFY(hostCalls.codes.isEmpty());
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_VERIFY(LogRecorder::mentions(QStringLiteral("Phone login succeed!")));
    // Put in front although it happens last: DialogSignals lists emissions in the order of
    // kSignals, where sigLoginSucceed comes before sigNeedGetAuthCode.
    expected.prepend(QStringLiteral("sigLoginSucceed"));
    QCOMPARE(fired.fired(), expected);
    QCOMPARE(m_server->requestCount(kAuthCode), 1);
    QCOMPARE(m_server->requestCount(kSignIn), 1);

    // A new TumoUser of the dialog's own signed in; the host's was neither used nor changed.
    std::unique_ptr<TumoUser> second(dialog.tumoUser());
    QVERIFY(second);
    second->resetCallback(nullptr, nullptr);
    QTRY_COMPARE(second->LoadInfoResult(), int(Tumo::LIR_Loaded)); // the record's id comes with it
    UserInfo info;
    second->getUserInfo(info);
    QCOMPARE(info.nId, secondTid);
    // With the first user deleted there is nothing left to compare. Its address may also have been
    // given to the second one, so even the pointer check would mean nothing.
    if (hostDeletes)
        return;
    QVERIFY(second.get() != handedOver);
    QVERIFY(hostCalls.codes.isEmpty());
    QCOMPARE(host->LoginResult(), int(Tumo::LR_SignedIn));
    host->getUserInfo(info);
    QCOMPARE(info.nId, firstTid);
}

void tst_TumoUFrmLogin::handedOverUserCallsNoDialog_data()
{
    QTest::addColumn<bool>("dialogGone");
    QTest::addColumn<bool>("loadFails");
    QTest::newRow("dialog deleted, profile load lost on the network") << true << true;
    QTest::newRow("dialog deleted, profile loaded") << true << false;
    QTest::newRow("dialog kept, profile load lost on the network") << false << true;
}

void tst_TumoUFrmLogin::handedOverUserCallsNoDialog()
{
    QFETCH(bool, dialogGone);
    QFETCH(bool, loadFails);
    // No profile kept for this account: a load lost on the network calls back 10. The reply waits
    // until the host has dealt with the dialog.
    m_server->setResponse(kProfile,
                          stalled(loadFails ? TestHttpsServer::json(R"({"error":500})", 500) : profile()));
    // On the heap, so that the test can delete the dialog while the profile reply is still held
    // back.
    auto dialog = std::make_unique<TumoUFrmLogin>();
    signInByPhone(*dialog, QStringLiteral("112233"));
    if (QTest::currentTestFailed())
        return;
    DialogSignals fired(dialog.get());
    // The host takes the user but gives it no callback of its own.
    std::unique_ptr<TumoUser> user(dialog->tumoUser());
    QVERIFY(user);
    // The sign-in starts the load from a timer of this thread: wait with the event loop running.
    QTRY_COMPARE(m_server->requestCount(kProfile), 1);
    if (dialogGone)
        dialog.reset();

    LogRecorder::clear();
    m_server->releaseStalls();
    // The load calls back 10 when it is lost and 6 when it succeeds; the number is expected again
    // in the log message below.
    const int code = loadFails ? Tumo::CB_NetworkError : Tumo::CB_UserInfoLoaded;
    QTRY_COMPARE(user->LoadInfoResult(), int(loadFails ? Tumo::LIR_NetworkError : Tumo::LIR_Loaded));
    QVERIFY2(LogRecorder::mentions(QStringLiteral("callback %1 of a signed-in TumoUser dropped").arg(code)),
             LogRecorder::dump());
    // With the dialog kept, dropping the callback shows in what stays the same: the page, the
    // silence of the signals and the user it returns.
    if (dialog) {
        QCOMPARE(currentPage(*dialog), part(*dialog, "pageLoginPhone"));
        QVERIFY(fired.fired().isEmpty());
        QCOMPARE(dialog->tumoUser(), user.get());
    }

    // Once the host gives it a callback, that one hears the next load.
    CallbackRecorder calls;
    user->resetCallback(CallbackRecorder::record, &calls);
    m_server->setResponse(kProfile, profile());
    // Loads the profile once more, now from a server that answers. The single code in the recorder
    // shows that dropping applied to the dialog's callback only.
    user->reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
}

void tst_TumoUFrmLogin::phoneLoginLostOnNetworkShowsNetworkPage()
{
    // Only the sign-in fails. The code request before it is answered as usual, so the dialog gets
    // as far as sending the code.
    m_server->setResponse(kSignIn, TestHttpsServer::json(R"({"error":500})", 500));
    TumoUFrmLogin dialog;
    dialog.show();
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(part<QToolButton>(dialog, "btnVerify"), Qt::LeftButton);
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    part<QLineEdit>(dialog, "ledVerifyNum")->setText(QStringLiteral("123456"));
    QTest::mouseClick(part<QToolButton>(dialog, "btnNowLogin"), Qt::LeftButton);
    // The reply slot logs the loss before it calls back.
    QTRY_VERIFY(LogRecorder::mentions(QStringLiteral("Phone login network error!")));
    // The log entry and the callback come from the same slot, and the test looks at the log only
    // between events, so the page has already changed when the wait ends.
    QCOMPARE(currentPage(dialog), part(dialog, "pageNetworkError"));
    // The attempt is over and there was no sign-in, so there is no user to hand out.
    QVERIFY(dialog.tumoUser() == nullptr);
}

void tst_TumoUFrmLogin::noServerShowsNetworkPage_data()
{
    QTest::addColumn<bool>("phone");
    QTest::addColumn<bool>("unknownServer");
    QTest::newRow("QR, origin no https") << false << false;
    QTest::newRow("QR, unknown server") << false << true;
    QTest::newRow("phone, origin no https") << true << false;
    QTest::newRow("phone, unknown server") << true << true;
}

void tst_TumoUFrmLogin::noServerShowsNetworkPage()
{
    // Without a server nothing is sent and nothing calls back: the dialog must not wait for good.
    QFETCH(bool, phone);
    QFETCH(bool, unknownServer);
    // An address without encryption is not accepted as a server. It replaces the one that
    // initTestCase() exported, and the guard below puts that back for the later tests however this
    // one ends.
    qputenv("TUMO_SERVER_PRIMARY", "http://typo.example");
    const auto restore = qScopeGuard([this] { m_server->exportToLibraryEnvironment(); });
    TumoUFrmLogin dialog;
    dialog.setQrcodeWaitGif(kWaitGif);
    // 9 is no value of the enumeration; the cast imitates a host that passes a wrong number.
    dialog.setServerURL(unknownServer ? static_cast<Tumo::ServerURL>(9) : Tumo::SU_Primary);
    dialog.show();
    DialogSignals fired(&dialog);
    dialog.startLogin();
    // The phone rows click after startLogin() has already led to the network page, so choosing the
    // phone is the later attempt and the one that retry must return to.
    if (phone)
        QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    // Compared without waiting: no request means no reply that could change the page later, so the
    // dialog has to decide at once.
    QCOMPARE(currentPage(dialog), part(dialog, "pageNetworkError"));
    if (!phone)
        QVERIFY(!animationPlays(dialog));
    QVERIFY(fired.fired().isEmpty());
    QCOMPARE(m_server->requestCount(kQrCode) + m_server->requestCount(kAuthCode), 0);

    // Retry with the server back: the attempt starts over on the page it came from.
    m_server->exportToLibraryEnvironment();
    // Needed for the rows with the unknown server: with the address back in the environment, 9
    // would still lead nowhere.
    dialog.setServerURL(Tumo::SU_Primary);
    QTest::mouseClick(part<QToolButton>(dialog, "btnReConnect"), Qt::LeftButton);
    QCOMPARE(currentPage(dialog), part(dialog, phone ? "pageLoginPhone" : "pageQRCode"));
    if (!phone)
        QTRY_VERIFY(showsPixmap(qrArea(dialog)));
}

void tst_TumoUFrmLogin::logInBeforeAnyLoginAsksForCode()
{
    TumoUFrmLogin dialog;
    DialogSignals fired(&dialog);
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    part<QLineEdit>(dialog, "ledVerifyNum")->setText(QStringLiteral("123456"));
    // Neither the dialog nor the phone page is showing, so the button is pressed through its own
    // function and not with the mouse. No TumoUser exists yet, and the slot has to cope with that.
    part<QToolButton>(dialog, "btnNowLogin")->click();
    QCOMPARE(fired.fired(), QStringList{QStringLiteral("sigNeedGetAuthCode")});
}

void tst_TumoUFrmLogin::reinitgetAuthcodebtnEndsCountdown()
{
    TumoUFrmLogin dialog;
    dialog.show();
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    auto* verify = part<QToolButton>(dialog, "btnVerify");
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verify, Qt::LeftButton);
    // The countdown has started: the button is off until it ends or the host ends it.
    QVERIFY(!verify->isEnabled());
    // For the host: it frees the button before the 60 seconds are over, for example to let the
    // user try again after a refusal.
    dialog.reinitgetAuthcodebtn();
    QVERIFY(verify->isEnabled());
    QCOMPARE(verify->text(), QStringLiteral("Get verification code"));
}

void tst_TumoUFrmLogin::refreshTimerRuns_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("QR code shown") << false;
    QTest::newRow("QR request refused, no callback") << true;
}

void tst_TumoUFrmLogin::refreshTimerRuns()
{
    QFETCH(bool, refused);
    // 100 ms in place of three minutes. Set before the dialog is built, and put back by cleanup().
    TumoUFrmLoginPrivate::Testing::setQrRefreshInterval(100);
    if (refused)
        m_server->setResponse(kQrCode, TestHttpsServer::json(R"({"error":3})"));
    TumoUFrmLogin dialog;
    dialog.show();
    dialog.startLogin();
    if (!refused)
        QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    // The first request is from startLogin(), so three mean that the timer has fired at least
    // twice and starts again after a refresh.
    QTRY_VERIFY(m_server->requestCount(kQrCode) >= 3);
    // A refused request gives no callback, so nothing else would bring a new code: the page stays,
    // and the timer alone keeps asking.
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
}

void tst_TumoUFrmLogin::refreshTimerStops_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::newRow("phone page") << "phone";
    QTest::newRow("network-error page") << "network";
    QTest::newRow("signed in") << "signed in";
}

void tst_TumoUFrmLogin::refreshTimerStops()
{
    QFETCH(QString, trigger);
    TumoUFrmLoginPrivate::Testing::setQrRefreshInterval(100);
    TumoUFrmLogin dialog;
    dialog.show();
    dialog.startLogin();
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    if (trigger == QLatin1String("phone"))
        QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    else
        TumoUFrmLogin::userinfo_cb(
            trigger == QLatin1String("network") ? Tumo::CB_NetworkError : Tumo::CB_LoggedIn, &dialog);
    // Taken straight after the trigger, while the QR code was already on screen and its request
    // finished.
    const int requests = m_server->requestCount(kQrCode);
    // Four times the interval: a timer that was still running would add several requests in that
    // time.
    QTest::qWait(400);
    QCOMPARE(m_server->requestCount(kQrCode), requests);
}

namespace {

// Counts the requests to one path from one product. Two logins run against the same server in the
// test below, and the user agent is what separates them.
int requestsBy(const TestHttpsServer& server, const QString& path, const QByteArray& userAgent)
{
    const auto requests = server.requests(path);
    return int(std::count_if(requests.cbegin(), requests.cend(),
                             [&](const TestHttpsServer::Request& r) { return r.userAgent == userAgent; }));
}

} // namespace

void tst_TumoUFrmLogin::hiddenDialogStopsWaiting()
{
    TumoWeixinPrivate::Testing::setRetryInterval(10);
    // cleanup() does not restore this interval, so the guard does it here, also when a check
    // fails. 1000 ms is the usual pause between two polls.
    const auto restore = qScopeGuard([] { TumoWeixinPrivate::Testing::setRetryInterval(1000); });
    TumoUFrmLoginPrivate::Testing::setQrRefreshInterval(300);
    const QByteArray agent("7/Hidden");
    TumoUFrmLogin dialog;
    dialog.setProductID(7, QStringLiteral("Hidden"));
    dialog.show();
    dialog.startLogin();
    // Two polls show that the wait was really going on; otherwise their absence after hide() would
    // prove nothing.
    QTRY_VERIFY(requestsBy(*m_server, kPoll, agent) >= 2);
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    dialog.hide();

    // A second QR sign-in on the same server shows how much time has gone by: a request of the
    // hidden dialog still on its way shows within its first polls, a refresh within 30 of them.
    TumoUser witness(Tumo::LT_Weixin);
    witness.setProductID(9, QStringLiteral("Witness"));
    // No callback is given: only its requests are of interest, and they go to the same server as
    // those of the dialog.
    witness.init(Tumo::SU_Primary, nullptr, nullptr);
    const QByteArray witnessAgent("9/Witness");
    // After five polls of the witness, whatever the dialog had sent before it was hidden has
    // arrived, so the two counts taken next are final.
    QTRY_VERIFY(requestsBy(*m_server, kPoll, witnessAgent) >= 5);
    const int polls = requestsBy(*m_server, kPoll, agent);
    const int codes = requestsBy(*m_server, kQrCode, agent);
    // Forty more polls at 10 ms or more take at least 400 ms, longer than the refresh interval of
    // 300. Measuring by the witness and not by a fixed pause also holds on a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(requestsBy(*m_server, kPoll, witnessAgent) >= 45, 10000);
    QCOMPARE(requestsBy(*m_server, kPoll, agent), polls);
    QCOMPARE(requestsBy(*m_server, kQrCode, agent), codes);
    // The animation has stopped with the rest; a hidden one would only cost time.
    QVERIFY(!animationPlays(dialog));

    // Shown again on the QR page: a new code, and the wait for it.
    dialog.show();
    QCOMPARE(currentPage(dialog), part(dialog, "pageQRCode"));
    // One request beyond the count taken while hidden: showing the dialog starts a fresh attempt
    // and does not take up the old code.
    QTRY_COMPARE(requestsBy(*m_server, kQrCode, agent), codes + 1);
    QTRY_VERIFY(requestsBy(*m_server, kPoll, agent) > polls);
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
}

void tst_TumoUFrmLogin::minimisedDialogKeepsWaiting()
{
    TumoWeixinPrivate::Testing::setRetryInterval(10);
    const auto restore = qScopeGuard([] { TumoWeixinPrivate::Testing::setRetryInterval(1000); });
    const QByteArray agent("7/Minimised");
    TumoUFrmLogin dialog;
    dialog.setProductID(7, QStringLiteral("Minimised"));
    dialog.show();
    dialog.startLogin();
    QTRY_VERIFY(requestsBy(*m_server, kPoll, agent) >= 2);
    // Remembered by address, to show afterwards that minimising did not replace the attempt.
    TumoUser* attempt = dialog.tumoUser();
    dialog.setWindowState(Qt::WindowMinimized); // a spontaneous hide, as from the window manager
    QVERIFY(dialog.isMinimized());
    const int polls = requestsBy(*m_server, kPoll, agent);
    // Three further polls show that the wait goes on: the user may have minimised the window while
    // confirming on the phone.
    QTRY_VERIFY(requestsBy(*m_server, kPoll, agent) >= polls + 3);
    QCOMPARE(dialog.tumoUser(), attempt);
    QCOMPARE(m_server->requestCount(kQrCode), 1);
}

void tst_TumoUFrmLogin::hiddenOffTheQrPageKeepsItsPage()
{
    TumoUFrmLogin dialog;
    dialog.show();
    dialog.startLogin();
    QVERIFY(m_server->waitForRequests(kQrCode, 1));
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    auto* verify = part<QToolButton>(dialog, "btnVerify");
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verify, Qt::LeftButton);
    // The first attempt has its code by now. hide() and show() follow directly, so all that
    // changes is what the dialog does in reaction to them.
    QTRY_VERIFY(LogRecorder::mentions(QStringLiteral("phone get Auth code succeed!")));
    dialog.hide();
    dialog.show();
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    QVERIFY(!verify->isEnabled());
    // The one request is from startLogin(). Being shown again must fetch a new code only when the
    // QR page is the current one.
    QCOMPARE(m_server->requestCount(kQrCode), 1);
    // The attempt is the same: its code signs in.
    part<QLineEdit>(dialog, "ledVerifyNum")->setText(QStringLiteral("246810"));
    DialogSignals fired(&dialog);
    QTest::mouseClick(part<QToolButton>(dialog, "btnNowLogin"), Qt::LeftButton);
    QTRY_COMPARE(fired.fired(), QStringList{QStringLiteral("sigLoginSucceed")});
    dialog.tumoUser()->resetCallback(nullptr, nullptr);
    // tumoUser() still returns the same object after its callback was replaced, so both calls
    // reach the user that has just signed in.
    delete dialog.tumoUser();
}

void tst_TumoUFrmLogin::countdownAfterMethodSwitch_data()
{
    QTest::addColumn<bool>("codeSent");
    QTest::newRow("switched before the code went out") << false;
    QTest::newRow("switched after the code went out") << true;
}

void tst_TumoUFrmLogin::countdownAfterMethodSwitch()
{
    QFETCH(bool, codeSent);
    // Held back, this request is still unanswered at the switch below; in the other row the test
    // waits until the code is logged as sent.
    if (!codeSent)
        m_server->setResponse(kAuthCode, stalled(TestHttpsServer::json(R"({"error":0})")));
    TumoUFrmLogin dialog;
    dialog.show();
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    auto* verify = part<QToolButton>(dialog, "btnVerify");
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(verify, Qt::LeftButton);
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    if (codeSent)
        QTRY_VERIFY(LogRecorder::mentions(QStringLiteral("phone get Auth code succeed!")));

    // To WeChat and back.
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginWechat"), Qt::LeftButton);
    // Each change of method starts an attempt of its own. What has to carry over from the old
    // phone attempt depends on whether its code went out.
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    DialogSignals fired(&dialog);
    if (!codeSent) {
        // The request went with its attempt: no code comes, so a new one may be asked for at once.
        QVERIFY(verify->isEnabled());
        QCOMPARE(verify->text(), QStringLiteral("Get verification code"));
        QTest::mouseClick(verify, Qt::LeftButton);
        // Two in all: the held-back one and this one, which belongs to the new attempt.
        QVERIFY(m_server->waitForRequests(kAuthCode, 2));
        QCOMPARE(verify->text(), QStringLiteral("60s"));
        QVERIFY(fired.fired().isEmpty());
        return;
    }
    // The code that went out still counts down, and it signs in the new attempt.
    QVERIFY(!verify->isEnabled());
    auto* field = part<QLineEdit>(dialog, "ledVerifyNum");
    field->setText(QStringLiteral("246810"));
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_COMPARE(fired.fired(), QStringList{QStringLiteral("sigLoginSucceed")});
    // The sign-in worked with the code of the earlier attempt; no second one was asked for.
    QCOMPARE(m_server->requestCount(kAuthCode), 1);
    const auto login = m_server->requests(kSignIn);
    QCOMPARE(login.size(), 1);
    // The number has to be carried over together with the code, since the server knows the code
    // only in connection with the number it was sent to.
    QCOMPARE(login.constFirst().formValue(QStringLiteral("phone_number")), QStringLiteral("13800138000"));
    QCOMPARE(login.constFirst().formValue(QStringLiteral("phone_country_code")), QStringLiteral("86"));
    QCOMPARE(login.constFirst().formValue(QStringLiteral("authcode")), QStringLiteral("246810"));
    std::unique_ptr<TumoUser> user(dialog.tumoUser());
    QVERIFY(user);
    user->resetCallback(nullptr, nullptr);

    // That code served: the next attempt needs one of its own.
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginWechat"), Qt::LeftButton);
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    // The old code still stands in the field and is long enough, so what stops the sign-in is that
    // this attempt has no code request behind it.
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(fired.fired(),
             (QStringList{QStringLiteral("sigLoginSucceed"), QStringLiteral("sigNeedGetAuthCode")}));
}

void tst_TumoUFrmLogin::phonePageFocusesNumber()
{
    TumoUFrmLogin dialog;
    dialog.show();
    // The focus can be read from the application only while the dialog is the active window.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), part(dialog, "ledPhoneNum"));
    // Also when the user comes back from the QR page, and from the network-error panel.
    part(dialog, "ledVerifyNum")->setFocus();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginWechat"), Qt::LeftButton);
    // The focus is put on the button first, so finding it in the number field afterwards can only
    // be the work of the page change.
    part(dialog, "btnLoginPhone")->setFocus();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), part(dialog, "ledPhoneNum"));
    // Stands for a lost connection without needing one: the dialog goes to its network page just
    // as if the library had called.
    TumoUFrmLogin::userinfo_cb(Tumo::CB_NetworkError, &dialog);
    part(dialog, "btnReConnect")->setFocus();
    QTest::mouseClick(part<QToolButton>(dialog, "btnReConnect"), Qt::LeftButton);
    QCOMPARE(currentPage(dialog), part(dialog, "pageLoginPhone"));
    QCOMPARE(QApplication::focusWidget(), part(dialog, "ledPhoneNum"));
}

void tst_TumoUFrmLogin::feedbackSignals()
{
    TumoUFrmLogin dialog;
    dialog.setQrcodeFutility(m_stalePath);
    dialog.show();
    QSignalSpy pages(&dialog, &TumoUFrmLogin::sigPageChanged);
    QSignalSpy sent(&dialog, &TumoUFrmLogin::sigAuthCodeSent);
    QSignalSpy stale(&dialog, &TumoUFrmLogin::sigQrCodeStale);
    // Turns the emissions into the list of page names they carried, in the order in which they
    // came.
    const auto pageNames = [&] {
        QStringList names;
        for (const QList<QVariant>& arguments : pages)
            names << arguments.constFirst().toString();
        return names;
    };

    dialog.startLogin();
    QTRY_VERIFY(showsPixmap(qrArea(dialog)));
    // The dialog stood on the expired-login page before, so the change to the QR page is one
    // emission, and the arrival of the picture adds none.
    QCOMPARE(pageNames(), QStringList{QStringLiteral("pageQRCode")});
    // Callback 2: the stale picture, and the signal after it.
    connect(&dialog, &TumoUFrmLogin::sigQrCodeStale, this,
            [&] { QCOMPARE(centreColour(qrArea(dialog)), QColor(Qt::red)); });
    // The slot connected above runs inside this call and finds the picture already red: the dialog
    // changes what it shows first and tells the host afterwards.
    TumoUFrmLogin::userinfo_cb(Tumo::CB_QrCodeStale, &dialog);
    QCOMPARE(stale.count(), 1);
    // A new code on the same page is no page change.
    clickLink(part<QLabel>(dialog, "lblLoginHelp"));
    QCOMPARE(pageNames(), QStringList{QStringLiteral("pageQRCode")});

    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(part<QToolButton>(dialog, "btnVerify"), Qt::LeftButton);
    // Emitted when the server has accepted the request and not at the click, hence the wait.
    QTRY_COMPARE(sent.count(), 1);
    QVERIFY(LogRecorder::mentions(QStringLiteral("phone get Auth code succeed!")));

    TumoUFrmLogin::userinfo_cb(Tumo::CB_NetworkError, &dialog);
    QTest::mouseClick(part<QToolButton>(dialog, "btnReConnect"), Qt::LeftButton);
    // The retry leads back to the phone page and is reported like any other change, while the
    // repeated QR code in between does not appear.
    QCOMPARE(pageNames(),
             (QStringList{"pageQRCode", "pageLoginPhone", "pageNetworkError", "pageLoginPhone"}));
    QCOMPARE(stale.count(), 1);
    QCOMPARE(sent.count(), 1);
}

void tst_TumoUFrmLogin::serverErrorOfRefusedStep_data()
{
    QTest::addColumn<bool>("signIn"); // the sign-in refused, rather than the code request
    QTest::addColumn<int>("error");
    // The error numbers are the server's own. The dialog has to pass them on unchanged, so the
    // rows only need values that differ from one another and from -1.
    QTest::newRow("code request: a code went out less than 60 s ago") << false << 2001;
    QTest::newRow("code request: another refusal") << false << 1003;
    QTest::newRow("sign-in: wrong code") << true << 2004;
    QTest::newRow("sign-in: code too old") << true << 2003;
}

void tst_TumoUFrmLogin::serverErrorOfRefusedStep()
{
    QFETCH(bool, signIn);
    QFETCH(int, error);
    const QByteArray refusal = QStringLiteral(R"({"error":%1})").arg(error).toUtf8();
    // Only the step under test is refused; for a refused sign-in the code request before it still
    // succeeds.
    m_server->setResponse(signIn ? kSignIn : kAuthCode, TestHttpsServer::json(refusal));
    TumoUFrmLogin dialog;
    // -1 means that the server has refused nothing so far; the dialog answers with it even before
    // any login has been started.
    QCOMPARE(dialog.serverErrorCode(), -1);
    // What a host reads in its slot, at the signal.
    QList<int> read;
    // Reading inside the slot matters: a host asks at the signal, so the number must already be in
    // place when the signal is emitted.
    const auto readError = [&] { read << dialog.serverErrorCode(); };
    connect(&dialog, &TumoUFrmLogin::sigAuthCodegetFailed, this, readError);
    connect(&dialog, &TumoUFrmLogin::sigPhoneLoginFailed, this, readError);
    DialogSignals fired(&dialog);
    dialog.show();
    dialog.startLogin();
    QTest::mouseClick(part<QToolButton>(dialog, "btnLoginPhone"), Qt::LeftButton);
    part<QLineEdit>(dialog, "ledPhoneNum")->setText(QStringLiteral("13800138000"));
    QTest::mouseClick(part<QToolButton>(dialog, "btnVerify"), Qt::LeftButton);
    if (signIn) {
        QTRY_VERIFY(LogRecorder::mentions(QStringLiteral("phone get Auth code succeed!")));
        // A step that went well leaves no error behind, so the number read later can only come
        // from the sign-in.
        QCOMPARE(dialog.serverErrorCode(), -1);
        part<QLineEdit>(dialog, "ledVerifyNum")->setText(QStringLiteral("246810"));
        QTest::mouseClick(part<QToolButton>(dialog, "btnNowLogin"), Qt::LeftButton);
    }
    QTRY_COMPARE(fired.fired(),
                 QStringList{QLatin1String(signIn ? "sigPhoneLoginFailed" : "sigAuthCodegetFailed")});
    // One entry shows that the signal came once and carried the right number with it; the line
    // after it shows that the number stays readable later.
    QCOMPARE(read, QList<int>{error});
    QCOMPARE(dialog.serverErrorCode(), error);
}

// Supplies main() with a QApplication. The include that follows is needed because the class with
// Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(tst_TumoUFrmLogin)
#include "tst_tumoufrmlogin.moc"

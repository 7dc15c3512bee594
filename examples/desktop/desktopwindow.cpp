#include "desktopwindow.h"

#include "noticebar.h"
#include "ui_desktopwindow.h"

#include <tumoufrmadguide.h>
#include <tumoufrmlogin.h>
#include <tumoufrmusercenter.h>
#include <tumouser.h>

#include <QAction>
#include <QBoxLayout>
#include <QDateTime>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

namespace {

// The account server's errors that the demo words on their own (docs/server-errors.md).
constexpr int kCodeSentRecently = 2001;
constexpr int kWrongCode = 2004;

} // namespace

DesktopWindow::DesktopWindow(const DesktopSettings& settings, QWidget* parent)
    : QMainWindow(parent), m_settings(settings), m_ui(std::make_unique<Ui::DesktopWindow>())
{
    m_ui->setupUi(this);
    connect(m_ui->actionQuit, &QAction::triggered, this, &QWidget::close);
    connect(m_ui->actionPrivacy, &QAction::triggered, this,
            [this] { openServerPage(QStringLiteral("/privacy")); });
    connect(m_ui->actionLicense, &QAction::triggered, this,
            [this] { openServerPage(QStringLiteral("/license")); });

    // The guide frame is an empty area: the host puts its own words into the named frame.
    TumoUFrmADGuide* guide = m_ui->frmGuide;
    if (auto* area = guide->findChild<QFrame*>(QStringLiteral("frame_2"))) {
        if (auto* column = qobject_cast<QBoxLayout*>(area->layout())) {
            auto* words = new QLabel(area);
            words->setObjectName(QStringLiteral("lblGuideText"));
            words->setWordWrap(true);
            column->insertWidget(1, words);
        }
    }
    if (auto* close = guide->findChild<QToolButton*>(QStringLiteral("btnClose"))) {
        close->setAccessibleName(tr("Close the guide"));
        close->setToolTip(tr("Close the guide"));
    }
    updateGuide(View::None);
    connect(guide, &TumoUFrmADGuide::onClose, this, &DesktopWindow::closeGuide);
    // The size it is built with; a layout would otherwise squeeze the empty frame.
    guide->setFixedSize(guide->size());
    holdViewSize();

    auto* server =
        new QLabel(m_settings.serverOrigin.isEmpty() ? tr("Server: none usable (see the log)")
                                                     : tr("Server: %1").arg(m_settings.serverOrigin),
                   m_ui->statusBar);
    server->setObjectName(QStringLiteral("lblServer"));
    m_ui->statusBar->addPermanentWidget(server);
}

DesktopWindow::~DesktopWindow()
{
    // The panel borrows m_user, the dialog may hold an attempt of its own: both go first.
    closeUserCenter();
    closeLogin();
    m_user.reset();
}

void DesktopWindow::start()
{
    m_user = std::make_unique<TumoUser>(Tumo::LT_Account);
    m_user->setProductID(m_settings.productId, m_settings.productName);
    m_user->init(Tumo::SU_Primary, &DesktopWindow::onAccountEvent, this);
    if (m_user->testLogin()) {
        showChecking(); // the answer comes as callback 102 or 101
        return;
    }
    // No stored session, or one that has run out on this machine.
    m_user.reset();
    showLogin(LoginStart::QrCode);
}

DesktopWindow::View DesktopWindow::view() const
{
    return m_history.isEmpty() ? View::None : m_history.constLast();
}

QList<DesktopWindow::View> DesktopWindow::viewHistory() const
{
    return m_history;
}

QString DesktopWindow::viewName(View view)
{
    switch (view) {
    case View::None:
        break;
    case View::Checking:
        return QStringLiteral("checking");
    case View::Login:
        return QStringLiteral("login");
    case View::UserCenter:
        return QStringLiteral("usercenter");
    }
    return QStringLiteral("none");
}

TumoUFrmLogin* DesktopWindow::loginDialog() const
{
    return m_login;
}

TumoUFrmUserCenter* DesktopWindow::userCenter() const
{
    return m_userCenter;
}

const NoticeBar* DesktopWindow::notice() const
{
    return m_ui->frmNotice;
}

const TumoUFrmADGuide* DesktopWindow::guide() const
{
    return m_ui->frmGuide;
}

void DesktopWindow::onAccountEvent(int code, void* userData)
{
    static_cast<DesktopWindow*>(userData)->accountEvent(code);
}

// Runs inside the library's reply handling: whatever deletes or replaces m_user waits for the event
// loop.
void DesktopWindow::accountEvent(int code)
{
    switch (code) {
    case Tumo::CB_TestLoginSucceeded: {
        // The server was out of reach: the profile is the one kept from the last run.
        const bool offline = m_user->LoginResult() == Tumo::LR_KeptProfile;
        QTimer::singleShot(0, this, [this, offline] {
            showUserCenter();
            if (offline)
                tell(false, tr("The account server cannot be reached: this is the profile kept from your "
                               "last session."));
        });
        break;
    }
    case Tumo::CB_TestLoginFailed: {
        // Out of reach, and no profile kept.
        const bool offline = m_user->LoginResult() == Tumo::LR_NetworkError;
        QTimer::singleShot(0, this, [this, offline] {
            m_user.reset();
            if (offline) {
                showLogin(LoginStart::QrCode);
                tell(true, tr("The account server cannot be reached. Check the network, then sign in."));
            } else {
                showLogin(LoginStart::Expired);
                tell(false, tr("Your sign-in has expired. Please sign in again."));
            }
        });
        break;
    }
    case Tumo::CB_NetworkError:
        // A profile load with no kept copy; the panel goes on showing what it had.
        tell(true, tr("The profile could not be loaded: the account server cannot be reached."));
        break;
    case Tumo::CB_UserInfoLoaded:
        showProfile();
        m_ui->statusBar->showMessage(tr("Profile loaded"), 3000);
        break;
    default:
        break;
    }
}

void DesktopWindow::showView(View view, QWidget* page)
{
    m_ui->stackViews->setCurrentWidget(page);
    m_history << view;
    m_ui->frmNotice->clear();
    updateGuide(view);
}

void DesktopWindow::holdViewSize()
{
    // Stand-ins of the two views, styled as the real ones will be: the larger of them sets the
    // room of the views, which then neither grows nor spreads.
    ensurePolished();
    TumoUFrmLogin login;
    TumoUFrmUserCenter centre;
    login.ensurePolished();
    centre.ensurePolished();
    m_ui->lblProfile->ensurePolished();
    const int profileLines = 3; // phone, sign-in method, session end
    const QSize user =
        centre.sizeHint() +
        QSize(0, m_ui->layoutUser->spacing() + profileLines * m_ui->lblProfile->fontMetrics().lineSpacing());
    const QSize views = login.sizeHint().expandedTo(user);
    m_ui->stackViews->setMinimumSize(views);
    m_ui->stackViews->setMaximumWidth(views.width());
    // The notice line takes its room from the views, not from the screen.
    m_ui->frmNotice->ensurePolished();
    const int notice = m_ui->frmNotice->sizeHint().height() + m_ui->layoutColumn->spacing();
    const QMargins margins = m_ui->layoutColumn->contentsMargins();
    m_ui->centralWidget->setMinimumHeight(margins.top() + notice +
                                          qMax(views.height(), m_ui->frmGuide->height()) + margins.bottom());
}

void DesktopWindow::updateGuide(View view)
{
    auto* words = m_ui->frmGuide->findChild<QLabel*>(QStringLiteral("lblGuideText"));
    if (!words)
        return;
    switch (view) {
    case View::Login:
        words->setText(tr("<b>New here?</b><br>Scan the QR code with WeChat and confirm on your phone, or "
                          "choose “Mobile phone quick login” and sign in with the code of an SMS."));
        break;
    case View::UserCenter:
        words->setText(tr("<b>You are signed in.</b><br>“Refresh” loads your profile from the server "
                          "again; “Sign out” forgets the sign-in on this computer."));
        break;
    case View::None:
    case View::Checking:
        words->clear();
        break;
    }
}

void DesktopWindow::closeGuide()
{
    const int room = m_ui->frmGuide->width() + m_ui->layoutRow->spacing();
    m_ui->frmGuide->hide();
    // The window gives up the guide's room rather than leave it empty.
    if (isMaximized() || isFullScreen())
        return;
    m_ui->layoutColumn->activate();
    layout()->activate();
    resize(qMax(width() - room, minimumWidth()), height());
}

void DesktopWindow::showChecking()
{
    showView(View::Checking, m_ui->lblChecking);
}

void DesktopWindow::showLogin(LoginStart start)
{
    closeLogin();
    m_login = new TumoUFrmLogin;
    m_login->setProductID(m_settings.productId, m_settings.productName);
    m_login->setServerURL(Tumo::SU_Primary);
    connectLoginSignals();
    m_ui->stackViews->addWidget(m_login);
    showView(View::Login, m_login);
    if (start == LoginStart::QrCode)
        m_login->startLogin();
}

void DesktopWindow::connectLoginSignals()
{
    connect(m_login, &TumoUFrmLogin::sigLoginSucceed, this, &DesktopWindow::takeSignedInUser);
    connect(m_login, &TumoUFrmLogin::sigPrivacy, this,
            [this] { openServerPage(QStringLiteral("/privacy")); });
    connect(m_login, &TumoUFrmLogin::sigUserLicense, this,
            [this] { openServerPage(QStringLiteral("/license")); });

    // The dialog's notices are about the page they came from.
    connect(m_login, &TumoUFrmLogin::sigPageChanged, this, [this] {
        if (m_bNoticeOfPage)
            m_ui->frmNotice->clear();
    });
    connect(m_login, &TumoUFrmLogin::sigPhoneNumError, this, [this] {
        tellOfPage(true, tr("Enter an 11-digit mobile phone number; it does not start with 0."));
    });
    connect(m_login, &TumoUFrmLogin::sigAuthCodeError, this,
            [this] { tellOfPage(true, tr("The verification code has 6 characters.")); });
    connect(m_login, &TumoUFrmLogin::sigNeedGetAuthCode, this, [this] {
        tellOfPage(true, tr("Press “Get verification code” first, then type the code from the SMS."));
    });
    connect(m_login, &TumoUFrmLogin::sigAuthCodegetFailed, this, [this] {
        if (m_login->serverErrorCode() == kCodeSentRecently) {
            // The code sent before still signs in; the countdown tells when a new one may be asked for.
            tellOfPage(true,
                       tr("A verification code was sent to this number less than a minute ago: type the "
                          "code from that SMS."));
            return;
        }
        // The server may accept the number again later: give the button back at once.
        m_login->reinitgetAuthcodebtn();
        tellOfPage(true, tr("The server sent no verification code to this number. Wait a minute, then ask "
                            "again."));
    });
    connect(m_login, &TumoUFrmLogin::sigPhoneLoginFailed, this, [this] {
        if (m_login->serverErrorCode() == kWrongCode) {
            tellOfPage(true,
                       tr("The verification code is wrong. Check the code in the SMS and type it again."));
            return;
        }
        tellOfPage(true,
                   tr("The verification code is wrong or has expired. Check it, or ask for a new one."));
    });
    const auto scanHelp = [this] {
        tellOfPage(false, tr("No response after scanning? Click the QR code to get a new one, or sign in "
                             "by phone."));
    };
    connect(m_login, &TumoUFrmLogin::sigOpenScanFailedUrl, this, scanHelp);
    connect(m_login, &TumoUFrmLogin::sigOpenLoginFailedUrl, this, scanHelp);
}

void DesktopWindow::showUserCenter()
{
    closeLogin();
    closeUserCenter();
    m_userCenter = new TumoUFrmUserCenter(m_ui->pageUser);
    connect(m_userCenter, &TumoUFrmUserCenter::sigLogout, this, &DesktopWindow::signOut);
    connect(m_userCenter, &TumoUFrmUserCenter::sigSupport, this, [this] {
        tell(false, tr("Online service is not part of this demo: a host opens its own support page "
                       "here."));
    });
    // The panel at its own height, the profile's details under it.
    m_ui->layoutUser->insertWidget(0, m_userCenter);
    showView(View::UserCenter, m_ui->pageUser);
    m_userCenter->setTumoUser(m_user.get());
    showProfile();
}

void DesktopWindow::showProfile()
{
    if (!m_userCenter || !m_user)
        return;
    UserInfo info;
    if (!m_user->getUserInfo(info) || info.nId == 0) {
        m_ui->lblProfile->setText(tr("Loading the profile…"));
        return;
    }
    QStringList lines;
    if (!info.strPhoneNumber.isEmpty())
        lines << tr("Phone: +%1 %2").arg(info.strPhoneCountryCode, info.strPhoneNumber);
    if (!info.strType.isEmpty())
        lines << tr("Signed in with: %1").arg(signInMethodName(info.strType));
    if (info.nExpire > 0)
        lines << tr("Session valid until: %1")
                     .arg(QLocale().toString(QDateTime::fromSecsSinceEpoch(info.nExpire),
                                             QLocale::ShortFormat));
    m_ui->lblProfile->setText(lines.join(QLatin1Char('\n')));
}

void DesktopWindow::closeLogin()
{
    if (!m_login)
        return;
    m_ui->stackViews->removeWidget(m_login);
    m_login->hide();
    // Its signals may be on the stack: the dialog goes once they have returned.
    m_login->deleteLater();
    m_login = nullptr;
}

void DesktopWindow::closeUserCenter()
{
    if (!m_userCenter)
        return;
    // Its pending 500 ms looks must not reach an account that is about to go.
    m_userCenter->setTumoUser(nullptr);
    m_ui->layoutUser->removeWidget(m_userCenter);
    m_userCenter->hide();
    // Its signal may be on the stack: the panel goes once it has returned.
    m_userCenter->deleteLater();
    m_userCenter = nullptr;
    m_ui->lblProfile->clear();
}

QString DesktopWindow::signInMethodName(const QString& type)
{
    if (type == QLatin1String("weixin"))
        return tr("WeChat");
    if (type == QLatin1String("phone"))
        return tr("phone number and SMS code");
    // A method this demo does not know yet: the server's word is better than nothing.
    return type;
}

// sigLoginSucceed: inside the dialog's callback, inside the library's reply handling.
void DesktopWindow::takeSignedInUser()
{
    TumoUser* user = m_login ? m_login->tumoUser() : nullptr;
    if (!user)
        return;
    // From here on the account reports to the window, not to the dialog that goes away.
    user->resetCallback(&DesktopWindow::onAccountEvent, this);
    m_user.reset(user);
    QTimer::singleShot(0, this, [this] {
        showUserCenter();
        m_ui->statusBar->showMessage(tr("Signed in"), 5000);
    });
}

// sigLogout: a click on the panel's link, not a callback of the account, so the account may go now.
void DesktopWindow::signOut()
{
    if (!m_user)
        return;
    m_user->logout();
    closeUserCenter();
    m_user.reset();
    showLogin(LoginStart::QrCode);
    tell(false, tr("Signed out. Sign in again by QR code or by phone."));
}

void DesktopWindow::openServerPage(const QString& path)
{
    if (m_settings.serverOrigin.isEmpty()) {
        tell(true, tr("This page is served by the account server, which has no usable address: "
                      "start the demo with --server URL."));
        return;
    }
    const QUrl url(m_settings.serverOrigin + path);
    if (QDesktopServices::openUrl(url))
        m_ui->statusBar->showMessage(tr("Opened %1 in the browser").arg(url.toString()), 5000);
    else
        tell(true, tr("No browser could open %1.").arg(url.toString()));
}

void DesktopWindow::tell(bool error, const QString& text)
{
    m_bNoticeOfPage = false;
    m_ui->frmNotice->showNotice(error ? NoticeBar::Kind::Error : NoticeBar::Kind::Info, text);
}

void DesktopWindow::tellOfPage(bool error, const QString& text)
{
    tell(error, text);
    m_bNoticeOfPage = true;
}

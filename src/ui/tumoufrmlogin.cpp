#include "tumoufrmlogin.h"
#include "ui/tumoufrmlogin_p.h"

#include "account/tumolog.h"
#include "ui/frmloginphone.h"
#include "ui/frmnetworkerror.h"
#include "ui/highdpiimagepath.h"
#include "ui/labelpictures.h"
#include "ui/themedlinks.h"
#include "ui_tumoufrmlogin.h"

#include <QEvent>
#include <QHideEvent>
#include <QImageReader>
#include <QLineEdit>
#include <QMovie>
#include <QPixmap>
#include <QTimer>

#include <atomic>

namespace {

const char kContext[] = "TumoUFrmLogin";

// The link templates, in the order setClrTitleText() fills them in. The form's construction texts
// are the same with 285380 in place of %1. The footer is one sentence with both links inside, so
// that a translation can order its words freely; its anchors tell the two links apart.
const char* const kLoginHelpLink = QT_TRANSLATE_NOOP(
    "TumoUFrmLogin",
    "<a href=\"about\"><span style=\" text-decoration: underline; color:#%1;\">Unable to log in, "
    "click to refresh the QR code</span></a>");
const char* const kLoginHelp2Link =
    QT_TRANSLATE_NOOP("TumoUFrmLogin", "<a href=\"about\"><span style=\" text-decoration: underline; "
                                       "color:#%1;\">Scan code no response?</span></a>");
const char* const kFooterSentence = QT_TRANSLATE_NOOP(
    "TumoUFrmLogin",
    "By logging in, you read and agree to our <a href=\"privacy\"><span style=\" text-decoration: "
    "underline; color:#%1;\">Privacy Policy</span></a> and <a href=\"license\"><span style=\" "
    "text-decoration: underline; color:#%1;\">User License Agreement</span></a>");

// The targets of the footer's two links.
const char kPrivacyTarget[] = "privacy";
const char kLicenseTarget[] = "license";

constexpr int kAuthCodeLength = 6;

// The callback a signed-in TumoUser gets when the dialog hands it over, until the host gives it one
// of its own: the dialog no longer listens, and may be gone.
void handedOverCallback(int code, void*)
{
    logMessage(QStringLiteral("Login dialog: callback %1 of a signed-in TumoUser dropped; the host has "
                              "not given it a callback of its own")
                   .arg(code));
}

} // namespace

TumoUFrmLogin::TumoUFrmLogin(QWidget* parent) : QFrame(parent), m_ui(std::make_unique<Ui::TumoUFrmLogin>())
{
    m_ui->setupUi(this);

    m_refreshTimer = new QTimer;
    m_refreshTimer->setInterval(TumoUFrmLoginPrivate::qrRefreshInterval());

    connect(m_refreshTimer, &QTimer::timeout, this, &TumoUFrmLogin::slRefreshQrcode);
    connect(m_ui->btnLoginPhone, &QToolButton::clicked, this, &TumoUFrmLogin::slLoginPhone);
    connect(m_ui->btnLoginWechat, &QToolButton::clicked, this, &TumoUFrmLogin::slLoginWeixin);
    connect(m_ui->btnNowLogin, &QToolButton::clicked, this, &TumoUFrmLogin::slAuthCodeLogin);
    connect(m_ui->frmLoginPhone, &FrmLoginPhone::sigPhoneNumError, this, &TumoUFrmLogin::sigPhoneNumError);
    connect(m_ui->frmNetworkError, &FrmNetworkError::sigRetry, this, &TumoUFrmLogin::slRetry);
    connect(m_ui->lblLoginHelp, &QLabel::linkActivated, this, &TumoUFrmLogin::slRefreshQrcode);
    connect(m_ui->lblLoginHelp2, &QLabel::linkActivated, this, &TumoUFrmLogin::sigOpenScanFailedUrl);
    connect(m_ui->lblInfo, &QLabel::linkActivated, this, [this](const QString& target) {
        if (target == QLatin1String(kPrivacyTarget))
            emit sigPrivacy();
        else if (target == QLatin1String(kLicenseTarget))
            emit sigUserLicense();
    });
    // "Re-register" on the expired-login page starts over like startLogin().
    connect(m_ui->btnReLogin, &QToolButton::clicked, this, &TumoUFrmLogin::slLoginWeixin);
    // Return in the code field is "Log in immediately".
    connect(m_ui->frmLoginPhone->verifyField(), &QLineEdit::returnPressed, m_ui->btnNowLogin,
            &QAbstractButton::click);
    // A code asked for after a phone sign-in starts a new attempt: the signed-in user is the host's.
    m_ui->frmLoginPhone->setUserRequest([this] {
        if (m_bHandedOver)
            slLoginPhone();
    });

    m_ui->frmQRCode->installEventFilter(this);
    connect(m_ui->stackedWidget, &QStackedWidget::currentChanged, this,
            [this] { emit sigPageChanged(m_ui->stackedWidget->currentWidget()->objectName()); });
    applyLinks();

    // Number, code, "Get verification code", "Log in immediately", then "WeChat login".
    QWidget::setTabOrder(m_ui->frmLoginPhone->phoneField(), m_ui->frmLoginPhone->verifyField());
    QWidget::setTabOrder(m_ui->frmLoginPhone->verifyField(), m_ui->frmLoginPhone->verifyButton());
    QWidget::setTabOrder(m_ui->frmLoginPhone->verifyButton(), m_ui->btnNowLogin);
    QWidget::setTabOrder(m_ui->btnNowLogin, m_ui->btnLoginWechat);
}

TumoUFrmLogin::~TumoUFrmLogin()
{
    releaseTumoUser();
    if (m_waitMovie) {
        m_waitMovie->stop();
        delete m_waitMovie;
        m_waitMovie = nullptr;
    }
    m_refreshTimer->stop();
    delete m_refreshTimer;
}

QString TumoUFrmLogin::qrcodeWaitGif()
{
    return m_qrcodeWaitGif;
}

void TumoUFrmLogin::setQrcodeWaitGif(const QString& path)
{
    m_qrcodeWaitGif = highDpiImagePath(path);
}

QString TumoUFrmLogin::qrcodeFutility()
{
    return m_qrcodeFutility;
}

void TumoUFrmLogin::setQrcodeFutility(const QString& path)
{
    m_qrcodeFutility = path;
}

QColor TumoUFrmLogin::clrTitleText() const
{
    return m_clrTitleText;
}

void TumoUFrmLogin::setClrTitleText(const QColor& color)
{
    m_clrTitleText = color;
    m_bClrTitleTextSet = true;
    applyLinks();
}

void TumoUFrmLogin::applyLinks()
{
    ThemedLinks links(kContext);
    links.add(m_ui->lblLoginHelp, kLoginHelpLink);
    links.add(m_ui->lblLoginHelp2, kLoginHelp2Link);
    links.add(m_ui->lblInfo, kFooterSentence);
    links.apply(m_bClrTitleTextSet ? ThemedLinks::colourText(m_clrTitleText)
                                   : ThemedLinks::defaultColourText());
}

void TumoUFrmLogin::setProductID(int id, QString name)
{
    m_productID = id;
    m_productName = name;
}

void TumoUFrmLogin::setServerURL(Tumo::ServerURL server)
{
    m_serverURL = server;
}

void TumoUFrmLogin::startLogin()
{
    slLoginWeixin();
}

TumoUser* TumoUFrmLogin::tumoUser()
{
    return m_bHandedOver ? m_tumoUser : nullptr;
}

void TumoUFrmLogin::reinitgetAuthcodebtn()
{
    m_ui->frmLoginPhone->reinitVerifyBtn();
}

int TumoUFrmLogin::serverErrorCode() const
{
    return m_serverErrorCode;
}

void TumoUFrmLogin::userinfo_cb(int code, void* userData)
{
    static_cast<TumoUFrmLogin*>(userData)->getUserinfoMsg(code);
}

void TumoUFrmLogin::changeEvent(QEvent* event)
{
    // A translator installed or removed while the dialog exists: every text again, in the new
    // language. The embedded forms get the event themselves.
    if (event->type() == QEvent::LanguageChange) {
        m_ui->retranslateUi(this);
        applyLinks();
    }
    QFrame::changeEvent(event);
}

bool TumoUFrmLogin::eventFilter(QObject* watched, QEvent* event)
{
    // Once the QR code or its stale picture shows, a click on it fetches a new one; not while the
    // wait animation plays.
    if (event->type() == QEvent::MouseButtonRelease && watched == m_ui->frmQRCode &&
        (!m_waitMovie || m_waitMovie->state() == QMovie::NotRunning))
        slLoginWeixin();
    return QFrame::eventFilter(watched, event);
}

void TumoUFrmLogin::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    // A minimised window (a spontaneous hide) keeps its wait: the user may be confirming on the
    // phone right now, and the wait ends at its own time limit.
    if (event->spontaneous() || m_ui->stackedWidget->currentWidget() != m_ui->pageQRCode || m_bHandedOver)
        return;
    // Its poll and the refresh would go on for nobody; a code scanned meanwhile is lost with it.
    m_refreshTimer->stop();
    if (m_waitMovie)
        m_waitMovie->stop();
    if (m_tumoUser) {
        releaseTumoUser();
        m_bQrPaused = true;
    }
}

void TumoUFrmLogin::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    if (m_bQrPaused && m_ui->stackedWidget->currentWidget() == m_ui->pageQRCode)
        slLoginWeixin();
}

void TumoUFrmLogin::slLoginPhone()
{
    m_bQrPaused = false;
    m_refreshTimer->stop();
    m_curPage = m_ui->pageLoginPhone;
    m_ui->stackedWidget->setCurrentWidget(m_curPage);
    releaseTumoUser();
    m_tumoUser = new TumoUser(Tumo::LT_Phone);
    m_tumoUser->setProductID(m_productID, m_productName);
    m_tumoUser->init(m_serverURL, userinfo_cb, this);
    // A countdown still running goes on: the button stays disabled until it ends.
    m_ui->frmLoginPhone->setTumoUser(m_tumoUser);
    m_ui->frmLoginPhone->phoneField()->setFocus();
    showIfNoServer();
}

void TumoUFrmLogin::slLoginWeixin()
{
    // Style-sheet values of the properties are in place only once the dialog is polished.
    ensurePolished();
    m_bQrPaused = false;
    m_ui->lblQRCode->clear();
    if (!m_waitMovie) {
        m_waitMovie = new QMovie(m_qrcodeWaitGif);
        // Frames of an "@2x" file carry ratio 2, those of any other file 1: scaled to the label's
        // size in their own pixels, each shows at the label's logical size.
        QImageReader reader(m_qrcodeWaitGif);
        const QImage first = reader.read();
        m_waitMovieRatio = first.isNull() ? 1.0 : first.devicePixelRatio();
    }
    if (m_waitMovie->isValid()) {
        const QSizeF scaled = QSizeF(m_ui->lblQRCode->size()) * m_waitMovieRatio;
        m_waitMovie->setScaledSize(scaled.toSize());
        m_ui->lblQRCode->setMovie(m_waitMovie);
        m_waitMovie->start();
    }
    m_curPage = m_ui->pageQRCode;
    m_ui->stackedWidget->setCurrentWidget(m_curPage);
    // Also recovers from a QR code that never came: a refused request or an empty image call nothing.
    m_refreshTimer->start();
    releaseTumoUser();
    m_tumoUser = new TumoUser(Tumo::LT_Weixin);
    m_tumoUser->setProductID(m_productID, m_productName);
    m_tumoUser->init(m_serverURL, userinfo_cb, this);
    if (showIfNoServer() && m_waitMovie)
        m_waitMovie->stop();
}

bool TumoUFrmLogin::showIfNoServer()
{
    // No request leaves and nothing calls back: without this the page would wait for good.
    if (m_tumoUser->initResult() != Tumo::IR_NoServer)
        return false;
    m_refreshTimer->stop();
    m_ui->stackedWidget->setCurrentWidget(m_ui->pageNetworkError);
    return true;
}

void TumoUFrmLogin::slAuthCodeLogin()
{
    if (!FrmLoginPhone::isPhoneNum(m_ui->frmLoginPhone->phoneNum())) {
        emit sigPhoneNumError();
        return;
    }
    const QString code = m_ui->frmLoginPhone->verifyNum();
    if (code.size() != kAuthCodeLength) {
        emit sigAuthCodeError();
        return;
    }
    // The login sends the number of the last code request, not the one checked above. A signed-in
    // user is the host's: another sign-in needs a new attempt, and so a code of its own.
    if (!m_tumoUser || m_bHandedOver || !m_tumoUser->login(code))
        emit sigNeedGetAuthCode();
}

void TumoUFrmLogin::slRetry()
{
    if (m_curPage == m_ui->pageQRCode)
        slLoginWeixin();
    else
        slLoginPhone();
}

void TumoUFrmLogin::slRefreshQrcode()
{
    slLoginWeixin();
}

void TumoUFrmLogin::getUserinfoMsg(int code)
{
    switch (code) {
    case Tumo::CB_AuthCodeRefused:
        m_serverErrorCode = m_tumoUser && !m_bHandedOver ? m_tumoUser->initErrorCode() : -1;
        emit sigAuthCodegetFailed();
        break;
    case Tumo::CB_QrCodeReady:
        loadWeixinQrCodeImg();
        break;
    case Tumo::CB_QrCodeStale:
        weixinQrCodeImgFutility();
        emit sigQrCodeStale();
        break;
    case Tumo::CB_AuthCodeSent:
        emit sigAuthCodeSent();
        break;
    case Tumo::CB_LoggedIn:
        m_refreshTimer->stop();
        m_bHandedOver = m_tumoUser && m_tumoUser->LoginResult() == Tumo::LR_SignedIn;
        if (m_bHandedOver) {
            // The last touch before the host takes it: nothing the user reports later reaches the
            // dialog, which the host may destroy first, and the phone form no longer sends through it.
            m_tumoUser->resetCallback(handedOverCallback, nullptr);
            m_ui->frmLoginPhone->setTumoUser(nullptr);
        }
        emit sigLoginSucceed();
        break;
    case Tumo::CB_PhoneLoginRefused:
        m_serverErrorCode = m_tumoUser && !m_bHandedOver ? m_tumoUser->loginErrorcode() : -1;
        emit sigPhoneLoginFailed();
        break;
    case Tumo::CB_NetworkError:
        // After a sign-in this is the profile load failing: the sign-in itself stands.
        if (m_bHandedOver)
            break;
        m_refreshTimer->stop();
        m_ui->stackedWidget->setCurrentWidget(m_ui->pageNetworkError);
        break;
    default:
        break;
    }
}

void TumoUFrmLogin::loadWeixinQrCodeImg()
{
    if (!m_tumoUser || m_tumoUser->initResult() != Tumo::IR_Done)
        return;
    const QByteArray image = m_tumoUser->weichatQrCodeImage();
    if (image.isEmpty())
        return;
    m_ui->lblQRCode->clear();
    if (m_waitMovie)
        m_waitMovie->stop();
    QImage decoded;
    if (decoded.loadFromData(image))
        m_ui->lblQRCode->setPixmap(
            qrCodePicture(decoded, m_ui->lblQRCode->size(), m_ui->lblQRCode->devicePixelRatioF()));
}

void TumoUFrmLogin::weixinQrCodeImgFutility()
{
    m_ui->lblQRCode->clear();
    const QImage image(highDpiImagePath(m_qrcodeFutility));
    if (!image.isNull())
        m_ui->lblQRCode->setPixmap(
            fittedPicture(image, m_ui->lblQRCode->size(), m_ui->lblQRCode->devicePixelRatioF()));
}

void TumoUFrmLogin::releaseTumoUser()
{
    m_ui->frmLoginPhone->setTumoUser(nullptr);
    // A signed-in TumoUser is the host's: let go of it without touching it. Every other one still
    // has the dialog's callback, so it goes with the attempt.
    if (m_tumoUser && !m_bHandedOver) {
        m_tumoUser->stop();
        delete m_tumoUser;
    }
    m_tumoUser = nullptr;
    m_bHandedOver = false;
}

namespace TumoUFrmLoginPrivate {

namespace {

std::atomic<int> g_qrRefreshIntervalMs{180000};

} // namespace

int qrRefreshInterval()
{
    return g_qrRefreshIntervalMs;
}

void Testing::setQrRefreshInterval(int milliseconds)
{
    g_qrRefreshIntervalMs = milliseconds;
}

} // namespace TumoUFrmLoginPrivate

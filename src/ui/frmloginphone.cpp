#include "ui/frmloginphone.h"

#include "facade/tumouser_p.h"
#include "login/tumophoneprivate.h"
#include "tumouser.h"
#include "ui_frmloginphone.h"

#include <QEvent>
#include <QRegularExpressionValidator>
#include <QTimer>

namespace {

constexpr int kCountdownSeconds = 60;
constexpr int kTickMs = 1000;
constexpr int kPhoneDigits = 11;
constexpr int kAuthCodeLength = 6;
const QString kCountryCode = QStringLiteral("86");

} // namespace

FrmLoginPhone::FrmLoginPhone(QWidget* parent) : QFrame(parent), m_ui(std::make_unique<Ui::FrmLoginPhone>())
{
    m_ui->setupUi(this);
    m_ui->ledPhoneNum->setMaxLength(kPhoneDigits);
    m_ui->ledPhoneNum->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_ui->ledPhoneNum));
    m_ui->ledPhoneNum->setInputMethodHints(Qt::ImhDigitsOnly);
    m_ui->ledVerifyNum->setMaxLength(kAuthCodeLength);
    connect(m_ui->btnVerify, &QToolButton::clicked, this, &FrmLoginPhone::slVerifyPhoneNum);
    m_countdownTimer = new QTimer(this);
    connect(m_countdownTimer, &QTimer::timeout, this, &FrmLoginPhone::slCountDown);
}

FrmLoginPhone::~FrmLoginPhone() = default;

QString FrmLoginPhone::phoneNum() const
{
    return m_ui->ledPhoneNum->text();
}

QString FrmLoginPhone::verifyNum() const
{
    return m_ui->ledVerifyNum->text();
}

bool FrmLoginPhone::isPhoneNum(const QString& text)
{
    // The round trip through a number drops every form but plain digits without a leading zero.
    const qint64 value = text.toLongLong(nullptr, 10);
    return text.size() == 11 && QString::number(quint64(value), 10) == text;
}

void FrmLoginPhone::setTumoUser(TumoUser* user)
{
    if (user == m_tumoUser)
        return;
    if (m_tumoUser)
        letGo(m_tumoUser);
    m_tumoUser = user;
    if (!m_tumoUser || !m_bCodeSent || !m_countdownTimer->isActive())
        return;
    if (auto* phone = qobject_cast<TumoPhonePrivate*>(TumoUserAccess::accountObject(*m_tumoUser)))
        phone->takeOverAuthCode(m_requestNumber, kCountryCode);
}

void FrmLoginPhone::letGo(TumoUser* user)
{
    if (!m_countdownTimer->isActive())
        return;
    // A code that signed somebody in serves no second attempt.
    if (user->LoginResult() == Tumo::LR_SignedIn)
        m_bCodeSent = false;
    if (user != m_requestUser)
        return;
    m_requestUser = nullptr;
    switch (user->initResult()) {
    case Tumo::IR_None:
        // Still on its way: it goes with its TumoUser, and no code will come.
        reinitVerifyBtn();
        return;
    case Tumo::IR_Done:
        m_bCodeSent = user->LoginResult() != Tumo::LR_SignedIn;
        return;
    default:
        // Refused or lost: no code, but the countdown runs out as after any failed request.
        return;
    }
}

void FrmLoginPhone::setUserRequest(std::function<void()> request)
{
    m_userRequest = std::move(request);
}

void FrmLoginPhone::reinitVerifyBtn()
{
    m_countdownTimer->stop();
    m_requestUser = nullptr;
    m_bCodeSent = false;
    m_ui->btnVerify->setText(tr("Get verification code"));
    m_ui->btnVerify->setEnabled(true);
}

QLineEdit* FrmLoginPhone::phoneField() const
{
    return m_ui->ledPhoneNum;
}

QLineEdit* FrmLoginPhone::verifyField() const
{
    return m_ui->ledVerifyNum;
}

QWidget* FrmLoginPhone::verifyButton() const
{
    return m_ui->btnVerify;
}

void FrmLoginPhone::slVerifyPhoneNum()
{
    const QString number = m_ui->ledPhoneNum->text();
    if (!isPhoneNum(number)) {
        emit sigPhoneNumError();
        return;
    }
    m_countdown = kCountdownSeconds;
    m_ui->btnVerify->setEnabled(false);
    showCountdown();
    m_countdownTimer->start(kTickMs);
    m_requestUser = nullptr;
    m_requestNumber = number;
    m_bCodeSent = false;
    if (!m_tumoUser && m_userRequest)
        m_userRequest();
    // The outcome reaches the dialog through the TumoUser's callback, not this form.
    m_requestUser = m_tumoUser;
    if (m_tumoUser)
        m_tumoUser->getAuthCode(number, kCountryCode);
}

void FrmLoginPhone::slCountDown()
{
    --m_countdown;
    if (m_countdown < 0) {
        reinitVerifyBtn();
        return;
    }
    showCountdown();
}

void FrmLoginPhone::showCountdown()
{
    //: The "Get verification code" button while it waits: the seconds left.
    m_ui->btnVerify->setText(tr("%1s").arg(m_countdown));
}

void FrmLoginPhone::changeEvent(QEvent* event)
{
    // The form's texts in the new language; a running countdown keeps its seconds on the button.
    if (event->type() == QEvent::LanguageChange) {
        m_ui->retranslateUi(this);
        if (m_countdownTimer->isActive())
            showCountdown();
    }
    QFrame::changeEvent(event);
}

#ifndef FRMLOGINPHONE_H
#define FRMLOGINPHONE_H

#include <QFrame>
#include <QString>

#include <functional>
#include <memory>

class QLineEdit;
class QTimer;
class TumoUser;

namespace Ui {
class FrmLoginPhone;
}

// The phone number and SMS code fields of the login dialog's phone page. "Get verification code"
// checks the number, asks the dialog's TumoUser for a code and then stays disabled behind a
// 60-second countdown. The sign-in itself belongs to the dialog, which reads both fields.
class FrmLoginPhone : public QFrame
{
    Q_OBJECT
public:
    explicit FrmLoginPhone(QWidget* parent);
    ~FrmLoginPhone() override;

    QString phoneNum() const;
    QString verifyNum() const;
    // Exactly eleven decimal digits, the first of them not 0.
    static bool isPhoneNum(const QString& text);
    // Where code requests go from now on; not owned; null for none. A running countdown goes on.
    void setTumoUser(TumoUser* user);
    // Called when a code is to be requested while the form holds no TumoUser; it may hand the form
    // one through setTumoUser, which the request then goes through.
    void setUserRequest(std::function<void()> request);
    // Ends the countdown at once: the button is enabled with its normal text again.
    void reinitVerifyBtn();

    // The fields, for the dialog's keyboard handling and tab order.
    QLineEdit* phoneField() const;
    QLineEdit* verifyField() const;
    QWidget* verifyButton() const;

signals:
    // "Get verification code" was pressed while the number is not valid.
    void sigPhoneNumError();

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void slVerifyPhoneNum();
    void slCountDown();

private:
    void showCountdown();

    std::unique_ptr<Ui::FrmLoginPhone> m_ui;
    TumoUser* m_tumoUser = nullptr;
    std::function<void()> m_userRequest;
    QTimer* m_countdownTimer = nullptr;
    int m_countdown = 60;
};

#endif // FRMLOGINPHONE_H

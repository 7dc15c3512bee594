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
    // Where code requests go from now on; not owned; null for none. The one it replaces must still
    // exist. A running countdown goes on, unless its request was still on its way through the one
    // replaced, which cancels it: no code comes, so the button is enabled again at once. A code
    // that did go out is handed on to the new one, which signs in with it.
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

Q_SIGNALS:
    // "Get verification code" was pressed while the number is not valid.
    void sigPhoneNumError();

protected:
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void slVerifyPhoneNum();
    void slCountDown();

private:
    // The countdown's request, when user is the one it went through, and whether its code served.
    void letGo(TumoUser* user);
    void showCountdown();

    std::unique_ptr<Ui::FrmLoginPhone> m_ui;
    TumoUser* m_tumoUser = nullptr;
    // The request the running countdown belongs to: the TumoUser it went through until that one is
    // let go, its number, and whether the server sent the code (so a new attempt may use it).
    TumoUser* m_requestUser = nullptr;
    QString m_requestNumber;
    bool m_bCodeSent = false;
    std::function<void()> m_userRequest;
    QTimer* m_countdownTimer = nullptr;
    int m_countdown = 60;
};

#endif // FRMLOGINPHONE_H

#ifndef TUMOUFRMLOGIN_H
#define TUMOUFRMLOGIN_H

#include "tumouser.h"
#include "tumouser_global.h"

#include <QColor>
#include <QFrame>
#include <QString>

#include <memory>

class QMovie;
class QTimer;

namespace Ui {
class TumoUFrmLogin;
}

// The login dialog: a WeChat QR code sign-in and a phone number sign-in, to embed in a host window.
//
// The dialog creates a TumoUser of its own for every attempt. Once signed in (sigLoginSucceed),
// that TumoUser belongs to the host: take it with tumoUser() and give it a callback of your own
// with TumoUser::resetCallback(); until then its callbacks are dropped, with a log line. The
// dialog never touches it again: a later sign-in is a new attempt with a new TumoUser. Every
// other TumoUser the dialog made dies with the next attempt or with the dialog.
//
// The look comes from the host's style sheet, which reaches each child by its object name; the
// three properties below can be given there too (qproperty-qrcodeWaitGif: "wait.gif"). The
// dialog shows no message and opens no page itself: it reports what the host must act on by its
// signals. A host that deletes the dialog in reaction to one of them uses deleteLater().
class TUMOUSER_EXPORT TumoUFrmLogin : public QFrame
{
    Q_OBJECT
    // Animation shown while a QR code is on its way; its "@2x" variant on a high-DPI screen.
    Q_PROPERTY(QString qrcodeWaitGif READ qrcodeWaitGif WRITE setQrcodeWaitGif
                   DESIGNABLE true SCRIPTABLE true STORED true)
    // Picture shown in place of a QR code that has gone stale.
    Q_PROPERTY(QString qrcodeFutility READ qrcodeFutility WRITE setQrcodeFutility
                   DESIGNABLE true SCRIPTABLE true STORED true)
    // Colour of the links; invalid until set, while the links show #285380.
    Q_PROPERTY(QColor clrTitleText READ clrTitleText WRITE setClrTitleText
                   DESIGNABLE true SCRIPTABLE true STORED true)

public:
    explicit TumoUFrmLogin(QWidget* parent = nullptr);
    ~TumoUFrmLogin() override;

    QString qrcodeWaitGif();
    void setQrcodeWaitGif(const QString& path);
    QString qrcodeFutility();
    void setQrcodeFutility(const QString& path);
    QColor clrTitleText() const;
    void setClrTitleText(const QColor& color);

    // Used by every TumoUser created from now on, not by the running one.
    void setProductID(int id, QString name);
    void setServerURL(Tumo::ServerURL server);
    // Starts the WeChat QR sign-in.
    void startLogin();
    // The signed-in TumoUser, now the host's; null while no sign-in has succeeded.
    TumoUser* tumoUser();
    // Ends the countdown of "Get verification code" at once.
    void reinitgetAuthcodebtn();
    // The server's "error" of the step that failed last: read it on sigAuthCodegetFailed (the SMS
    // code request, for instance 2001: a code went out less than 60 s ago) or sigPhoneLoginFailed
    // (the sign-in, for instance 2004: wrong code). -1 while no step was refused.
    int serverErrorCode() const;

    // The callback the dialog gives its TumoUser objects; userData is the dialog.
    static void userinfo_cb(int code, void* userData);

Q_SIGNALS:
    void sigAuthCodeError();     // "Log in immediately" with a code that is not 6 characters long
    void sigLoginSucceed();      // signed in: take the TumoUser with tumoUser()
    void sigAuthCodegetFailed(); // the server refused to send the SMS code
    void sigOpenLoginFailedUrl();
    void sigOpenScanFailedUrl(); // "Scan code no response?" was clicked
    void sigUserLicense();       // "User License Agreement" was clicked
    void sigPrivacy();           // "Privacy Policy" was clicked
    void sigPhoneNumError();     // a button was pressed while the phone number is not valid
    void sigNeedGetAuthCode();   // "Log in immediately" before a verification code was requested
    void sigPhoneLoginFailed();  // the server refused the phone sign-in
    void sigAuthCodeSent();      // the server sent the SMS code
    void sigQrCodeStale();       // nobody signed in with the QR code in time: the stale picture shows
    // Another page shows: page is its object name ("pageQRCode", "pageLoginPhone", "pageNetworkError",
    // …), so a host can drop notices about the page left.
    void sigPageChanged(const QString& page);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Hidden, a QR sign-in stops waiting: nobody can scan it. Shown again, it starts with a new code.
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Retranslates every text when the application's language changes.
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void slLoginPhone();
    void slLoginWeixin();
    void slAuthCodeLogin();
    void slRetry();
    void slRefreshQrcode();

private:
    void getUserinfoMsg(int code);
    void loadWeixinQrCodeImg();
    void weixinQrCodeImgFutility();
    void releaseTumoUser();
    // The attempt just made has no server to send to: the network-error page, whose retry tries again.
    bool showIfNoServer();
    // The themed links in the current language and colour (#285380 until clrTitleText is set).
    void applyLinks();

    QColor m_clrTitleText;
    bool m_bClrTitleTextSet = false;
    std::unique_ptr<Ui::TumoUFrmLogin> m_ui;
    TumoUser* m_tumoUser = nullptr; // ours until its sign-in succeeds, the host's after
    // m_tumoUser has signed in and is the host's: the dialog no longer reads, uses or deletes it,
    // since the host may have logged it out or deleted it meanwhile; its callback is no longer ours.
    bool m_bHandedOver = false;
    int m_productID = 0;
    QString m_productName;
    QWidget* m_curPage = nullptr; // the sign-in last started, for "Retry"
    QString m_qrcodeWaitGif;
    QString m_qrcodeFutility;
    QMovie* m_waitMovie = nullptr; // no Qt parent; deleted by the destructor
    qreal m_waitMovieRatio = 1.0;  // the device pixel ratio its frames carry ("@2x" files: 2)
    bool m_bQrPaused = false;      // the QR sign-in was dropped on a hide, to start again on a show
    int m_serverErrorCode = -1;
    Tumo::ServerURL m_serverURL = Tumo::SU_Primary;
    QTimer* m_refreshTimer; // no Qt parent; deleted by the destructor
};

#endif // TUMOUFRMLOGIN_H

#ifndef TUMODESKTOP_DESKTOPWINDOW_H
#define TUMODESKTOP_DESKTOPWINDOW_H

#include <QList>
#include <QMainWindow>
#include <QString>

#include <memory>

namespace Ui {
class DesktopWindow;
}

class NoticeBar;
class TumoUFrmADGuide;
class TumoUFrmLogin;
class TumoUFrmUserCenter;
class TumoUser;

struct DesktopSettings
{
    // The account server's origin, where its privacy and licence pages are; empty when the library
    // has no usable one.
    QString serverOrigin;
    int productId = 1;
    QString productName = QStringLiteral("TumoUser desktop demo");
};

// The demo's one window: the login dialog while nobody is signed in, the user-centre panel once
// somebody is, a notice line for what the user must know, and the guide frame beside them.
//
// The window owns the signed-in account (m_user): at start the stored session, checked by a test
// login; later each TumoUser that the dialog signs in. The panel borrows it.
class DesktopWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum class View { None, Checking, Login, UserCenter };

    explicit DesktopWindow(const DesktopSettings& settings, QWidget* parent = nullptr);
    ~DesktopWindow() override;

    // Checks the stored session: the user centre when it holds, the login dialog otherwise.
    void start();

    View view() const;
    // Every view shown since start, oldest first.
    QList<View> viewHistory() const;
    static QString viewName(View view);
    // Null while their view is not shown.
    TumoUFrmLogin* loginDialog() const;
    TumoUFrmUserCenter* userCenter() const;
    const NoticeBar* notice() const;
    const TumoUFrmADGuide* guide() const;

private:
    enum class LoginStart {
        QrCode,  // at once, with a fresh QR code
        Expired, // on the dialog's "login expired" page, until the user asks for a code
    };

    static void onAccountEvent(int code, void* userData);
    void accountEvent(int code);

    void showView(View view, QWidget* page);
    // Room for either view and a notice at once, so that neither a change of view nor a notice
    // resizes the window.
    void holdViewSize();
    // The guide's words for the view shown: a welcome while nobody is signed in.
    void updateGuide(View view);
    void closeGuide();
    void showChecking();
    void showLogin(LoginStart start);
    void showUserCenter();
    void closeLogin();
    void closeUserCenter();
    void showProfile();
    void connectLoginSignals();

    void takeSignedInUser();
    // The word for how the profile says the user signed in ("weixin", "phone").
    static QString signInMethodName(const QString& type);
    void signOut();
    void openServerPage(const QString& path);
    void tell(bool error, const QString& text);
    // A notice about the dialog's page: it goes when the dialog shows another page.
    void tellOfPage(bool error, const QString& text);

    DesktopSettings m_settings;
    std::unique_ptr<Ui::DesktopWindow> m_ui;
    std::unique_ptr<TumoUser> m_user;
    TumoUFrmLogin* m_login = nullptr;           // a page of its own while shown
    TumoUFrmUserCenter* m_userCenter = nullptr; // on the user page, above the profile's details
    QList<View> m_history;
    bool m_bNoticeOfPage = false; // the notice shown is about the dialog's page
};

#endif // TUMODESKTOP_DESKTOPWINDOW_H

#ifndef TUMOUFRMUSERCENTER_H
#define TUMOUFRMUSERCENTER_H

#include "tumouser_global.h"
#include "userinfo.h"

#include <QColor>
#include <QFrame>
#include <QPointer>

#include <memory>

class TumoUser;

namespace Ui {
class TumoUFrmUserCenter;
}

// Shows who is signed in on the host's TumoUser: the display name, "(ID:<account id>)" and the links
// "Refresh", "Online service" and "Sign out".
//
// The panel borrows the TumoUser and never deletes it. When the host destroys that user, the panel
// notices and stops: it keeps what it showed and reads nothing more. Once given a user the panel
// waits (every 500 ms) until the profile is loaded, shows it, and then reloads it once from the
// server, unless the sign-in rests on the locally kept profile (LoginResult() 1), in which case that
// reload waits for a later show. "Refresh" reloads only after a successful load. The panel never
// signs in or out itself: "Online service" and "Sign out" only emit sigSupport() and sigLogout().
//
// Style: the host's style sheet reaches every child by its object name; clrTitleText colours the
// three links.
class TUMOUSER_EXPORT TumoUFrmUserCenter : public QFrame
{
    Q_OBJECT
    Q_PROPERTY(QColor clrTitleText READ clrTitleText WRITE setClrTitleText
                   DESIGNABLE true SCRIPTABLE true STORED true)

public:
    explicit TumoUFrmUserCenter(QWidget* parent = nullptr);
    ~TumoUFrmUserCenter() override;

    // Shows user at once if its profile is loaded, otherwise as soon as it is.
    void setTumoUser(TumoUser* user);

    // Invalid until set; the links start in #285380.
    QColor clrTitleText() const;
    void setClrTitleText(const QColor& color);

Q_SIGNALS:
    void sigSupport(); // "Online service" was clicked
    void sigLogout();  // "Sign out" was clicked

protected:
    // Retranslates every text when the application's language changes.
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void slShowUserInfo();
    void slRefresh();

private:
    // Whether m_tumoUser is set and still alive; forgets a user the host has destroyed.
    bool hasUser();
    // The themed links in the current language and colour (#285380 until clrTitleText is set).
    void applyLinks();
    // The display name of m_userInfo, "user" when it has none.
    void showName();

    QColor m_clrTitleText;
    bool m_bClrTitleTextSet = false;
    std::unique_ptr<Ui::TumoUFrmUserCenter> m_ui;
    TumoUser* m_tumoUser = nullptr;
    // The account object of m_tumoUser, which dies with it: null once the host destroyed the user,
    // also when a new TumoUser has taken its address since.
    QPointer<QObject> m_userLifetime;
    UserInfo m_userInfo;
    bool m_bNeedRefresh = true;
    bool m_bShown = false; // m_userInfo has been shown
};

#endif // TUMOUFRMUSERCENTER_H

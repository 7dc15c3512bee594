#ifndef FRMNETWORKERROR_H
#define FRMNETWORKERROR_H

#include <QFrame>

#include <memory>

namespace Ui {
class FrmNetworkError;
}

// The panel the login dialog shows when a request of the running sign-in fails on the network:
// a picture area for the host's style sheet, one line of text and "Retry".
class FrmNetworkError : public QFrame
{
    Q_OBJECT
public:
    explicit FrmNetworkError(QWidget* parent);
    ~FrmNetworkError() override;

Q_SIGNALS:
    // Once per click on "Retry"; the dialog restarts the sign-in that was running.
    void sigRetry();

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::FrmNetworkError> m_ui;
};

#endif // FRMNETWORKERROR_H

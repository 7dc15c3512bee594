/*
 * Forwards each click on the button as sigRetry and fills in the form's texts again when the
 * language changes, before QFrame handles that event.
 */
#include "ui/frmnetworkerror.h"

#include "ui_frmnetworkerror.h"

#include <QEvent>

FrmNetworkError::FrmNetworkError(QWidget* parent)
    : QFrame(parent), m_ui(std::make_unique<Ui::FrmNetworkError>())
{
    m_ui->setupUi(this);
    connect(m_ui->btnReConnect, &QToolButton::clicked, this, &FrmNetworkError::sigRetry);
}

FrmNetworkError::~FrmNetworkError() = default;

void FrmNetworkError::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
    QFrame::changeEvent(event);
}

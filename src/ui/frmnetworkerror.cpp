#include "ui/frmnetworkerror.h"

#include "ui_frmnetworkerror.h"

FrmNetworkError::FrmNetworkError(QWidget* parent)
    : QFrame(parent), m_ui(std::make_unique<Ui::FrmNetworkError>())
{
    m_ui->setupUi(this);
    connect(m_ui->btnReConnect, SIGNAL(clicked()), this, SIGNAL(sigRetry()));
}

FrmNetworkError::~FrmNetworkError() = default;

#include "tumoufrmadguide.h"

#include "ui_tumoufrmadguide.h"

TumoUFrmADGuide::TumoUFrmADGuide(QWidget* parent)
    : QFrame(parent), m_ui(std::make_unique<Ui::TumoUFrmADGuide>())
{
    m_ui->setupUi(this);
    connect(m_ui->btnClose, &QToolButton::clicked, this, &TumoUFrmADGuide::onClose);
}

TumoUFrmADGuide::~TumoUFrmADGuide() = default;

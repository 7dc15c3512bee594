/*
 * Connects the close button's click to onClose and fills in the form's texts again on a language
 * change, before QFrame handles that event.
 */
#include "tumoufrmadguide.h"

#include "ui_tumoufrmadguide.h"

#include <QEvent>

TumoUFrmADGuide::TumoUFrmADGuide(QWidget* parent)
    : QFrame(parent), m_ui(std::make_unique<Ui::TumoUFrmADGuide>())
{
    m_ui->setupUi(this);
    connect(m_ui->btnClose, &QToolButton::clicked, this, &TumoUFrmADGuide::onClose);
}

TumoUFrmADGuide::~TumoUFrmADGuide() = default;

void TumoUFrmADGuide::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        m_ui->retranslateUi(this);
    QFrame::changeEvent(event);
}

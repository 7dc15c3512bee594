/*
 * Shows one notice at a time: showNotice replaces the kind and text and reveals the bar, while
 * clear, also run by the close button, empties and hides it.
 */
#include "noticebar.h"

#include "ui_noticebar.h"

#include <QStyle>

NoticeBar::NoticeBar(QWidget* parent) : QFrame(parent), m_ui(std::make_unique<Ui::NoticeBar>())
{
    m_ui->setupUi(this);
    connect(m_ui->btnNoticeClose, &QToolButton::clicked, this, &NoticeBar::clear);
    hide();
}

NoticeBar::~NoticeBar() = default;

void NoticeBar::showNotice(Kind kind, const QString& text)
{
    m_kind = kind;
    m_ui->lblNotice->setText(text);
    setAccessibleName(text);
    // The style sheet reads "kind": polish again so that a change of it shows.
    style()->unpolish(this);
    style()->polish(this);
    show();
}

// Leaves the kind alone, so kind() may still say "error" while the bar is hidden.
void NoticeBar::clear()
{
    m_ui->lblNotice->clear();
    setAccessibleName(QString());
    hide();
}

QString NoticeBar::kind() const
{
    return m_kind == Kind::Error ? QStringLiteral("error") : QStringLiteral("info");
}

QString NoticeBar::text() const
{
    return m_ui->lblNotice->text();
}

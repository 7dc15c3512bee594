#include "noticebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

NoticeBar::NoticeBar(QWidget* parent)
    : QFrame(parent), m_text(new QLabel(this)), m_close(new QToolButton(this))
{
    setObjectName(QStringLiteral("frmNotice"));
    m_text->setObjectName(QStringLiteral("lblNotice"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_close->setObjectName(QStringLiteral("btnNoticeClose"));
    m_close->setText(QStringLiteral("\u00d7"));
    m_close->setAccessibleName(tr("Dismiss the notice"));
    m_close->setAutoRaise(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_text, 1);
    layout->addWidget(m_close);

    connect(m_close, &QToolButton::clicked, this, &NoticeBar::clear);
    hide();
}

void NoticeBar::showNotice(Kind kind, const QString& text)
{
    m_kind = kind;
    m_text->setText(text);
    setAccessibleName(text);
    // The style sheet reads "kind": polish again so that a change of it shows.
    style()->unpolish(this);
    style()->polish(this);
    show();
}

void NoticeBar::clear()
{
    m_text->clear();
    setAccessibleName(QString());
    hide();
}

QString NoticeBar::kind() const
{
    return m_kind == Kind::Error ? QStringLiteral("error") : QStringLiteral("info");
}

QString NoticeBar::text() const
{
    return m_text->text();
}

/*
 * Pairs labels with templates and rewrites every label's text on apply(), a QColor passing through
 * colourText() first. Both are held as plain pointers and must still exist at each apply().
 */
#include "ui/themedlinks.h"

#include <QCoreApplication>
#include <QLabel>

ThemedLinks::ThemedLinks(const char* context) : m_context(context) {}

void ThemedLinks::add(QLabel* label, const char* sourceTemplate)
{
    m_links.append({label, sourceTemplate});
}

void ThemedLinks::apply(const QColor& colour) const
{
    apply(colourText(colour));
}

void ThemedLinks::apply(const QString& text) const
{
    // arg() replaces every %1 in a template, so a sentence with two links gets the colour in both.
    for (const Link& link : m_links)
        link.label->setText(
            QCoreApplication::translate(m_context, link.sourceTemplate).arg(text, 0, QLatin1Char(' ')));
}

QString ThemedLinks::defaultColourText()
{
    return QStringLiteral("285380");
}

QString ThemedLinks::colourText(const QColor& colour)
{
    // An invalid QColor reads as black here, which gives "ff000000".
    const quint32 argb = 0xff000000u | (quint32(colour.red() & 0xff) << 16) |
                         (quint32(colour.green() & 0xff) << 8) | quint32(colour.blue() & 0xff);
    // The fixed ff on top keeps leading zeros of red: 40, 83, 128 gives "ff285380".
    return QString::number(argb, 16);
}

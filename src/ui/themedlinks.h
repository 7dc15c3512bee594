#ifndef THEMEDLINKS_H
#define THEMEDLINKS_H

#include <QColor>
#include <QString>
#include <QVector>

class QLabel;

// The links of a form that the host colours through the form's clrTitleText property.
//
// Each link is a rich-text label whose text comes from a translatable template: anchors around
// underlined spans with "color:#%1;", alone or inside a sentence. apply() translates every
// template in the order the links were added, in the form's translation context, and puts the
// colour text in place of each %1. Forms apply their links again when the language changes, with
// the colour set last or, before any, with defaultColourText().
class ThemedLinks
{
public:
    explicit ThemedLinks(const char* context);

    // sourceTemplate must outlive the form (a string literal marked with QT_TRANSLATE_NOOP).
    void add(QLabel* label, const char* sourceTemplate);
    void apply(const QColor& colour) const;
    void apply(const QString& colourText) const;

    // "285380", the colour of the links until the form is given one.
    static QString defaultColourText();
    // "ff" followed by red, green and blue as lowercase hex; the colour's alpha is ignored.
    static QString colourText(const QColor& colour);

private:
    struct Link
    {
        QLabel* label;
        const char* sourceTemplate;
    };

    const char* m_context;
    QVector<Link> m_links;
};

#endif // THEMEDLINKS_H

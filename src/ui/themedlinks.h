#ifndef THEMEDLINKS_H
#define THEMEDLINKS_H

#include <QColor>
#include <QString>
#include <QVector>

class QLabel;

// The links of a form that the host colours through the form's clrTitleText property.
//
// Each link is a rich-text label whose text comes from a translatable template: an "about" anchor
// around an underlined span with "color:#%1;". The form fills in its labels' construction texts
// itself (they carry #285380); apply() re-translates every template in the order the links were
// added, in the form's translation context, and puts the colour text in place of %1.
class ThemedLinks
{
public:
    explicit ThemedLinks(const char* context);

    // sourceTemplate must outlive the form (a string literal marked with QT_TRANSLATE_NOOP).
    void add(QLabel* label, const char* sourceTemplate);
    void apply(const QColor& colour) const;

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

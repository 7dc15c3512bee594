#ifndef TUMODESKTOP_NOTICEBAR_H
#define TUMODESKTOP_NOTICEBAR_H

#include <QFrame>

#include <memory>

namespace Ui {
class NoticeBar;
}

// A line of text across the window that tells the user what just went wrong or right, in place of
// a message box: it blocks nothing and stays until the next notice, a change of view or a click
// on its close button. The style sheet colours it by its "kind" property ("info" or "error").
class NoticeBar : public QFrame
{
    Q_OBJECT
    Q_PROPERTY(QString kind READ kind)

public:
    enum class Kind { Info, Error };

    explicit NoticeBar(QWidget* parent = nullptr);
    ~NoticeBar() override;

    void showNotice(Kind kind, const QString& text);
    void clear();

    QString kind() const;
    QString text() const;

private:
    Kind m_kind = Kind::Info;
    std::unique_ptr<Ui::NoticeBar> m_ui;
};

#endif // TUMODESKTOP_NOTICEBAR_H

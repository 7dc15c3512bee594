#ifndef TUMODESKTOP_TESTHOOK_H
#define TUMODESKTOP_TESTHOOK_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

class DesktopWindow;
class QSocketNotifier;

// Lets a test see what a person sees, with --test-hook: reads one command a line from standard
// input and answers each with one line of JSON on standard output. The test acts on the window
// through the display server, as a person would; the hook only tells it what is shown and where.
//
//   state            {"view", "history", "page", "qrCode", "userName", "userId", "notice",
//                     "noticeKind", "guide", "window", "windows"}
//   locate NAME      {"name", "found", "x", "y"}: the centre of the visible widget whose
//                    accessible name is NAME, or of the link with the words NAME inside a
//                    label's sentence, in screen coordinates
//
// Unix only: elsewhere it answers nothing.
class DesktopTestHook : public QObject
{
    Q_OBJECT

public:
    explicit DesktopTestHook(DesktopWindow* window);

private:
    void readInput();
    void answer(const QByteArray& command);
    QJsonObject state() const;
    QJsonObject locate(const QString& name) const;

    DesktopWindow* m_window;
    QSocketNotifier* m_input = nullptr;
    QByteArray m_pending;
    bool m_discarding = false; // the rest of a line that grew too long
};

#endif // TUMODESKTOP_TESTHOOK_H

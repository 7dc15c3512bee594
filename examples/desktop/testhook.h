#ifndef TUMODESKTOP_TESTHOOK_H
#define TUMODESKTOP_TESTHOOK_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

class DesktopWindow;
class QSocketNotifier;
class QThread;

// Lets a test see what a person sees, with --test-hook: reads one command a line from standard
// input and answers each with one line of JSON on standard output. The test acts on the window
// through the display server, as a person would; the hook only tells it what is shown and where.
//
//   state            {"view", "history", "page", "qrCode", "userName", "userId", "notice",
//                     "noticeKind", "guide", "window", "geometry", "windows"}
//   locate NAME      {"name", "found", "x", "y"}: the centre of the visible widget whose
//                    accessible name is NAME, or of the link with the words NAME inside a
//                    label's sentence, in the display's pixels
//
// "geometry" of the state is the window without its frame, {"x", "y", "width", "height"} in the
// display's pixels, for a screenshot of the screen. On Unix standard input is watched by the event
// loop; on Windows, where that cannot wait on a pipe or a console, a thread of the hook reads it.
class DesktopTestHook : public QObject
{
    Q_OBJECT

public:
    explicit DesktopTestHook(DesktopWindow* window);
    ~DesktopTestHook() override;

private:
    void readInput();
    void take(const QByteArray& bytes);
    void answer(const QByteArray& command);
    QJsonObject state() const;
    QJsonObject locate(const QString& name) const;

    DesktopWindow* m_window;
    QSocketNotifier* m_input = nullptr; // Unix
    QThread* m_reader = nullptr;        // Windows
    QByteArray m_pending;
    bool m_discarding = false; // the rest of a line that grew too long
};

#endif // TUMODESKTOP_TESTHOOK_H

#include "testhook.h"

#include "desktopwindow.h"
#include "noticebar.h"

#include <tumoufrmadguide.h>
#include <tumoufrmlogin.h>
#include <tumoufrmusercenter.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QThread>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>

#include <atomic>
#include <functional>
#endif

namespace {

// The longest command line taken; a longer one is dropped whole.
constexpr int kMaxCommandLength = 4096;

QString labelText(const QWidget* form, const char* name)
{
    const auto* label = form ? form->findChild<QLabel*>(QLatin1String(name)) : nullptr;
    return label ? label->text() : QString();
}

QString accessibleName(QWidget* widget)
{
    if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget))
        return face->text(QAccessible::Name);
    return widget->accessibleName();
}

// A point of Qt's screen coordinates in the display's pixels, which differ when the screen is scaled.
QPoint toDisplay(const QPoint& point, const QScreen* screen)
{
    if (!screen)
        return point;
    const QPoint origin = screen->geometry().topLeft(); // the same in both
    return origin + (point - origin) * screen->devicePixelRatio();
}

#ifdef Q_OS_WIN
// Reads standard input in a thread of its own and hands what it reads to its parent's thread, as
// a queued call of take. The read waits in ReadFile; at exit it is cancelled. Where a read cannot
// be cancelled (under wine, a pipe from a Unix program) the thread, which holds nothing but that
// read, is ended as it waits.
class StdinReader : public QThread
{
public:
    StdinReader(QObject* parent, std::function<void(const QByteArray&)> take)
        : QThread(parent), m_receiver(parent), m_take(std::move(take))
    {
    }
    ~StdinReader() override { stop(); }

    void stop()
    {
        requestInterruption();
        HANDLE thread = nullptr;
        // Retried: the thread may be on its way into the next read.
        for (int tries = 0; tries < 10 && !wait(50); ++tries) {
            if (!thread && m_threadId != 0)
                thread = OpenThread(THREAD_TERMINATE, FALSE, m_threadId);
            if (thread)
                CancelSynchronousIo(thread);
        }
        if (thread)
            CloseHandle(thread);
        if (!isFinished()) {
            terminate();
            wait();
        }
    }

protected:
    void run() override
    {
        m_threadId = GetCurrentThreadId();
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        if (!input || input == INVALID_HANDLE_VALUE)
            return;
        char buffer[1024];
        DWORD got = 0;
        // Ends at the end of the input (the test has gone), on an error, or when cancelled.
        while (!isInterruptionRequested() && ReadFile(input, buffer, sizeof buffer, &got, nullptr) &&
               got > 0) {
            const QByteArray bytes(buffer, int(got));
            // Dropped with the parent's queue when it is gone before the call runs.
            QMetaObject::invokeMethod(
                m_receiver, [take = m_take, bytes] { take(bytes); }, Qt::QueuedConnection);
        }
    }

private:
    QObject* const m_receiver;
    const std::function<void(const QByteArray&)> m_take;
    std::atomic<DWORD> m_threadId{0};
};
#endif

// The centre of the link whose words are name inside a one-line rich-text label, such as a link
// within a sentence; a null point when the label has none. Measured with the label's own font and
// placed by its horizontal alignment.
QPoint linkCentre(const QLabel* label, const QString& name)
{
    if (label->wordWrap() || !Qt::mightBeRichText(label->text()))
        return QPoint();
    QTextDocument document;
    document.setHtml(label->text());
    const QString plain = document.toPlainText();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextFragment part = fragment.fragment();
            if (!part.charFormat().isAnchor() || part.text() != name)
                continue;
            const QFontMetrics metrics(label->font());
            const QRect area = label->contentsRect();
            const int width = metrics.horizontalAdvance(plain);
            const Qt::Alignment alignment =
                QStyle::visualAlignment(label->layoutDirection(), label->alignment());
            int left = area.left();
            if (alignment & Qt::AlignHCenter)
                left += (area.width() - width) / 2;
            else if (alignment & Qt::AlignRight)
                left = area.right() - width;
            const int start = metrics.horizontalAdvance(plain.left(part.position()));
            const int end = metrics.horizontalAdvance(plain.left(part.position() + part.length()));
            return QPoint(left + (start + end) / 2, area.center().y());
        }
    }
    return QPoint();
}

} // namespace

DesktopTestHook::DesktopTestHook(DesktopWindow* window) : QObject(window), m_window(window)
{
#ifdef Q_OS_UNIX
    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &DesktopTestHook::readInput);
#endif
#ifdef Q_OS_WIN
    m_reader = new StdinReader(this, [this](const QByteArray& bytes) { take(bytes); });
    m_reader->start();
#endif
}

DesktopTestHook::~DesktopTestHook()
{
#ifdef Q_OS_WIN
    // Before anything of the hook goes: nothing more is read for it.
    static_cast<StdinReader*>(m_reader)->stop();
#endif
}

void DesktopTestHook::readInput()
{
#ifdef Q_OS_UNIX
    char buffer[1024];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
        // The test has gone: nobody asks any more.
        m_input->setEnabled(false);
        return;
    }
    take(QByteArray(buffer, int(got)));
#endif
}

void DesktopTestHook::take(const QByteArray& bytes)
{
    m_pending.append(bytes);
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray command = m_pending.left(end).trimmed();
        m_pending.remove(0, end + 1);
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        answer(command);
    }
    if (m_pending.size() > kMaxCommandLength) {
        m_pending.clear();
        m_discarding = true;
    }
}

void DesktopTestHook::answer(const QByteArray& command)
{
    QJsonObject reply;
    if (command == "state")
        reply = state();
    else if (command.startsWith("locate "))
        reply = locate(QString::fromUtf8(command.mid(7)));
    else
        reply.insert(QStringLiteral("error"), QStringLiteral("unknown command"));
    const QByteArray line = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QJsonObject DesktopTestHook::state() const
{
    QJsonObject state;
    state.insert(QStringLiteral("view"), DesktopWindow::viewName(m_window->view()));
    QJsonArray history;
    for (DesktopWindow::View view : m_window->viewHistory())
        history.append(DesktopWindow::viewName(view));
    state.insert(QStringLiteral("history"), history);

    QString page;
    bool qrCode = false;
    if (const TumoUFrmLogin* login = m_window->loginDialog()) {
        if (const auto* pages = login->findChild<QStackedWidget*>(QStringLiteral("stackedWidget")))
            page = pages->currentWidget() ? pages->currentWidget()->objectName() : QString();
        // The QR code is a picture; the wait before it is an animation.
        if (const auto* area = login->findChild<QLabel*>(QStringLiteral("lblQRCode")))
            qrCode = !area->pixmap(Qt::ReturnByValue).isNull();
    }
    state.insert(QStringLiteral("page"), page);
    state.insert(QStringLiteral("qrCode"), qrCode);
    state.insert(QStringLiteral("userName"), labelText(m_window->userCenter(), "lblUserName"));
    state.insert(QStringLiteral("userId"), labelText(m_window->userCenter(), "lblUserID"));
    const NoticeBar* notice = m_window->notice();
    state.insert(QStringLiteral("notice"), notice->isVisible() ? notice->text() : QString());
    state.insert(QStringLiteral("noticeKind"), notice->kind());
    state.insert(QStringLiteral("guide"), m_window->guide()->isVisible());
    state.insert(QStringLiteral("window"), QString::number(quint64(m_window->winId())));
    // What Qt draws, without the frame the window manager draws (or, without one, nobody).
    const QScreen* screen = m_window->screen();
    const QRect area = m_window->geometry();
    const QPoint topLeft = toDisplay(area.topLeft(), screen);
    const QPoint end = toDisplay(area.topLeft() + QPoint(area.width(), area.height()), screen);
    state.insert(QStringLiteral("geometry"), QJsonObject{{QStringLiteral("x"), topLeft.x()},
                                                         {QStringLiteral("y"), topLeft.y()},
                                                         {QStringLiteral("width"), end.x() - topLeft.x()},
                                                         {QStringLiteral("height"), end.y() - topLeft.y()}});
    int windows = 0;
    for (const QWidget* widget : QApplication::topLevelWidgets())
        windows += widget->isVisible() ? 1 : 0;
    state.insert(QStringLiteral("windows"), windows);
    return state;
}

QJsonObject DesktopTestHook::locate(const QString& name) const
{
    QJsonObject place;
    place.insert(QStringLiteral("name"), name);
    const QList<QWidget*> widgets = m_window->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!widget->isVisible())
            continue;
        QPoint local;
        if (accessibleName(widget) == name)
            local = widget->rect().center();
        else if (const auto* label = qobject_cast<const QLabel*>(widget))
            local = linkCentre(label, name);
        if (local.isNull())
            continue;
        const QPoint centre = toDisplay(widget->mapToGlobal(local), widget->screen());
        place.insert(QStringLiteral("found"), true);
        place.insert(QStringLiteral("x"), centre.x());
        place.insert(QStringLiteral("y"), centre.y());
        return place;
    }
    place.insert(QStringLiteral("found"), false);
    return place;
}

#include "shell/WindowFit.h"

#include <algorithm>
#include <optional>

#include <QDataStream>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QWindow>
#include <QWindowStateChangeEvent>

namespace Talvex
{

namespace
{

// What a stored frame says of the window: its normal frame (without the window manager's border) and whether it
// was maximized.
struct StoredFrame {
    QRect normal;
    bool maximized = false;
};

// Reads what QWidget::saveGeometry() wrote (versions 1 to 3 of its record), whatever screen it was written on;
// nothing when the bytes are not such a record.
std::optional<StoredFrame> storedFrame(const QByteArray &stored)
{
    QDataStream stream(stored);
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    stream >> magic >> major >> minor;
    if (stream.status() != QDataStream::Ok || magic != 0x1D9D0CB || major < 1 || major > 3)
        return std::nullopt;
    QRect frame;
    QRect normal;
    qint32 screenNumber = 0;
    quint8 maximized = 0;
    quint8 fullScreen = 0;
    stream >> frame >> normal >> screenNumber >> maximized >> fullScreen;
    if (stream.status() != QDataStream::Ok || !normal.isValid())
        return std::nullopt;
    return StoredFrame { normal, maximized != 0 };
}

} // namespace

WindowFit::WindowFit(
    QMainWindow *window, QWidget *content, QSettings &settings, QSize minimumContent, QSize defaultContent)
    : QObject(window)
    , m_window(window)
    , m_content(content)
    , m_settings(settings)
    , m_minimumContent(minimumContent)
    , m_defaultContent(defaultContent)
{
    // Until the window manager has framed the window, its title bar is taken to be the style's.
    m_frame = QMargins(0, window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window), 0, 0);
    window->installEventFilter(this);
    m_framePoll.setInterval(100);
    connect(&m_framePoll, &QTimer::timeout, this, &WindowFit::pollFrame);
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &WindowFit::settled);
}

QSize WindowFit::minimumContentFor(QSize preferred, const QRect &available, const QMargins &frame, int menuBarHeight)
{
    const QSize room = available.marginsRemoved(frame).size() - QSize(0, menuBarHeight);
    return preferred.boundedTo(room).expandedTo(QSize(1, 1));
}

QRect WindowFit::fitted(const QRect &wanted, QSize minimum, const QRect &available, const QMargins &frame)
{
    const QRect inner = available.marginsRemoved(frame);
    const QSize size = wanted.size().boundedTo(inner.size()).expandedTo(minimum);
    // Moved in from whichever edge it crosses; a window still larger than the area keeps its top left inside.
    const int x = std::clamp(wanted.x(), inner.left(), std::max(inner.left(), inner.right() + 1 - size.width()));
    const int y = std::clamp(wanted.y(), inner.top(), std::max(inner.top(), inner.bottom() + 1 - size.height()));
    return QRect(QPoint(x, y), size);
}

QScreen *WindowFit::screen() const
{
    if (m_window && m_window->screen())
        return m_window->screen();
    return QGuiApplication::primaryScreen();
}

QMargins WindowFit::frameMargins() const
{
    const QWindow *handle = m_window ? m_window->windowHandle() : nullptr;
    return handle && handle->isVisible() ? handle->frameMargins() : QMargins();
}

int WindowFit::menuBarHeight() const
{
    return m_window && m_window->menuWidget() ? m_window->menuWidget()->sizeHint().height() : 0;
}

QSize WindowFit::minimumWindow() const
{
    return m_content ? m_content->minimumSize() + QSize(0, menuBarHeight()) : QSize(1, 1);
}

void WindowFit::applyMinimum()
{
    QScreen *current = screen();
    if (!m_content || !current)
        return;
    m_content->setMinimumSize(
        minimumContentFor(m_minimumContent, current->availableGeometry(), m_frame, menuBarHeight()));
    // The window takes its new minimum now, not at its next layout, so that it can be fitted at once.
    if (m_window->layout())
        m_window->layout()->activate();
}

void WindowFit::fitIntoScreen()
{
    QScreen *current = screen();
    if (!m_window || !current)
        return;
    // A maximized or full-screen window is placed by the window manager.
    if (m_window->windowState() & (kWide | Qt::WindowMinimized))
        return;
    const QRect now = m_window->geometry();
    const QRect target = fitted(now, minimumWindow(), current->availableGeometry(), m_frame);
    if (target != now)
        m_window->setGeometry(target);
}

void WindowFit::restore()
{
    if (!m_window)
        return;
    const QByteArray stored = m_settings.value(QString::fromLatin1(kGeometryKey)).toByteArray();
    bool maximized = false;
    std::optional<QRect> wanted;
    if (!stored.isEmpty() && m_window->restoreGeometry(stored)) {
        maximized = m_window->windowState().testFlag(Qt::WindowMaximized);
        wanted = maximized ? m_window->normalGeometry() : m_window->geometry();
        // The photo review's full screen is left when the application quits; it never comes back at a start.
        m_window->setWindowState(Qt::WindowNoState);
    } else if (const std::optional<StoredFrame> frame = storedFrame(stored)) {
        // Qt refuses a frame stored on a screen more than a quarter narrower or wider than this one (a laptop taken
        // to a monitor and back); the state and the normal frame are still the user's, and the frame is fitted
        // below like any other.
        maximized = frame->maximized;
        wanted = frame->normal;
    }
    applyMinimum();
    QScreen *current = screen();
    if (!current)
        return;
    const QRect available = current->availableGeometry();
    const QSize minimum = minimumWindow();
    QRect target;
    if (wanted && wanted->isValid()) {
        target = fitted(*wanted, minimum, available, m_frame);
    } else {
        target = fitted(QRect(QPoint(), m_defaultContent + QSize(0, menuBarHeight())), minimum, available, m_frame);
        target.moveCenter(available.marginsRemoved(m_frame).center());
    }
    m_window->setGeometry(target);
    if (maximized)
        m_window->setWindowState(Qt::WindowMaximized);
}

void WindowFit::save()
{
    if (m_window)
        m_settings.setValue(QString::fromLatin1(kGeometryKey), m_window->saveGeometry());
}

void WindowFit::watchScreen()
{
    QWindow *handle = m_window ? m_window->windowHandle() : nullptr;
    if (!handle || m_screen)
        return;
    connect(handle, &QWindow::screenChanged, this, &WindowFit::screenChanged);
    screenChanged();
}

void WindowFit::screenChanged()
{
    if (m_screen)
        disconnect(m_screen, nullptr, this, nullptr);
    m_screen = screen();
    if (m_screen)
        connect(m_screen, &QScreen::availableGeometryChanged, this, &WindowFit::screenChanged);
    applyMinimum();
    fitIntoScreen();
}

bool WindowFit::eventFilter(QObject *watched, QEvent *event)
{
    // The window (this object's parent) is compared as the QObject it is: while it is being destroyed it is no
    // longer a QMainWindow, and nothing of it is fitted then.
    if (watched != parent() || !qobject_cast<QMainWindow *>(watched))
        return false;
    switch (event->type()) {
    case QEvent::Show:
        watchScreen();
        // The window manager frames the window a moment after it is shown, without an event that says so.
        m_framePolls = 0;
        m_framePoll.start();
        [[fallthrough]];
    case QEvent::Move:
    case QEvent::Resize:
        if (m_settle.isActive())
            m_settle.start();
        else
            learnFrame();
        break;
    case QEvent::WindowStateChange: {
        // Back from maximized or full screen, the window manager gives the window its normal frame again, but only
        // after it has told the new state, and in steps: the geometry the window has now is still the wide one.
        // The window is fitted once its frame has stopped changing.
        const Qt::WindowStates before = static_cast<QWindowStateChangeEvent *>(event)->oldState();
        if (m_window->isVisible() && (before & kWide) && !(m_window->windowState() & (kWide | Qt::WindowMinimized)))
            m_settle.start();
        break;
    }
    default:
        break;
    }
    return false;
}

void WindowFit::pollFrame()
{
    if (++m_framePolls >= kFramePolls)
        m_framePoll.stop();
    learnFrame();
}

void WindowFit::learnFrame()
{
    // A maximized or full-screen window's frame is not a normal window's (a window manager takes its borders away),
    // and while the window comes back from either, the frame it reports may still be the wide one.
    if (!m_window || (m_window->windowState() & (kWide | Qt::WindowMinimized)) || m_settle.isActive())
        return;
    // The real frame, once the window manager has told it: the window is fitted again with it.
    const QMargins real = frameMargins();
    if (real.isNull())
        return;
    m_framePoll.stop();
    if (real == m_frame)
        return;
    m_frame = real;
    applyMinimum();
    fitIntoScreen();
}

void WindowFit::settled()
{
    learnFrame();
    fitIntoScreen();
}

} // namespace Talvex

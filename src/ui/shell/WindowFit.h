#pragma once

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>

class QMainWindow;
class QScreen;
class QSettings;
class QWidget;

namespace Talvex
{

/// Keeps the main window on its screen: it opens inside the screen's available area at its last frame and
/// maximized state (or at the default size, centred), and the content's minimum size gives way where that area
/// is smaller than the minimum, so that a window never hides its own footer and controls below the screen edge.
/// The window's frame is not remembered by the platform here: it is stored in the settings when the
/// application quits.
class WindowFit : public QObject
{
public:
    /// The settings key of the stored frame (the window's saveGeometry()).
    static constexpr const char *kGeometryKey = "windowGeometry";

    /// `content` is the window's central widget, whose minimum is `minimumContent` where the screen allows it;
    /// the window opens with `defaultContent` when nothing is stored.
    WindowFit(QMainWindow *window, QWidget *content, QSettings &settings, QSize minimumContent, QSize defaultContent);

    /// Places the window before it is first shown: the stored frame and state (also when they were stored on a
    /// screen of another width), else the default size centred on the primary screen; both fitted into the
    /// screen's available area.
    void restore();
    /// Stores the window's frame and maximized state.
    void save();

    /// The content's minimum on a screen whose available area is `available`, for a window frame of `frame` and
    /// a menu bar `menuBarHeight` high: `preferred`, made smaller where the area is smaller.
    static QSize minimumContentFor(QSize preferred, const QRect &available, const QMargins &frame, int menuBarHeight);
    /// Where a window whose content area (frame excluded) would be `wanted` goes inside `available`: no larger
    /// than the area leaves room for, no smaller than `minimum`, moved inside where it would stick out.
    static QRect fitted(const QRect &wanted, QSize minimum, const QRect &available, const QMargins &frame);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QScreen *screen() const;
    QMargins frameMargins() const;
    int menuBarHeight() const;
    QSize minimumWindow() const;
    void pollFrame();
    void learnFrame();
    void settled();
    void applyMinimum();
    void fitIntoScreen();
    void watchScreen();
    void screenChanged();

    QPointer<QMainWindow> m_window;
    QPointer<QWidget> m_content;
    QSettings &m_settings;
    QSize m_minimumContent;
    QSize m_defaultContent;
    // The frame the window was last fitted with: an estimate until the window manager tells the real one.
    QMargins m_frame;
    // Asked again every 100 ms after the window is shown, for at most two seconds.
    static constexpr int kFramePolls = 20;
    QTimer m_framePoll;
    int m_framePolls = 0;
    QPointer<QScreen> m_screen;
    static constexpr Qt::WindowStates kWide = Qt::WindowMaximized | Qt::WindowFullScreen;
    // Back from a wide state, the window is fitted once this long has passed without a move or resize.
    static constexpr int kSettleMilliseconds = 250;
    QTimer m_settle;
};

} // namespace Talvex

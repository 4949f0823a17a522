// The workspace's footer: the status line with the model's progress and messages, and the elided label it uses.
#pragma once

#include <QString>
#include <QWidget>

#include "AppModel.h"
#include "foundation/Theme.h"

class QLabel;
class QProgressBar;
class QTimer;

namespace Talvex
{

/// A one-line text in `muted`, shortened in the middle when it does not fit (the footer's status).
class ElidedLabel : public QWidget
{
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    /// The text as drawn at the present width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
};

/// The status line under the workspace: the disk and version, then the progress and activity of the model's work
/// while it is busy, else its last message or how annotations are kept (stars only in the application where the support
/// folder takes no new files).
class WorkspaceFooter : public FilledBox
{
public:
    explicit WorkspaceFooter(AppModel &model, QWidget *parent = nullptr);

    /// Follows the model's busy state, progress, activity, message, rating write-back and support folder.
    void refresh();
    /// Follows a progress report of the running work: the bar at once, the activity text at most once a frame.
    void refreshProgress();

private:
    /// Shows the activity text; the label's size changes, and lays the window out again, only when the text needs
    /// another width (a counter gaining a digit), never for a counter that merely counts on.
    void showActivity(const QString &text);

    AppModel &m_model;
    QProgressBar *m_progress = nullptr;
    ElidedLabel *m_status = nullptr;
    QWidget *m_busyStatus = nullptr;
    QLabel *m_activity = nullptr;
    // Holds the activity text's next change back until a frame has passed since the last one.
    QTimer *m_activityPace = nullptr;
    bool m_activityPending = false;
    // The activity text the label's width was measured for, each digit as a zero.
    QString m_activityShape;
};

} // namespace Talvex

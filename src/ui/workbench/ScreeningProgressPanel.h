// The progress panel of a screening run.
#pragma once

#include <vector>

#include <QStringList>
#include <QWidget>

#include "workbench/WorkbenchPanelTexts.h"

class QAbstractButton;
class QLabel;
class QProgressBar;
class QPushButton;

namespace Talvex
{

class AppModel;

/// A screening run's state: running or finished, status, counts, elapsed time, rate, time left, the photos
/// flagged per cue, cancel during the run, close afterwards and the way into the similar-photo stacks.
class ScreeningProgressPanel : public QWidget
{
    Q_OBJECT

public:
    explicit ScreeningProgressPanel(AppModel &model, QWidget *parent = nullptr);

    /// The texts a user sees, top to bottom (hidden ones left out).
    QStringList visibleTexts() const;
    QPushButton *cancelButton() const { return m_cancel; }
    QAbstractButton *closeButton() const { return m_close; }
    QPushButton *duplicatesButton() const { return m_duplicates; }

public Q_SLOTS:
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppModel &m_model;
    // The header's symbol: the viewfinder while a run lasts, a check mark after it.
    QWidget *m_glyph = nullptr;
    QLabel *m_title = nullptr;
    QPushButton *m_cancel = nullptr;
    QAbstractButton *m_close = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_counts = nullptr;
    QLabel *m_done = nullptr;
    QLabel *m_elapsed = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_rate = nullptr;
    QLabel *m_remaining = nullptr;
    std::vector<QLabel *> m_cues;
    QPushButton *m_duplicates = nullptr;
    QProgressBar *m_waiting = nullptr;
};

} // namespace Talvex

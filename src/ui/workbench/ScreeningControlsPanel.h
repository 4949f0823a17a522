// The control row of the screening: cue filter, settings popover and start button.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QPushButton;
class QToolButton;

namespace Talvex
{

class AppModel;

/// The control row of the right-hand column: the screening cue filter, the settings popover and the start
/// button.
class ScreeningControlsPanel : public QWidget
{
    Q_OBJECT

public:
    explicit ScreeningControlsPanel(AppModel &model, QWidget *parent = nullptr);

    /// The cue filter values in picker order; "全部" shows as "初筛：全部".
    static const QStringList &cueFilters();

    QComboBox *cuePicker() const { return m_picker; }
    QToolButton *settingsButton() const { return m_settings; }
    QPushButton *startButton() const { return m_start; }
    /// The settings popover while it is open; null otherwise.
    QWidget *settingsPopover() const { return m_popover; }
    bool showSettings() const { return m_popover != nullptr; }
    void setShowSettings(bool show);

public Q_SLOTS:
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppModel &m_model;
    QComboBox *m_picker = nullptr;
    QToolButton *m_settings = nullptr;
    QPushButton *m_start = nullptr;
    QPointer<QWidget> m_popover;
};

} // namespace Talvex

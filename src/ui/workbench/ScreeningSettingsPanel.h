// The settings panel of the next screening run.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include <QScrollArea>
#include <QString>

#include "PhotoScreening.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace Talvex
{

class AppModel;

/// The settings of the next screening run: four checks and five thresholds, written straight into
/// `AppModel::screeningSettings` (which stores them). Slider values are stored rounded to their step. Showing
/// the model's values writes nothing back. Disabled while a run is in flight.
class ScreeningSettingsPanel : public QScrollArea
{
    Q_OBJECT

public:
    explicit ScreeningSettingsPanel(AppModel &model, QWidget *parent = nullptr);

    /// `value` moved to the nearest step of `minimum` + n × `step` within the range, with the step's decimals
    /// (0.35, never 0.35000000000000003).
    static double snapped(double value, double minimum, double maximum, double step);

    QSlider *slider(const QString &title) const;
    QCheckBox *toggle(const QString &title) const;
    QLabel *valueText(const QString &title) const;
    QPushButton *restoreButton() const { return m_restore; }

public Q_SLOTS:
    void refresh();

private:
    struct SliderRow {
        QWidget *row = nullptr;
        QSlider *slider = nullptr;
        QLabel *value = nullptr;
        double PhotoScreening::Settings::*field = nullptr;
        double minimum = 0;
        double maximum = 0;
        double step = 1;
        QString format;
        double scale = 1;
    };
    QWidget *sliderRow(const QString &title, double PhotoScreening::Settings::*field, double minimum, double maximum,
        double step, const QString &format, double scale);
    QCheckBox *toggleRow(const QString &title, bool PhotoScreening::Settings::*field);
    QLabel *note(const QString &text);

    AppModel &m_model;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QPushButton *m_restore = nullptr;
    std::map<QString, SliderRow> m_sliders;
    std::map<QString, std::pair<QCheckBox *, bool PhotoScreening::Settings::*>> m_toggles;
    std::vector<std::pair<QWidget *, bool PhotoScreening::Settings::*>> m_dependent;
    bool m_applying = false;
};

} // namespace Talvex

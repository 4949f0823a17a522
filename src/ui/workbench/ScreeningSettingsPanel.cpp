// The settings panel of the next screening run.
#include "workbench/ScreeningSettingsPanel.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "workbench/WorkbenchElements.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// The format must take exactly one double. For example, "%.0f%%" with 0.35 × 100 gives "35%".
QString formatValue(const QString &format, double value)
{
    // Numbers are shown in the C locale, never the user's.
    return QString::asprintf(format.toLatin1().constData(), value);
}

} // namespace

// A non-finite input falls to minimum. The value is then clamped and rounded to a whole number of
// steps. For example, 0.37 with minimum 0.05 and step 0.05 gives (0.32 / 0.05) = 6.4, which rounds
// to 6 steps.
double ScreeningSettingsPanel::snapped(double value, double minimum, double maximum, double step)
{
    if (!std::isfinite(value))
        value = minimum;
    const double steps = std::round((std::clamp(value, minimum, maximum) - minimum) / step);
    // The step's own decimals: 0.05 → 2, 1 → 0; the value is then the double nearest that decimal text.
    int decimals = 0;
    // The search for the step's decimals stops at 6. For step 0.05, ×10 gives 0.5 (not whole) and
    // ×100 gives 5 (whole), so decimals = 2.
    while (
        decimals < 6 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-9)
        ++decimals;
    const double scale = std::pow(10.0, decimals);
    // Rounding at the step's decimals turns 0.05 + 6 × 0.05 into 0.35. The clamp that follows
    // keeps that rounding inside the range.
    const double result = std::round((minimum + steps * step) * scale) / scale;
    return std::clamp(result, minimum, maximum);
}

// Appends a wrapped, muted label to m_layout, so it needs m_layout set first. The constructor does
// this before any row is added.
QLabel *ScreeningSettingsPanel::note(const QString &text)
{
    auto *label = makeLabel(text, uiFont(10), Theme::muted(), true);
    m_layout->addWidget(label);
    return label;
}

// The check's handler writes one bool field through the member pointer. Its title is the key for
// toggle(), so titles must differ between rows.
QCheckBox *ScreeningSettingsPanel::toggleRow(const QString &title, bool PhotoScreening::Settings::*field)
{
    auto *box = new QCheckBox(title);
    box->setFont(uiFont(12));
    // Reads the current settings, flips one field and writes the whole struct back. While refresh
    // is setting the box, m_applying makes this a no-op.
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
        if (m_applying)
            return;
        PhotoScreening::Settings settings = m_model.screeningSettings();
        settings.*field = on;
        m_model.setScreeningSettings(settings);
    });
    m_layout->addWidget(box);
    m_toggles.emplace(title, std::pair { box, field });
    return box;
}

QWidget *ScreeningSettingsPanel::sliderRow(const QString &title, double PhotoScreening::Settings::*field,
    double minimum, double maximum, double step, const QString &format, double scale)
{
    SliderRow row { new QWidget, new QSlider(Qt::Horizontal), nullptr, field, minimum, maximum, step, format, scale };
    auto *layout = new QVBoxLayout(row.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *top = new QHBoxLayout;
    top->addWidget(makeLabel(title, uiFont(11), Theme::text()));
    top->addStretch(1);
    row.value = makeLabel(QString(), uiFont(11, QFont::Normal, true), Theme::muted());
    top->addWidget(row.value);
    layout->addLayout(top);
    // Slider positions are whole step counts from 0 to n, and position p means minimum + p × step.
    // For example, 0.05…0.8 at 0.05 gives positions 0–15.
    row.slider->setRange(0, static_cast<int>(std::lround((maximum - minimum) / step)));
    row.slider->setSingleStep(1);
    row.slider->setPageStep(1);
    row.slider->setAccessibleName(title);
    QPalette palette = row.slider->palette();
    palette.setColor(QPalette::Highlight, Theme::accent());
    row.slider->setPalette(palette);
    layout->addWidget(row.slider);
    // The handler captures the title, not the local row, and looks the row up in m_sliders when it
    // fires. It cannot fire before the emplace below.
    connect(row.slider, &QSlider::valueChanged, this, [this, title](int position) {
        if (m_applying)
            return;
        const SliderRow &entry = m_sliders.at(title);
        PhotoScreening::Settings settings = m_model.screeningSettings();
        settings.*entry.field
            = snapped(entry.minimum + position * entry.step, entry.minimum, entry.maximum, entry.step);
        // An unchanged value is not written back, so the model emits no change when the slider
        // moves within one snapped step.
        if (settings == m_model.screeningSettings())
            return;
        m_model.setScreeningSettings(settings);
    });
    m_layout->addWidget(row.row);
    m_sliders.emplace(title, row);
    return row.row;
}

ScreeningSettingsPanel::ScreeningSettingsPanel(AppModel &model, QWidget *parent)
    : QScrollArea(parent)
    , m_model(model)
{
    // Fixed popover size. The vertical scroll bar always shows and the horizontal one never does,
    // so the content width stays constant.
    setFixedSize(390, 610);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_content = new QWidget;
    new TokenTint(m_content, Theme::Token::Panel, TokenTint::Part::Fill);
    auto *outer = new QVBoxLayout(m_content);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(16);
    // m_layout has to be set before note, toggleRow and sliderRow, which all append to it.
    m_layout = outer;

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(new Eyebrow(u"SCREENING / PREFERENCES"_s));
    titles->addWidget(makeLabel(u"初筛设置"_s, uiFont(17, QFont::DemiBold), Theme::text()));
    header->addLayout(titles);
    header->addStretch(1);
    m_restore = new QPushButton(u"恢复默认"_s);
    m_restore->setAutoDefault(false);
    connect(
        m_restore, &QPushButton::clicked, this, [this] { m_model.setScreeningSettings(PhotoScreening::Settings {}); });
    header->addWidget(m_restore, 0, Qt::AlignTop);
    m_layout->addLayout(header);

    using S = PhotoScreening::Settings;
    note(u"调整后需重新初筛。阈值适用于本软件，不能与其他软件的数值直接比较。"_s);
    m_layout->addWidget(divider());
    toggleRow(u"曝光线索"_s, &S::exposure);
    // Each dependent widget is paired with its check's field, and refresh hides the widget while
    // that check is off.
    m_dependent.emplace_back(
        sliderRow(u"高亮面积阈值"_s, &S::brightArea, 0.05, 0.8, 0.05, u"%.0f%%"_s, 100), &S::exposure);
    m_dependent.emplace_back(
        sliderRow(u"深暗面积阈值"_s, &S::darkArea, 0.05, 0.8, 0.05, u"%.0f%%"_s, 100), &S::exposure);
    m_dependent.emplace_back(note(u"面积阈值越低，提示越多。依据预览，不等同于 RAW 可恢复范围。"_s), &S::exposure);
    m_layout->addWidget(divider());
    toggleRow(u"模糊线索"_s, &S::blur);
    // A 2–60 range at step 1 gives slider positions 0–58.
    m_dependent.emplace_back(sliderRow(u"低细节阈值"_s, &S::blurThreshold, 2, 60, 1, u"%.0f"_s, 1), &S::blur);
    m_dependent.emplace_back(note(u"数值越高，提示越多；纯色、浅景深和低纹理画面容易误判。"_s), &S::blur);
    m_layout->addWidget(divider());
    toggleRow(u"闭眼线索"_s, &S::blink);
    m_dependent.emplace_back(sliderRow(u"眼部开合阈值"_s, &S::eyeThreshold, 0.05, 0.25, 0.01, u"%.2f"_s, 1), &S::blink);
    m_dependent.emplace_back(
        note(u"数值越高，提示越多。侧脸、小人脸和遮挡可能无法判断；尚需真实人像验证。"_s), &S::blink);
    m_layout->addWidget(divider());
    toggleRow(u"相似照片分组"_s, &S::duplicates);
    // A 0–8 range at step 1 gives slider positions 0–8.
    m_dependent.emplace_back(sliderRow(u"相似距离"_s, &S::duplicateDistance, 0, 8, 1, u"%.0f"_s, 1), &S::duplicates);
    m_dependent.emplace_back(note(u"数值越高，分组越宽松；相似不等于重复或废片。"_s), &S::duplicates);
    note(u"停用某项后，未命中其他线索的照片仍列入“未能分析”，不会当作完全正常。"_s);
    m_layout->addStretch(1);
    setWidget(m_content);

    // Refresh also runs on a change of busy, because that decides whether the content is enabled.
    connect(&m_model, &AppModel::screeningSettingsChanged, this, &ScreeningSettingsPanel::refresh);
    connect(&m_model, &AppModel::screeningBusyChanged, this, &ScreeningSettingsPanel::refresh);
    refresh();
}

// The setChecked and setValue calls below emit toggled and valueChanged. m_applying keeps those
// handlers from writing to the model.
void ScreeningSettingsPanel::refresh()
{
    // Showing the model's values must not write them back.
    m_applying = true;
    const PhotoScreening::Settings &settings = m_model.screeningSettings();
    for (auto &[title, entry] : m_toggles)
        entry.first->setChecked(settings.*entry.second);
    for (auto &[title, row] : m_sliders) {
        const double value = settings.*row.field;
        // The stored value maps back to a position. For example, 0.35 gives (0.35 − 0.05) / 0.05 =
        // 6, and the value is clamped first so out-of-range settings sit at an end.
        row.slider->setValue(
            static_cast<int>(std::lround((std::clamp(value, row.minimum, row.maximum) - row.minimum) / row.step)));
        // The label shows the model's value times the row's scale, without the clamp applied to
        // the slider.
        row.value->setText(formatValue(row.format, value * row.scale));
    }
    for (const auto &[widget, field] : m_dependent)
        widget->setVisible(settings.*field);
    // The restore button lives inside m_content, so it is disabled during a run along with every
    // other control.
    m_content->setEnabled(!m_model.screeningBusy());
    m_applying = false;
}

// Returns null for a title no row was built with.
QSlider *ScreeningSettingsPanel::slider(const QString &title) const
{
    const auto found = m_sliders.find(title);
    return found == m_sliders.end() ? nullptr : found->second.slider;
}

QCheckBox *ScreeningSettingsPanel::toggle(const QString &title) const
{
    const auto found = m_toggles.find(title);
    return found == m_toggles.end() ? nullptr : found->second.first;
}

QLabel *ScreeningSettingsPanel::valueText(const QString &title) const
{
    const auto found = m_sliders.find(title);
    return found == m_sliders.end() ? nullptr : found->second.value;
}

} // namespace Talvex

// The progress panel of a screening run.
#include "workbench/ScreeningProgressPanel.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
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

QStringList visibleLabelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QWidget *child : root->findChildren<QWidget *>()) {
        if (!child->isVisibleTo(root))
            continue;
        if (const auto *label = qobject_cast<const QLabel *>(child); label && !label->text().isEmpty())
            texts << label->text();
        else if (const auto *button = qobject_cast<const QAbstractButton *>(child); button && !button->text().isEmpty())
            texts << button->text();
    }
    return texts;
}

} // namespace

// Builds the header (glyph, title, cancel and close), the status line, the counts block and the
// waiting bar, then connects the model's signals and calls refresh once so the first paint already
// matches the model.
ScreeningProgressPanel::ScreeningProgressPanel(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 17);
    layout->setSpacing(9);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_glyph = new GlyphLabel(u"viewfinder"_s, 18, &Theme::accent);
    header->addWidget(m_glyph);
    m_title = makeLabel(QString(), uiFont(12, QFont::DemiBold), Theme::text());
    header->addWidget(m_title);
    header->addStretch(1);
    m_cancel = new QPushButton(u"取消"_s);
    m_cancel->setFont(uiFont(10));
    m_cancel->setAutoDefault(false);
    // Cancelling only asks the model. Refresh later greys the button while the status text starts
    // with the stopping prefix, so it cannot be pressed twice.
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_model.cancelScreening(); });
    header->addWidget(m_cancel);
    m_close = new SmallIconButton(u"xmark"_s, u"关闭初筛进度"_s, [this] { m_model.setShowScreeningProgress(false); });
    header->addWidget(m_close);
    layout->addLayout(header);

    m_status = makeLabel(QString(), uiFont(10), Theme::muted(), true);
    // Caps the wrapped status at two lines plus 2 px, so a long message is clipped rather than
    // pushing the counts down.
    m_status->setMaximumHeight(QFontMetrics(m_status->font()).lineSpacing() * 2 + 2);
    layout->addWidget(m_status);

    // Everything that needs a known total lives in this one container, so refresh can show or hide
    // it as a unit.
    m_counts = new QWidget;
    auto *counts = new QVBoxLayout(m_counts);
    counts->setContentsMargins(0, 0, 0, 0);
    counts->setSpacing(9);
    auto *countRow = new QHBoxLayout;
    m_done = makeLabel(QString(), uiFont(11, QFont::Medium, true), Theme::text());
    m_elapsed = makeLabel(QString(), uiFont(10), Theme::muted());
    countRow->addWidget(m_done);
    countRow->addStretch(1);
    countRow->addWidget(m_elapsed);
    counts->addLayout(countRow);
    m_bar = new QProgressBar;
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Highlight, Theme::accent());
    m_bar->setPalette(barPalette);
    counts->addWidget(m_bar);
    auto *rateRow = new QHBoxLayout;
    m_rate = makeLabel(QString(), uiFont(10), Theme::muted());
    m_remaining = makeLabel(QString(), uiFont(10), Theme::muted());
    rateRow->addWidget(m_rate);
    rateRow->addStretch(1);
    rateRow->addWidget(m_remaining);
    counts->addLayout(rateRow);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    // Six cells fill a 3 × 2 grid with row i / 2 and column i % 2. For example, i = 4 lands in row
    // 2, column 0. That cell is the duplicates button, and m_cues gets a null entry there so its
    // indices 0–5 still match the grid. Refresh never writes m_cues[4].
    for (int i = 0; i < 6; ++i) {
        if (i == 4) {
            m_duplicates = new QPushButton;
            m_duplicates->setFlat(true);
            m_duplicates->setFont(uiFont(10));
            m_duplicates->setToolTip(u"查看按组折叠的相似照片"_s);
            m_duplicates->setStyleSheet(u"QPushButton { text-align: left; padding: 0; border: none; }"_s);
            m_duplicates->setAutoDefault(false);
            setTextColor(m_duplicates, Theme::muted());
            // Opening the similar-photo stacks leaves any active group, switches the list filter
            // to duplicates and empties the selection.
            connect(m_duplicates, &QPushButton::clicked, this, [this] {
                m_model.setActiveGroupID(std::nullopt);
                m_model.setScreeningFilter(WorkbenchText::kDuplicates);
                m_model.setSelectedIDs({});
            });
            grid->addWidget(m_duplicates, i / 2, i % 2, Qt::AlignLeft);
            m_cues.push_back(nullptr);
            continue;
        }
        QLabel *cue = makeLabel(QString(), uiFont(10), Theme::muted());
        grid->addWidget(cue, i / 2, i % 2, Qt::AlignLeft);
        m_cues.push_back(cue);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    counts->addLayout(grid);
    layout->addWidget(m_counts);

    // A range of 0–0 makes QProgressBar show its busy animation. It stands in for the counts until
    // a total is known.
    m_waiting = new QProgressBar;
    m_waiting->setRange(0, 0);
    m_waiting->setTextVisible(false);
    m_waiting->setFixedSize(60, 6);
    layout->addWidget(m_waiting);

    // Every listed signal reruns the whole refresh. Refresh reads all of its state from the model,
    // so the order in which these signals arrive does not matter.
    for (const auto signal : { &AppModel::screeningBusyChanged, &AppModel::screeningStatusChanged,
             &AppModel::screeningProgressChanged, &AppModel::screeningElapsedChanged,
             &AppModel::screeningSettingsChanged, &AppModel::screeningUsedSettingsChanged,
             &AppModel::screeningDuplicateIDsChanged, &AppModel::screeningProjectIDChanged, &AppModel::projectChanged })
        connect(&m_model, signal, this, &ScreeningProgressPanel::refresh);
    refresh();
}

void ScreeningProgressPanel::refresh()
{
    const bool busy = m_model.screeningBusy();
    // m_glyph is stored as a QWidget but is always created as a GlyphLabel in the constructor,
    // which is what makes this cast hold.
    static_cast<GlyphLabel *>(m_glyph)->setGlyph(busy ? u"viewfinder"_s : u"checkmark.circle"_s);
    m_title->setText(busy ? u"本地初筛进行中"_s : u"本地初筛"_s);
    m_cancel->setVisible(busy);
    m_cancel->setEnabled(!m_model.screeningStatus().startsWith(u"正在停止"_s));
    m_close->setVisible(!busy);
    m_status->setText(m_model.screeningStatus());

    const std::optional<PhotoScreening::Progress> &progress = m_model.screeningProgress();
    // With no progress, or a total of 0, the counts are hidden. During a run the indeterminate bar
    // takes their place. The early return leaves the hidden labels holding their previous texts.
    const bool counted = progress && progress->total > 0;
    m_counts->setVisible(counted);
    m_waiting->setVisible(!counted && busy);
    if (!counted)
        return;

    const double elapsed = m_model.screeningElapsed();
    m_done->setText(QString::number(progress->completed) + u" / "_s + QString::number(progress->total));
    m_elapsed->setText(QString::asprintf("%.1f", elapsed) + u" 秒"_s);
    // QProgressBar takes an int, so the range is capped at INT_MAX and completed is clamped into
    // 0…total.
    m_bar->setRange(0, static_cast<int>(std::min<qint64>(progress->total, INT_MAX)));
    m_bar->setValue(static_cast<int>(std::clamp<qint64>(progress->completed, 0, progress->total)));
    // The rate only appears after 0.3 s, when it has settled. For example, 150 photos in 12.0 s
    // gives "12.5 张 / 秒".
    m_rate->setText(elapsed > 0.3
            ? QString::asprintf("%.1f", static_cast<double>(progress->completed) / elapsed) + u" 张 / 秒"_s
            : QString());
    // Time left is the elapsed time scaled by remaining over completed, truncated to whole
    // seconds. For example, 40 of 200 done in 10 s gives 10 × 160 / 40 = 40 s. It is only shown
    // while busy, after more than 2 photos and before the last.
    if (busy && progress->completed > 2 && progress->completed < progress->total) {
        const auto left = static_cast<qint64>(elapsed * static_cast<double>(progress->total - progress->completed)
            / static_cast<double>(progress->completed));
        m_remaining->setText(u"约剩 "_s + QString::number(left) + u" 秒"_s);
    } else {
        m_remaining->setText(QString());
    }

    // During a run the cells follow the settings the run started with; afterwards those of the run shown.
    const PhotoScreening::Settings &settings = busy ? m_model.screeningSettings() : m_model.screeningUsedSettings();
    // A cue that was switched off shows an em dash instead of a count, so a zero is not mistaken
    // for "checked, nothing found".
    const auto cell = [](const QString &label, bool on, qint64 value) -> QString {
        return label + u"  "_s + (on ? QString::number(value) : u"—"_s);
    };
    m_cues[0]->setText(cell(u"过曝"_s, settings.exposure, progress->bright));
    m_cues[1]->setText(cell(u"欠曝"_s, settings.exposure, progress->dark));
    m_cues[2]->setText(cell(u"模糊"_s, settings.blur, progress->blur));
    m_cues[3]->setText(cell(u"闭眼"_s, settings.blink, progress->blink));
    m_cues[5]->setText(cell(u"解码失败"_s, true, progress->failed));
    // While running, the duplicate count reads as in progress. Afterwards it is the number of IDs
    // the model grouped, or a dash when grouping was off.
    const QString duplicates = busy ? u"整理中"_s
        : settings.duplicates       ? QString::number(m_model.screeningDuplicateIDs().size())
                                    : u"—"_s;
    m_duplicates->setText(u"重复  "_s + duplicates);
    const std::optional<QString> openID
        = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    // The stacks can only be opened after a run with grouping on, and only while the run's project
    // ID equals the open project's.
    m_duplicates->setEnabled(!busy && settings.duplicates && m_model.screeningProjectID() == openID);
}

QStringList ScreeningProgressPanel::visibleTexts() const { return visibleLabelTexts(this); }

// Paints a translucent sidebar fill with a one-pixel line along the bottom edge as a separator.
void ScreeningProgressPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::withAlpha(Theme::sidebar(), 0.65));
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::line());
}

} // namespace Talvex

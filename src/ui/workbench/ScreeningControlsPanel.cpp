// The control row of the screening.
#include "workbench/ScreeningControlsPanel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "workbench/ScreeningSettingsPanel.h"
#include "workbench/WorkbenchElements.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// This order is the picker's item order, and refresh maps the model's filter back to an index in
// this list.
const QStringList &ScreeningControlsPanel::cueFilters()
{
    static const QStringList filters { u"全部"_s, u"正常"_s, u"过曝"_s, u"欠曝"_s, u"模糊"_s, u"闭眼"_s, u"重复"_s,
        u"未能分析"_s };
    return filters;
}

ScreeningControlsPanel::ScreeningControlsPanel(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 11);
    layout->setSpacing(6);
    layout->addStretch(1);
    m_picker = new QComboBox;
    m_picker->setFont(uiFont(10));
    m_picker->setFixedWidth(116);
    m_picker->setAccessibleName(u"初筛分类"_s);
    m_picker->setToolTip(u"按初筛线索分类；各类可重叠，正常表示未发现线索，不保证没有问题"_s);
    // Each item's data is the bare filter and only the display text of the all entry gets the
    // prefix, so the model receives a name from this list.
    for (const QString &filter : cueFilters())
        m_picker->addItem(filter == ModelText::kScreeningAll ? u"初筛："_s + filter : filter, filter);
    // activated fires only on a user's choice, so refresh setting the index never sends the filter
    // back to the model.
    connect(m_picker, &QComboBox::activated, this,
        [this](int index) { m_model.setScreeningFilter(m_picker->itemData(index).toString()); });
    layout->addWidget(m_picker);
    m_settings = new GlyphButton(u"slider.horizontal.3"_s, u"初筛检测设置"_s, 24);
    connect(m_settings, &QToolButton::clicked, this, [this] { setShowSettings(!showSettings()); });
    layout->addWidget(m_settings);
    m_start = new QPushButton;
    m_start->setFont(uiFont(10));
    m_start->setAutoDefault(false);
    m_start->setToolTip(u"基于照片预览生成问题分类和相似候选，不更改照片或标注"_s);
    connect(m_start, &QPushButton::clicked, this, [this] { m_model.screenPhotos(); });
    layout->addWidget(m_start);

    // Each of these model changes re-reads the filter, the project match and the busy state.
    for (const auto signal : { &AppModel::screeningFilterChanged, &AppModel::screeningProjectIDChanged,
             &AppModel::screeningBusyChanged, &AppModel::projectChanged })
        connect(&m_model, signal, this, &ScreeningControlsPanel::refresh);
    refresh();
}

void ScreeningControlsPanel::setShowSettings(bool show)
{
    // Asking for the state already in place does nothing; hiding closes the popup, which then
    // deletes itself.
    if (show == showSettings())
        return;
    if (!show) {
        m_popover->close();
        return;
    }
    // A popup beside the button, on the side towards the window's centre, with no arrow.
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(new ScreeningSettingsPanel(m_model, popover));
    popover->adjustSize();
    const QPoint anchor = m_settings->mapToGlobal(QPoint(0, 0));
    // The popup goes left of the button with a 6 pixel gap; if that starts left of the screen's
    // free area, it moves to 6 pixels right of the button.
    QPoint position(anchor.x() - popover->width() - 6, anchor.y());
    if (const QScreen *screen = m_settings->screen()) {
        const QRect available = screen->availableGeometry();
        if (position.x() < available.left())
            position.setX(anchor.x() + m_settings->width() + 6);
        // The top stays between the area's top and the last position that fits the popup; std::max
        // keeps the bound valid when the popup is taller: top 25, bottom 1079, height 1200 gives a
        // bound of 25, so y is 25.
        position.setY(std::clamp(
            position.y(), available.top(), std::max(available.top(), available.bottom() - popover->height())));
    }
    popover->move(position);
    m_popover = popover;
    // However the popup closes, by a click outside or by the button, its deletion runs refresh.
    connect(popover, &QObject::destroyed, this, [this] { refresh(); });
    popover->show();
}

void ScreeningControlsPanel::refresh()
{
    const std::optional<Project> &project = m_model.project();
    const int index = static_cast<int>(cueFilters().indexOf(m_model.screeningFilter()));
    // A filter missing from the list gives -1 and leaves the picker where it is.
    if (index >= 0 && m_picker->currentIndex() != index)
        m_picker->setCurrentIndex(index);
    // Filtering is offered only when the screening project ID matches the open project's ID.
    m_picker->setEnabled(project && m_model.screeningProjectID() == project->id);
    const bool busy = m_model.screeningBusy();
    m_settings->setEnabled(!busy);
    m_start->setText(busy ? u"初筛中…"_s : u"本地初筛"_s);
    // Starting needs an idle screening and at least one asset counted by untrashedCount.
    m_start->setEnabled(!busy && untrashedCount(m_model) > 0);
}

void ScreeningControlsPanel::paintEvent(QPaintEvent *)
{
    // A tinted background plus a one-pixel line along the bottom edge.
    QPainter painter(this);
    painter.fillRect(rect(), Theme::withAlpha(Theme::sidebar(), 0.35));
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::line());
}

} // namespace Talvex

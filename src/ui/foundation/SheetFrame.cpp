#include "foundation/SheetFrame.h"

#include <algorithm>

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>

namespace Talvex
{

namespace
{

constexpr int kPadding = 28;

} // namespace

SheetFrame::SheetFrame(QDialog *sheet, int spacing)
    : QObject(sheet)
    , m_sheet(sheet)
{
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("sheetParts"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The keyboard goes from the sheet's list to its buttons, not to the area around them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    auto *content = new QVBoxLayout(m_content);
    content->setContentsMargins(kPadding, kPadding, kPadding, 0);
    content->setSpacing(0);
    m_parts = new QVBoxLayout;
    m_parts->setContentsMargins(0, 0, 0, 0);
    m_parts->setSpacing(spacing);
    content->addLayout(m_parts);
    // A sheet made taller than its parts leaves the room under them.
    content->addStretch(1);
    m_scroll->setWidget(m_content);
    layout->addWidget(m_scroll, 1);

    m_buttonRow = new QWidget;
    m_buttons = new QHBoxLayout(m_buttonRow);
    m_buttons->setContentsMargins(kPadding, spacing, kPadding, kPadding);
    layout->addWidget(m_buttonRow);

    sheet->installEventFilter(this);
}

int SheetFrame::fittedHeight(int availableHeight) const
{
    // The window manager's title bar and border take their share of the screen's area.
    const int frame = m_sheet->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, m_sheet) + 8;
    const int width = m_sheet->width();
    int parts = m_content->hasHeightForWidth() ? m_content->heightForWidth(width) : -1;
    if (parts < 0)
        parts = m_content->sizeHint().height();
    const int needed = parts + m_buttonRow->sizeHint().height();
    return std::max(m_sheet->minimumHeight(), std::min(needed, availableHeight - frame));
}

void SheetFrame::fit()
{
    const QScreen *screen = m_sheet->screen();
    if (!screen)
        return;
    m_sheet->resize(m_sheet->width(), fittedHeight(screen->availableGeometry().height()));
}

bool SheetFrame::eventFilter(QObject *watched, QEvent *event)
{
    // Before the sheet's own handling of the event, which places it over its window at the size it has then.
    if (watched == m_sheet && event->type() == QEvent::Show)
        fit();
    return false;
}

} // namespace Talvex

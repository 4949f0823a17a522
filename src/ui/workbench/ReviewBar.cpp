// The review bar under the workbench viewer.
#include "workbench/ReviewBar.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QMenu>

#include "AppModel.h"
#include "foundation/SmallControls.h"
#include "foundation/Theme.h"
#include "workbench/WorkbenchElements.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// Builds the row left to right: previous and next, a divider, five stars, a stretch, four status
// buttons and the trash button.
ReviewBar::ReviewBar(AppModel &model, WorkbenchState &state, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_state(state)
{
    setObjectName(u"reviewBar"_s);
    setFixedHeight(54);
    setAutoFillBackground(false);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(10);
    auto *previous = new SmallIconButton(u"chevron.left"_s, u"上一件"_s, [this] { m_model.step(-1); });
    previous->setObjectName(u"previous"_s);
    auto *next = new SmallIconButton(u"chevron.right"_s, u"下一件"_s, [this] { m_model.step(1); });
    next->setObjectName(u"next"_s);
    row->addWidget(previous);
    row->addWidget(next);
    auto *divider = new Divider(Qt::Vertical);
    divider->setFixedHeight(20);
    row->addWidget(divider);
    // Star n is named "star1" to "star5", its tooltip names the digit key of the same number, and
    // its click passes its own n to pressStar.
    for (int n = 1; n <= 5; ++n) {
        auto *star = new SymbolButton(u"star"_s, 15);
        star->setObjectName(u"star"_s + QString::number(n));
        star->setToolTip(QString::number(n) + u" 星（数字键 "_s + QString::number(n) + u"）"_s);
        star->setAccessibleName(star->toolTip());
        connect(star, &QAbstractButton::clicked, this, [this, n] { pressStar(n); });
        m_stars.push_back(star);
        row->addWidget(star);
    }
    row->addStretch(1);
    struct StatusButton {
        ReviewStatus status;
        QString symbol;
        QString help;
    };
    // Each status button's click changes only the status field of the annotation; the Reject
    // entry's tooltip states that no file is deleted.
    for (const StatusButton &entry :
        { StatusButton { ReviewStatus::Keep, Theme::statusSymbol(ReviewStatus::Keep), u"保留"_s },
            StatusButton { ReviewStatus::Pick, Theme::statusSymbol(ReviewStatus::Pick), u"精选"_s },
            StatusButton { ReviewStatus::Review, Theme::statusSymbol(ReviewStatus::Review), u"待复核"_s },
            StatusButton {
                ReviewStatus::Reject, Theme::statusSymbol(ReviewStatus::Reject), u"只更新甄选状态，不删除文件"_s } }) {
        auto *button = new SymbolButton(entry.symbol, 12);
        button->setObjectName(u"status-"_s + rawValue(entry.status));
        button->setTitle(title(entry.status), uiFont(11));
        button->setPadding(QMargins(9, 7, 9, 7));
        button->setToolTip(entry.help);
        button->setAccessibleName(title(entry.status));
        button->setColour(Theme::text());
        connect(button, &QAbstractButton::clicked, this, [this, status = entry.status] {
            m_model.annotate([status](Annotation &annotation) { annotation.status = status; });
        });
        // The status and its button are kept as a pair so refresh can highlight the button of the
        // current status.
        m_statuses.push_back({ entry.status, button });
        row->addWidget(button);
    }
    m_trash = new SmallIconButton(
        u"trash"_s, u"移动所选素材到废纸篓（Delete）；右键恢复 NAS 素材"_s, [this] { requestTrash(); });
    m_trash->setObjectName(u"trash"_s);
    m_trash->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu is built anew on each right click and holds only the recovery entry, so that
    // entry's enabled state is read as the menu opens.
    connect(m_trash, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        QMenu menu(this);
        QAction *recover = recoveryAction(menu);
        Q_UNUSED(recover);
        menu.exec(m_trash->mapToGlobal(at));
    });
    row->addWidget(m_trash);
}

void ReviewBar::refresh(const std::optional<Asset> &current)
{
    // Without a current asset the rating counts as 0 and every star is hollow; at rating 3, stars
    // 1 to 3 are filled and stars 4 and 5 are hollow.
    const qint64 rating = current ? current->annotation.rating : 0;
    for (int n = 1; n <= 5; ++n) {
        SymbolButton *star = m_stars[std::size_t(n - 1)];
        star->setSymbol(current && rating >= n ? u"star.fill"_s : u"star"_s);
        star->setColour(Theme::accent());
    }
    // The button of the current status gets the stronger accent plate; the others, and all four
    // when there is no asset, get the faint raised plate.
    for (const auto &[status, button] : m_statuses) {
        const bool on = current && current->annotation.status == status;
        button->setPlate(on ? Theme::withAlpha(Theme::accent(), 0.16) : Theme::withAlpha(Theme::raised(), 0.30));
        button->setColour(Theme::text());
    }
    // Trash is disabled while the model is busy or an operation is being prepared, the same
    // conditions requestTrash checks.
    m_trash->setEnabled(!m_model.busy() && !m_state.preparingOperation());
}

QAction *ReviewBar::recoveryAction(QMenu &menu)
{
    QAction *recover = menu.addAction(u"查看与恢复 NAS 回收素材…"_s);
    // The entry is enabled only when the model is not busy and holds at least one NAS recycled
    // asset; choosing it asks the model to show trash recovery.
    recover->setEnabled(!m_model.busy() && hasRecycledAssets());
    connect(recover, &QAction::triggered, this, [this] { m_model.setShowTrashRecovery(true); });
    return recover;
}

void ReviewBar::pressStar(int n)
{
    const std::optional<Asset> current = m_model.selected();
    // Pressing the star equal to the current rating clears it: at rating 3, star 3 sends 0 and
    // star 4 sends 4; without a selection the pressed number is sent.
    m_model.rateSelected(current && current->annotation.rating == n ? 0 : n);
}

void ReviewBar::requestTrash()
{
    // The guard repeats refresh's checks, because the button's enabled state is only as recent as
    // the last refresh.
    if (m_model.busy() || m_state.preparingOperation())
        return;
    // The model prepares a plan and asks for confirmation before anything is moved.
    m_model.requestSelectedTrash();
}

bool ReviewBar::hasRecycledAssets() const { return !m_model.nasRecycledAssets().empty(); }

} // namespace Talvex

// The comparison grid and its cells.
#include "workbench/ComparisonGrid.h"

#include <algorithm>

#include <QGridLayout>
#include <QPushButton>

#include "foundation/PhotoSurface.h"
#include "workbench/WorkbenchElements.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// Only photos are picked. The current photo comes first, then the selected photos in filtered
// order, then the rest of the filtered photos, starting at the current one and wrapping round. The
// list is cut to comparison entries. Example: photos A B C D E, current C, selected E and A,
// comparison 3 gives C, A, E; with comparison 5, D then B follow.
std::vector<Asset> comparisonAssets(const std::vector<Asset> &filtered, const std::optional<Asset> &current,
    const QSet<QString> &selectedIDs, qint64 comparison)
{
    std::vector<const Asset *> photos;
    for (const Asset &asset : filtered)
        if (asset.kind == MediaKind::Photo)
            photos.push_back(&asset);
    std::vector<const Asset *> result;
    QSet<QString> taken;
    for (const Asset *photo : photos)
        if (selectedIDs.contains(photo->id))
            result.push_back(photo);
    if (current && current->kind == MediaKind::Photo) {
        std::erase_if(result, [&](const Asset *asset) { return asset->id == current->id; });
        // The pointers lead into filtered and into current, and both outlive this call; the assets
        // are copied out before returning.
        result.insert(result.begin(), &*current);
    }
    for (const Asset *asset : result)
        taken.insert(asset->id);
    std::size_t start = 0;
    // If current is missing from the photos (a video, or filtered out), the walk starts at the
    // first photo.
    if (current) {
        const auto found
            = std::find_if(photos.begin(), photos.end(), [&](const Asset *asset) { return asset->id == current->id; });
        if (found != photos.end())
            start = std::size_t(found - photos.begin());
    }
    // Each photo is visited once; those already taken are skipped.
    for (std::size_t step = 0; step < photos.size(); ++step) {
        const Asset *asset = photos[(start + step) % photos.size()];
        if (!taken.contains(asset->id)) {
            taken.insert(asset->id);
            result.push_back(asset);
        }
    }
    std::vector<Asset> kept;
    for (const Asset *asset : result) {
        // A comparison of 0 or less yields an empty list.
        if (qint64(kept.size()) >= comparison)
            break;
        kept.push_back(*asset);
    }
    return kept;
}

// A comparison of 3 gives one column per photo, at most 3, and 1 when there are none. Any other
// value gives 2 columns, so 4 photos make a 2 by 2 grid.
int comparisonColumns(qint64 comparison, int count)
{
    if (comparison == 3)
        return count == 0 ? 1 : std::min(count, 3);
    return 2;
}

/// One cell of the comparison grid: the photo surface with the file-name tag 7 points inside its top-left
/// corner.
class ComparisonCell : public QWidget
{
public:
    ComparisonCell(std::function<void()> onTag, QWidget *parent)
        : QWidget(parent)
        , m_surface(new PhotoSurface(this))
        , m_tag(new QPushButton(this))
    {
        m_tag->setObjectName(u"nameTag"_s);
        m_tag->setFlat(true);
        m_tag->setCursor(Qt::PointingHandCursor);
        // Without focus, clicking the tag does not take the focus away from the view.
        m_tag->setFocusPolicy(Qt::NoFocus);
        m_tag->setStyleSheet(u"QPushButton { color: white; background: rgba(0, 0, 0, 153); border: none;"
                             " border-radius: 4px; padding: 8px; font-size: 10px; }"_s);
        connect(m_tag, &QPushButton::clicked, this, [action = std::move(onTag)] { action(); });
    }

    PhotoSurface *surface() const { return m_surface; }
    QPushButton *tag() const { return m_tag; }
    // adjustSize makes the tag fit its new text, and raise keeps it above the photo surface.
    void setTag(const QString &text, bool shown)
    {
        m_tag->setText(text);
        m_tag->adjustSize();
        m_tag->setVisible(shown);
        m_tag->raise();
    }

protected:
    // The surface fills the cell. The tag may grow no wider than the cell less 7 points on each
    // side, but never below 40.
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        m_surface->setGeometry(rect());
        m_tag->move(7, 7);
        m_tag->setMaximumWidth(std::max(40, width() - 14));
    }

private:
    PhotoSurface *m_surface;
    QPushButton *m_tag;
};

// The black window colour shows through the 2-point spacing as lines between the cells.
ComparisonGrid::ComparisonGrid(
    std::function<void(const QString &)> onTag, std::function<void()> onDisplay, QWidget *parent)
    : QWidget(parent)
    , m_layout(new QGridLayout(this))
    , m_onTag(std::move(onTag))
    , m_onDisplay(std::move(onDisplay))
{
    setObjectName(u"comparisonGrid"_s);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::black);
    setPalette(colours);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(2);
}

// Cells are kept by asset id across calls, so a photo that stays on screen keeps its surface.
// Cells whose asset left are deleted. The layout is rebuilt only when the order or the column
// count changed.
void ComparisonGrid::arrange(const std::vector<Asset> &assets, int columns, bool tags)
{
    QHash<QString, ComparisonCell *> kept;
    for (const Asset &asset : assets) {
        // take removes the cell from m_cells, so once the loop ends m_cells holds only the cells
        // of assets no longer shown.
        ComparisonCell *cell = m_cells.take(asset.id);
        if (!cell) {
            cell = new ComparisonCell([this, id = asset.id] { m_onTag(id); }, this);
            connect(cell->surface(), &PhotoSurface::displayChanged, this, [this] { m_onDisplay(); });
        }
        // Asset and tag are refreshed on every call, even when the early return below skips the
        // layout.
        cell->surface()->setAsset(asset);
        cell->setTag(fileName(asset.path), tags);
        kept.insert(asset.id, cell);
    }
    qDeleteAll(m_cells);
    m_cells = kept;

    std::vector<QString> order;
    for (const Asset &asset : assets)
        order.push_back(asset.id);
    columns = std::max(1, columns);
    if (order == m_order && columns == m_columns)
        return;
    m_order = order;
    m_columns = columns;
    // Deleting a layout item does not delete its widget, so the cells survive; only the filler
    // widgets are deleted.
    while (QLayoutItem *item = m_layout->takeAt(0))
        delete item;
    qDeleteAll(m_fillers);
    m_fillers.clear();
    const int count = int(assets.size());
    // Rows are rounded up: 5 photos in 3 columns give 2 rows and 1 filler.
    const int rows = std::max(1, (count + columns - 1) / columns);
    for (int i = 0; i < count; ++i)
        m_layout->addWidget(m_cells.value(m_order[std::size_t(i)]), i / columns, i % columns);
    // Empty places keep their share: a single photo in a two-column grid fills the left half only.
    for (int i = count; i < rows * columns; ++i) {
        auto *filler = new QWidget(this);
        filler->setMinimumWidth(10);
        m_fillers.push_back(filler);
        m_layout->addWidget(filler, i / columns, i % columns);
    }
    // Stretches are reset over 4 columns and 4 rows, so places left from a larger earlier grid
    // take no share.
    for (int c = 0; c < 4; ++c)
        m_layout->setColumnStretch(c, c < columns ? 1 : 0);
    for (int r = 0; r < 4; ++r)
        m_layout->setRowStretch(r, r < rows ? 1 : 0);
    // New cells show and take their places now, not after the next pass of the event loop.
    for (ComparisonCell *cell : std::as_const(m_cells))
        cell->show();
    m_layout->activate();
}

// The surfaces come in display order; an id without a cell is skipped.
std::vector<PhotoSurface *> ComparisonGrid::surfaces() const
{
    std::vector<PhotoSurface *> found;
    for (const QString &id : m_order)
        if (ComparisonCell *cell = m_cells.value(id))
            found.push_back(cell->surface());
    return found;
}

} // namespace Talvex

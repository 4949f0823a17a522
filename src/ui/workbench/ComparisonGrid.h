// The comparison grid: the photos on show side by side, which of them and in how many columns.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QHash>
#include <QSet>
#include <QString>
#include <QWidget>

#include "Models.h"

class QGridLayout;

namespace Talvex
{

class ComparisonCell;
class PhotoSurface;

/// The photos of the comparison grid: the multi-selected visible photos, the current photo moved to the front,
/// then the other visible photos from the current one's place onwards, wrapping around once; the first
/// `comparison` of them.
std::vector<Asset> comparisonAssets(const std::vector<Asset> &filtered, const std::optional<Asset> &current,
    const QSet<QString> &selectedIDs, qint64 comparison);
/// Columns of the grid: up to three for a comparison of three (one when empty), else two.
int comparisonColumns(qint64 comparison, int count);

/// The photos on show: one surface, or the grid of compared photos on black. Cells are kept by asset id across
/// rearrangements, so a canvas keeps its place while the others change.
class ComparisonGrid : public QWidget
{
public:
    ComparisonGrid(
        std::function<void(const QString &)> onTag, std::function<void()> onDisplay, QWidget *parent = nullptr);
    void arrange(const std::vector<Asset> &assets, int columns, bool tags);
    std::vector<PhotoSurface *> surfaces() const;
    int columns() const { return m_columns; }

private:
    QGridLayout *m_layout;
    std::function<void(const QString &)> m_onTag;
    std::function<void()> m_onDisplay;
    QHash<QString, ComparisonCell *> m_cells;
    std::vector<QString> m_order;
    std::vector<QWidget *> m_fillers;
    int m_columns = 0;
};

} // namespace Talvex

// The model of the naming page's preview: the rows the list and the grid show, checked when selected.
#pragma once

#include <functional>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QString>

#include "Naming.h"

namespace Talvex
{

class NamingView;

/// The preview's rows: a snapshot of the model's naming rows taken once per change, filtered by the page's
/// "missing only" switch. The check state of a row is the page's selection.
class NamingPreviewModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { RowRole = Qt::UserRole + 1 };

    explicit NamingPreviewModel(NamingView &page);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    const NamingRow &row(int index) const;
    /// The asset of a row; null when the asset left the scope.
    const Asset *asset(const QString &id) const;
    /// Marks the assets the cards read as changed; they are read again from `source` when a card is next
    /// painted, so a list that shows no card never copies them.
    void invalidateAssets(std::function<std::vector<Asset>()> source);
    /// Runs `swap`, which replaces the page's visible rows, as one reset of the views.
    void replaceRows(const std::function<void()> &swap);
    /// Repaints the check marks.
    void selectionChanged();

private:
    NamingView &m_page;
    std::function<std::vector<Asset>()> m_source;
    mutable bool m_assetsStale = true;
    mutable QHash<QString, Asset> m_assets;
};

} // namespace Talvex

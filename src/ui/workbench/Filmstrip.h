// The filmstrip at the foot of the workbench, its list model and the similar-photo stacks.
#pragma once

#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "FileOrganizer.h"
#include "Models.h"
#include "workbench/WorkbenchPanelTexts.h"

class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QTimer;

namespace Talvex
{

class AppModel;
class ThumbnailStore;

/// One element of the strip in stack mode: a similar group, its first visible member and how many of its
/// members are visible.
struct SimilarStack {
    PhotoGroup group;
    Asset cover;
    qint64 visibleCount = 1;
};

/// The similar groups of `groups` with a visible member, each with its cover, ordered by the cover's path in
/// the file browsers' order (numeric runs by value, case-insensitive), stably.
std::vector<SimilarStack> collapsedSimilarGroups(
    const std::vector<Asset> &visible, const std::vector<PhotoGroup> &groups);

/// The filmstrip's rows: the visible assets, or the similar stacks. An annotation change updates its row;
/// only a new list of ids resets the rows.
class FilmstripModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit FilmstripModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    bool stackMode() const { return m_stackMode; }
    /// Replaces the assets (leaving stack mode); rows whose asset changed under the same ids are updated alone.
    void setAssets(std::vector<Asset> assets);
    void setStacks(std::vector<SimilarStack> stacks);
    /// Replaces the row of that asset's id, when it is shown and differs; nothing else moves.
    void updateAsset(const Asset &asset);
    const std::vector<Asset> &assets() const { return m_assets; }
    const std::vector<SimilarStack> &stacks() const { return m_stacks; }
    /// The row of an asset (asset mode) or a group (stack mode); -1 when absent.
    int rowOf(const QString &id) const;
    /// Counts of the resets and single-row updates since the model was made (benchmarks and tests).
    qint64 resets() const { return m_resets; }
    qint64 rowUpdates() const { return m_rowUpdates; }

private:
    void reindex() const;

    bool m_stackMode = false;
    std::vector<Asset> m_assets;
    std::vector<SimilarStack> m_stacks;
    // Made when a row is first looked up, not with each new list (20,000 ids take some 5 ms).
    mutable std::optional<QHash<QString, int>> m_rows;
    qint64 m_resets = 0;
    qint64 m_rowUpdates = 0;
};

/// The horizontal strip of thumbnails at the foot of the workbench: selection with Ctrl, Shift and the
/// multi-select mode, double click for the photo review, a context menu for copy, move, selection and trash,
/// and similar-photo stacks while the cue filter is "重复" with no group open. It follows the current asset.
class Filmstrip : public QWidget
{
    Q_OBJECT

public:
    Filmstrip(AppModel &model, ThumbnailStore &thumbnails, QWidget *parent = nullptr);

    bool multipleSelection() const { return m_multipleSelection; }
    void setMultipleSelection(bool on);
    bool preparingOperation() const { return m_preparing; }
    void setPreparingOperation(bool on);

    QListView *strip() const { return m_strip; }
    FilmstripModel *listModel() const { return m_listModel; }
    /// The header texts a user sees, left to right.
    QStringList headerTexts() const;
    QCheckBox *multipleSelectionBox() const { return m_multi; }
    QPushButton *selectAllButton() const { return m_selectAll; }
    QPushButton *clearSelectionButton() const { return m_clear; }
    QPushButton *backToStacksButton() const { return m_back; }
    /// The context menu of an asset, as it would open (the caller owns it).
    QMenu *contextMenu(const QString &assetID);
    /// The cell rectangle of a row in the strip's viewport.
    QRect cellRect(int row) const;
    /// The thumbnail's rectangle inside that cell (an asset's picture, or a stack's cover).
    QRect thumbnailRect(int row) const;

    /// Whether a refresh asked for is still to run on a later turn of the event loop (tests).
    bool refreshDue() const { return m_refreshQueued; }

    /// Cell sizes.
    static constexpr QSize kAssetCell { 114, 112 };
    static constexpr QSize kStackCell { 120, 101 };
    static constexpr int kCellSpacing = 9;
    static constexpr int kStripHeight = 132;

Q_SIGNALS:
    void multipleSelectionChanged(bool on);
    /// "复制到指定文件夹…" or "移动到指定文件夹…" on the asset.
    void organizeRequested(Talvex::OrganizerRequest request, const QString &assetID);

public Q_SLOTS:
    /// Takes the model's visible list again (coalesced: runs once per turn of the event loop).
    void scheduleRefresh();
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class FilmstripDelegate;
    void clicked(int row, Qt::KeyboardModifiers modifiers, QPoint at);
    void doubleClicked(int row);
    void showContextMenu(int row, const QPoint &globalPosition);
    void refreshHeader();
    /// Scrolls so that the asset is centred, and keeps it so while the strip's geometry changes after.
    void followCurrent(const QString &id);
    /// Glides towards the place that centres the asset now, unless the strip is there or on its way there (or
    /// always, with `restart`); false when no cell shows the asset.
    bool glideTo(const QString &id, bool restart);
    void scheduleRecentre();
    void recentre();
    bool updateAnnotationsInPlace();

    AppModel &m_model;
    ThumbnailStore &m_thumbnails;
    FilmstripModel *m_listModel = nullptr;
    QListView *m_strip = nullptr;
    QPushButton *m_back = nullptr;
    QLabel *m_count = nullptr;
    QLabel *m_selected = nullptr;
    QCheckBox *m_multi = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_clear = nullptr;
    QLabel *m_stackCount = nullptr;
    QLabel *m_stackHint = nullptr;
    QProgressBar *m_preparingIndicator = nullptr;
    QLabel *m_preparingText = nullptr;
    QLabel *m_hint = nullptr;
    QPropertyAnimation *m_scroll = nullptr;
    bool m_multipleSelection = false;
    bool m_preparing = false;
    bool m_refreshQueued = false;
    // Brings a list read on a later pass of the event loop than the change that made it due (that pass, when set),
    // or one that had to wait for the frame of another read.
    QTimer *m_listRead = nullptr;
    std::optional<quint64> m_listReadDue;
    // Set by every change that can alter which assets are listed or their order; an edit of the project that
    // only changes annotations (with no filter or sort reading them) updates the changed rows alone.
    bool m_listingChanged = true;
    std::optional<QString> m_projectID;
    std::vector<Asset> m_projectAssets;
    std::optional<QString> m_lastSelectedID;
    // The asset the strip keeps centred, from a change of the current asset until the user scrolls the strip.
    std::optional<QString> m_followed;
    bool m_recentreQueued = false;
    bool m_seenFirst = false;

public:
    // What the delegate paints from.
    QString currentID() const;
    const QSet<QString> &selectedIDs() const;
    bool marksShown() const;
    ThumbnailStore &thumbnails() const { return m_thumbnails; }
    /// The asset whose thumbnail a row shows: the asset itself, or a stack's cover.
    const Asset &thumbnailAsset(int row) const;
};

} // namespace Talvex

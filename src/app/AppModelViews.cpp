// The lists derived from the project (workbench, naming scope), selection, navigation and the photo review.
#include <algorithm>
#include <numeric>

#include <QSettings>
#include <QThread>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "JsonCodec.h"
#include "NamingSelection.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

// Both prefixes are joined with the open project's ID to form keys in m_preferences, so each
// project keeps its own last selected asset and its own inspection state.
const QString kSelectedKeyPrefix = u"selected-"_s;
const QString kInspectionKeyPrefix = u"inspection-"_s;

const QString kNoPhotoSelected = u"请先选择一张照片。"_s;

} // namespace

// Copies every asset of the open project that is not trashed, in the project's stored order, with
// no filter, group or sort applied; with no project open the list is empty.
std::vector<Asset> AppModel::assets() const
{
    std::vector<Asset> result;
    if (!m_project)
        return result;
    result.reserve(m_project->assets.size());
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset))
            result.push_back(asset);
    return result;
}

// A copy of the groups: empty both when no project is open and when the open project has no group
// list at all.
std::vector<PhotoGroup> AppModel::photoGroups() const
{
    if (!m_project || !m_project->photoGroups)
        return {};
    return *m_project->photoGroups;
}

// The all filter passes every asset. Any other filter passes only photos, and only while the
// screening results were made for the open project: results left over from another project hide
// every asset under that filter.
bool AppModel::screeningMatches(const Asset &asset) const
{
    if (m_screeningFilter == ModelText::kScreeningAll)
        return true;
    const std::optional<QString> openID = m_project ? std::optional(m_project->id) : std::nullopt;
    if (m_screeningProjectID != openID)
        return false;
    if (asset.kind != MediaKind::Photo)
        return false;
    const auto hint = m_screeningHints.constFind(asset.id);
    // A photo with no hint was never analysed, so it is shown only under the filter that also
    // takes incomplete analyses, and under every other filter it is hidden.
    if (hint == m_screeningHints.cend())
        return m_screeningFilter == u"未能分析"_s;
    const PhotoScreening::Settings &used = m_screeningUsedSettings;
    // A run counts as complete only when all four checks were enabled. With any check off, no
    // photo can count as normal, and every hinted photo also falls under the incomplete-analysis
    // filter.
    const bool complete = used.exposure && used.blur && used.blink && used.duplicates;
    const bool duplicate = m_screeningDuplicateIDs.contains(asset.id);
    if (m_screeningFilter == u"过曝"_s)
        return hint->overHint;
    if (m_screeningFilter == u"欠曝"_s)
        return hint->underHint;
    if (m_screeningFilter == u"模糊"_s)
        return hint->blurHint;
    if (m_screeningFilter == u"闭眼"_s)
        return hint->blinkHint;
    if (m_screeningFilter == u"重复"_s)
        return duplicate;
    if (m_screeningFilter == u"未能分析"_s)
        return !complete || hint->faceAnalysisIncomplete;
    if (m_screeningFilter == u"正常"_s)
        return complete && !hint->overHint && !hint->underHint && !hint->blurHint && !hint->blinkHint && !duplicate
            && !hint->faceAnalysisIncomplete;
    // A filter value matching none of the cases above hides every asset.
    return false;
}

// Sorts the pointers stably. The rule is asked first and returns nullopt for a tie; only then does
// the collated path order decide. For example, with a rating rule a 4-star asset goes before a
// 2-star one whatever their paths, while two 3-star assets are ordered by path.
template <typename Rule> void AppModel::orderByPath(std::vector<const Asset *> &list, Rule rule) const
{
    const auto before = [&rule](const Asset &a, const Asset &b, const auto &pathBefore) {
        if (const std::optional<bool> decided = rule(a, b))
            return *decided;
        return pathBefore();
    };
    const auto collated = [&before](const Asset *a, const Asset *b) {
        return before(*a, *b, [a, b] { return Text::localizedStandardCompare(a->path, b->path) < 0; });
    };
    // The keys are the main thread's; a list read elsewhere is ordered by collating its pairs.
    if (QThread::currentThread() != thread()) {
        // Off the main thread the key cache is neither read nor filled, so each comparison
        // collates its two paths directly.
        std::stable_sort(list.begin(), list.end(), collated);
        return;
    }

    // Paths of projects closed since, or of assets renamed or removed, are let go once they outnumber the open ones.
    const std::size_t open = m_project ? m_project->assets.size() : 0;
    // The cache is dropped whole, index and keys together, so the stored positions never point
    // past the deque. With 1000 open assets it is cleared once it holds more than 6096 keys.
    if (m_pathOrderKeys.size() > 2 * open + 4096) {
        m_pathOrderIndex.clear();
        m_pathOrderKeys.clear();
    }

    // A list that is already in order (a folder is imported in the order of its file names, and most cameras
    // number them with leading zeros) only needs each pair checked, which costs far less than working out or
    // even looking up every key; a stable sort would leave it as it is. A list out of order shows it early.
    if (std::is_sorted(list.cbegin(), list.cend(), collated))
        return;
    // keys[i] points at the cached key for list[i]; nullptr marks a path with no key yet.
    std::vector<const QCollatorSortKey *> keys(list.size(), nullptr);
    bool allKnown = true;
    for (std::size_t index = 0; index < list.size(); ++index) {
        const auto found = m_pathOrderIndex.constFind(list[index]->path);
        if (found == m_pathOrderIndex.cend())
            allKnown = false;
        else
            keys[index] = &m_pathOrderKeys[std::size_t(*found)];
    }
    if (!allKnown) {
        // Paths not met before get their keys.
        for (std::size_t index = 0; index < list.size(); ++index) {
            if (keys[index])
                continue;
            const QString &path = list[index]->path;
            // Looked up again because the same path can appear twice in one list: its first
            // occurrence earlier in this loop has just added the key.
            const auto found = m_pathOrderIndex.constFind(path);
            if (found != m_pathOrderIndex.cend()) {
                keys[index] = &m_pathOrderKeys[std::size_t(*found)];
                continue;
            }
            m_pathOrderIndex.insert(path, qsizetype(m_pathOrderKeys.size()));
            // A deque keeps the keys handed out earlier in place while new ones are added.
            keys[index] = &m_pathOrderKeys.emplace_back(Text::localizedStandardSortKey(path));
        }
    }

    // Indices are sorted instead of pointers so the comparator can reach each element's key by
    // position. The stable sort keeps the input order for equal elements.
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
        return before(*list[left], *list[right], [&] { return keys[left]->compare(*keys[right]) < 0; });
    });
    std::vector<const Asset *> sorted;
    sorted.reserve(list.size());
    for (const std::size_t index : order)
        sorted.push_back(list[index]);
    list = std::move(sorted);
}

std::vector<Asset> AppModel::filtered() const
{
    if (!m_project)
        return {};
    // If the active group ID names no existing group, groupLimit stays empty and no group
    // restriction is applied.
    std::optional<QSet<QString>> groupLimit;
    if (m_activeGroupID && m_project->photoGroups) {
        for (const PhotoGroup &group : *m_project->photoGroups) {
            if (group.id == *m_activeGroupID) {
                groupLimit = QSet<QString>(group.assetIDs.cbegin(), group.assetIDs.cend());
                break;
            }
        }
    }
    // The added '/' makes the source filter match whole folders only: a filter of A/B keeps
    // A/B/x.jpg but not A/BC/x.jpg.
    const QString sourcePrefix = m_sourceFilter ? *m_sourceFilter + u'/' : QString();

    const auto shown = [&](const Asset &asset) {
        if (isTrashed(asset))
            return false;
        if (groupLimit && !groupLimit->contains(asset.id))
            return false;
        if (!screeningMatches(asset))
            return false;
        if (m_kind && mediaCategory(asset) != *m_kind)
            return false;
        if (m_status && asset.annotation.status != *m_status)
            return false;
        if (asset.annotation.rating < m_minimumRating)
            return false;
        // An empty search keeps every asset. Otherwise the text must appear, ignoring case, in the
        // file name or in the note.
        if (!m_search.isEmpty() && !asset.filename().contains(m_search, Qt::CaseInsensitive)
            && !asset.annotation.note.contains(m_search, Qt::CaseInsensitive))
            return false;
        return !m_sourceFilter || asset.path.startsWith(sourcePrefix);
    };
    const QString sort = m_sort;
    // Returns nullopt for a tie so that the path decides. Rating sorts highest first. For capture
    // time, a dated asset against an undated one is always decided, with the missing date compared
    // as "~"; two undated assets, or two with equal dates, tie.
    const auto rule = [&sort](const Asset &a, const Asset &b) -> std::optional<bool> {
        if (sort == ModelText::kSortRating && a.annotation.rating != b.annotation.rating)
            return a.annotation.rating > b.annotation.rating;
        if (sort == ModelText::kSortCaptureTime) {
            const QString left = a.metadata.value(u"captureDate"_s, u"~"_s);
            const QString right = b.metadata.value(u"captureDate"_s, u"~"_s);
            const bool leftPresent = a.metadata.contains(u"captureDate"_s);
            const bool rightPresent = b.metadata.contains(u"captureDate"_s);
            if (leftPresent != rightPresent || (leftPresent && left != right))
                return Text::codePointLess(left, right);
        }
        return std::nullopt;
    };

    // The assets are only pointed at while they are filtered and ordered; the list copies each once, in order.
    std::vector<const Asset *> kept;
    // On the main thread the cached path order is filtered in place. Any other sort value leaves
    // that path order as it is.
    if (QThread::currentThread() == thread()) {
        // The project's path order is kept while its paths stay the same, and a filtered part of it is still in
        // order: a list read again is not collated again. Equal paths keep the project's order, as a stable sort of
        // the filtered assets would; a rule then orders the list stably, paths deciding its ties.
        for (const std::size_t index : pathOrder())
            if (shown(m_project->assets[index]))
                kept.push_back(&m_project->assets[index]);
        if (sort == ModelText::kSortRating || sort == ModelText::kSortCaptureTime)
            std::stable_sort(kept.begin(), kept.end(),
                [&rule](const Asset *a, const Asset *b) { return rule(*a, *b).value_or(false); });
    } else {
        // Elsewhere the cache is not used: the project's assets are filtered in stored order, then
        // ordered by path with the rule.
        for (const Asset &asset : m_project->assets)
            if (shown(asset))
                kept.push_back(&asset);
        orderByPath(kept, rule);
    }
    std::vector<Asset> result;
    result.reserve(kept.size());
    for (const Asset *asset : kept)
        result.push_back(*asset);
    return result;
}

// Returns the asset only if it is not trashed. A selectedID pointing at a trashed asset reads as
// no selection, although the ID itself stays stored.
std::optional<Asset> AppModel::selected() const
{
    if (!m_project || !m_project->selectedID)
        return std::nullopt;
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset) && asset.id == *m_project->selectedID)
            return asset;
    return std::nullopt;
}

// The selection in the workbench's order. Selected IDs hidden by the current filters are left out.
std::vector<Asset> AppModel::selectedVisibleAssets() const
{
    std::vector<Asset> result;
    for (Asset &asset : filtered())
        if (m_selectedIDs.contains(asset.id))
            result.push_back(std::move(asset));
    return result;
}

// Expects an open project, since m_project is dereferenced without a check. The cached order stays
// valid while the list of paths matches the assets one by one; any added, removed, renamed or
// reordered asset rebuilds it. Returns indices into m_project->assets.
const std::vector<std::size_t> &AppModel::pathOrder() const
{
    const std::vector<Asset> &all = m_project->assets;
    PathOrder &cached = m_pathOrder;
    const bool same = cached.paths.size() == all.size()
        && std::equal(cached.paths.cbegin(), cached.paths.cend(), all.cbegin(),
            [](const QString &path, const Asset &asset) { return path == asset.path; });
    if (same)
        return cached.order;
    cached.paths.clear();
    cached.paths.reserve(all.size());
    for (const Asset &asset : all)
        cached.paths.push_back(asset.path);
    // A stable order of every asset, filtered afterwards, is the same as ordering the filtered ones.
    std::vector<const Asset *> ordered;
    ordered.reserve(all.size());
    for (const Asset &asset : all)
        ordered.push_back(&asset);
    // The rule always ties, so this is a pure path order.
    orderByPath(ordered, [](const Asset &, const Asset &) -> std::optional<bool> { return std::nullopt; });
    cached.order.clear();
    cached.order.reserve(all.size());
    // The pointer difference gives the asset's index, because every pointer in ordered points into
    // all.
    for (const Asset *asset : ordered)
        cached.order.push_back(std::size_t(asset - all.data()));
    return cached.order;
}

// The pointers point into m_project->assets and stay valid only until that vector changes.
std::vector<const Asset *> AppModel::namingScope() const
{
    std::vector<const Asset *> result;
    if (!m_project)
        return result;
    result.reserve(m_project->assets.size());
    const NamingSelectionFilter filter { m_namingAll, m_namingRating, m_namingColor, m_namingStatus };
    for (const std::size_t index : pathOrder()) {
        const Asset &asset = m_project->assets[index];
        if (!isTrashed(asset) && filter.includes(asset))
            result.push_back(&asset);
    }
    return result;
}

std::vector<Asset> AppModel::namingAssets() const
{
    const std::vector<const Asset *> scope = namingScope();
    std::vector<Asset> result;
    result.reserve(scope.size());
    for (const Asset *asset : scope)
        result.push_back(*asset);
    return result;
}

// Copies the naming assets in stored project order. sortedAssets orders them later by comparing
// paths directly, without the model's key cache.
NamingSnapshot AppModel::namingSnapshot() const
{
    NamingSnapshot snapshot;
    if (!m_project)
        return snapshot;
    snapshot.hasProject = true;
    snapshot.naming = m_project->template_;
    snapshot.projectName = m_project->name;
    const NamingSelectionFilter filter { m_namingAll, m_namingRating, m_namingColor, m_namingStatus };
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset) && filter.includes(asset))
            snapshot.assets.push_back(asset);
    return snapshot;
}

std::vector<Asset> NamingSnapshot::sortedAssets() const
{
    std::vector<Asset> result(assets.cbegin(), assets.cend());
    std::stable_sort(result.begin(), result.end(),
        [](const Asset &a, const Asset &b) { return Text::localizedStandardCompare(a.path, b.path) < 0; });
    return result;
}

// Without a project there are no rows, even if assets were somehow present.
std::vector<NamingRow> NamingSnapshot::rows() const
{
    if (!hasProject)
        return {};
    return NamingEngine::preview(sortedAssets(), naming, projectName);
}

// Builds the same preview as the snapshot, but from the cached path order and with the model's
// preview cache.
std::vector<NamingRow> AppModel::namingRows() const
{
    if (!m_project)
        return {};
    return NamingEngine::preview(namingScope(), m_project->template_, m_project->name, m_namingPreviewCache);
}

// Counts non-trashed assets whose status was changed from Unreviewed or that the user edited by
// hand.
qint64 AppModel::reviewedCount() const
{
    if (!m_project)
        return 0;
    return std::count_if(m_project->assets.cbegin(), m_project->assets.cend(), [](const Asset &asset) {
        return !isTrashed(asset)
            && (asset.annotation.status != ReviewStatus::Unreviewed || asset.annotation.humanModified);
    });
}

std::optional<QString> AppModel::lastMoveLog() const
{
    if (!m_project)
        return std::nullopt;
    const QVariant value = m_preferences.value(kLastMoveLogKeyPrefix + m_project->id);
    // A missing value, or a value stored with another type, gives nullopt.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

void AppModel::resetFilters()
{
    setScreeningFilter(ModelText::kScreeningAll);
    setKind(std::nullopt);
    setStatus(std::nullopt);
    setMinimumRating(0);
    setSearch(QString());
    setSourceFilter(std::nullopt);
    setActiveGroupID(std::nullopt);
}

// Moves through the workbench list; in photo fullscreen, non-photos are skipped. When the current
// asset is not in the list, the step counts from the first item. The index is clamped: with 5
// items, current at 3 and delta +4, index 4, the last item, is selected.
void AppModel::step(qint64 delta)
{
    std::vector<Asset> list = filtered();
    if (m_photoFullscreen)
        std::erase_if(list, [](const Asset &asset) { return asset.kind != MediaKind::Photo; });
    if (list.empty())
        return;
    qint64 position = 0;
    if (m_project && m_project->selectedID) {
        const auto current = std::find_if(
            list.cbegin(), list.cend(), [this](const Asset &asset) { return asset.id == *m_project->selectedID; });
        if (current != list.cend())
            position = current - list.cbegin();
    }
    const qint64 index = std::clamp<qint64>(position + delta, 0, qint64(list.size()) - 1);
    select(list[std::size_t(index)].id, false);
}

void AppModel::togglePhotoFullscreen()
{
    if (m_photoFullscreen) {
        exitPhotoFullscreen();
        return;
    }
    const std::optional<Asset> current = selected();
    if (!current || current->kind != MediaKind::Photo) {
        setError(kNoPhotoSelected);
        return;
    }
    if (!m_platform)
        return;
    // The window is chosen in this order: the main window, then the key window, then the first
    // visible window that can become main and is not a sheet.
    std::shared_ptr<PlatformWindow> window = m_platform->mainWindow();
    if (!window)
        window = m_platform->keyWindow();
    if (!window) {
        for (const std::shared_ptr<PlatformWindow> &candidate : m_platform->windows()) {
            if (candidate && candidate->isVisible() && candidate->canBecomeMain() && !candidate->isSheet()) {
                window = candidate;
                break;
            }
        }
    }
    if (!window || window->isSheet())
        return;
    setSelectedIDs({ current->id });
    m_photoPreviewWindow = window;
    // Whether the window was already fullscreen is remembered, so that leaving photo fullscreen
    // does not take the window out of a fullscreen the user had set.
    m_windowWasFullscreen = window->isFullScreen();
    setPhotoFullscreen(true);
    if (!m_windowWasFullscreen)
        window->toggleFullScreen();
}

void AppModel::exitPhotoFullscreen()
{
    setPhotoFullscreen(false);
    // Native fullscreen is left only if this model entered it. A window already gone just clears
    // the reference.
    if (const std::shared_ptr<PlatformWindow> window = m_photoPreviewWindow.lock()) {
        if (!m_windowWasFullscreen && window->isFullScreen())
            window->toggleFullScreen();
    }
    m_photoPreviewWindow.reset();
}

// Refused while busy. Otherwise it resets filters, undo and redo history, selection and naming
// filters for the new project, and remembers its ID as the last project.
void AppModel::open(const Project &project)
{
    if (refuseWhileBusy())
        return;
    setProject(project);
    resetFilters();
    setHistory({});
    setRedoHistory({});
    setSelectedIDs({});
    setNamingAll(false);
    setNamingRating(std::nullopt);
    setNamingColor(std::nullopt);
    setNamingStatus(std::nullopt);
    setPage(WorkspacePage::Workbench);
    m_preferences.setValue(kLastProjectKey, project.id);
    prepareStoredForm();
}

void AppModel::storeSelected(const QString &id)
{
    m_preferences.setValue(kSelectedKeyPrefix + (m_project ? m_project->id : QString()), id);
}

// Without extend, the selection becomes this one asset. With extend, the asset is toggled in or
// out of the selection, yet it still becomes the current asset and the anchor, even when it is
// removed.
void AppModel::select(const QString &id, bool extend)
{
    editProject([&id](Project &project) { project.selectedID = id; });
    m_selectionAnchor = id;
    QSet<QString> selection = m_selectedIDs;
    if (!extend)
        selection = { id };
    else if (selection.contains(id))
        selection.remove(id);
    else
        selection.insert(id);
    setSelectedIDs(selection);
    storeSelected(id);
}

bool AppModel::isVisible(const QString &id, const std::vector<Asset> &visible) const
{
    return std::any_of(visible.cbegin(), visible.cend(), [&id](const Asset &asset) { return asset.id == id; });
}

void AppModel::selectFilmstrip(const QString &id, bool extending, bool range)
{
    const std::vector<Asset> visible = filtered();
    if (!isVisible(id, visible))
        return;
    if (!range) {
        select(id, extending);
        return;
    }
    // A range selection does not move m_selectionAnchor, so repeated range clicks all extend from
    // the same anchor.
    std::optional<QString> anchor = m_selectionAnchor;
    if (!anchor && m_project)
        anchor = m_project->selectedID;
    // An anchor that is unset or hidden by the filters turns the range click into a plain click.
    if (!anchor || !isVisible(*anchor, visible)) {
        select(id, extending);
        return;
    }
    const auto position = [&visible](const QString &wanted) {
        return std::find_if(visible.cbegin(), visible.cend(), [&wanted](const Asset &asset) {
            return asset.id == wanted;
        }) - visible.cbegin();
    };
    const auto anchorPosition = position(*anchor);
    const auto clickedPosition = position(id);
    const auto low = std::min(anchorPosition, clickedPosition);
    const auto high = std::max(anchorPosition, clickedPosition);
    QSet<QString> selection = extending ? m_selectedIDs : QSet<QString>();
    // Inclusive range: an anchor at position 2 and a click at 5 select the four assets at
    // positions 2 to 5.
    for (auto i = low; i <= high; ++i)
        selection.insert(visible[std::size_t(i)].id);
    setSelectedIDs(selection);
    editProject([&id](Project &project) { project.selectedID = id; });
    storeSelected(id);
}

void AppModel::selectAllVisible()
{
    const std::vector<Asset> visible = filtered();
    if (visible.empty()) {
        setSelectedIDs({});
        return;
    }
    // If the current asset is hidden, the first visible one becomes current. That select reduces
    // the selection to one asset, which the line below then replaces with every visible asset.
    const bool currentVisible = m_project && m_project->selectedID && isVisible(*m_project->selectedID, visible);
    if (!currentVisible)
        select(visible.front().id, false);
    QSet<QString> all;
    for (const Asset &asset : visible)
        all.insert(asset.id);
    setSelectedIDs(all);
}

// A right-click on a selected asset acts on the whole visible selection, and on any other asset
// acts on that asset alone; a hidden asset gives an empty list.
std::vector<Asset> AppModel::contextSelection(const QString &id) const
{
    const std::vector<Asset> visible = filtered();
    if (!isVisible(id, visible))
        return {};
    if (m_selectedIDs.contains(id))
        return selectedVisibleAssets();
    std::vector<Asset> result;
    for (const Asset &asset : visible)
        if (asset.id == id)
            result.push_back(asset);
    return result;
}

void AppModel::openPhotoFullscreen(const QString &id)
{
    if (refuseWhileBusy())
        return;
    // Trashed assets and non-photos are ignored. A photo hidden by the filters makes all filters
    // reset so it can be shown.
    const std::vector<Asset> current = assets();
    const auto asset
        = std::find_if(current.cbegin(), current.cend(), [&id](const Asset &candidate) { return candidate.id == id; });
    if (asset == current.cend() || asset->kind != MediaKind::Photo)
        return;
    if (!isVisible(id, filtered()))
        resetFilters();
    select(id, false);
    if (!m_photoFullscreen)
        togglePhotoFullscreen();
}

void AppModel::nativePhotoFullscreenEnded(const std::shared_ptr<PlatformWindow> &window)
{
    const std::shared_ptr<PlatformWindow> remembered = m_photoPreviewWindow.lock();
    // Only the window this model put into fullscreen ends photo fullscreen. The window is not
    // toggled back, since it has already left fullscreen natively.
    if (!m_photoFullscreen || !remembered || remembered.get() != window.get())
        return;
    setPhotoFullscreen(false);
    m_photoPreviewWindow.reset();
}

void AppModel::openSimilarGroup(const PhotoGroup &group)
{
    // Acts only under the duplicates filter, for a similar group, and while no group is active. It
    // opens the group at its first visible member.
    if (m_screeningFilter != u"重复"_s || group.kind != PhotoGroupKind::Similar || m_activeGroupID)
        return;
    const std::vector<Asset> visible = filtered();
    for (const QString &member : group.assetIDs) {
        if (isVisible(member, visible)) {
            setActiveGroupID(group.id);
            select(member, false);
            return;
        }
    }
}

void AppModel::useGroup(const PhotoGroup &group)
{
    resetFilters();
    setActiveGroupID(group.id);
    setKind(MediaCategory::Photo);
    setPage(WorkspacePage::Workbench);
    if (!group.assetIDs.isEmpty())
        select(group.assetIDs.front(), false);
    // Comparison shows between 2 and 4 assets: a group of 1 gives 2 and a group of 7 gives 4.
    setComparison(std::clamp<qint64>(group.assetIDs.size(), 2, 4));
}

std::optional<LinkedViewportState> AppModel::savedInspection() const
{
    if (!m_project)
        return std::nullopt;
    const std::optional<QByteArray> data = storedData(m_preferences, kInspectionKeyPrefix + m_project->id);
    if (!data)
        return std::nullopt;
    // Stored data that cannot be parsed, or a state that is not valid, reads as no saved
    // inspection; the parse error is swallowed.
    try {
        const LinkedViewportState state = linkedViewportStateFromJson(Json::parse(*data));
        if (state.valid())
            return state;
    } catch (const TalvexError &) {
    }
    return std::nullopt;
}

void AppModel::rememberInspection(const LinkedViewportState &state)
{
    // Invalid states are not stored, so an earlier valid state for this project stays in place.
    if (!state.valid() || !m_project)
        return;
    try {
        m_preferences.setValue(kInspectionKeyPrefix + m_project->id, Json::compact(toJson(state)));
    } catch (const TalvexError &) {
    }
}

} // namespace Talvex

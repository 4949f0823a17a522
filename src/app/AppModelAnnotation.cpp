// Annotation of the targets with undo and redo, and the write-back each edit queues.
#include <algorithm>

#include "AppModel.h"
#include "AppModelPrivate.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

const QString kAnnotationRolledBack = u"本次标注已撤回，项目保持上次保存的状态。"_s;
const QString kAnnotationKept = u"本次标注仍保留在窗口中，并会在下次成功保存时一并存入。"_s;

// The asset with this id, looked for at `position` first.
const Asset *assetWithID(const Project &project, const QString &id, std::size_t position)
{
    if (position < project.assets.size() && project.assets[position].id == id)
        return &project.assets[position];
    const auto found = std::find_if(
        project.assets.cbegin(), project.assets.cend(), [&id](const Asset &asset) { return asset.id == id; });
    return found == project.assets.cend() ? nullptr : &*found;
}

} // namespace

QSet<QString> AppModel::annotationTargets() const
{
    if (!m_selectedIDs.isEmpty())
        return m_selectedIDs;
    // With no current asset the only target is the empty text, which matches no asset.
    return { m_project && m_project->selectedID ? *m_project->selectedID : QString() };
}

Asset *AppModel::findAsset(const QString &id)
{
    if (!m_project)
        return nullptr;
    for (Asset &asset : m_project->assets)
        if (asset.id == id)
            return &asset;
    return nullptr;
}

bool AppModel::annotate(const std::function<void(Annotation &)> &edit) { return annotateAndQueue(edit, {}, {}, false); }

bool AppModel::annotateAndQueue(const std::function<void(Annotation &)> &edit, const QSet<QString> &alsoRate,
    const QSet<QString> &alsoTag, bool clearAll)
{
    if (!m_project)
        return false;
    const QSet<QString> targetIDs = annotationTargets();
    const TargetSet targets(targetIDs);
    UndoSnapshot snapshot;
    std::vector<std::size_t> positions;
    for (Asset &asset : m_project->assets) {
        if (!targets.contains(asset.id))
            continue;
        positions.push_back(std::size_t(&asset - m_project->assets.data()));
        snapshot.emplace_back(asset.id, asset.annotation);
        edit(asset.annotation);
        asset.annotation.humanModified = true;
    }
    if (snapshot.empty())
        return false;

    const UndoStack previousHistory = m_history;
    const UndoStack previousRedo = m_redoHistory;
    const quint64 previousFailure = m_failedTicket;
    UndoStack history = m_history;
    history.push_back(snapshot);
    if (history.size() > kHistoryLimit)
        history.erase(history.begin());
    setHistory(history);
    setRedoHistory({});
    Q_EMIT projectChanged();

    QSet<QString> ratingIDs = alsoRate;
    QSet<QString> colorIDs = alsoTag;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto &[id, previous] = snapshot[i];
        const Asset *asset = assetWithID(*m_project, id, positions[i]);
        if (!asset || isTrashed(*asset))
            continue;
        if (asset->annotation.rating != previous.rating)
            ratingIDs.insert(id);
        if (asset->annotation.color != previous.color)
            colorIDs.insert(id);
    }
    // The jobs reach the disk before the edit does: cut off in between, the next start refreshes the jobs from
    // the stored project and writes what the file already holds, where the other order leaves a stored edit
    // that no job will ever write.
    QueuedWriteBack queued;
    queued.ratingsStored = queueRatings(ratingIDs, &queued);
    queued.tagsStored = queueFinderTags(colorIDs, clearAll, false, &queued);

    if (!save(u"human_annotation"_s)) {
        settleUnsavedAnnotation(queued, snapshot, previousHistory, previousRedo, previousFailure);
        return false;
    }
    startWriteBack(queued);
    return true;
}

void AppModel::rateSelected(qint64 rating)
{
    if (rating < 0 || rating > 5)
        return;
    const auto edit = [rating](Annotation &annotation) { annotation.rating = rating; };
    const QSet<QString> targetIDs = annotationTargets();
    const TargetSet targets(targetIDs);
    const std::vector<Asset> none;
    for (const Asset &asset : m_project ? m_project->assets : none) {
        if (!isTrashed(asset) && targets.contains(asset.id) && asset.annotation.rating != rating) {
            annotate(edit);
            return;
        }
    }
    // Pressing the same rating again re-queues the write of every target.
    annotateAndQueue(edit, targetIDs, {}, false);
}

void AppModel::setSelectedColor(ColorLabel color, bool clearAll)
{
    // Every target gets one job carrying this clear-all flag, also when its colour did not change.
    annotateAndQueue([color](Annotation &annotation) { annotation.color = color; }, {}, annotationTargets(), clearAll);
}

void AppModel::settleUnsavedAnnotation(const QueuedWriteBack &queued, const UndoSnapshot &replaced,
    const UndoStack &history, const UndoStack &redo, quint64 failedTicket)
{
    if (!m_saveOutcomeUnknown) {
        takeBackWriteBack(queued);
        takeBackAnnotations(replaced, history, redo, failedTicket);
        return;
    }
    // The database may hold the change already, and would show it at the next start: taken back here, it could come
    // back unasked. It stays, and the next save that succeeds stores it for certain. Its write-back waits for that
    // save: written now, a file could keep a change the database never gets (the jobs on disk are refreshed from the
    // stored project at the next start).
    m_writeBackHeld = true;
    m_writeBackHeldBy = m_failedTicket;
    setError(m_error.value_or(QString()) + u"\n"_s + kAnnotationKept);
}

void AppModel::takeBackAnnotations(
    const UndoSnapshot &replaced, const UndoStack &history, const UndoStack &redo, quint64 failedTicket)
{
    // A change left in memory would be stored by some later save without its write-back ever being queued, so
    // the file and the database would disagree: the change is taken back instead.
    for (const auto &[id, annotation] : replaced)
        if (Asset *asset = findAsset(id))
            asset->annotation = annotation;
    setHistory(history);
    setRedoHistory(redo);
    // The failed save wrote nothing and its change is gone again: the failure before it, if any, is what stands.
    m_failedTicket = failedTicket;
    Q_EMIT projectChanged();
    setError(m_error.value_or(QString()) + u"\n"_s + kAnnotationRolledBack);
}

void AppModel::undo() { applySnapshot(true); }

void AppModel::redo() { applySnapshot(false); }

void AppModel::applySnapshot(bool fromHistory)
{
    // Without an open project nothing is taken off the stack: the snapshot would be lost for nothing.
    if (!m_project)
        return;
    UndoStack source = fromHistory ? m_history : m_redoHistory;
    if (source.empty())
        return;
    const UndoSnapshot snapshot = std::move(source.back());
    source.pop_back();

    UndoSnapshot inverse;
    QSet<QString> ratingIDs;
    QSet<QString> tagIDs;
    for (const auto &[id, previous] : snapshot) {
        Asset *asset = findAsset(id);
        if (!asset)
            continue;
        const Annotation &current = asset->annotation;
        if (current.rating != previous.rating)
            ratingIDs.insert(id);
        if (current.color != previous.color || current.finderTags != previous.finderTags)
            tagIDs.insert(id);
        inverse.emplace_back(id, current);
        asset->annotation = previous;
    }

    const UndoStack previousHistory = m_history;
    const UndoStack previousRedo = m_redoHistory;
    const quint64 previousFailure = m_failedTicket;
    UndoStack target = fromHistory ? m_redoHistory : m_history;
    target.push_back(inverse);
    // The limit holds for every push onto the undo history, redo's included.
    if (!fromHistory && target.size() > kHistoryLimit)
        target.erase(target.begin());
    if (fromHistory) {
        setHistory(source);
        setRedoHistory(target);
    } else {
        setRedoHistory(source);
        setHistory(target);
    }
    Q_EMIT projectChanged();

    // Queued before the save, as an edit's jobs are (see annotate).
    QueuedWriteBack queued;
    queued.ratingsStored = queueRatings(ratingIDs, &queued);
    queued.tagsStored = queueFinderTags(tagIDs, false, true, &queued);
    if (!save(fromHistory ? u"undo"_s : u"redo"_s)) {
        settleUnsavedAnnotation(queued, inverse, previousHistory, previousRedo, previousFailure);
        return;
    }
    startWriteBack(queued);
}

} // namespace Talvex

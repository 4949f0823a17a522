#include "FinderTagSync.h"

#include <QDir>
#include <QPromise>
#include <QScopeGuard>
#include <QTimer>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "FileSystem.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using FinderTagSync::kSyncedKey;
using FinderTagSync::kSyncedValue;
using FinderTagSync::kUnsentKey;
using AppModelPrivate::isTrashed;
using AppModelPrivate::kTagQueueSaveFailed;

namespace
{

const QString kActivity = u"正在同步 Finder 标签…"_s;
const QString kQueueDamaged = u"Finder 标签队列损坏，停止覆盖。"_s;
const QString kJobFailedPrefix = u"颜色已保存在软件内，Finder 标签未完成："_s;
const QString kJobFailedHint = u"可在外观与偏好中重试。"_s;
const QString kSavedTagsNotRecorded = u"标签已写入，但工作记录保存失败，请重试。"_s;
const QString kSyncedPrefix = u"已同步 Finder 标签 · "_s;
// Tags written into their file whose job could not then be taken off the stored queue.
const QString kTagsWrittenQueueFailed = u"Finder 标签已写入文件，但同步队列保存失败："_s;

QString pendingTagsText(qint64 count) { return u"有 "_s + QString::number(count) + u" 件 Finder 标签待同步"_s; }

} // namespace

namespace FinderTagSync
{

QByteArray encodeOutbox(const std::map<QString, FinderTagJob> &outbox)
{
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto &[key, job] : outbox)
        jobs.push_back(toJson(job));
    return Json::compact(jobs);
}

QString shortcutHint(ColorLabel color, const std::vector<std::optional<ColorLabel>> &slots)
{
    if (color == ColorLabel::None)
        return u"无色（保留自定义标签）；Alt+0 移除全部 Finder 标签"_s;
    for (std::size_t slot = 0; slot < slots.size(); ++slot)
        if (slots[slot] == color)
            return title(color) + u" · Alt+"_s + QString::number(slot + 1);
    return title(color);
}

QString unsentMark(bool clearAll, bool restoring)
{
    return clearAll ? kUnsentClearAll : restoring ? kUnsentRestore : kSyncedValue;
}

std::optional<FinderTagJob> heldJob(const QString &projectID, const Asset &asset)
{
    const auto mark = asset.metadata.constFind(kUnsentKey);
    if (mark == asset.metadata.cend())
        return std::nullopt;
    return FinderTagJob::make(projectID, asset, *mark == kUnsentClearAll,
        *mark == kUnsentRestore ? asset.annotation.finderTags : std::nullopt);
}

bool sameWrite(const FinderTagJob &a, const FinderTagJob &b)
{
    return a.projectID == b.projectID && a.assetID == b.assetID && a.path == b.path && a.color == b.color
        && a.clearAll == b.clearAll && a.restoreTags == b.restoreTags;
}

std::vector<ReadBack> readAll(const std::vector<Asset> &assets, const std::function<bool()> &cancelled)
{
    std::vector<ReadBack> result;
    for (const Asset &asset : assets) {
        if (cancelled())
            break;
        try {
            const ColorLabel color = FinderTagWriter::primaryColor(asset.path);
            ReadBack found { asset.id, asset.path, color, FinderTagWriter::tags(asset.path), std::nullopt };
            if (asset.metadata.value(kSyncedKey) != kSyncedValue) {
                found.synced = asset.metadata;
                found.synced->insert(kSyncedKey, kSyncedValue);
            }
            result.push_back(std::move(found));
        } catch (const std::exception &) {
            // A file that cannot be read (offline, gone, a damaged attribute) keeps what the project says.
        }
    }
    return result;
}

} // namespace FinderTagSync

// ---- The outbox ----------------------------------------------------------------------------------------

void AppModel::persistFinderTags()
{
    if (!m_finderTagOutboxReadable)
        throw TalvexError(kQueueDamaged);
    try {
        FileSystem::writeAtomically(
            QDir(m_support).filePath(FinderTagSync::kOutboxFile), FinderTagSync::encodeOutbox(m_finderTagOutbox), true);
    } catch (const std::exception &failure) {
        // The jobs stay in memory, held for the next store: they are counted as waiting all the same.
        m_finderTagFile.failed(failure);
        setPendingFinderTagCount(qint64(m_finderTagOutbox.size()));
        throw;
    }
    m_finderTagFile.stored(m_finderTagOutbox);
    // A file made there: the folder takes new files again.
    setSupportTakesNoNewFiles(false);
    setPendingFinderTagCount(qint64(m_finderTagOutbox.size()));
}

void AppModel::enqueueFinderTags(const QSet<QString> &ids, bool clearAll, bool restoring)
{
    if (queueFinderTags(ids, clearAll, restoring, nullptr))
        startFinderTags();
}

bool AppModel::queueFinderTags(const QSet<QString> &ids, bool clearAll, bool restoring, QueuedWriteBack *queued)
{
    if (ids.isEmpty() || !m_project || !m_finderTagOutboxReadable)
        return false;
    QSet<QString> markedIDs;
    for (const Asset &asset : assets()) {
        if (!ids.contains(asset.id))
            continue;
        if (asset.metadata.contains(kUnsentKey))
            markedIDs.insert(asset.id);
        FinderTagJob job = FinderTagJob::make(
            m_project->id, asset, clearAll, restoring ? asset.annotation.finderTags : std::nullopt);
        const QString key = job.key();
        // Each asset is met once, so each key is remembered once.
        if (queued) {
            const auto earlier = m_finderTagOutbox.find(key);
            queued->tags.emplace_back(
                key, earlier == m_finderTagOutbox.end() ? std::nullopt : std::optional(earlier->second));
        }
        m_finderTagWork.insert(key);
        m_finderTagOutbox.insert_or_assign(key, std::move(job));
    }
    try {
        persistFinderTags();
    } catch (const std::exception &failure) {
        // The mark remembers what the job was to do, every tag removed or the tags put back included.
        markUnsent(ids, kUnsentKey, FinderTagSync::unsentMark(clearAll, restoring), queued);
        if (queued)
            queued->tagsFailure = storeFailure(failure);
        else
            tellQueueFailed(kTagQueueSaveFailed, storeFailure(failure), m_finderTagFile.refusalTold, false);
        return false;
    }
    // The stored job stands for the colour now: the queue's file holds it, and no older one.
    markUnsent(markedIDs, kUnsentKey, QString(), queued);
    return true;
}

qint64 AppModel::queueMarkedColours()
{
    qint64 queuedCount = 0;
    const auto queueFrom = [&](const Project &project) {
        for (const Asset &asset : project.assets) {
            if (isTrashed(asset) || !asset.metadata.contains(kUnsentKey)
                || m_finderTagOutbox.contains(project.id + u':' + asset.id))
                continue;
            FinderTagJob job = *FinderTagSync::heldJob(project.id, asset);
            m_finderTagOutbox.insert_or_assign(job.key(), std::move(job));
            ++queuedCount;
        }
    };
    if (m_project)
        queueFrom(*m_project);
    for (const std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (const Project &project : *list)
            if (!m_project || project.id != m_project->id)
                queueFrom(project);
    return queuedCount;
}

void AppModel::retryFinderTags()
{
    if (!m_finderTagOutboxReadable)
        return;
    // Colours kept in the application whose jobs never reached the queue's file, in any project, are queued again
    // from the project (at the start, among others), unless the folder is known to take no new files.
    if (m_finderTagOutboxLoaded && !m_supportTakesNoNewFiles && queueMarkedColours() > 0) {
        try {
            persistFinderTags();
        } catch (const std::exception &failure) {
            tellQueueFailed(kTagQueueSaveFailed, storeFailure(failure), m_finderTagFile.refusalTold, false);
        }
    }
    for (const auto &[key, job] : m_finderTagOutbox)
        m_finderTagWork.insert(key);
    setPendingFinderTagCount(qint64(m_finderTagOutbox.size()));
    startFinderTags();
}

// ---- The worker ----------------------------------------------------------------------------------------

void AppModel::startFinderTags()
{
    if (m_writeBackHeld || m_finderTagTaskRunning || m_finderTagWork.empty())
        return;
    m_finderTagTaskRunning = true;
    if (!m_busy) {
        setBusy(true);
        setActivity(kActivity);
        m_finderTagHoldsBusy = true;
        beginFinderTagRun();
        return;
    }
    waitForBusyThen(&AppModel::beginFinderTagRun);
}

void AppModel::beginFinderTagRun()
{
    setActivity(kActivity);
    QTimer::singleShot(m_writeBackTimings.finderTagPause, this, &AppModel::continueFinderTagRun);
}

void AppModel::continueFinderTagRun()
{
    // Held, the jobs left wait in the work set for the run started once a save stores the project.
    while (!m_writeBackHeld && !m_finderTagWork.empty()) {
        const QString key = *m_finderTagWork.begin();
        m_finderTagWork.erase(m_finderTagWork.begin());
        const auto queued = m_finderTagOutbox.find(key);
        if (queued == m_finderTagOutbox.end())
            continue;
        FinderTagJob job = queued->second;

        const Project *owner = ownerProject(job.projectID);
        if (!owner && !m_projectListingComplete) {
            // Without a complete listing of the stored projects a missing project may only be unreadable
            // for now: the job waits for a start at which it can be decided.
            setPendingFinderTagCount(qint64(m_finderTagOutbox.size()));
            setFinderTagStatus(pendingTagsText(m_pendingFinderTagCount));
            continue;
        }
        const Asset *asset = nullptr;
        if (owner) {
            const auto found = std::find_if(owner->assets.cbegin(), owner->assets.cend(),
                [&job](const Asset &candidate) { return candidate.id == job.assetID; });
            if (found != owner->assets.cend())
                asset = &*found;
        }
        if (!asset || asset->trashedAt) {
            m_finderTagOutbox.erase(key);
            try {
                persistFinderTags();
            } catch (const std::exception &failure) {
                failFinderTagJob(TalvexError::describe(failure));
            }
            continue;
        }
        if (std::optional<FinderTagJob> held = FinderTagSync::heldJob(job.projectID, *asset);
            held && !FinderTagSync::sameWrite(*held, job)) {
            // A colour kept in the application whose own job never reached the queue's file: a job found there is
            // older, and writes what the project holds instead. Written even when the queue cannot be stored: the
            // mark stays until no older job is left in the file.
            job = std::move(*held);
            m_finderTagOutbox.insert_or_assign(key, job);
            try {
                persistFinderTags();
            } catch (const std::exception &) {
            }
        } else if (asset->path != job.path) {
            Asset moved = *asset;
            moved.annotation.color = job.color;
            job = FinderTagJob::make(job.projectID, moved, job.clearAll, job.restoreTags);
            m_finderTagOutbox.insert_or_assign(key, job);
            try {
                persistFinderTags();
            } catch (const std::exception &failure) {
                failFinderTagJob(TalvexError::describe(failure));
                continue;
            }
        }

        auto write = Background::run(m_pool, [job] {
            const ColorLabel color = FinderTagWriter::write(job);
            return std::pair<ColorLabel, QStringList>(color, FinderTagWriter::tags(job.path));
        });
        Background::deliver(
            this, write, [this, key, job](const Background::Outcome<std::pair<ColorLabel, QStringList>> &outcome) {
                finishFinderTagJob(key, job, outcome);
            });
        return;
    }
    endFinderTagRun();
}

void AppModel::finishFinderTagJob(
    const QString &key, const FinderTagJob &job, const Background::Outcome<std::pair<ColorLabel, QStringList>> &outcome)
{
    if (outcome.error) {
        failFinderTagJob(*outcome.error);
        continueFinderTagRun();
        return;
    }
    const auto &[color, tags] = *outcome.value;
    const auto queued = m_finderTagOutbox.find(key);
    if (queued != m_finderTagOutbox.end() && queued->second.id == job.id) {
        // The open project records what the file holds now. A colour kept in the application alone is marked so in
        // its project, open or not: the mark comes off there too, unless the queue's file still holds an older job
        // of the asset, which the mark has the next start make anew.
        const bool open = m_project && m_project->id == job.projectID;
        const bool olderJobStored = m_finderTagFile.holdsOther(key, job);
        const auto record = [&](Asset &asset) {
            if (asset.id != job.assetID || asset.path != job.path || (!open && !asset.metadata.contains(kUnsentKey)))
                return false;
            if (olderJobStored && asset.metadata.contains(kUnsentKey)) {
                asset.metadata.remove(kSyncedKey);
            } else {
                asset.metadata.insert(kSyncedKey, kSyncedValue);
                asset.metadata.remove(kUnsentKey);
            }
            asset.annotation.color = color;
            asset.annotation.finderTags = tags;
            return true;
        };
        if (!settleWritten(job.projectID, record, u"finder_tag_written"_s)) {
            failFinderTagJob(kSavedTagsNotRecorded);
            continueFinderTagRun();
            return;
        }
        m_finderTagOutbox.erase(key);
    }
    // The tags are in the file, stored or not: a queue's file that still holds the job has the next start write the
    // same tags again. The file is stored again at the quit.
    try {
        persistFinderTags();
    } catch (const std::exception &failure) {
        tellQueueFailed(kTagsWrittenQueueFailed, storeFailure(failure), m_finderTagFile.refusalTold, false);
    }
    setFinderTagStatus(kSyncedPrefix + Path::fileName(job.path));
    continueFinderTagRun();
}

void AppModel::failFinderTagJob(const QString &reason)
{
    setPendingFinderTagCount(qint64(m_finderTagOutbox.size()));
    setFinderTagStatus(pendingTagsText(m_pendingFinderTagCount));
    setError(kJobFailedPrefix + u"\n"_s + reason + u"\n"_s + kJobFailedHint);
}

void AppModel::endFinderTagRun()
{
    m_finderTagTaskRunning = false;
    m_finderTagHoldsBusy = false;
    setBusy(false);
    setActivity(ModelText::kReady);
    setMessage(m_finderTagStatus);
    Q_EMIT finderTagsFinished();
}

// ---- Colour commands -----------------------------------------------------------------------------------

void AppModel::toggleFinderColor(ColorLabel color)
{
    std::vector<Asset> targets = selectedVisibleAssets();
    if (targets.empty()) {
        if (std::optional<Asset> current = selected())
            targets.push_back(std::move(*current));
    }
    if (targets.empty())
        return;
    const bool everyTargetHasIt = std::all_of(
        targets.cbegin(), targets.cend(), [color](const Asset &asset) { return asset.annotation.color == color; });
    setSelectedColor(everyTargetHasIt ? ColorLabel::None : color, false);
}

QString AppModel::finderShortcutHint(ColorLabel color) const
{
    return FinderTagSync::shortcutHint(color, m_finderShortcutColors);
}

// ---- Read-back -----------------------------------------------------------------------------------------

bool AppModel::finderTagReadBackHeld() const
{
    // Every job waiting, stored or held in memory after its store failed, is counted as pending; a queue that could
    // not be read holds jobs unseen and refuses new ones; a folder that takes no new files refuses every job, and the
    // colours given there before this run started may be in no job at all.
    return m_pendingFinderTagCount > 0 || !m_finderTagOutbox.empty() || !m_finderTagOutboxReadable
        || m_supportTakesNoNewFiles;
}

QFuture<void> AppModel::refreshFinderTags()
{
    setFinderShortcutColors(FinderTagWriter::shortcutColors());
    if (m_busy || finderTagReadBackHeld() || !m_project)
        return QtFuture::makeReadyFuture();
    const QString projectID = m_project->id;
    // One copy, which the read and the check of its result share: copying every asset of a large project is
    // most of what this turn costs.
    const auto snapshot = std::make_shared<const std::vector<Asset>>(assets());
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_finderRefreshCancel = cancelled;
    auto read = Background::run(m_pool, [snapshot, cancelled, stop = m_stop] {
        return FinderTagSync::readAll(*snapshot, [&] { return cancelled->load() || stop->load(); });
    });
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    Background::deliver(this, read,
        [this, projectID, snapshot, cancelled, promise](
            const Background::Outcome<std::vector<FinderTagSync::ReadBack>> &outcome) {
            auto finished = qScopeGuard([&promise] { promise->finish(); });
            if (cancelled->load() || !outcome.value || m_busy || finderTagReadBackHeld() || !m_project
                || m_project->id != projectID)
                return;
            const std::vector<FinderTagSync::ReadBack> &results = *outcome.value;
            // The results come in the order of the copy they were read from, and the project's assets are
            // mostly still in it: both are walked alongside the results. A search per result kept a large
            // project's window from answering for seconds, and even tables of every id took a tenth of one.
            std::vector<Asset> &assets = m_project->assets;
            std::size_t inSnapshot = 0;
            std::size_t inProject = 0;
            std::optional<QHash<QString, Asset *>> byID;
            const auto projectAsset = [&](const QString &id) -> Asset * {
                constexpr std::size_t kLookAhead = 64;
                for (std::size_t at = inProject; !byID && at < std::min(assets.size(), inProject + kLookAhead); ++at)
                    if (assets[at].id == id) {
                        inProject = at + 1;
                        return &assets[at];
                    }
                if (!byID) {
                    byID.emplace();
                    for (Asset &asset : assets)
                        if (!byID->contains(asset.id))
                            byID->insert(asset.id, &asset);
                }
                return byID->value(id);
            };
            // By what each job is to do: keep the other tags, remove every tag, or put the annotation's tags back.
            std::map<QString, QSet<QString>> sendBack;
            bool changed = false;
            for (const FinderTagSync::ReadBack &found : results) {
                while (inSnapshot < snapshot->size() && (*snapshot)[inSnapshot].id != found.id)
                    ++inSnapshot;
                if (inSnapshot == snapshot->size())
                    break;
                const Asset &readFrom = (*snapshot)[inSnapshot++];
                Asset *asset = projectAsset(found.id);
                if (!asset || asset->path != found.path || asset->annotation != readFrom.annotation)
                    continue;
                // A colour whose job could not be stored is newer than the file's, whatever the two are; tags to be
                // put back are the annotation's, not the file's.
                const QString unsentMark = asset->metadata.value(kUnsentKey);
                const bool unsent = !unsentMark.isEmpty();
                // Only what differs is written: an insert copies metadata the stored and listed copies share,
                // and the save then compares every asset in full.
                if (unsentMark != FinderTagSync::kUnsentRestore && asset->annotation.finderTags != found.tags) {
                    asset->annotation.finderTags = found.tags;
                    changed = true;
                }
                if (!unsent && (asset->metadata.contains(kSyncedKey) || asset->annotation.color == ColorLabel::None)) {
                    changed = changed || asset->annotation.color != found.color;
                    asset->annotation.color = found.color;
                    // The mark made on the read's thread serves while the metadata is still the one read.
                    if (found.synced && asset->metadata.isSharedWith(readFrom.metadata)) {
                        asset->metadata = *found.synced;
                        changed = true;
                    } else if (asset->metadata.value(kSyncedKey) != kSyncedValue) {
                        asset->metadata.insert(kSyncedKey, kSyncedValue);
                        changed = true;
                    }
                } else {
                    sendBack[unsentMark].insert(asset->id);
                }
            }
            // A read that finds every file as the project has it changes nothing the views show.
            if (changed)
                Q_EMIT projectChanged();
            if (!results.empty()) {
                // Stored without the window waiting for the database (a large project's row is rewritten whole
                // even when only its time of saving changes); the read is done once it is stored.
                saveInBackground(u"finder_tags_read"_s, [promise](bool) { promise->finish(); });
                finished.dismiss();
            }
            for (const auto &[mark, ids] : sendBack)
                enqueueFinderTags(
                    ids, mark == FinderTagSync::kUnsentClearAll, mark == FinderTagSync::kUnsentRestore);
        });
    return done;
}

void AppModel::cancelFinderTagRefresh()
{
    if (m_finderRefreshCancel)
        m_finderRefreshCancel->store(true);
}

} // namespace Talvex

// The rating write-back: its outbox file, the queue shared with the Finder tags and the single worker.
#include <algorithm>
#include <cerrno>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "FileSystem.h"
#include "FinderTagSync.h"
#include "JsonCodec.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

const QString kRatingOutboxUnreadable = u"评级待写入记录读取失败，原文件已保留："_s;

const QString kRatingActivity = u"正在写入原位星级…"_s;
const QString kRatingQueueCorrupt = u"评级队列损坏，禁止覆盖，请先备份并处理存储错误。"_s;
const QString kRatingRetryFailed = u"评级重试记录保存失败："_s;
// What becomes of the stars and colours given while their queue cannot be stored, by cause: where the queue cannot be
// stored, what lets it be, and the rest of the sentence for stars and for colours.
const QString kClosedFolder = u"这个支持文件夹无法新建文件，"_s;
const QString kClosedFolderOpens = u"文件夹可以新建文件后"_s;
const QString kFullDisk = u"支持文件夹所在的磁盘已满，"_s;
const QString kFullDiskFreed = u"腾出空间后"_s;
const QString kQueueStorable = u"写入队列可以保存后"_s;
const QString kStarsHeld = u"之后的星级也先只保存在应用内；%1，下次评星或退出时会一并存入写入队列，再写入原位元数据；"
                           u"若应用在此之前结束，下次启动时写入。"_s;
const QString kColoursHeld = u"之后的颜色标签也先只保存在应用内；%1，下次标色或退出时会一并存入同步队列，再同步 Finder 标签；"
                             u"若应用在此之前结束，下次启动时同步。"_s;
// The audit event of a project saved once the stars kept in it alone have reached their photos.
const QString kRatingWrittenEvent = u"rating_written"_s;
const QString kSaveFailedPrefix = u"保存失败："_s;
// A star written into its photo whose job could not then be taken off the stored queue.
const QString kRatingWrittenQueueFailed = u"星级已写入照片，但写入队列保存失败："_s;
const QString kToldOnce = u"不再逐一提示。"_s;
const QString kSameErrorToldOnce = u"同样的错误不再逐一提示。"_s;
const QString kRatingWriteFailed = u"星级已保存在应用内，原位元数据未完成："_s;
const QString kRatingRetryHint = u"请在外观与偏好中重试待写入评级。"_s;
const QString kWorkerHoldsBusy = u"后台写入进行中，请稍后重试。"_s;
const QString kPhotoReplaced = u"照片已不是排入写入队列时的文件（大小或修改时间不同），星级未写入，任务保留："_s;
const QString kPhotoUnconfirmed = u"无法确认照片仍是排入写入队列时的文件，星级未写入，任务保留："_s;

QString pendingRatingsText(qint64 count)
{
    return u"有 "_s + QString::number(count) + u" 件星级待写入，可在偏好中重试"_s;
}

// The photo's stamp when the job is made; nullopt when the file cannot be examined (the write then fails anyway).
std::optional<FileFingerprint> stampOf(const QString &path)
{
    try {
        return FileFingerprint::read(path);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

nlohmann::json stampToJson(const FileFingerprint &stamp)
{
    return nlohmann::json { { "size", stamp.size }, { "modifiedSeconds", stamp.modifiedSeconds },
        { "modifiedNanoseconds", stamp.modifiedNanoseconds } };
}

FileFingerprint stampFromJson(const nlohmann::json &json)
{
    FileFingerprint stamp;
    stamp.size = Json::requiredInt64(json, "size");
    stamp.modifiedSeconds = Json::requiredInt64(json, "modifiedSeconds");
    stamp.modifiedNanoseconds = Json::requiredInt64(json, "modifiedNanoseconds");
    return stamp;
}

// Refuses to write a job from its own copy into a file that is not the one the job was made for: the project
// that knew the path is gone, so only the file's size and modification time can say it is still that photo.
void checkStamp(const QString &path, const std::optional<FileFingerprint> &stamp)
{
    if (!stamp)
        throw TalvexError(kPhotoUnconfirmed + path);
    const FileFingerprint now = FileFingerprint::read(path);
    if (now.size != stamp->size || now.modifiedSeconds != stamp->modifiedSeconds
        || now.modifiedNanoseconds != stamp->modifiedNanoseconds)
        throw TalvexError(kPhotoReplaced + path);
}

} // namespace

void AppModel::loadRatingOutbox()
{
    // From here on a retry may add the jobs of stars kept in the application alone: before, the file they would be
    // stored in has not been read yet.
    m_ratingOutboxLoaded = true;
    const QString path = QDir(m_support).filePath(kRatingOutboxFile);
    if (!QFileInfo::exists(path))
        return;
    try {
        using StampedJob = std::pair<RatingWriteJob, std::optional<FileFingerprint>>;
        const auto read = [](const nlohmann::json &element) {
            const nlohmann::json *stamp = element.is_object() ? Json::optional(element, "fileStamp") : nullptr;
            return StampedJob { ratingWriteJobFromJson(element),
                stamp ? std::optional(stampFromJson(*stamp)) : std::nullopt };
        };
        std::map<QString, RatingWriteJob> outbox;
        std::map<QString, FileFingerprint> stamps;
        for (auto &[job, stamp] : readJobList<StampedJob>(path, read)) {
            if (stamp)
                stamps.insert_or_assign(job.id, *stamp);
            outbox.insert_or_assign(job.key(), std::move(job));
        }
        m_ratingOutbox = std::move(outbox);
        m_ratingStamps = std::move(stamps);
        m_ratingFile.stored(m_ratingOutbox);
        setPendingRatingCount(qint64(m_ratingOutbox.size()));
    } catch (const std::exception &failure) {
        m_ratingOutboxReadable = false;
        setError(kRatingOutboxUnreadable + TalvexError::describe(failure));
    }
}

bool AppModel::refuseWhileBusy()
{
    if (!m_busy)
        return false;
    if (m_ratingHoldsBusy || m_finderTagHoldsBusy)
        setMessage(kWorkerHoldsBusy);
    return true;
}

void AppModel::putRatingJob(RatingWriteJob job)
{
    const QString key = job.key();
    if (const auto earlier = m_ratingOutbox.find(key); earlier != m_ratingOutbox.end())
        m_ratingStamps.erase(earlier->second.id);
    if (const std::optional<FileFingerprint> stamp = stampOf(job.asset.path))
        m_ratingStamps.insert_or_assign(job.id, *stamp);
    m_ratingOutbox.insert_or_assign(key, std::move(job));
}

void AppModel::eraseRatingJob(const QString &key)
{
    const auto found = m_ratingOutbox.find(key);
    if (found == m_ratingOutbox.end())
        return;
    m_ratingStamps.erase(found->second.id);
    m_ratingOutbox.erase(found);
}

void AppModel::persistRatingOutbox()
{
    // An outbox that could not be read stays on disk exactly as it was found.
    if (!m_ratingOutboxReadable)
        throw TalvexError(kRatingQueueCorrupt);
    if (!QDir().mkpath(m_support))
        throw TalvexError(u"无法创建支持文件夹："_s + m_support);
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto &[key, job] : m_ratingOutbox) {
        nlohmann::json element = toJson(job);
        if (const auto stamp = m_ratingStamps.find(job.id); stamp != m_ratingStamps.end())
            element["fileStamp"] = stampToJson(stamp->second);
        jobs.push_back(std::move(element));
    }
    try {
        FileSystem::writeAtomically(QDir(m_support).filePath(kRatingOutboxFile), Json::compact(jobs), true);
    } catch (const std::exception &failure) {
        // The jobs stay in memory, held for the next store: they are counted as waiting all the same.
        m_ratingFile.failed(failure);
        setPendingRatingCount(qint64(m_ratingOutbox.size()));
        throw;
    }
    m_ratingFile.stored(m_ratingOutbox);
    // A file made there: the folder takes new files again.
    setSupportTakesNoNewFiles(false);
    setPendingRatingCount(qint64(m_ratingOutbox.size()));
}

void AppModel::enqueueRatings(const QSet<QString> &ids)
{
    if (queueRatings(ids, nullptr))
        startRatingWrites();
}

bool AppModel::queueRatings(const QSet<QString> &ids, QueuedWriteBack *queued)
{
    if (!m_autoWriteRatings || ids.isEmpty() || !m_project)
        return false;
    if (!m_ratingOutboxReadable) {
        setError(kRatingQueueCorrupt);
        return false;
    }
    // Every rating passes here: the project's own list is walked (no copy of every asset) and a single id is
    // compared rather than hashed.
    const TargetSet targets(ids);
    QSet<QString> queuedIDs;
    QSet<QString> markedIDs;
    for (const Asset &asset : m_project->assets) {
        if (isTrashed(asset) || !targets.contains(asset.id) || asset.kind != MediaKind::Photo)
            continue;
        queuedIDs.insert(asset.id);
        if (asset.metadata.contains(kRatingUnsentKey))
            markedIDs.insert(asset.id);
        RatingWriteJob job { newIdentifier(), m_project->id, asset };
        const QString key = job.key();
        // Each asset is met once, so each key is remembered once.
        if (const auto earlier = m_ratingOutbox.find(key); queued && earlier == m_ratingOutbox.end()) {
            queued->ratings.emplace_back(key, std::nullopt);
        } else if (queued) {
            queued->ratings.emplace_back(key, earlier->second);
            if (const auto stamp = m_ratingStamps.find(earlier->second.id); stamp != m_ratingStamps.end())
                queued->ratingStamps.insert_or_assign(stamp->first, stamp->second);
        }
        m_ratingWork.insert(key);
        putRatingJob(std::move(job));
    }
    try {
        persistRatingOutbox();
    } catch (const std::exception &failure) {
        // Stored with the star, the mark has a later start write it, whatever ends this session.
        markUnsent(queuedIDs, kRatingUnsentKey, FinderTagSync::kSyncedValue, queued);
        if (queued)
            queued->ratingsFailure = storeFailure(failure);
        else
            tellQueueFailed(kRatingQueueSaveFailed, storeFailure(failure), m_ratingFile.refusalTold, true);
        return false;
    }
    // The stored job stands for the star now: the queue's file holds it.
    markUnsent(markedIDs, kRatingUnsentKey, QString(), queued);
    return true;
}

AppModel::StoreFailure AppModel::storeFailure(const std::exception &failure)
{
    const auto *own = dynamic_cast<const TalvexError *>(&failure);
    return { TalvexError::describe(failure), own ? own->systemError() : 0 };
}

void AppModel::tellQueueFailed(
    const QString &lead, const StoreFailure &failure, std::optional<QString> &told, bool ratings)
{
    // The folder may have been closed to new files while the application runs (an immutable flag set meanwhile), or
    // its disk have filled up: then every star (or colour) fails alike. The first says so, with the file that could
    // not be made, and a few hundred of them do not ask for a few hundred clicks.
    const QString &reason = failure.reason;
    const int error = failure.systemError;
    QString cause;
    QString lets;
    if (!takesNewFiles(QFile::encodeName(m_support))) {
        cause = kClosedFolder;
        lets = kClosedFolderOpens;
    } else if (error == ENOSPC || error == EDQUOT) {
        cause = kFullDisk;
        lets = kFullDiskFreed;
    } else {
        lets = kQueueStorable;
    }
    // Neither a closed folder nor a full disk takes the queue's file until it changes: the footer and the sidebar say
    // so meanwhile. Any other failure is known by its system error, or else by its text.
    const bool takesNoNewFiles = !cause.isEmpty();
    if (takesNoNewFiles)
        setSupportTakesNoNewFiles(true);
    const QString said = lead + reason + u"\n"_s + cause + (ratings ? kStarsHeld : kColoursHeld).arg(lets)
        + (takesNoNewFiles ? kToldOnce : kSameErrorToldOnce);
    const QString key = takesNoNewFiles ? cause : error != 0 ? QString::number(error) : reason;
    if (told == key)
        return;
    told = key;
    // In a folder that takes no new files the start's text, when still shown, stays.
    setError(cause == kClosedFolder && m_error ? *m_error + u"\n"_s + said : said);
}

void AppModel::markUnsent(const QSet<QString> &ids, const QString &key, const QString &value, QueuedWriteBack *queued)
{
    // What these assets were given reaches no stored job (or, with no value, a stored job holds it now). Stored with
    // the edit, in the same commit, the mark has every later start send it, and keeps a read of the files' tags from
    // taking a file's older colour over the one given here (no colour included).
    if (!m_project || ids.isEmpty())
        return;
    const bool colour = key == FinderTagSync::kUnsentKey;
    bool changed = false;
    for (Asset &asset : m_project->assets) {
        if (isTrashed(asset) || !ids.contains(asset.id))
            continue;
        const bool inStep = colour && !value.isEmpty() && asset.metadata.contains(FinderTagSync::kSyncedKey);
        if (asset.metadata.value(key) == value && !inStep)
            continue;
        if (queued
            && std::none_of(queued->marks.cbegin(), queued->marks.cend(),
                [&asset](const auto &mark) { return mark.first == asset.id; }))
            queued->marks.emplace_back(asset.id, asset.metadata);
        if (value.isEmpty()) {
            asset.metadata.remove(key);
        } else {
            if (colour)
                asset.metadata.remove(FinderTagSync::kSyncedKey);
            asset.metadata.insert(key, value);
        }
        changed = true;
    }
    if (changed)
        Q_EMIT projectChanged();
}

std::pair<qint64, qint64> AppModel::storeHeldWriteBack()
{
    // A folder opened again, or a disk with room again, takes what could not be stored during the session: it is
    // written at the next start, as every queued job is.
    if (m_ratingFile.held) {
        try {
            persistRatingOutbox();
        } catch (const std::exception &) {
        }
    }
    if (m_finderTagFile.held) {
        try {
            persistFinderTags();
        } catch (const std::exception &) {
        }
    }
    return { m_ratingFile.unstored(m_ratingOutbox), m_finderTagFile.unstored(m_finderTagOutbox) };
}

void AppModel::takeBackWriteBack(const QueuedWriteBack &queued)
{
    // A failed store of the outbox here leaves the newer jobs on disk only; the next start refreshes every
    // job from the stored project, so they write what the file already holds.
    if (!queued.ratings.empty()) {
        for (const auto &[key, earlier] : queued.ratings) {
            eraseRatingJob(key);
            if (!earlier)
                continue;
            if (const auto stamp = queued.ratingStamps.find(earlier->id); stamp != queued.ratingStamps.end())
                m_ratingStamps.insert_or_assign(stamp->first, stamp->second);
            m_ratingOutbox.insert_or_assign(key, *earlier);
        }
        try {
            persistRatingOutbox();
        } catch (const std::exception &) {
        }
    }
    for (const auto &[id, metadata] : queued.marks)
        if (Asset *asset = findAsset(id))
            asset->metadata = metadata;
    if (!queued.tags.empty()) {
        for (const auto &[key, earlier] : queued.tags) {
            if (earlier)
                m_finderTagOutbox.insert_or_assign(key, *earlier);
            else
                m_finderTagOutbox.erase(key);
        }
        try {
            persistFinderTags();
        } catch (const std::exception &) {
        }
    }
}

void AppModel::releaseWriteBack(quint64 ticket)
{
    // A save asked for before the held change was made did not carry it, whenever its outcome comes. Started by the
    // closing save, a run would hold the quit: the jobs stay queued, and the next start writes what the stored project
    // holds.
    if (!m_writeBackHeld || ticket <= m_writeBackHeldBy || m_closingSave)
        return;
    m_writeBackHeld = false;
    startRatingWrites();
    startFinderTags();
}

void AppModel::startWriteBack(const QueuedWriteBack &queued)
{
    // Said only now: a change whose save failed was taken back, stars and colours with it, and nothing of it is held.
    if (queued.ratingsFailure)
        tellQueueFailed(kRatingQueueSaveFailed, *queued.ratingsFailure, m_ratingFile.refusalTold, true);
    if (queued.tagsFailure)
        tellQueueFailed(kTagQueueSaveFailed, *queued.tagsFailure, m_finderTagFile.refusalTold, false);
    if (queued.ratingsStored)
        startRatingWrites();
    if (queued.tagsStored)
        startFinderTags();
}

void AppModel::writeCurrentRatings()
{
    QSet<QString> ids;
    for (const Asset &asset : assets())
        if (asset.kind == MediaKind::Photo && asset.annotation.humanModified && asset.annotation.rating > 0)
            ids.insert(asset.id);
    enqueueRatings(ids);
}

void AppModel::retryRatingWrites()
{
    if (!m_autoWriteRatings || !m_ratingOutboxReadable)
        return;
    // Stars kept in the application whose jobs never reached the queue's file, in any project: the refresh below
    // makes each from the stored project.
    if (m_ratingOutboxLoaded && !m_supportTakesNoNewFiles)
        queueMarkedRatings();
    if (!m_ratingOutbox.empty()) {
        std::vector<Project> stored;
        try {
            // Projects that cannot be decoded are left out; their jobs stay as they are.
            if (m_store)
                stored = m_store->readableProjects(true).projects;
        } catch (const std::exception &failure) {
            setError(kRatingRetryFailed + TalvexError::describe(failure));
            return;
        }
        std::vector<RatingWriteJob> refreshed;
        for (const auto &[key, job] : m_ratingOutbox) {
            const auto project = std::find_if(stored.cbegin(), stored.cend(),
                [&job](const Project &candidate) { return candidate.id == job.projectID; });
            if (project == stored.cend())
                continue;
            const auto asset = std::find_if(project->assets.cbegin(), project->assets.cend(),
                [&job](const Asset &candidate) { return candidate.id == job.asset.id; });
            if (asset != project->assets.cend())
                refreshed.push_back(RatingWriteJob { newIdentifier(), project->id, *asset });
        }
        for (RatingWriteJob &job : refreshed)
            putRatingJob(std::move(job));
        try {
            persistRatingOutbox();
        } catch (const std::exception &failure) {
            setError(kRatingRetryFailed + TalvexError::describe(failure));
            return;
        }
    }
    for (const auto &[key, job] : m_ratingOutbox)
        m_ratingWork.insert(key);
    startRatingWrites();
}

qint64 AppModel::queueMarkedRatings()
{
    qint64 queuedCount = 0;
    const auto queueFrom = [&](const Project &project) {
        for (const Asset &asset : project.assets) {
            if (isTrashed(asset) || asset.kind != MediaKind::Photo || !asset.metadata.contains(kRatingUnsentKey))
                continue;
            RatingWriteJob job { newIdentifier(), project.id, asset };
            if (m_ratingOutbox.contains(job.key()))
                continue;
            putRatingJob(std::move(job));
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

bool AppModel::settleWritten(
    const QString &projectID, const std::function<bool(Asset &)> &change, const QString &event)
{
    const auto apply = [&change](Project &project) {
        bool changed = false;
        for (Asset &asset : project.assets)
            if (!isTrashed(asset) && change(asset))
                changed = true;
        return changed;
    };
    if (m_project && m_project->id == projectID) {
        if (!apply(*m_project))
            return true;
        Q_EMIT projectChanged();
        return save(event);
    }
    // A project not open now: its listed copy is what the database holds, and is stored with the change.
    Project *listed = nullptr;
    for (std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (Project &project : *list)
            if (!listed && project.id == projectID)
                listed = &project;
    if (!listed)
        return true;
    Project changed = *listed;
    if (!apply(changed))
        return true;
    if (!m_store)
        return false;
    try {
        m_store->save(changed, event);
    } catch (const std::exception &failure) {
        setError(kSaveFailedPrefix + TalvexError::describe(failure));
        return false;
    }
    *listed = std::move(changed);
    // A record still owed for that project is stored later with the change too.
    for (PendingRecord &record : m_pendingRecords)
        if (record.project.id == projectID)
            apply(record.project);
    Q_EMIT recentChanged();
    Q_EMIT removedWorkChanged();
    return true;
}

void AppModel::startRatingWrites()
{
    if (!m_autoWriteRatings || m_writeBackHeld || m_ratingTaskRunning || m_ratingWork.empty())
        return;
    m_ratingTaskRunning = true;
    if (!m_busy) {
        setBusy(true);
        setActivity(kRatingActivity);
        m_ratingHoldsBusy = true;
        beginRatingRun();
        return;
    }
    waitForBusyThen(&AppModel::beginRatingRun);
}

void AppModel::waitForBusyThen(void (AppModel::*run)())
{
    // The look and the taking happen together on the main thread, so nothing can take `busy` in between.
    if (m_busy) {
        QTimer::singleShot(m_writeBackTimings.busyPoll, this, [this, run] { waitForBusyThen(run); });
        return;
    }
    setBusy(true);
    if (run == &AppModel::beginRatingRun)
        m_ratingHoldsBusy = true;
    else
        m_finderTagHoldsBusy = true;
    (this->*run)();
}

void AppModel::beginRatingRun()
{
    setActivity(kRatingActivity);
    setProgress(0);
    m_ratingWritten = 0;
    m_ratingFailed = 0;
    QTimer::singleShot(m_writeBackTimings.ratingPause, this, &AppModel::continueRatingRun);
}

void AppModel::continueRatingRun()
{
    // Held, the jobs left wait in the work set for the run started once a save stores the project.
    while (m_autoWriteRatings && !m_writeBackHeld && !m_ratingWork.empty()) {
        const QString key = *m_ratingWork.begin();
        m_ratingWork.erase(m_ratingWork.begin());
        const auto queued = m_ratingOutbox.find(key);
        if (queued == m_ratingOutbox.end())
            continue;
        const RatingWriteJob job = queued->second;

        const Project *owner = ownerProject(job.projectID);
        const Asset *stored = nullptr;
        if (owner) {
            const auto found = std::find_if(owner->assets.cbegin(), owner->assets.cend(),
                [&job](const Asset &candidate) { return candidate.id == job.asset.id; });
            if (found != owner->assets.cend())
                stored = &*found;
        }
        Asset asset = stored ? *stored : job.asset;
        asset.annotation.rating = job.asset.annotation.rating;
        if (asset.trashedAt) {
            eraseRatingJob(key);
            try {
                persistRatingOutbox();
            } catch (const std::exception &) {
                // The next start drops it again.
            }
            continue;
        }

        std::optional<std::optional<FileFingerprint>> stamp;
        if (!stored) {
            const auto found = m_ratingStamps.find(job.id);
            stamp = found == m_ratingStamps.end() ? std::nullopt : std::optional(found->second);
        }
        const QString fileName = asset.filename();
        auto write = Background::run(m_pool, [asset, stamp, support = m_support] {
            if (stamp)
                checkStamp(asset.path, *stamp);
            return RatingMetadataWriter::write(asset, support);
        });
        Background::deliver(
            this, write, [this, key, job, fileName](const Background::Outcome<RatingWriteResult> &outcome) {
                finishRatingJob(key, job, fileName, outcome);
            });
        return;
    }
    endRatingRun();
}

void AppModel::finishRatingJob(const QString &key, const RatingWriteJob &job, const QString &fileName,
    const Background::Outcome<RatingWriteResult> &outcome)
{
    if (outcome.error) {
        failRatingJob(fileName, *outcome.error);
    } else {
        const RatingWriteResult &result = *outcome.value;
        const auto queued = m_ratingOutbox.find(key);
        if (queued != m_ratingOutbox.end() && queued->second.id == job.id) {
            eraseRatingJob(key);
            // Its mark, if it has one, comes off at the end of the run, in its own project.
            m_ratingsWritten.push_back(job);
        } else if (queued != m_ratingOutbox.end() && queued->second.asset.path == result.source) {
            // A newer job for the same photo was made before this write changed the file: it is still the
            // same photo, so its stamp follows the file.
            if (const std::optional<FileFingerprint> stamp = stampOf(result.source))
                m_ratingStamps.insert_or_assign(queued->second.id, *stamp);
        }
        // The star is in its photo, stored or not: a queue's file that still holds its job has the next start
        // write the stored rating again, which finds it there. The file is stored again at the quit.
        try {
            persistRatingOutbox();
        } catch (const std::exception &failure) {
            tellQueueFailed(kRatingWrittenQueueFailed, storeFailure(failure), m_ratingFile.refusalTold, true);
        }
        ++m_ratingWritten;
        const QString status
            = u"已写入 "_s + QString::number(result.rating) + u" 星 · "_s + Path::fileName(result.target);
        setRatingWriteStatus(status);
        setMessage(status);
    }
    const qint64 done = m_ratingWritten + m_ratingFailed;
    setProgress(double(done) / double(std::max<qint64>(1, done + qint64(m_ratingWork.size()))));
    continueRatingRun();
}

void AppModel::failRatingJob(const QString &fileName, const QString &reason)
{
    ++m_ratingFailed;
    setPendingRatingCount(qint64(m_ratingOutbox.size()));
    setRatingWriteStatus(pendingRatingsText(m_pendingRatingCount));
    setError(kRatingWriteFailed + fileName + u"\n"_s + reason + u"\n"_s + kRatingRetryHint);
}

void AppModel::endRatingRun()
{
    // The stars written that were kept in the application: their marks come off in their projects, one save each,
    // unless a newer star of the same photo is queued meanwhile (it keeps or sets the mark itself).
    std::map<QString, std::map<QString, qint64>> written;
    for (const RatingWriteJob &job : std::exchange(m_ratingsWritten, {}))
        if (!m_ratingOutbox.contains(job.key()))
            written[job.projectID].insert_or_assign(job.asset.id, job.asset.annotation.rating);
    for (const auto &[projectID, ratings] : written) {
        settleWritten(
            projectID,
            [&ratings](Asset &asset) {
                const auto rating = ratings.find(asset.id);
                if (rating == ratings.end() || asset.annotation.rating != rating->second
                    || !asset.metadata.contains(kRatingUnsentKey))
                    return false;
                asset.metadata.remove(kRatingUnsentKey);
                return true;
            },
            kRatingWrittenEvent);
    }
    if (m_ratingWritten >= 1 && m_ratingFailed == 0)
        setMessage(
            u"已原位写入 "_s + QString::number(m_ratingWritten) + u" 件星级；Lightroom 可读取同一素材的元数据。"_s);
    m_ratingTaskRunning = false;
    m_ratingHoldsBusy = false;
    setBusy(false);
    setActivity(ModelText::kReady);
    setProgress(0);
    Q_EMIT ratingWritesFinished();
}

const Project *AppModel::ownerProject(const QString &projectID) const
{
    if (m_project && m_project->id == projectID)
        return &*m_project;
    for (const std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (const Project &project : *list)
            if (project.id == projectID)
                return &project;
    return nullptr;
}

} // namespace Talvex

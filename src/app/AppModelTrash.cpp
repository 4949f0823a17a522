// Trash requests and runs, and moving assets back out of a network volume's recovery area.
#include <algorithm>

#include <QDir>
#include <QScopeGuard>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

const QString kTrashChecking = u"正在检查废纸篓操作…"_s;
const QString kTrashMoving = u"正在移动到废纸篓…"_s;
const QString kNASRestoring = u"正在恢复 NAS 素材…"_s;

QString nasRestoredText(qint64 restored, qint64 chosen)
{
    return u"已恢复 NAS 素材 "_s + QString::number(restored) + u" / "_s + QString::number(chosen)
        + u" 件，原有星级与备注保留。"_s;
}

} // namespace

struct AppModel::NASRestoreRun {
    QString projectID;
    std::vector<Asset> chosen;
    std::size_t next = 0;
    qint64 restored = 0;
};

std::vector<Asset> AppModel::nasRecycledAssets() const
{
    std::vector<Asset> result;
    if (!m_project)
        return result;
    for (const Asset &asset : m_project->assets)
        if (asset.trashedAt && TrashOrganizer::isManagedTrash(asset.trashPath))
            result.push_back(asset);
    return result;
}

void AppModel::requestTrashFromKeyboard()
{
    if (m_page != WorkspacePage::Workbench && !m_photoFullscreen)
        return;
    // Delete belongs to a sheet on screen or to the text the user is typing.
    if (m_platform && (m_platform->keyWindowHasSheet() || m_platform->editingText()))
        return;
    requestSelectedTrash();
}

void AppModel::requestSelectedTrash()
{
    std::vector<Asset> chosen = selectedVisibleAssets();
    if (chosen.empty() && m_project && m_project->selectedID) {
        for (Asset &asset : filtered())
            if (asset.id == *m_project->selectedID)
                chosen.push_back(std::move(asset));
    }
    requestTrash(chosen);
}

void AppModel::requestTrash(const std::vector<Asset> &assets)
{
    if (refuseWhileBusy() || m_pendingTrash || !m_project || assets.empty())
        return;
    setBusy(true);
    setActivity(kTrashChecking);
    const QString projectID = m_project->id;
    const bool lightroomImported = m_project->lightroomImported;
    Background::deliver(this,
        Background::run(m_pool,
            [assets, projectID, lightroomImported] {
                return TrashOrganizer::prepare(assets, projectID, lightroomImported);
            }),
        [this, projectID](const Background::Outcome<TrashPlan> &outcome) {
            if (outcome.value) {
                // A plan made for a project that is no longer open is not shown.
                if (m_project && m_project->id == projectID)
                    setPendingTrash(*outcome.value);
            } else {
                setError(*outcome.error);
            }
            setBusy(false);
            setActivity(ModelText::kReady);
        });
}

void AppModel::moveToTrash(const TrashPlan &confirmed, const TrashOrganizer::Recycle &recycle)
{
    // The sheet passes the published plan itself, which is cleared below.
    const TrashPlan plan = confirmed;
    if (refuseWhileBusy() || !m_project || m_project->id != plan.projectID || m_project->lightroomImported)
        return;
    // The project is stored before any file moves. The database writes and flushes it on its own thread, the model
    // busy meanwhile; a save that fails leaves the plan pending and moves nothing.
    setBusy(true);
    saveInBackground(u"before_trash"_s, [this, plan, recycle](bool stored) {
        if (!stored || !m_project || m_project->id != plan.projectID) {
            setBusy(false);
            return;
        }
        runTrash(plan, recycle);
    });
}

void AppModel::runTrash(const TrashPlan &plan, const TrashOrganizer::Recycle &recycle)
{
    setPendingTrash(std::nullopt);
    setProgress(0);
    setActivity(kTrashMoving);

    const QString logDirectory = QDir(m_support).filePath(kFileOperationsFolder);
    rememberOperation(TrashOrganizer::journalPath(logDirectory, plan.id), plan.projectID, kTrashRequest);
    std::vector<QString> listBefore;
    for (const Asset &asset : filtered())
        listBefore.push_back(asset.id);
    const std::optional<QString> currentBefore = m_project->selectedID;
    const quint64 run = ++m_trashRun;
    const TrashOrganizer::Progress progress = [this, run](qint64 done, qint64 total) {
        QMetaObject::invokeMethod(
            this,
            [this, run, done, total] {
                if (run == m_trashRun && m_busy && total > 0)
                    setProgress(double(done) / double(total));
            },
            Qt::QueuedConnection);
    };
    Background::deliver(this,
        Background::run(m_pool,
            [plan, logDirectory, recycle, networkVolume = m_networkVolumeTest, progress] {
                return TrashOrganizer::execute(plan, logDirectory, recycle, networkVolume, progress);
            }),
        [this, listBefore, currentBefore](const Background::Outcome<TrashResult> &outcome) {
            const auto finish = [this] {
                ++m_trashRun;
                setBusy(false);
                setActivity(ModelText::kReady);
                setProgress(0);
            };
            if (!outcome.value) {
                // Refused before any file moved.
                forgetOperation();
                setError(*outcome.error);
                finish();
                return;
            }
            // The views take the changed project on this turn of the event loop, and the store once the trashed
            // assets' stored forms have been made in the background, the run still busy meanwhile: a large
            // project's save, its encoding and its listing never hold the window together.
            // Shared by the turns below: a run of thousands of files is not copied into each of them.
            const auto result = std::make_shared<const TrashResult>(*outcome.value);
            const std::vector<Asset> changed = markTrashed(*result, listBefore, currentBefore);
            // Applying the result is a long turn too. It is a posted call, and a timer set during posted calls can
            // still run in their pass: the views' list reads, due now, wait for a later one.
            const auto applied = qScopeGuard([] { Background::LongTurns::noteEnded(); });
            const QString projectID = m_project ? m_project->id : QString();
            Background::deliver(this,
                Background::run(m_pool,
                    [changed] {
                        std::vector<ProjectStore::EncodedAsset> forms;
                        forms.reserve(changed.size());
                        for (const Asset &asset : changed)
                            forms.push_back({ asset, ProjectStore::encodeAsset(asset) });
                        return forms;
                    }),
                [this, result, projectID, finish](
                    const Background::Outcome<std::vector<ProjectStore::EncodedAsset>> &forms) {
                    // Forms that could not be made are made by the save itself, which reports what fails.
                    if (forms.value && m_store)
                        m_store->offerEncoded(projectID, *forms.value);
                    // Forms made quickly arrive beside the views' list reads. The save, forgetting the stored run
                    // (a write of the settings flushed to disk) and the report (with what the views redraw for it)
                    // are long turns of their own: none shares its pass with another or with a list read. The
                    // database writes and flushes the payload on its own thread, the run still busy meanwhile; the
                    // run is forgotten and reported only once the project is stored.
                    Background::nextLongTurn(this, [this, result, finish] {
                        saveInBackground(u"trash_result"_s, [this, result, finish](bool saved) {
                            Background::nextLongTurn(this, [this, result, saved, finish] {
                                // A project not stored keeps the run remembered: the start after a crash applies
                                // the journal again. A start between the save and this turn applies it once more,
                                // which marks nothing new.
                                if (saved)
                                    forgetOperation();
                                Background::nextLongTurn(this, [this, result, saved, finish] {
                                    reportTrashResult(*result, saved);
                                    finish();
                                });
                            });
                        });
                    });
                });
        });
}

std::vector<Asset> AppModel::markTrashed(
    const TrashResult &result, const std::vector<QString> &listBefore, const std::optional<QString> &currentBefore)
{
    QHash<QString, std::optional<QString>> trashed;
    for (const TrashRecord &record : result.completed())
        trashed.insert(record.item.id(), record.resultingPath);
    return markTrashed(trashed, listBefore, currentBefore);
}

void AppModel::reportTrashResult(const TrashResult &result, bool saved)
{
    const std::vector<TrashRecord> completed = result.completed();
    const qint64 recycled = std::count_if(completed.cbegin(), completed.cend(),
        [](const TrashRecord &record) { return TrashOrganizer::isManagedTrash(record.resultingPath); });
    const QString count = QString::number(completed.size()) + u" / "_s + QString::number(result.plan.items.size());
    if (recycled == 0)
        setMessage(u"已移动到废纸篓 "_s + count + u" 件；可从文件管理器废纸篓移回原目录。"_s);
    else
        setMessage(u"已回收 "_s + count + u" 件，其中 "_s + QString::number(recycled)
            + u" 件进入 NAS 回收区；右键废纸篓图标可恢复。"_s);
    if (result.error) {
        const QString partial = u"部分素材未完成："_s + *result.error
            + u"\n已完成项保留在废纸篓或 NAS 回收区；其余停止。日志："_s + result.logPath;
        // A failed save stays in view beside the run's own failure: the project on disk is behind the files.
        setError(saved ? partial : m_error.value_or(QString()) + u"\n"_s + partial);
    }
}

std::vector<Asset> AppModel::markTrashed(const QHash<QString, std::optional<QString>> &trashed,
    const std::vector<QString> &listBefore, const std::optional<QString> &currentBefore)
{
    const auto isGone = [&trashed](const QString &id) { return trashed.contains(id); };

    std::vector<Asset> marked;
    if (m_project) {
        const TimePoint when = now();
        marked.reserve(std::size_t(trashed.size()));
        for (Asset &asset : m_project->assets) {
            if (const auto found = trashed.constFind(asset.id); found != trashed.cend()) {
                asset.trashedAt = when;
                asset.trashPath = *found;
                marked.push_back(asset);
            }
        }
        if (m_project->photoGroups) {
            for (PhotoGroup &group : *m_project->photoGroups)
                group.assetIDs.removeIf(isGone);
            std::erase_if(*m_project->photoGroups, [](const PhotoGroup &group) { return group.assetIDs.size() < 2; });
        }
    }
    QSet<QString> selection = m_selectedIDs;
    selection.removeIf(isGone);
    setSelectedIDs(selection);
    setHistory({});
    setRedoHistory({});
    if (m_activeGroupID) {
        const std::vector<PhotoGroup> groups = photoGroups();
        if (std::none_of(groups.cbegin(), groups.cend(),
                [this](const PhotoGroup &group) { return group.id == *m_activeGroupID; }))
            setActiveGroupID(std::nullopt);
    }

    if (m_project && currentBefore && isGone(*currentBefore)) {
        std::vector<Asset> candidates = filtered();
        if (m_photoFullscreen)
            std::erase_if(candidates, [](const Asset &asset) { return asset.kind != MediaKind::Photo; });
        const auto place = std::find(listBefore.cbegin(), listBefore.cend(), *currentBefore);
        const std::size_t position = place == listBefore.cend() ? 0 : std::size_t(place - listBefore.cbegin());
        if (candidates.empty())
            m_project->selectedID = std::nullopt;
        else
            m_project->selectedID = candidates[std::min(position, candidates.size() - 1)].id;
        if (m_project->selectedID)
            setSelectedIDs({ *m_project->selectedID });
    }
    Q_EMIT projectChanged();
    if (m_photoFullscreen) {
        const std::vector<Asset> visible = filtered();
        if (std::none_of(
                visible.cbegin(), visible.cend(), [](const Asset &asset) { return asset.kind == MediaKind::Photo; }))
            exitPhotoFullscreen();
    }
    return marked;
}

void AppModel::restoreNASAssets(const QSet<QString> &ids)
{
    if (refuseWhileBusy() || !m_project)
        return;
    auto run = std::make_shared<NASRestoreRun>();
    run->projectID = m_project->id;
    for (Asset &asset : nasRecycledAssets())
        if (ids.contains(asset.id))
            run->chosen.push_back(std::move(asset));
    if (run->chosen.empty())
        return;
    if (!save(u"before_nas_restore"_s))
        return;
    setBusy(true);
    setActivity(kNASRestoring);
    restoreNextNASAsset(run);
}

void AppModel::restoreNextNASAsset(const std::shared_ptr<NASRestoreRun> &run)
{
    const qint64 chosen = qint64(run->chosen.size());
    const auto finish = [this] {
        setBusy(false);
        setActivity(ModelText::kReady);
    };
    if (run->next >= run->chosen.size()) {
        setMessage(nasRestoredText(run->restored, chosen));
        finish();
        return;
    }
    const Asset asset = run->chosen[run->next];
    Background::deliver(this,
        Background::run(m_pool,
            [asset] {
                TrashOrganizer::restore(asset);
                return true;
            }),
        [this, run, chosen, finish, id = asset.id](const Background::Outcome<bool> &outcome) {
            if (outcome.error) {
                setError(u"已恢复 "_s + QString::number(run->restored) + u" 件，其余停止："_s + *outcome.error);
                setMessage(nasRestoredText(run->restored, chosen));
                finish();
                return;
            }
            Asset *restored = m_project && m_project->id == run->projectID ? findAsset(id) : nullptr;
            if (!restored) {
                finish();
                return;
            }
            restored->trashedAt = std::nullopt;
            restored->trashPath = std::nullopt;
            Q_EMIT projectChanged();
            if (!save(u"nas_restore"_s)) {
                setMessage(nasRestoredText(run->restored + 1, chosen));
                finish();
                return;
            }
            ++run->restored;
            ++run->next;
            restoreNextNASAsset(run);
        });
}

} // namespace Talvex

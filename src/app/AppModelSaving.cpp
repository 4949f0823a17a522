// Saving the open project, the recent and removed work lists, the quit check and the records operations still owe.
#include <algorithm>

#include <QCoreApplication>
#include <QLockFile>
#include <QPromise>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSettings>
#include <QTimer>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

const QString kSaveFailedPrefix = u"保存失败："_s;
const QString kDatabaseUnavailable = u"数据库不可用，标注尚未保存。请先处理存储错误。"_s;
const QString kQuitWhileBusy = u"素材任务仍在运行，请完成后退出。"_s;
const QString kStarsNotWritten = u"有 %1 件星级还没有写入照片，写入队列仍无法保存："_s;
const QString kStarsWrittenLater
    = u"星级已保存在工作项目中，支持文件夹可以新建文件后，下次启动时会写入照片。再次退出将直接退出。"_s;
const QString kColoursLater = u"另有 %1 件颜色标签尚未同步 Finder 标签，也会在下次启动时同步。"_s;
// How long after a project opens its stored form starts being made in the background.
constexpr int kStoredFormDelayMs = 500;

// Makes `entry` equal to `saved`, assigning only the assets that differ: a list entry of the open project is
// refreshed after every save, and copying each of many thousands of assets would cost more than the save.
void refreshEntry(Project &entry, Project &saved)
{
    if (entry.assets.size() != saved.assets.size()) {
        entry = saved;
        return;
    }
    std::vector<Asset> assets = std::move(entry.assets);
    // Everything but the assets is copied whole, so a field added to projects is never missed; the saved
    // project lends its assets out for the copy and gets them back on every path.
    std::vector<Asset> savedAssets = std::move(saved.assets);
    const auto giveBack = qScopeGuard([&] { saved.assets = std::move(savedAssets); });
    entry = saved;
    for (std::size_t i = 0; i < assets.size(); ++i)
        if (!identical(assets[i], savedAssets[i]))
            assets[i] = savedAssets[i];
    entry.assets = std::move(assets);
}

const QString kRecordNotSaved = u"工作项目记录未能保存，将在下次成功保存或退出时再次保存。"_s;

} // namespace

bool AppModel::save(const QString &event)
{
    // With no project open nothing of the user's can be lost: nothing is written, and a record an earlier
    // operation still owes waits for a save that stores a project (or for the quit).
    if (!m_project)
        return true;
    QString failure;
    m_saveOutcomeUnknown = false;
    if (!m_store) {
        failure = kDatabaseUnavailable;
    } else {
        try {
            storeOwedEvents();
            m_store->save(*m_project, event, storedCopy());
        } catch (const SaveOutcomeUnknown &error) {
            m_saveOutcomeUnknown = true;
            failure = error.message();
        } catch (const std::exception &error) {
            failure = TalvexError::describe(error);
        }
    }
    const quint64 ticket = ++m_saveTicket;
    if (!failure.isEmpty()) {
        m_failedTicket = ticket;
        setError(kSaveFailedPrefix + failure);
        return false;
    }
    m_settledTicket = ticket;

    const QString id = m_project->id;
    const auto sameID = [&id](const Project &project) { return project.id == id; };
    std::vector<Project> &list = m_project->archivedAt ? m_removedWork : m_recent;
    std::erase_if(m_project->archivedAt ? m_recent : m_removedWork, sameID);
    // The saved project moves to the front. Its earlier entry is overwritten in place: copying a large
    // project into a fresh list entry on every annotation would cost more than the save itself.
    const auto earlier = std::find_if(list.begin(), list.end(), sameID);
    if (earlier == list.end()) {
        list.insert(list.begin(), *m_project);
    } else {
        refreshEntry(*earlier, *m_project);
        std::rotate(list.begin(), earlier, std::next(earlier));
        list.erase(std::remove_if(std::next(list.begin()), list.end(), sameID), list.end());
    }
    Q_EMIT recentChanged();
    Q_EMIT removedWorkChanged();
    // Setting the value it already holds would still have the settings file rewritten and flushed to disk on the next
    // pass of the event loop, after every save of the open project.
    if (m_preferences.value(kLastProjectKey).toString() != id)
        m_preferences.setValue(kLastProjectKey, id);
    // A record an earlier operation left unsaved for another project is stored now as well.
    storePendingRecord();
    releaseWriteBack(ticket);
    return true;
}

void AppModel::saveInBackground(const QString &event, std::function<void(bool stored)> settled)
{
    // What the background cannot do alike is done as ever: no project or no database, and records still owed.
    if (!m_project || !m_store || !m_pendingRecords.empty()) {
        settled(save(event));
        return;
    }
    const quint64 ticket = ++m_saveTicket;
    const QString id = m_project->id;
    const bool archived = m_project->archivedAt.has_value();
    const Project *stored = storedCopy();
    std::shared_ptr<Project> saved;
    if (!stored || !ProjectStore::storedAlike(*stored, *m_project)) {
        // A copy: the project in memory goes on changing meanwhile.
        saved = std::make_shared<Project>(*m_project);
        ++m_changedSavesInFlight[id];
    }
    auto finished = [this, ticket, id, archived, saved, event, settled = std::move(settled)](
                        ProjectStore::Outcome outcome, const QString &failure) {
        if (saved && --m_changedSavesInFlight[id] == 0)
            m_changedSavesInFlight.erase(id);
        bool written = true;
        if (outcome == ProjectStore::Outcome::RowGone) {
            // The row went away meanwhile: the project is stored whole after all, as a save does.
            written = m_project && m_project->id == id && save(event);
        } else if (outcome == ProjectStore::Outcome::Failed) {
            written = false;
            // A save asked for after this one has already ended, stored or not: its outcome is the one that
            // stands, and this older failure says nothing about what the database holds now.
            if (ticket > m_settledTicket && ticket > m_failedTicket) {
                m_failedTicket = ticket;
                setError(kSaveFailedPrefix + failure);
            }
        } else if (ticket > m_settledTicket) {
            // The database holds what this save stored, so the lists show it; a failure taken before, of a save
            // asked for after this one, still stands.
            m_settledTicket = ticket;
            settleSave(id, archived, saved, ticket);
        }
        settled(written);
        // Taking the answer refreshes the project's entry in the recent work and whatever shows it, a long turn on a
        // large project: a view's list read or the next step of a run due in this pass waits for a later one.
        Background::LongTurns::noteEnded();
    };
    // The store tells on its own thread; the outcome is taken on this one.
    auto onMainThread = [this, finished = std::move(finished)](ProjectStore::Outcome outcome, const QString &failure) {
        QMetaObject::invokeMethod(
            this, [finished, outcome, failure] { finished(outcome, failure); }, Qt::QueuedConnection);
    };
    if (saved)
        m_store->saveInBackground(saved, event, onMainThread);
    else
        m_store->touchInBackground(id, qint64(m_project->assets.size()), event, onMainThread);
}

void AppModel::settleSave(const QString &id, bool archived, std::shared_ptr<Project> saved, quint64 ticket)
{
    const auto sameID = [&id](const Project &project) { return project.id == id; };
    std::vector<Project> &list = archived ? m_removedWork : m_recent;
    std::erase_if(archived ? m_recent : m_removedWork, sameID);
    const auto earlier = std::find_if(list.begin(), list.end(), sameID);
    if (earlier == list.end()) {
        if (!saved)
            return;
        list.insert(list.begin(), *saved);
    } else {
        if (saved)
            refreshEntry(*earlier, *saved);
        std::rotate(list.begin(), earlier, std::next(earlier));
        list.erase(std::remove_if(std::next(list.begin()), list.end(), sameID), list.end());
    }
    Q_EMIT recentChanged();
    Q_EMIT removedWorkChanged();
    // Another project opened meanwhile is the last one. The value it already holds is not written again, as in
    // `save`.
    if (m_project && m_project->id == id && m_preferences.value(kLastProjectKey).toString() != id)
        m_preferences.setValue(kLastProjectKey, id);
    storePendingRecord();
    releaseWriteBack(ticket);
}

const Project *AppModel::storedCopy() const
{
    // The listing and every save leave the list entry equal to what the database holds; only a record that
    // could not be stored leaves changes in it that the database lacks.
    const QString &id = m_project->id;
    if (std::any_of(m_pendingRecords.cbegin(), m_pendingRecords.cend(),
            [&id](const PendingRecord &record) { return record.project.id == id; })
        || m_changedSavesInFlight.contains(id))
        return nullptr;
    for (const std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (const Project &entry : *list)
            if (entry.id == id)
                return &entry;
    return nullptr;
}

void AppModel::reloadLists()
{
    setRecent(m_store->readableProjects(false).projects);
    std::vector<Project> removed;
    for (Project &project : m_store->readableProjects(true).projects)
        if (project.archivedAt)
            removed.push_back(std::move(project));
    setRemovedWork(removed);
}

bool AppModel::removeRecentWork(const QSet<QString> &chosen)
{
    // A copy: the caller may hand over a selection of its own that the reloaded lists empty before it is counted.
    const QSet<QString> ids = chosen;
    if (ids.isEmpty() || !m_store || refuseWhileBusy())
        return false;
    const bool closesOpen = m_project && ids.contains(m_project->id);
    if (closesOpen && !save(u"before_remove_recent"_s))
        return false;
    try {
        m_store->setArchived(ids, true);
        reloadLists();
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return false;
    }
    if (closesOpen) {
        exitPhotoFullscreen();
        setProject(std::nullopt);
        setSelectedIDs({});
        setHistory({});
        setRedoHistory({});
        resetFilters();
        m_preferences.remove(kLastProjectKey);
        setPage(WorkspacePage::Projects);
    }
    setMessage(u"已从最近工作移除 "_s + QString::number(ids.size()) + u" 条记录，素材与标注保留，可恢复。"_s);
    return true;
}

bool AppModel::restoreRecentWork(const QSet<QString> &ids)
{
    if (ids.isEmpty() || !m_store || refuseWhileBusy())
        return false;
    try {
        m_store->setArchived(ids, false);
        reloadLists();
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return false;
    }
    setMessage(u"已恢复所选最近工作记录。"_s);
    return true;
}

AppModel::QuitReadiness AppModel::prepareToQuit()
{
    if (m_busy || m_importWaiting) {
        setError(kQuitWhileBusy);
        return QuitReadiness::Busy;
    }
    // A background save may have ended, failed, with its outcome still on its way to this thread: the answers of
    // every save asked for so far are taken first, so that a failure among them counts for this quit.
    if (m_store) {
        m_store->finishQueued();
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    // A closing save that fails is told before the quit: the database may have been moved, written over or made
    // unwritable, and what the window shows as stored may not be where the next start looks.
    const QScopedValueRollback closing(m_closingSave, true);
    // Jobs that could not be stored during the session are tried once more, before the save, as an edit's are.
    const auto [stars, colours] = storeHeldWriteBack();
    const bool stored = m_project ? save(u"close"_s) : storePendingRecord();
    if (!stored)
        return QuitReadiness::Unsaved;
    if (stars == 0)
        return QuitReadiness::Ready;
    // Stars and colours in no stored job, or in an older one, are marked in their projects, stored by now: the next
    // start in a folder that takes files queues them again. Said once, since the photos lack them until then.
    setError(kStarsNotWritten.arg(stars) + m_ratingFile.failure + u"\n"_s + kStarsWrittenLater
        + (colours > 0 ? u"\n"_s + kColoursLater.arg(colours) : QString()));
    return QuitReadiness::StarsHeld;
}

void AppModel::releaseForExit()
{
    m_stop->store(true);
    if (m_screeningCancellation)
        m_screeningCancellation->cancel();
    m_store.reset();
    m_lockFile.reset();
    m_folderLock.reset();
}

void AppModel::prepareStoredForm()
{
    if (!m_store || !m_project)
        return;
    auto prepared = std::make_shared<QPromise<void>>();
    prepared->start();
    m_storedFormPreparation = prepared->future();
    // Not before the window has shown the project: the forms take memory and a core its first frame needs more.
    QTimer::singleShot(kStoredFormDelayMs, this, [this, projectID = m_project->id, prepared] {
        if (!m_store || !m_project || m_project->id != projectID) {
            prepared->finish();
            return;
        }
        auto work = [project = *m_project, stop = m_stop] { return ProjectStore::prepare(project, *stop); };
        Background::deliver(this, Background::run(m_pool, std::move(work)),
            [this, projectID, prepared](Background::Outcome<std::shared_ptr<ProjectStore::Prepared>> outcome) {
                // An encoding that fails is left to the save, which reports it.
                if (outcome.value && m_store && m_project && m_project->id == projectID)
                    m_store->adopt(std::move(*outcome.value));
                prepared->finish();
            });
    });
}

// ---- Saving again what an operation could not store ----

QString AppModel::operationSaveFailed(const QString &summary, const QString &event)
{
    holdPendingRecord(event);
    return summary + kRecordNotSaved;
}

void AppModel::holdPendingRecord(const QString &event)
{
    if (!m_project)
        return;
    const auto record = std::find_if(m_pendingRecords.begin(), m_pendingRecords.end(),
        [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    if (record == m_pendingRecords.end()) {
        m_pendingRecords.push_back({ *m_project, { event } });
        return;
    }
    record->project = *m_project;
    record->events << event;
}

void AppModel::keepPendingRecord(const std::optional<Project> &next)
{
    if (!m_project || (next && next->id == m_project->id))
        return;
    const auto record = std::find_if(m_pendingRecords.begin(), m_pendingRecords.end(),
        [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    if (record == m_pendingRecords.end())
        return;
    // The project is left with changes the database lacks: the record and the list entries keep them, so
    // reopening shows the files where they are and the next save stores them.
    record->project = *m_project;
    for (std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (Project &entry : *list)
            if (entry.id == m_project->id)
                entry = *m_project;
    Q_EMIT recentChanged();
    Q_EMIT removedWorkChanged();
}

void AppModel::storeOwedEvents()
{
    const auto record = std::find_if(m_pendingRecords.begin(), m_pendingRecords.end(),
        [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    if (record == m_pendingRecords.end())
        return;
    // The record itself is settled only once the save that follows has succeeded too.
    for (const QString &event : std::as_const(record->events))
        m_store->save(*m_project, event);
}

bool AppModel::storePendingRecord()
{
    // The open project has just been stored: its own record is settled.
    if (m_project)
        std::erase_if(m_pendingRecords, [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    while (!m_pendingRecords.empty()) {
        PendingRecord &record = m_pendingRecords.front();
        // The project may have been removed from or restored to the recent work meanwhile: the lists know.
        Project *listed = nullptr;
        for (std::vector<Project> *list : { &m_recent, &m_removedWork })
            for (Project &entry : *list)
                if (entry.id == record.project.id)
                    listed = &entry;
        if (listed)
            record.project.archivedAt = listed->archivedAt;
        try {
            if (!m_store)
                throw TalvexError(kDatabaseUnavailable);
            for (const QString &event : std::as_const(record.events))
                m_store->save(record.project, event);
        } catch (const std::exception &failure) {
            m_failedTicket = ++m_saveTicket;
            setError(kSaveFailedPrefix + TalvexError::describe(failure));
            return false;
        }
        if (listed) {
            *listed = record.project;
            Q_EMIT recentChanged();
            Q_EMIT removedWorkChanged();
        }
        m_pendingRecords.erase(m_pendingRecords.begin());
    }
    return true;
}

} // namespace Talvex

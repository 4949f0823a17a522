// Confirmed copy, move and restore runs, mapping export and verified delivery, and runs a crash cut short.
#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSettings>

#include <sys/stat.h>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "FileSystem.h"
#include "Journal.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

const QString kLightroomMoveRefused = u"Lightroom 项目禁止外部移动。"_s;
const QString kNoDeliveryRows = u"当前交付集合为空，请先保留或精选素材。"_s;

// The assets whose files the run moved, with their new paths: every asset whose canonical path is the source of a
// moved record (partners moved along with a chosen file are assets too when the project indexed them).
template <typename Assets>
std::vector<std::pair<QString, QString>> movedAssetsOf(const OrganizerResult &result, const Assets &assets)
{
    QHash<QString, QString> moved;
    for (const OrganizerRecord &record : result.records)
        if (FileOrganizer::moved(record))
            moved.insert(record.item.source, record.item.target);
    std::vector<std::pair<QString, QString>> found;
    if (moved.isEmpty())
        return found;
    CanonicalSources canonical;
    for (const auto &asset : assets) {
        const auto target = moved.constFind(canonical(asset.path));
        if (target != moved.cend())
            found.emplace_back(asset.id, *target);
    }
    return found;
}

// Gives the moved assets their new paths and adds each new folder to the roots.
void applyMovedPaths(Project &project, const std::vector<std::pair<QString, QString>> &movedAssets)
{
    QHash<QString, QString> paths;
    for (const auto &[id, path] : movedAssets)
        paths.insert(id, path);
    for (Asset &asset : project.assets) {
        const auto target = paths.constFind(asset.id);
        if (target == paths.cend())
            continue;
        asset.path = *target;
        appendRoot(project, folderOf(*target));
    }
}

QString failureText(const std::optional<QString> &error) { return error.value_or(QString()); }

// The file operation under way: {"journal", "projectID", "request" (a request's raw value or "trash") and, when
// one was stored, "previousMoveLog"}.
const QString kUnfinishedOperationKey = u"unfinishedFileOperation"_s;
const QString kJournalUnreadable = u"上次文件操作未正常结束，但其日志无法读取："_s;

bool entryExists(const QString &path)
{
    struct stat status {
    };
    return ::lstat(FileSystem::encodePath(path).constData(), &status) == 0;
}

} // namespace

// What a file operation hands back: the organizer's result and the new path of every asset that moved, or the
// organizer's refusal, given before it touched any file.
struct AppModel::OrganizeOutcome {
    OrganizerResult result;
    std::vector<std::pair<QString, QString>> movedAssets;
    std::optional<QString> refusal;
};

void AppModel::organize(const OrganizerPlan &plan)
{
    if (refuseWhileBusy() || !m_project || m_project->id != plan.projectID)
        return;
    const QString request = rawValue(plan.request);
    if (!save(u"file_operation_confirmed_"_s + request))
        return;
    if (plan.request == OrganizerRequest::Move && m_project->lightroomImported) {
        setError(kLightroomMoveRefused);
        return;
    }
    const QString name = title(plan.request);
    const QString logDirectory = QDir(m_support).filePath(kFileOperationsFolder);
    std::vector<IndexedAsset> indexed;
    indexed.reserve(m_project->assets.size());
    for (const Asset &asset : m_project->assets)
        indexed.push_back({ asset.id, asset.path, isTrashed(asset) });
    // The journal is known, and the restore offered, before the first file moves: a start after a crash finds
    // them there.
    const QString journal = FileOrganizer::journalPath(logDirectory, plan.id);
    const std::optional<QString> previousMoveLog = lastMoveLog();
    if (plan.request == OrganizerRequest::Move)
        m_preferences.setValue(kLastMoveLogKeyPrefix + plan.projectID, journal);
    rememberOperation(journal, plan.projectID, rawValue(plan.request), previousMoveLog);

    runOperation<OrganizeOutcome>(
        u"正在"_s + name + u"并核验文件…"_s,
        [plan, logDirectory, name, indexed = std::move(indexed)](const OperationContext &context) {
            OrganizeOutcome outcome;
            try {
                outcome.result
                    = FileOrganizer::execute(plan, logDirectory, [&context, &name](qint64 done, qint64 total) {
                          context.progress(fraction(done, total), name + u" "_s + counter(done, total));
                      });
            } catch (const std::exception &failure) {
                outcome.refusal = TalvexError::describe(failure);
                return outcome;
            }
            outcome.movedAssets = movedAssetsOf(outcome.result, indexed);
            return outcome;
        },
        [this, plan, previousMoveLog](
            OrganizeOutcome outcome) { return finishOrganize(plan, outcome, previousMoveLog); });
}

void AppModel::settleMoveLog(OrganizerRequest request, const QString &projectID, const QString &journal, bool moved,
    bool completed, const std::optional<QString> &previousMoveLog)
{
    const QString moveLogKey = kLastMoveLogKeyPrefix + projectID;
    if (moved && request != OrganizerRequest::Restore)
        m_preferences.setValue(moveLogKey, journal);
    else if (request == OrganizerRequest::Move && previousMoveLog)
        m_preferences.setValue(moveLogKey, *previousMoveLog);
    else if (request == OrganizerRequest::Move || (request == OrganizerRequest::Restore && completed))
        m_preferences.remove(moveLogKey);
}

QString AppModel::finishOrganize(
    const OrganizerPlan &plan, const OrganizeOutcome &outcome, const std::optional<QString> &previousMoveLog)
{
    if (outcome.refusal) {
        // Refused before any file was touched: the last move stays the one before.
        settleMoveLog(plan.request, plan.projectID, QString(), false, false, previousMoveLog);
        forgetOperation();
        throw TalvexError(*outcome.refusal);
    }
    const OrganizerResult &result = outcome.result;
    if (m_project && m_project->id == plan.projectID && !outcome.movedAssets.empty())
        editProject([&outcome](Project &project) { applyMovedPaths(project, outcome.movedAssets); });
    settleMoveLog(plan.request, plan.projectID, result.logPath, result.hasMoved(), !result.error, previousMoveLog);

    const QString event = u"file_operation_result_"_s + rawValue(plan.request);
    const bool saved = save(event);
    // A project not stored keeps the run remembered: the start after a crash applies the journal again.
    if (saved)
        forgetOperation();
    const QString saveError = saved ? QString() : failureText(m_error);
    const QString summary = title(plan.request) + u"已完成 "_s
        + counter(result.completedCount(), qint64(plan.items.size())) + u" 件文件；日志已保存。"_s;
    if (result.error) {
        const QString partial = u"部分操作未完成："_s + *result.error + u"\n已完成 "_s
            + QString::number(result.completedCount()) + u" 件；其余停止。日志："_s + result.logPath;
        // Neither text may hide the other: the files stopped part-way and the project record is not stored.
        setError(saved ? partial : saveError + u"\n"_s + partial);
    }
    return saved ? summary : operationSaveFailed(summary, event);
}

// ---- Mapping export and verified delivery ----

void AppModel::exportMapping(bool json, const std::optional<std::vector<NamingRow>> &rows)
{
    const std::vector<NamingRow> chosen = rows ? *rows : namingRows();
    if (chosen.empty()) {
        setError(kNoDeliveryRows);
        return;
    }
    if (!m_platform)
        return;
    const QString extension = json ? u"json"_s : u"csv"_s;
    SavePanelOptions options;
    options.proposedName = (m_project ? m_project->name : u"项目"_s) + u"-命名映射."_s + extension;
    options.allowedSuffixes = { extension };
    const std::optional<QUrl> location = m_platform->runSavePanel(options);
    if (!location || !location->isLocalFile())
        return;
    const QString path = location->toLocalFile();
    try {
        QByteArray bytes;
        if (json) {
            nlohmann::json document = nlohmann::json::array();
            for (const NamingRow &row : chosen)
                document.push_back(toJson(row));
            bytes = Json::pretty(document);
        } else {
            bytes = NamingEngine::csv(chosen).toUtf8();
        }
        FileSystem::writeAtomically(path, bytes, true);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    setMessage(u"映射清单已导出："_s + QFileInfo(path).fileName());
    save(u"export_mapping"_s);
    m_platform->revealInFileManager(path);
}

void AppModel::deliver(const std::vector<NamingRow> &rows, const std::vector<CopyEntry> &entries, const QUrl &target)
{
    if (refuseWhileBusy())
        return;
    const QString folder = target.toLocalFile();
    runOperation<QString>(
        u"复制并核验 SHA-256…"_s,
        [rows, entries, folder](const OperationContext &context) {
            return SafeDelivery::copy(entries, rows, folder, [&context](qint64 done, qint64 total) {
                context.progress(fraction(done, total), u"已校验 "_s + counter(done, total));
            });
        },
        [this](QString deliveryFolder) {
            save(u"verified_copy_delivery"_s);
            if (m_platform)
                m_platform->openFolder(deliveryFolder);
            return u"已完成校验副本交付，衡匣原片保持原位。"_s;
        });
}

// ---- File operations cut short by a crash ---------------------------------------------------------------

void AppModel::rememberOperation(const QString &journal, const QString &projectID, const QString &request,
    const std::optional<QString> &previousMoveLog)
{
    nlohmann::json marker { { "journal", journal.toStdString() }, { "projectID", projectID.toStdString() },
        { "request", request.toStdString() } };
    if (previousMoveLog)
        marker["previousMoveLog"] = previousMoveLog->toStdString();
    m_preferences.setValue(kUnfinishedOperationKey, QString::fromUtf8(Json::compact(marker)));
    // On disk before the first file is touched, with the last move stored just before.
    m_preferences.sync();
}

void AppModel::forgetOperation()
{
    m_preferences.remove(kUnfinishedOperationKey);
    m_preferences.sync();
}

void AppModel::recoverUnfinishedOperation()
{
    const std::optional<QByteArray> stored = storedData(m_preferences, kUnfinishedOperationKey);
    // Without the database nothing can be brought in line; a later start tries again.
    if (!stored || !m_store)
        return;
    QString journal;
    QString projectID;
    QString request;
    std::optional<QString> previousMoveLog;
    try {
        const nlohmann::json marker = Json::parse(*stored);
        journal = Json::requiredString(marker, "journal");
        projectID = Json::requiredString(marker, "projectID");
        request = Json::requiredString(marker, "request");
        previousMoveLog = Json::optionalString(marker, "previousMoveLog");
    } catch (const std::exception &) {
        forgetOperation();
        return;
    }
    // The run's project, as the database holds it; it was open when the run was cut off.
    const auto sameID = [&projectID](const Project &project) { return project.id == projectID; };
    const auto listed = std::find_if(m_recent.cbegin(), m_recent.cend(), sameID);
    if (listed == m_recent.cend()) {
        if (m_projectListingComplete)
            forgetOperation();
        return;
    }
    if (!entryExists(journal)) {
        // Cut off before its first journal, so before any file was touched.
        if (request == rawValue(OrganizerRequest::Move))
            settleMoveLog(OrganizerRequest::Move, projectID, journal, false, false, previousMoveLog);
        forgetOperation();
        return;
    }
    try {
        const Project project = *listed;
        if (!(request == kTrashRequest ? recoverTrashRun(project, journal)
                                       : recoverOrganizerRun(project, journal, previousMoveLog)))
            return;
    } catch (const std::exception &failure) {
        setError(kJournalUnreadable + journal + u"\n"_s + TalvexError::describe(failure));
    }
    forgetOperation();
}

void AppModel::openForRecovery(const Project &project)
{
    if (m_project && m_project->id == project.id)
        return;
    setProject(project);
    setPage(WorkspacePage::Workbench);
}

bool AppModel::recoverOrganizerRun(
    const Project &project, const QString &journal, const std::optional<QString> &previousMoveLog)
{
    const OrganizerResult result = organizerResultFromJson(Journal::read(journal));
    const OrganizerPlan &plan = result.plan;
    qint64 done = 0;
    bool moved = false;
    for (const OrganizerRecord &record : result.records) {
        if (FileOrganizer::moved(record)) {
            moved = true;
            ++done;
        } else if (record.state == rawValue(OrganizerState::Copied)) {
            ++done;
        }
    }
    const qint64 total = qint64(result.records.size());
    const bool completed = done == total && !result.error;
    settleMoveLog(plan.request, plan.projectID, journal, moved, completed, previousMoveLog);
    const std::vector<std::pair<QString, QString>> movedAssets = movedAssetsOf(result, project.assets);
    // A run that ended (its log is gone) and whose result was stored leaves nothing to do.
    if (movedAssets.empty() && (done == total || !entryExists(Journal::logPath(journal))))
        return true;

    openForRecovery(project);
    if (!movedAssets.empty())
        editProject([&movedAssets](Project &open) { applyMovedPaths(open, movedAssets); });
    if (!save(u"file_operation_result_"_s + rawValue(plan.request)))
        return false;
    QString text = u"上次"_s + title(plan.request) + u"未正常结束：已完成 "_s + counter(done, total) + u" 件文件"_s
        + (done < total ? u"，其余未执行。"_s : u"。"_s);
    if (!movedAssets.empty())
        text += u"已按日志更新 "_s + QString::number(movedAssets.size()) + u" 件素材的位置。"_s;
    if (moved && plan.request == OrganizerRequest::Move)
        text += u"可从预览页恢复上次移动。"_s;
    setMessage(text + u"日志："_s + journal);
    return true;
}

bool AppModel::recoverTrashRun(const Project &project, const QString &journal)
{
    const TrashResult result = trashResultFromJson(Journal::read(journal));
    QHash<QString, std::optional<QString>> trashed;
    qint64 done = 0;
    for (const TrashRecord &record : result.records) {
        std::optional<QString> trashPath = record.resultingPath;
        if (record.state == rawValue(TrashState::Running) && !entryExists(record.item.asset.path)) {
            // Cut off between the move and the journal line that would have said so: the file is gone from its
            // place; only a recovery area's path was written down before the move.
            if (trashPath && !entryExists(*trashPath))
                trashPath.reset();
        } else if (record.state != rawValue(TrashState::Trashed)) {
            continue;
        }
        ++done;
        const auto asset = std::find_if(project.assets.cbegin(), project.assets.cend(),
            [&record](const Asset &candidate) { return candidate.id == record.item.id(); });
        if (asset != project.assets.cend() && !isTrashed(*asset))
            trashed.insert(record.item.id(), trashPath);
    }
    const qint64 total = qint64(result.records.size());
    if (trashed.empty() && (done == total || !entryExists(Journal::logPath(journal))))
        return true;

    openForRecovery(project);
    std::vector<QString> listBefore;
    for (const Asset &asset : filtered())
        listBefore.push_back(asset.id);
    markTrashed(trashed, listBefore, m_project->selectedID);
    if (!save(u"trash_result"_s))
        return false;
    setMessage(u"上次移动到废纸篓未正常结束：已按日志将 "_s + counter(done, total) + u" 件素材标为已移到废纸篓"_s
        + (done < total ? u"，其余未执行。"_s : u"。"_s) + u"日志："_s + journal);
    return true;
}

} // namespace Talvex

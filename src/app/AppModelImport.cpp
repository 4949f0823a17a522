// Importing folders and files into a work project, and classifying screenshots among its photos.
#include <algorithm>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "MediaReader.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

const QString kIndexing = u"正在索引素材…"_s;
const QString kNothingFound = u"未找到支持的照片、视频、音乐或文档，目前工作保持不变。"_s;
const QString kSwitchRefused = u"目前标注未能保存，已停止切换工作项目。"_s;
const QString kDropWhileBusy = u"素材任务仍在运行，拖入的文件未导入；请完成后重新拖入。"_s;
// Milliseconds between two progress reports of the metadata reading (about one frame at 60 Hz).
constexpr qint64 kReportInterval = 16;

// Supported files left out because their names are not valid UTF-8; empty when there were none.
QString unencodableText(qint64 count)
{
    if (count == 0)
        return {};
    return u"另有 "_s + QString::number(count)
        + u" 件文件的名称不是有效的 UTF-8 编码，无法记入工作项目，已跳过；请重命名后再导入。"_s;
}

// Freshly read assets go to the encoder in batches of this many.
constexpr std::size_t kEncodeBatch = 64;

// The stored forms of freshly read assets, made beside the reading so that the save ending the import only
// splices them in. An asset whose form cannot be made is left out: the save then encodes it itself and
// reports the failure as its own.
std::vector<ProjectStore::EncodedAsset> encodeForStore(std::vector<Asset> assets)
{
    std::vector<ProjectStore::EncodedAsset> encoded;
    encoded.reserve(assets.size());
    for (Asset &asset : assets) {
        try {
            QByteArray bytes = ProjectStore::encodeAsset(asset);
            encoded.push_back({ std::move(asset), std::move(bytes) });
        } catch (...) {
            continue;
        }
    }
    return encoded;
}

const QString kScreenCaptureVersionKey = u"screenCaptureVersion"_s;

// One classified photo as the background loop found it: the path it read stays with the finding, so a
// finding for a file that has moved since is not applied to whatever now sits at the asset.
struct ScreenshotFinding {
    QString assetID;
    QString path;
    Metadata metadata;
};

bool classifiedWithCurrentRules(const Asset &asset)
{
    return asset.metadata.value(kScreenCaptureVersionKey) == QStringView(ScreenshotDetection::kVersion);
}

} // namespace

void AppModel::chooseImport(ImportKind kind, bool appendToCurrent)
{
    if (!m_platform || refuseWhileBusy())
        return;
    OpenPanelOptions options;
    options.chooseFolders = kind != ImportKind::Files;
    options.chooseFiles = kind != ImportKind::Folder;
    options.multipleSelection = true;
    options.prompt = appendToCurrent ? u"追加素材"_s : u"开始甄选"_s;
    options.message = appendToCurrent
        ? u"将素材加入目前工作项目，保持当前名称与标注。"_s
        : u"直接导入即可开始；文件夹名称自动用作工作项目名称，单独文件默认为未命名工作项目。"_s;
    if (const std::optional<QList<QUrl>> urls = m_platform->runOpenPanel(options))
        importWhenIdle(*urls, appendToCurrent);
}

void AppModel::importWhenIdle(const QList<QUrl> &urls, bool appendToCurrent)
{
    // The choice was asked for while the model was idle; a write-back worker that took `busy` while the panel was
    // open does not throw it away: it waits, as the workers themselves do, and starts once `busy` clears.
    m_importWaiting = m_busy;
    if (!m_busy) {
        importURLs(urls, appendToCurrent);
        return;
    }
    QTimer::singleShot(
        m_writeBackTimings.busyPoll, this, [this, urls, appendToCurrent] { importWhenIdle(urls, appendToCurrent); });
}

// What the import finds before any project is touched.
struct AppModel::ImportDiscovery {
    QStringList found;
    // Supported files whose names are not valid UTF-8, left out.
    qint64 unencodable = 0;
    WorkspaceImportSelection selection;
    // The folder each chosen item adds to the roots, in the order chosen.
    QStringList roots;
};

// What the background reading hands back: assets found again (to leave the trash and take fresh file
// facts), and the new assets in the order read.
struct AppModel::ImportReading {
    qint64 foundCount = 0;
    qint64 newCount = 0;
    // Carried from the discovery for the summary.
    qint64 unencodable = 0;
    std::vector<std::pair<QString, std::optional<Asset>>> refreshed;
    std::vector<Asset> imported;
    // The stored forms of the imported assets, for the save.
    std::vector<ProjectStore::EncodedAsset> encoded;
};

AppModel::ImportReading AppModel::readImport(const QStringList &found, const std::vector<IndexedAsset> &indexed,
    const OperationContext &context, QThreadPool &encoders)
{
    // Both sides compare in their canonical form, so a folder reached through a symbolic link is recognised.
    CanonicalSources canonical;
    QStringList canonicalFound;
    canonicalFound.reserve(found.size());
    for (const QString &path : found)
        canonicalFound << canonical(path);
    const QSet<QString> sources(canonicalFound.cbegin(), canonicalFound.cend());
    QSet<QString> indexedPaths;
    std::vector<IndexedAsset> refreshing;
    for (const IndexedAsset &asset : indexed) {
        const QString path = canonical(asset.path);
        indexedPaths.insert(path);
        if (asset.trashed && sources.contains(path))
            refreshing.push_back(asset);
    }
    QStringList toRead;
    for (qsizetype index = 0; index < found.size(); ++index)
        if (!indexedPaths.contains(canonicalFound[index]))
            toRead << found[index];

    ImportReading reading;
    reading.foundCount = found.size();
    reading.newCount = toRead.size();
    const qint64 total = qint64(toRead.size() + refreshing.size());
    qint64 done = 0;
    // After every file, but no more often than the screen can show: a folder of small cached photos reads
    // thousands of files a second, and a report for each would cost the main thread more than the reading.
    QElapsedTimer sinceReport;
    const auto step = [&] {
        ++done;
        if (done > 1 && done < total && sinceReport.isValid() && sinceReport.elapsed() < kReportInterval)
            return;
        sinceReport.start();
        context.progress(fraction(done, total), u"读取元数据 "_s + counter(done, total));
    };
    // While the next file is read, the assets read so far are encoded for the save on another thread.
    std::vector<QFuture<std::vector<ProjectStore::EncodedAsset>>> encoding;
    std::vector<Asset> batch;
    const auto encodeBatch = [&encoding, &batch, &encoders] {
        if (!batch.empty())
            encoding.push_back(QtConcurrent::run(&encoders, encodeForStore, std::exchange(batch, {})));
    };
    // One file at a time: network volumes and slow disks are read in order, never all at once.
    for (const QString &path : toRead) {
        if (context.stopped())
            return reading;
        if (std::optional<Asset> asset = MediaReader::read(path)) {
            batch.push_back(*asset);
            if (batch.size() == kEncodeBatch)
                encodeBatch();
            reading.imported.push_back(std::move(*asset));
        }
        step();
    }
    encodeBatch();
    for (const IndexedAsset &asset : refreshing) {
        if (context.stopped())
            return reading;
        reading.refreshed.emplace_back(asset.id, MediaReader::read(asset.path));
        step();
    }
    reading.encoded.reserve(reading.imported.size());
    for (QFuture<std::vector<ProjectStore::EncodedAsset>> &future : encoding)
        for (ProjectStore::EncodedAsset &item : future.takeResult())
            reading.encoded.push_back(std::move(item));
    return reading;
}

void AppModel::importURLs(const QList<QUrl> &urls, bool appendToCurrent)
{
    if (m_busy || urls.isEmpty())
        return;
    QStringList chosen;
    for (const QUrl &url : urls)
        if (url.isLocalFile())
            chosen << QDir::cleanPath(url.toLocalFile());
    if (chosen.isEmpty())
        return;
    if (m_photoFullscreen)
        exitPhotoFullscreen();

    const bool started = runOperation<ImportDiscovery>(
        kIndexing,
        [chosen](const OperationContext &) {
            ImportDiscovery discovery;
            const MediaReader::Discovery found = MediaReader::paths(chosen);
            discovery.found = found.paths;
            discovery.unencodable = found.skippedUnencodable;
            if (discovery.found.isEmpty())
                throw TalvexError(kNothingFound + unencodableText(discovery.unencodable));
            discovery.selection = WorkspaceImportSelection::make(chosen);
            for (const QString &path : chosen)
                discovery.roots << (QFileInfo(path).isDir() ? path : folderOf(path));
            return discovery;
        },
        [this, appendToCurrent](ImportDiscovery discovery) { return receiveImport(discovery, appendToCurrent); });
    if (started)
        setPage(WorkspacePage::Workbench);
}

void AppModel::importDroppedFiles(const QList<QUrl> &urls)
{
    // Dropped while another task holds the model, the files are refused as every such request is, but never
    // silently: the user is told to drop them again.
    if (m_busy && !urls.isEmpty()) {
        setError(kDropWhileBusy);
        return;
    }
    importURLs(urls, false);
}

QString AppModel::receiveImport(const ImportDiscovery &discovery, bool appendToCurrent)
{
    if (!appendToCurrent || !m_project) {
        if (!save(u"before_import_switch"_s))
            throw TalvexError(kSwitchRefused);
        std::optional<Project> receiving;
        for (const std::vector<Project> *list : { &m_recent, &m_removedWork }) {
            const auto match = std::find_if(list->cbegin(), list->cend(),
                [&discovery](const Project &project) { return discovery.selection.matches(project); });
            if (match != list->cend()) {
                receiving = *match;
                break;
            }
        }
        if (!receiving) {
            receiving.emplace();
            receiving->name = discovery.selection.name;
        }
        setProject(receiving);
        editProject([&discovery](Project &project) {
            project.archivedAt.reset();
            project.importSourcePaths = discovery.selection.paths;
        });
        resetFilters();
        setHistory({});
        setRedoHistory({});
        setSelectedIDs({});
        setNamingAll(false);
        setNamingRating(std::nullopt);
        setNamingColor(std::nullopt);
        setNamingStatus(std::nullopt);
        setComparison(1);
    }

    std::vector<IndexedAsset> indexed;
    indexed.reserve(m_project->assets.size());
    for (const Asset &asset : m_project->assets)
        indexed.push_back({ asset.id, asset.path, isTrashed(asset) });
    continueOperation<ImportReading>(
        [found = discovery.found, unencodable = discovery.unencodable, indexed = std::move(indexed), pool = &m_pool](
            const OperationContext &context) {
            ImportReading reading = readImport(found, indexed, context, *pool);
            reading.unencodable = unencodable;
            return reading;
        },
        [this, projectID = m_project->id, roots = discovery.roots](
            ImportReading reading) { return finishImport(projectID, roots, std::move(reading)); });
    return {};
}

QString AppModel::finishImport(const QString &projectID, const QStringList &roots, ImportReading reading)
{
    // The open project cannot change while the import holds busy; the check keeps a stray result harmless.
    if (!m_project || m_project->id != projectID)
        return {};
    const qint64 added = qint64(reading.imported.size());
    editProject([&reading, &roots](Project &project) {
        for (auto &[id, fresh] : reading.refreshed) {
            const auto asset = std::find_if(
                project.assets.begin(), project.assets.end(), [&id](const Asset &item) { return item.id == id; });
            if (asset == project.assets.end())
                continue;
            asset->trashedAt.reset();
            asset->trashPath.reset();
            // The file found again may not be the one that went to the trash: its facts are read afresh, while
            // the user's annotation and segments stay.
            if (fresh) {
                asset->size = fresh->size;
                asset->metadata = std::move(fresh->metadata);
                asset->issue = std::move(fresh->issue);
            }
        }
        for (Asset &asset : reading.imported)
            project.assets.push_back(std::move(asset));
        for (const QString &root : roots)
            appendRoot(project, root);
    });
    if (!m_project->selectedID && added > 0)
        select(m_project->assets[m_project->assets.size() - std::size_t(added)].id, false);

    const QString summary = u"已加入 "_s + QString::number(added) + u" 件素材；跳过 "_s
        + QString::number(reading.foundCount - reading.newCount) + u" 件已索引文件。"_s
        + unencodableText(reading.unencodable);
    // The grouping's message follows the summary at once: files left out must also be seen until dismissed.
    if (reading.unencodable > 0)
        setError(unencodableText(reading.unencodable));
    // The suggestions are computed in the background while the save runs; their result comes back through the
    // event loop, so it is applied after the import has been stored and reported.
    rebuildGroupsAfterImport();
    if (m_store)
        m_store->offerEncoded(projectID, std::move(reading.encoded));
    return save(u"import"_s) ? summary : operationSaveFailed(summary, u"import"_s);
}

void AppModel::rebuildGroupsAfterImport()
{
    // Every import ends by rebuilding the photo group suggestions from the assets it leaves.
    rebuildPhotoGroups();
}

QFuture<void> AppModel::refreshScreenshotClassification(std::shared_ptr<const std::atomic<bool>> cancelled)
{
    if (!m_project)
        return QtFuture::makeReadyFuture();
    const QString projectID = m_project->id;
    std::vector<std::pair<QString, QString>> candidates;
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset) && asset.kind == MediaKind::Photo && !classifiedWithCurrentRules(asset))
            candidates.emplace_back(asset.id, asset.path);
    if (candidates.empty())
        return QtFuture::makeReadyFuture();
    setClassifyingScreenshots(true);

    const auto stopped = [cancelled, stop = std::shared_ptr<const std::atomic<bool>>(m_stop)] {
        return stop->load() || (cancelled && cancelled->load());
    };
    auto work = [candidates = std::move(candidates), stopped] {
        std::vector<ScreenshotFinding> findings;
        for (const auto &[id, path] : candidates) {
            if (stopped())
                break;
            if (std::optional<Metadata> found = ScreenshotDetection::classification(path))
                findings.push_back({ id, path, std::move(*found) });
        }
        return findings;
    };
    return Background::deliver(this, Background::run(m_pool, std::move(work)),
        [this, projectID, stopped](Background::Outcome<std::vector<ScreenshotFinding>> outcome) {
            // Nothing the loop found is applied once the caller gave up, or to another project.
            const bool applies = !stopped() && outcome.value && m_project && m_project->id == projectID;
            if (applies) {
                QHash<QString, Asset *> byID;
                for (Asset &asset : m_project->assets)
                    byID.insert(asset.id, &asset);
                bool merged = false;
                for (const ScreenshotFinding &finding : *outcome.value) {
                    Asset *asset = byID.value(finding.assetID);
                    if (!asset || asset->path != finding.path)
                        continue;
                    for (auto entry = finding.metadata.cbegin(); entry != finding.metadata.cend(); ++entry)
                        asset->metadata.insert(entry.key(), entry.value());
                    merged = true;
                }
                if (merged)
                    Q_EMIT projectChanged();
                if (!outcome.value->empty())
                    save(u"screenshot_classification"_s);
            }
            setClassifyingScreenshots(false);
        });
}

} // namespace Talvex

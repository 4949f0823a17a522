#include "FileOrganizer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>
#include <QHash>
#include <QMap>
#include <QScopeGuard>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "EnumTable.h"
#include "FileSystem.h"
#include "Journal.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// ---- Enumerations ----------------------------------------------------------------------------------

namespace
{

template <typename E> using EnumCase = EnumTable::Case<E>;

constexpr std::array kRequests {
    EnumCase<OrganizerRequest> { OrganizerRequest::Copy, "copy", u"复制" },
    EnumCase<OrganizerRequest> { OrganizerRequest::Move, "move", u"移动" },
    EnumCase<OrganizerRequest> { OrganizerRequest::Restore, "restore", u"恢复原位置" },
};

constexpr std::array kActions {
    EnumCase<OrganizerAction> { OrganizerAction::Copy, "copy", u"校验复制" },
    EnumCase<OrganizerAction> { OrganizerAction::Move, "move", u"同卷移动" },
    EnumCase<OrganizerAction> { OrganizerAction::CrossVolumeCopy, "crossVolumeCopy", u"跨盘安全复制（源保留）" },
};

// Journal states have no title: they are never shown.
constexpr std::array kStates {
    EnumCase<OrganizerState> { OrganizerState::Pending, "pending", u"" },
    EnumCase<OrganizerState> { OrganizerState::Running, "running", u"" },
    EnumCase<OrganizerState> { OrganizerState::Copied, "copied", u"" },
    EnumCase<OrganizerState> { OrganizerState::Moved, "moved", u"" },
    EnumCase<OrganizerState> { OrganizerState::Failed, "failed", u"" },
};

constexpr auto kRequestValues = EnumTable::values(kRequests);
constexpr auto kActionValues = EnumTable::values(kActions);
constexpr auto kStateValues = EnumTable::values(kStates);

// The tables are indexed by the enumerator's value.
static_assert(EnumTable::inDeclarationOrder(kRequests));
static_assert(EnumTable::inDeclarationOrder(kActions));
static_assert(EnumTable::inDeclarationOrder(kStates));

} // namespace

QString rawValue(OrganizerRequest value) { return EnumTable::rawValue(kRequests, value); }
QString rawValue(OrganizerAction value) { return EnumTable::rawValue(kActions, value); }
QString rawValue(OrganizerState value) { return EnumTable::rawValue(kStates, value); }
QString title(OrganizerRequest value) { return EnumTable::title(kRequests, value); }
QString title(OrganizerAction value) { return EnumTable::title(kActions, value); }

template <> std::optional<OrganizerRequest> fromRaw<OrganizerRequest>(QStringView raw)
{
    return EnumTable::find(kRequests, raw);
}
template <> std::optional<OrganizerAction> fromRaw<OrganizerAction>(QStringView raw)
{
    return EnumTable::find(kActions, raw);
}
template <> std::optional<OrganizerState> fromRaw<OrganizerState>(QStringView raw)
{
    return EnumTable::find(kStates, raw);
}
template <> std::span<const OrganizerRequest> allCases<OrganizerRequest>() { return kRequestValues; }
template <> std::span<const OrganizerAction> allCases<OrganizerAction>() { return kActionValues; }
template <> std::span<const OrganizerState> allCases<OrganizerState>() { return kStateValues; }

// ---- Records ---------------------------------------------------------------------------------------

qint64 OrganizerResult::completedCount() const
{
    return std::count_if(records.cbegin(), records.cend(), [](const OrganizerRecord &record) {
        return record.state == rawValue(OrganizerState::Copied) || record.state == rawValue(OrganizerState::Moved);
    });
}

bool OrganizerResult::hasMoved() const
{
    return std::any_of(records.cbegin(), records.cend(),
        [](const OrganizerRecord &record) { return record.state == rawValue(OrganizerState::Moved); });
}

namespace
{
void putOptional(nlohmann::json &object, const char *key, const std::optional<QString> &value)
{
    if (value)
        object[key] = Json::text(*value);
}
} // namespace

nlohmann::json toJson(const OrganizerItem &value)
{
    nlohmann::json json {
        { "id", Json::text(value.id) },
        { "source", Json::text(value.source) },
        { "target", Json::text(value.target) },
        { "action", Json::text(rawValue(value.action)) },
        { "linked", value.linked },
        { "fingerprint", toJson(value.fingerprint) },
    };
    putOptional(json, "expectedHash", value.expectedHash);
    return json;
}

nlohmann::json toJson(const OrganizerPlan &value)
{
    nlohmann::json items = nlohmann::json::array();
    for (const OrganizerItem &item : value.items)
        items.push_back(toJson(item));
    return nlohmann::json {
        { "id", Json::text(value.id) },
        { "projectID", Json::text(value.projectID) },
        { "request", Json::text(rawValue(value.request)) },
        { "selectedCount", value.selectedCount },
        { "destination", Json::text(value.destination) },
        { "items", std::move(items) },
    };
}

nlohmann::json toJson(const OrganizerRecord &value)
{
    nlohmann::json json {
        { "item", toJson(value.item) },
        { "state", Json::text(value.state) },
    };
    putOptional(json, "sha256", value.sha256);
    putOptional(json, "temporary", value.temporary);
    putOptional(json, "error", value.error);
    return json;
}

nlohmann::json toJson(const OrganizerResult &value)
{
    nlohmann::json records = nlohmann::json::array();
    for (const OrganizerRecord &record : value.records)
        records.push_back(toJson(record));
    nlohmann::json json {
        { "plan", toJson(value.plan) },
        { "logPath", Json::text(value.logPath) },
        { "records", std::move(records) },
    };
    putOptional(json, "error", value.error);
    return json;
}

OrganizerItem organizerItemFromJson(const nlohmann::json &json)
{
    return OrganizerItem {
        .id = Json::requiredString(json, "id"),
        .source = Json::requiredString(json, "source"),
        .target = Json::requiredString(json, "target"),
        .action = Json::requiredEnum<OrganizerAction>(json, "action"),
        .linked = Json::requiredBool(json, "linked"),
        .fingerprint = fileFingerprintFromJson(Json::required(json, "fingerprint")),
        .expectedHash = Json::optionalString(json, "expectedHash"),
    };
}

OrganizerPlan organizerPlanFromJson(const nlohmann::json &json)
{
    return OrganizerPlan {
        .id = Json::requiredString(json, "id"),
        .projectID = Json::requiredString(json, "projectID"),
        .request = Json::requiredEnum<OrganizerRequest>(json, "request"),
        .selectedCount = Json::requiredInt64(json, "selectedCount"),
        .destination = Json::requiredString(json, "destination"),
        .items = Json::requiredArray<OrganizerItem>(json, "items", organizerItemFromJson),
    };
}

OrganizerRecord organizerRecordFromJson(const nlohmann::json &json)
{
    return OrganizerRecord {
        .item = organizerItemFromJson(Json::required(json, "item")),
        .state = Json::requiredString(json, "state"),
        .sha256 = Json::optionalString(json, "sha256"),
        .temporary = Json::optionalString(json, "temporary"),
        .error = Json::optionalString(json, "error"),
    };
}

OrganizerResult organizerResultFromJson(const nlohmann::json &json)
{
    return OrganizerResult {
        .plan = organizerPlanFromJson(Json::required(json, "plan")),
        .logPath = Json::requiredString(json, "logPath"),
        .records = Json::requiredArray<OrganizerRecord>(json, "records", organizerRecordFromJson),
        .error = Json::optionalString(json, "error"),
    };
}

// ---- Paths and the file system ---------------------------------------------------------------------

namespace
{

using FileSystem::Descriptor;

const QString kNothingChosen = u"请先勾选素材或全选当前筛选结果。"_s;
const QString kLightroomMove = u"目前工作已标记纳入 Lightroom，禁止从外部移动。请使用复制，或在 Lightroom 内移动。"_s;
const QString kFolderRefused = u"目标目录不可写、离线或为符号链接："_s;
const QString kEmptyPlan = u"文件操作集合为空"_s;
const QString kSourceChangedBeforeRun = u"源文件发生变化或不可读取，请重新预检："_s;
const QString kSameFolder = u"源目录与目标目录相同："_s;
const QString kNameClash = u"目标已存在同名文件、批内重名或名称无效："_s;
const QString kMoveRefused = u"源目录不可写或磁盘已变化，请重新预检。"_s;
const QString kNoSpace = u"目标磁盘空间不足："_s;
const QString kSourceChangedAfterConfirm = u"源文件在确认后发生变化："_s;
const QString kRestoreContentChanged = u"恢复前发现内容已改变，已停止。"_s;
const QString kSourceChangedWhileRead = u"源文件读取期间发生变化。"_s;
const QString kCopyMismatch = u"复制内容校验失败，原文件保留。"_s;
const QString kMovedContentChanged = u"移动后内容发生变化，请检查日志。"_s;
const QString kTargetAppeared = u"执行时出现目标重名，已停止且不会覆盖："_s;
const QString kRestoreOfRestore = u"此操作已经是恢复操作。"_s;
const QString kNothingToRestore = u"日志中没有需要恢复的同卷移动。"_s;
const QString kMovedFileChanged = u"移动后的文件内容已改变，不能自动恢复："_s;
const QString kAllRestored = u"此日志中的文件均已恢复到原位置。"_s;
const QString kRestoreDestination = u"原始目录（逐项见下方）"_s;
const QString kTemporaryPrefix = u".vorniq-partial-"_s;

constexpr qint64 kMaximumTargetPathBytes = 999;

QByteArray encoded(const QString &path) { return FileSystem::encodePath(path); }

struct stat statOrThrow(const QString &path)
{
    struct stat status {
    };
    if (::lstat(encoded(path).constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, path);
    return status;
}

bool entryExists(const QString &path)
{
    struct stat status {
    };
    return ::lstat(encoded(path).constData(), &status) == 0;
}

bool accessible(const QString &path, int mode) { return ::access(encoded(path).constData(), mode) == 0; }

void checkDirectory(const QString &folder)
{
    const struct stat status = statOrThrow(folder);
    if (!S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode) || !accessible(folder, W_OK))
        throw TalvexError(kFolderRefused + folder);
}

// The path as the system resolves it; a missing last component is kept as it is after its resolved parent.
QString resolvedThroughLinks(const QString &path)
{
    if (const auto resolved = realPath(path))
        return *resolved;
    if (const auto parent = realPath(Path::parent(path)))
        return Path::join(*parent, Path::fileName(path));
    return path;
}

// Whether the raw entry name is `wanted` (a canonical name) in canonical form. The destination of a large move
// holds thousands of names and is listed before every commit: a plain ASCII name, the usual camera file name,
// is its own composition and lower-cases letter by letter, so it is compared as it stands; any other name is
// composed and lower-cased in full.
bool sameCanonicalName(const QByteArray &name, const QString &wanted)
{
    const bool ascii = std::all_of(name.cbegin(), name.cend(), [](char c) { return uchar(c) < 0x80; });
    if (!ascii)
        return NamingEngine::canonical(QString::fromUtf8(name)) == wanted;
    if (name.size() != wanted.size())
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        if (wanted[i].unicode() != char16_t(uchar(lower)))
            return false;
    }
    return true;
}

// Gives `from` the name `to` only if the target folder holds no entry of that name in any letter case or
// Unicode normalisation, and never replaces what appears in between.
void commitExclusively(const QString &from, const QString &to)
{
    const QString wanted = NamingEngine::canonical(Path::fileName(to));
    for (const QByteArray &name : FileSystem::listEntries(Path::parent(to)))
        if (sameCanonicalName(name, wanted))
            throw TalvexError(kTargetAppeared + to);
    if (const int error = FileSystem::exclusiveRenameAt(AT_FDCWD, encoded(from), AT_FDCWD, encoded(to)); error != 0)
        throw TalvexError(u"文件提交失败（"_s + QString::number(error) + u"）："_s + to);
}

// ---- Verified copy ---------------------------------------------------------------------------------

constexpr qint64 kBlockSize = 1024 * 1024;
constexpr qint64 kCopyChunk = 8 * kBlockSize;
// Writeback is started every so often so that the flush before the commit has little left to do.
constexpr qint64 kWritebackChunk = 64 * kBlockSize;

struct CopyOutcome {
    QString copyHash;
    QString sourceHash;
    bool sameSource = false;
};

// How far the copy has got, shared with the reader that hashes the copy behind it.
class CopyProgress
{
public:
    void advance(qint64 bytes)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_copied += bytes;
        }
        m_changed.notify_all();
    }
    void finish()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
    }
    /// Bytes safe to read, or nullopt once the copy has ended (then everything is readable).
    std::optional<qint64> waitBeyond(qint64 offset)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_finished || m_copied > offset; });
        if (m_finished)
            return std::nullopt;
        return m_copied;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_copied = 0;
    bool m_finished = false;
};

// Hashes the copy as the copy grows, and to its very end once the copy is done, through its own reads.
QString hashGrowingCopy(int fd, const QString &path, CopyProgress &progress)
{
    FileSystem::Sha256 digest;
    std::vector<char> block(kBlockSize);
    qint64 offset = 0;
    while (true) {
        const std::optional<qint64> available = progress.waitBeyond(offset);
        const qint64 wanted = available ? std::min(kBlockSize, *available - offset) : kBlockSize;
        const ssize_t got = ::pread(fd, block.data(), size_t(wanted), off_t(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw TalvexError::fromErrno(errno, path);
        }
        if (got == 0 && !available)
            break;
        digest.update(block.data(), size_t(got));
        offset += got;
    }
    return digest.finish();
}

void copyBytes(int from, int to, const QString &source, const QString &temporary, CopyProgress &progress)
{
    bool kernelCopy = true;
    std::vector<char> block;
    qint64 total = 0;
    qint64 flushedUpTo = 0;
    while (true) {
        ssize_t got = 0;
        if (kernelCopy) {
            got = ::copy_file_range(from, nullptr, to, nullptr, size_t(kCopyChunk), 0);
            if (got < 0 && total == 0
                && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                block.resize(kBlockSize);
                continue;
            }
            if (got < 0 && errno != EINTR)
                throw TalvexError::fromErrno(errno, temporary);
        } else {
            got = ::read(from, block.data(), block.size());
            if (got < 0 && errno != EINTR)
                throw TalvexError::fromErrno(errno, source);
            if (got > 0)
                FileSystem::writeAll(to, block.data(), size_t(got), temporary);
        }
        if (got < 0)
            continue;
        if (got == 0)
            break;
        total += got;
        progress.advance(got);
        if (total - flushedUpTo >= kWritebackChunk) {
            ::sync_file_range(to, off_t(flushedUpTo), off_t(total - flushedUpTo), SYNC_FILE_RANGE_WRITE);
            flushedUpTo = total;
        }
    }
}

// Extended attributes carry the file's tags; a volume that holds none, or a namespace we may not write,
// simply does not receive them.
void copyAttributes(int from, int to, const QString &temporary)
{
    const ssize_t listSize = ::flistxattr(from, nullptr, 0);
    if (listSize <= 0)
        return;
    std::vector<char> names(size_t(listSize) + 1, '\0');
    if (::flistxattr(from, names.data(), names.size()) < 0)
        return;
    for (const char *name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
        const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
        if (size < 0)
            continue;
        std::vector<char> value(size_t(size) + 1);
        const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
        if (got < 0)
            continue;
        if (::fsetxattr(to, name, value.data(), size_t(got), 0) != 0 && errno != EOPNOTSUPP && errno != EPERM)
            throw TalvexError::fromErrno(errno, temporary);
    }
}

// Copies `source` into the new file `temporary` (which must not exist) while the source is hashed again
// and the copy is hashed behind the writer, each through its own reads. Mode, times and extended
// attributes follow the source. The temporary file stays whatever happens.
CopyOutcome copyAndHash(const QString &source, const QString &temporary, const FileFingerprint &expected)
{
    const Descriptor from(::open(encoded(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0)
        throw TalvexError::fromErrno(errno, source);
    struct stat status {
    };
    if (::fstat(from.get(), &status) != 0)
        throw TalvexError::fromErrno(errno, source);
    const Descriptor to(
        ::open(encoded(temporary).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0)
        throw TalvexError::fromErrno(errno, temporary);

    CopyOutcome outcome;
    outcome.sameSource = qint64(status.st_dev) == expected.device && quint64(status.st_ino) == expected.inode;
    FaultPoint::reach("organizer-copying", Path::fileName(source));

    CopyProgress progress;
    std::exception_ptr sourceFailure;
    std::exception_ptr copyFailure;
    // jthreads join on every way out; the guard, destroyed first, releases the reader waiting for bytes.
    std::jthread sourceHasher([&] {
        try {
            outcome.sourceHash = SafeDelivery::hash(source);
        } catch (...) {
            sourceFailure = std::current_exception();
        }
    });
    std::jthread copyHasher([&] {
        try {
            outcome.copyHash = hashGrowingCopy(to.get(), temporary, progress);
        } catch (...) {
            copyFailure = std::current_exception();
        }
    });
    const auto releaseReader = qScopeGuard([&] { progress.finish(); });
    std::exception_ptr writeFailure;
    try {
        copyBytes(from.get(), to.get(), source, temporary, progress);
        // Attributes first: writing one needs write permission on the file, which a read-only source's mode
        // would take away.
        copyAttributes(from.get(), to.get(), temporary);
        // Never a set-user or set-group bit: the copy belongs to whoever runs the copy, and such a bit would
        // hand out that user's rights.
        if (::fchmod(to.get(), status.st_mode & 0777) != 0)
            throw TalvexError::fromErrno(errno, temporary);
        const timespec times[2] = { status.st_atim, status.st_mtim };
        if (::futimens(to.get(), times) != 0)
            throw TalvexError::fromErrno(errno, temporary);
    } catch (...) {
        writeFailure = std::current_exception();
    }
    progress.finish();
    sourceHasher.join();
    copyHasher.join();
    for (const std::exception_ptr &failure : { writeFailure, copyFailure, sourceFailure })
        if (failure)
            std::rethrow_exception(failure);
    return outcome;
}

// The content hash of the regular file at `path`, read without following a link and without waiting on a
// pipe; nothing when the entry is of any other kind. An entry that cannot be opened throws the system's error.
std::optional<QString> regularFileHash(const QString &path)
{
    const int opened = ::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ELOOP)
            return std::nullopt;
        throw TalvexError::fromErrno(errno, path);
    }
    const Descriptor fd(opened);
    struct stat status {
    };
    if (::fstat(fd.get(), &status) != 0)
        throw TalvexError::fromErrno(errno, path);
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return FileSystem::hashDescriptor(fd.get(), path);
}

} // namespace

// ---- Planning and validation -----------------------------------------------------------------------

namespace FileOrganizer
{

OrganizerAction action(OrganizerRequest request, qint64 sourceDevice, qint64 targetDevice)
{
    if (request == OrganizerRequest::Copy)
        return OrganizerAction::Copy;
    return sourceDevice == targetDevice ? OrganizerAction::Move : OrganizerAction::CrossVolumeCopy;
}

OrganizerPlan prepare(const std::vector<Asset> &assets, const QString &target, const QString &projectID,
    OrganizerRequest request, bool lightroomImported)
{
    if (assets.empty())
        throw TalvexError(kNothingChosen);
    if (request != OrganizerRequest::Copy && lightroomImported)
        throw TalvexError(kLightroomMove);
    const QString destination = Path::standardized(target);
    checkDirectory(destination);
    const qint64 targetDevice = FileFingerprint::read(destination).device;

    // Paths are kept exactly as the system names them: two names that differ only in normalisation are
    // two files on this platform.
    QSet<QString> chosen;
    for (const Asset &asset : assets)
        chosen.insert(canonicalSourcePath(asset.path));
    QSet<QString> all = chosen;

    // A folder of a shoot holds many chosen files: each folder is listed and normalised once, and its entries
    // are looked up by their composed base name rather than walked again for every chosen file.
    struct Entry {
        QString name;
        bool sidecar = false;
        bool photo = false;
    };
    using EntriesByBase = QHash<QString, std::vector<Entry>>;
    QHash<QString, EntriesByBase> entriesByFolder;
    const auto entriesOf = [&](const QString &folder) -> const EntriesByBase & {
        auto found = entriesByFolder.find(folder);
        if (found != entriesByFolder.end())
            return *found;
        EntriesByBase entries;
        for (const QString &name : FileSystem::listNames(folder)) {
            entries[Text::nfc(FileName::baseName(name))].push_back(Entry { .name = name,
                .sidecar = FileName::isSidecarExtension(FileName::extension(name)),
                .photo = detectMediaKind(name) == MediaKind::Photo });
        }
        return *entriesByFolder.insert(folder, std::move(entries));
    };

    for (const Asset &asset : assets) {
        if (asset.kind != MediaKind::Photo && asset.kind != MediaKind::Video)
            continue;
        const QString folder = Path::parent(Path::standardized(asset.path));
        const QString fullName = Text::nfc(Path::fileName(Path::standardized(asset.path)));
        const QString base = FileName::baseName(fullName);
        const EntriesByBase &entries = entriesOf(folder);
        // Case matters here, unlike the clash checks: dsc_0001.xmp is not DSC_0001.ARW's sidecar. Sidecars are
        // named after the base name or the whole name; photo partners share the base name.
        const auto takeNamed = [&](const QString &composedBase, bool partners) {
            const auto found = entries.constFind(composedBase);
            if (found == entries.cend())
                return;
            for (const Entry &entry : *found)
                if (entry.sidecar || (partners && entry.photo))
                    all.insert(canonicalSourcePath(Path::join(folder, entry.name)));
        };
        takeNamed(base, asset.kind == MediaKind::Photo);
        takeNamed(fullName, false);
    }

    QStringList paths(all.cbegin(), all.cend());
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) {
        if (Text::plainLess(a, b))
            return true;
        if (Text::plainLess(b, a))
            return false;
        return Text::codePointLess(a, b);
    });

    OrganizerPlan plan {
        .projectID = projectID,
        .request = request,
        .selectedCount = chosen.size(),
        .destination = destination,
    };
    for (const QString &path : paths) {
        const FileFingerprint fingerprint = FileFingerprint::read(path);
        plan.items.push_back(OrganizerItem {
            .source = path,
            .target = Path::join(destination, Path::fileName(path)),
            .action = action(request, fingerprint.device, targetDevice),
            .linked = !chosen.contains(path),
            .fingerprint = fingerprint,
        });
    }
    validate(plan);
    return plan;
}

void validate(const OrganizerPlan &plan)
{
    if (plan.items.empty())
        throw TalvexError(kEmptyPlan);

    QHash<QString, QSet<QString>> namesByFolder;
    QMap<QString, qint64> bytesByFolder;
    QSet<QString> plannedTargets;
    for (const OrganizerItem &item : plan.items) {
        const QString folder = Path::parent(item.target);
        if (!namesByFolder.contains(folder)) {
            checkDirectory(folder);
            QSet<QString> names;
            for (const QString &name : FileSystem::listNames(folder))
                names.insert(NamingEngine::canonical(name));
            namesByFolder.insert(folder, names);
        }

        const struct stat status = statOrThrow(item.source);
        if (!S_ISREG(status.st_mode) || !accessible(item.source, R_OK)
            || FileFingerprint::read(item.source) != item.fingerprint)
            throw TalvexError(kSourceChangedBeforeRun + item.source);

        if (resolvedThroughLinks(item.source) == resolvedThroughLinks(item.target))
            throw TalvexError(kSameFolder + Path::fileName(item.source));

        const QString name = Path::fileName(item.target);
        const QString canonicalTarget = NamingEngine::canonical(item.target);
        if (!NamingEngine::validateName(name).isEmpty() || item.target.toUtf8().size() > kMaximumTargetPathBytes
            || plannedTargets.contains(canonicalTarget)
            || namesByFolder.value(folder).contains(NamingEngine::canonical(name)))
            throw TalvexError(kNameClash + item.target);
        plannedTargets.insert(canonicalTarget);

        switch (item.action) {
        case OrganizerAction::Move:
            if (!accessible(Path::parent(item.source), W_OK)
                || FileFingerprint::read(folder).device != item.fingerprint.device)
                throw TalvexError(kMoveRefused);
            break;
        case OrganizerAction::Copy:
        case OrganizerAction::CrossVolumeCopy:
            bytesByFolder[folder] += item.fingerprint.size;
            break;
        }
    }

    for (auto it = bytesByFolder.cbegin(); it != bytesByFolder.cend(); ++it) {
        struct statvfs volume {
        };
        if (::statvfs(encoded(it.key()).constData(), &volume) != 0)
            throw TalvexError::fromErrno(errno, it.key());
        const auto available = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
        if (available < static_cast<unsigned long long>(it.value()))
            throw TalvexError(kNoSpace + it.key());
    }
}

// ---- Execution -------------------------------------------------------------------------------------

namespace
{

// One run's journal: each change of a record is one line of the log beside the journal, flushed before the
// file operation it announces; a line that reports an operation done goes to disk with the next one.
struct RunJournal {
    OrganizerResult &result;
    Journal::Writer writer;

    void recordChanged(std::size_t index, Journal::Flush flush = Journal::Flush::Now)
    {
        writer.recordChanged(index, toJson(result.records[index]), flush);
    }
};

void copyItem(RunJournal &journal, std::size_t index, const QString &expectedHash)
{
    OrganizerRecord &record = journal.result.records[index];
    const OrganizerItem &item = record.item;
    const QString temporary = Path::join(Path::parent(item.target), kTemporaryPrefix + newIdentifier());
    record.temporary = temporary;
    journal.recordChanged(index);

    const CopyOutcome outcome = copyAndHash(item.source, temporary, item.fingerprint);
    if (!outcome.sameSource || outcome.copyHash != expectedHash || outcome.sourceHash != expectedHash
        || FileFingerprint::read(item.source) != item.fingerprint)
        throw TalvexError(kCopyMismatch);

    // The data must be on disk before a name says it is a finished copy, and the name before the journal
    // says so.
    FileSystem::syncFile(temporary);
    commitExclusively(temporary, item.target);
    record.temporary.reset();
    record.state = rawValue(OrganizerState::Copied);
    FileSystem::syncDirectory(Path::parent(item.target));
}

// The folders are flushed once at the end of the run, not after every rename: should a rename be lost with
// the power while the journal already says "moved", the file is still at its source with the recorded content,
// which restore planning takes as a file already back in place.
void moveItem(OrganizerRecord &record, const QString &expectedHash)
{
    const OrganizerItem &item = record.item;
    commitExclusively(item.source, item.target);
    FaultPoint::reach("organizer-moved", Path::fileName(item.target));
    record.state = rawValue(OrganizerState::Moved);
    if (SafeDelivery::hash(item.target) != expectedHash)
        throw TalvexError(kMovedContentChanged);
}

void runItem(RunJournal &journal, std::size_t index)
{
    OrganizerRecord &record = journal.result.records[index];
    const OrganizerItem &item = record.item;
    if (FileFingerprint::read(item.source) != item.fingerprint)
        throw TalvexError(kSourceChangedAfterConfirm + item.source);
    const QString hash = SafeDelivery::hash(item.source);
    if (item.expectedHash && hash != *item.expectedHash)
        throw TalvexError(kRestoreContentChanged);
    if (FileFingerprint::read(item.source) != item.fingerprint)
        throw TalvexError(kSourceChangedWhileRead);
    record.sha256 = hash;
    record.state = rawValue(OrganizerState::Running);
    journal.recordChanged(index);

    switch (item.action) {
    case OrganizerAction::Copy:
    case OrganizerAction::CrossVolumeCopy:
        copyItem(journal, index, hash);
        break;
    case OrganizerAction::Move:
        moveItem(record, hash);
        break;
    }
    // Should this line be lost with the power, the record reads "running" with the file at its target, which
    // restore planning takes for a move done.
    journal.recordChanged(index, Journal::Flush::Later);
}

// Flushes the folders that moves renamed files out of and into, once per run.
void syncMovedFolders(const OrganizerResult &result)
{
    QSet<QString> folders;
    for (const OrganizerRecord &record : result.records)
        if (record.item.action == OrganizerAction::Move && record.state == rawValue(OrganizerState::Moved)) {
            folders.insert(Path::parent(record.item.source));
            folders.insert(Path::parent(record.item.target));
        }
    for (const QString &folder : folders) {
        try {
            FileSystem::syncDirectory(folder);
        } catch (const std::exception &) {
            // The journal and its log already say where each file is; a folder that cannot be flushed now
            // changes nothing of that.
        }
    }
}

// Writes the journal whole once more and removes its log. A failure is ignored: the journal of the start and
// the log beside it still tell every change, and restore planning reads them together.
void finishJournal(RunJournal &journal)
{
    syncMovedFolders(journal.result);
    try {
        journal.writer.finish(toJson(journal.result));
    } catch (const std::exception &) {
    }
}

} // namespace

QString journalPath(const QString &logDirectory, const QString &planID)
{
    return Path::join(Path::standardized(logDirectory), planID + u".json"_s);
}

OrganizerResult execute(const OrganizerPlan &plan, const QString &logDirectory, const Progress &progress)
{
    validate(plan);
    FileSystem::makeFolders(logDirectory);

    OrganizerResult result {
        .plan = plan,
        .logPath = journalPath(logDirectory, plan.id),
    };
    for (const OrganizerItem &item : plan.items)
        result.records.push_back(OrganizerRecord { .item = item });
    RunJournal journal { result, Journal::Writer(result.logPath, toJson(result), Journal::Durability::Flushed) };

    const qint64 total = qint64(result.records.size());
    for (qint64 index = 0; index < total; ++index) {
        OrganizerRecord &record = result.records[std::size_t(index)];
        try {
            runItem(journal, std::size_t(index));
        } catch (const std::exception &error) {
            if (record.state != rawValue(OrganizerState::Moved))
                record.state = rawValue(OrganizerState::Failed);
            record.error = TalvexError::describe(error);
            result.error = record.error;
            try {
                journal.recordChanged(std::size_t(index));
                journal.writer.fieldChanged("error", Json::text(*result.error));
            } catch (const std::exception &) {
                // The returned result still tells the caller; the journal keeps its last good state.
            }
            finishJournal(journal);
            return result;
        }
        if (progress)
            progress(index + 1, total);
    }
    finishJournal(journal);
    return result;
}

// ---- Restore ---------------------------------------------------------------------------------------

bool moved(const OrganizerRecord &record)
{
    if (record.state == rawValue(OrganizerState::Moved))
        return true;
    return record.state == rawValue(OrganizerState::Running) && record.item.action == OrganizerAction::Move
        && !entryExists(record.item.source) && entryExists(record.item.target);
}

OrganizerPlan recoveryPlan(const QString &logPath)
{
    // A run cut short left the journal of its start and the log of its changes beside it.
    const OrganizerResult journal = organizerResultFromJson(Journal::read(logPath));
    if (journal.plan.request == OrganizerRequest::Restore)
        throw TalvexError(kRestoreOfRestore);

    std::vector<const OrganizerRecord *> candidates;
    for (const OrganizerRecord &record : journal.records)
        if (moved(record))
            candidates.push_back(&record);
    if (candidates.empty())
        throw TalvexError(kNothingToRestore);

    OrganizerPlan plan {
        .projectID = journal.plan.projectID,
        .request = OrganizerRequest::Restore,
        .selectedCount = qint64(candidates.size()),
        .destination = kRestoreDestination,
    };
    for (const OrganizerRecord *record : candidates) {
        const OrganizerItem &moved = record->item;
        if (!record->sha256)
            throw TalvexError(kMovedFileChanged + moved.target);
        // Only regular files are hashed here: a pipe or a device put in a file's place would never end the read.
        if (!entryExists(moved.target) && entryExists(moved.source) && regularFileHash(moved.source) == record->sha256)
            continue;
        if (regularFileHash(moved.target) != record->sha256)
            throw TalvexError(kMovedFileChanged + moved.target);
        plan.items.push_back(OrganizerItem {
            .source = moved.target,
            .target = moved.source,
            .action = OrganizerAction::Move,
            .linked = moved.linked,
            .fingerprint = FileFingerprint::read(moved.target),
            .expectedHash = record->sha256,
        });
    }
    if (plan.items.empty())
        throw TalvexError(kAllRestored);
    validate(plan);
    return plan;
}

} // namespace FileOrganizer

} // namespace Talvex

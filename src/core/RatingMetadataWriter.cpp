#include "RatingMetadataWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "EnumTable.h"
#include "FileSystem.h"
#include "JsonCodec.h"

extern char **environ;

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using FileSystem::Descriptor;

namespace
{

Q_LOGGING_CATEGORY(lcRating, "talvex.rating", QtWarningMsg)

using RatingMetadataWriter::kInterpreter;

const QString kToolMissing = u"缺少评级元数据写入组件。请使用完整应用包。"_s;
const QString kToolFailed = u"评级元数据写入失败："_s;
const QString kInvalidAsset = u"评级写入仅支持有效照片及 0–5 星。"_s;
const QString kOfflineOrLink = u"评级源离线或为符号链接："_s;
const QString kDuplicateSidecars = u"存在多份同名 XMP，请先处理大小写重复："_s;
const QString kUnsupportedFormat = u"此格式暂不支持写入 Lightroom 星级："_s;
const QString kFolderReadOnly = u"素材目录不可写，评级仅保存在应用内："_s;
const QString kTargetReadOnly = u"评级目标为只读文件："_s;
const QString kReadBackFailed = u"评级写入后校验失败，原文件保持原位。"_s;
const QString kSourceChanged = u"评级写入期间素材已变化，停止提交。"_s;
const QString kTargetChanged = u"XMP或照片被其他软件修改，请重试评级写入。"_s;
const QString kSidecarAppeared = u"其他软件已创建 XMP，请重试并保留其设置。"_s;

constexpr qsizetype kKeptOutputCharacters = 1500;

// Write journal phases, written as their texts; they are never shown, so they have no title.
enum class WritePhase { Prepared, Committed };

constexpr std::array kWritePhases {
    EnumTable::Case<WritePhase> { WritePhase::Prepared, "prepared", u"" },
    EnumTable::Case<WritePhase> { WritePhase::Committed, "committed", u"" },
};
static_assert(EnumTable::inDeclarationOrder(kWritePhases));

const QString kPrepared = EnumTable::rawValue(kWritePhases, WritePhase::Prepared);
const QString kCommitted = EnumTable::rawValue(kWritePhases, WritePhase::Committed);

// The names of the files a write works in beside its target.
const QString kTemporaryPrefix = u".VorniqTalvex-rating-"_s;
// What the tool leaves beside a file it rewrites in place when it is stopped half-way.
const QString kToolScratchSuffix = u"_exiftool_tmp"_s;

// The smallest packet the tool accepts as an XMP file; it fills in the rating itself.
constexpr char kFreshSidecar[] = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
                                 "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                                 "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"/>"
                                 "</rdf:RDF></x:xmpmeta>";
static_assert(sizeof(kFreshSidecar) - 1 == 195);

QByteArray encoded(const QString &path) { return FileSystem::encodePath(path); }

// Paths handed to the tool must start with "/", so that no file name can read as one of its options.
QString absolute(const QString &path)
{
    return QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
}

template <size_t N> bool contains(const std::array<QStringView, N> &set, const QString &extension)
{
    return std::find(set.cbegin(), set.cend(), QStringView(extension)) != set.cend();
}

bool entryExists(const QString &path)
{
    struct stat status {
    };
    return ::lstat(encoded(path).constData(), &status) == 0;
}

bool isWritable(const QString &path) { return ::access(encoded(path).constData(), W_OK) == 0; }

QString firstCharacters(const QString &text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype i = 0; i < count; ++i) {
        end = finder.toNextBoundary();
        if (end < 0)
            return text;
    }
    return text.left(end);
}

std::optional<qint64> parseInteger(const QString &text)
{
    qsizetype start = 0;
    if (text.startsWith(u'+') || text.startsWith(u'-'))
        start = 1;
    if (start == text.size())
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i)
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return std::nullopt;
    // toLongLong refuses a leading "+" in some versions; the sign is applied by hand.
    bool ok = false;
    const qint64 magnitude = text.mid(start).toLongLong(&ok);
    if (ok)
        return text.startsWith(u'-') ? -magnitude : magnitude;
    // Only "-9223372036854775808" fits as a negative number without fitting as a magnitude.
    if (text == u"-9223372036854775808"_s)
        return std::numeric_limits<qint64>::min();
    return std::nullopt;
}

// The names of a file's extended attributes; none on a file system that holds none.
QByteArrayList attributeNames(int fd, const QString &path)
{
    const ssize_t listSize = ::flistxattr(fd, nullptr, 0);
    if (listSize < 0) {
        if (errno == ENOTSUP)
            return {};
        throw TalvexError::fromErrno(errno, path);
    }
    QByteArray names(listSize, '\0');
    const ssize_t listed = ::flistxattr(fd, names.data(), size_t(names.size()));
    if (listed < 0)
        throw TalvexError::fromErrno(errno, path);
    names.truncate(listed);
    QByteArrayList result = names.split('\0');
    result.removeAll(QByteArray());
    return result;
}

// Gives `to` the extended attributes of `from`: each of them is set, and user attributes `from` no longer has
// are removed (the other namespaces belong to the system).
void mirrorAttributes(int from, int to, const QString &fromPath, const QString &toPath)
{
    const QByteArrayList names = attributeNames(from, fromPath);
    for (const QByteArray &name : names) {
        const ssize_t size = ::fgetxattr(from, name.constData(), nullptr, 0);
        if (size < 0)
            throw TalvexError::fromErrno(errno, fromPath);
        QByteArray value(size, '\0');
        const ssize_t read = ::fgetxattr(from, name.constData(), value.data(), size_t(value.size()));
        if (read < 0)
            throw TalvexError::fromErrno(errno, fromPath);
        value.truncate(read);
        if (::fsetxattr(to, name.constData(), value.constData(), size_t(value.size()), 0) != 0)
            throw TalvexError::fromErrno(errno, toPath);
    }
    for (const QByteArray &name : attributeNames(to, toPath))
        if (name.startsWith("user.") && !names.contains(name) && ::fremovexattr(to, name.constData()) != 0
            && errno != ENODATA)
            throw TalvexError::fromErrno(errno, toPath);
}

// Copies `from` into a new file `to` (never replacing one); with `keepAttributes` also its owner, mode and extended
// attributes. A partial copy is removed.
void copyFile(const QString &from, const QString &to, bool keepAttributes)
{
    const Descriptor source(::open(encoded(from).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0)
        throw TalvexError::fromErrno(errno, from);
    const Descriptor target(
        ::open(encoded(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (target.get() < 0)
        throw TalvexError::fromErrno(errno, to);
    try {
        FileSystem::copyDescriptor(source.get(), from, target.get(), to);
        if (keepAttributes) {
            struct stat status {
            };
            if (::fstat(source.get(), &status) != 0)
                throw TalvexError::fromErrno(errno, from);
            // The copy takes the original's place, so it keeps its owner and group as far as the system lets
            // this process give them (a user may only pick a group he belongs to). Before the mode: a change
            // of owner clears the set-user and set-group bits.
            if (::fchown(target.get(), status.st_uid, status.st_gid) != 0
                && ::fchown(target.get(), static_cast<uid_t>(-1), status.st_gid) != 0) {
                // Not a member of the file's group: the copy keeps the writer's group, like any file it makes.
            }
            if (::fchmod(target.get(), status.st_mode & 07777) != 0)
                throw TalvexError::fromErrno(errno, to);
            mirrorAttributes(source.get(), target.get(), from, to);
        }
        if (::fsync(target.get()) != 0)
            throw TalvexError::fromErrno(errno, to);
    } catch (...) {
        ::unlink(encoded(to).constData());
        throw;
    }
}

// Attributes another writer gave the target while the tool worked on the copy (a colour from the Finder tag
// worker, which runs beside the rating worker) are taken over at the last moment before the copy replaces it.
void refreshAttributes(const QString &from, const QString &to)
{
    const Descriptor source(::open(encoded(from).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0)
        throw TalvexError::fromErrno(errno, from);
    const Descriptor target(::open(encoded(to).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (target.get() < 0)
        throw TalvexError::fromErrno(errno, to);
    mirrorAttributes(source.get(), target.get(), from, to);
}

// Removes the temporary file (and the tool's own scratch file beside it, left when a run is stopped) on
// every way out of a write; after the commit the name is gone and the removal finds nothing.
class TemporaryFile
{
public:
    explicit TemporaryFile(QString path)
        : m_path(std::move(path))
    {
    }
    ~TemporaryFile()
    {
        ::unlink(encoded(m_path).constData());
        ::unlink(encoded(m_path + kToolScratchSuffix).constData());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    const QString &path() const { return m_path; }

private:
    QString m_path;
};

// ---- Child process ---------------------------------------------------------------------------------

// Perl takes code and library folders from these; a user's shell must not be able to change what the tool does.
bool isPerlInjection(const char *entry)
{
    for (const char *name : { "PERL5OPT=", "PERL5LIB=", "PERLLIB=" })
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return true;
    return false;
}

/// The standard output and standard error of a tool run, kept apart.
struct ToolOutput {
    QByteArray output;
    QByteArray errors;
};

/// The pipes a tool run writes into; the parent keeps the read ends.
struct ToolPipes {
    Descriptor outputRead;
    Descriptor outputWrite;
    Descriptor errorsRead;
    Descriptor errorsWrite;
};

Descriptor openPipe(Descriptor &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw TalvexError::fromErrno(errno, kInterpreter.toString());
    writeEnd.reset(fds[1]);
    return Descriptor(fds[0]);
}

// Runs in the child between fork and exec: only calls that are safe after a fork in a threaded process.
[[noreturn]] void becomeTool(const char *interpreter, char *const *argv, char *const *envp, int outputFd, int errorsFd,
    int reportFd, pid_t parent)
{
    // The tool ends with the thread that runs it (that thread waits for it, so in practice with the process):
    // a write-back killed half-way must not leave ExifTool working on a copy nobody will look at.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127);
    // Its own process group, so the watchdog's signals also reach anything the tool started.
    ::setpgid(0, 0);
    struct sigaction defaultAction {
    };
    defaultAction.sa_handler = SIG_DFL;
    for (const int signal : { SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD })
        ::sigaction(signal, &defaultAction, nullptr);
    sigset_t noMask;
    ::sigemptyset(&noMask);
    ::sigprocmask(SIG_SETMASK, &noMask, nullptr);

    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(outputFd, STDOUT_FILENO) < 0
        || ::dup2(errorsFd, STDERR_FILENO) < 0) {
        const int error = errno;
        [[maybe_unused]] const ssize_t reported = ::write(reportFd, &error, sizeof error);
        ::_exit(127);
    }
    ::execve(interpreter, argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t reported = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

pid_t spawnTool(const QStringList &arguments, const QString &tool, ToolPipes &pipes)
{
    std::vector<QByteArray> argumentBytes;
    argumentBytes.push_back(kInterpreter.toUtf8());
    argumentBytes.push_back(encoded(tool));
    argumentBytes.push_back("-config");
    argumentBytes.push_back("");
    for (const QString &argument : arguments)
        argumentBytes.push_back(argument.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<char *> envp;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!isPerlInjection(*entry))
            envp.push_back(*entry);
    envp.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec closes it silently.
    Descriptor reportWrite;
    const Descriptor reportRead = openPipe(reportWrite);
    const QByteArray interpreter = kInterpreter.toUtf8();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        throw TalvexError::fromErrno(errno, kInterpreter.toString());
    if (child == 0)
        becomeTool(interpreter.constData(), argv.data(), envp.data(), pipes.outputWrite.get(), pipes.errorsWrite.get(),
            reportWrite.get(), parent);
    // Also set here, so that the watchdog can signal the group even before the child got to it.
    ::setpgid(child, child);
    reportWrite.reset();

    int error = 0;
    ssize_t got = 0;
    do
        got = ::read(reportRead.get(), &error, sizeof error);
    while (got < 0 && errno == EINTR);
    if (got == sizeof error) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        throw TalvexError::fromErrno(error, kInterpreter.toString());
    }
    return child;
}

// Escalates from SIGTERM to SIGKILL on the child's process group as the deadlines pass.
class WatchdogClock
{
public:
    using Clock = std::chrono::steady_clock;

    WatchdogClock(pid_t child, const RatingMetadataWriter::Watchdog &watchdog)
        : m_child(child)
        , m_grace(watchdog.killGrace)
        , m_next(Clock::now() + watchdog.delay)
    {
    }

    /// Milliseconds until the next step is due, at least 0.
    int msUntilNext() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_next - Clock::now()).count();
        return int(std::clamp<long long>(left, 0, 60 * 60 * 1000));
    }

    /// Takes the next step when it is due. Returns false once the child has had its SIGKILL and the grace
    /// after it: then nothing more will come from waiting for its output.
    bool step()
    {
        if (Clock::now() < m_next)
            return true;
        switch (m_stage) {
        case 0:
            qCWarning(lcRating) << "tool run exceeded its time; terminating" << m_child;
            ::kill(-m_child, SIGTERM);
            break;
        case 1:
            ::kill(-m_child, SIGKILL);
            break;
        default:
            return false;
        }
        ++m_stage;
        m_next = Clock::now() + m_grace;
        return true;
    }

private:
    pid_t m_child;
    std::chrono::milliseconds m_grace;
    Clock::time_point m_next;
    int m_stage = 0;
};

// Reads both pipes to their ends (or until the watchdog gives up on the child).
ToolOutput collectOutput(ToolPipes &pipes, WatchdogClock &watchdog)
{
    ToolOutput collected;
    QByteArray *targets[2] = { &collected.output, &collected.errors };
    Descriptor *sources[2] = { &pipes.outputRead, &pipes.errorsRead };
    char buffer[65536];
    while (sources[0]->valid() || sources[1]->valid()) {
        pollfd requests[2];
        for (int i = 0; i < 2; ++i)
            requests[i] = pollfd { sources[i]->get(), POLLIN, 0 }; // a negative fd is ignored by poll
        const int ready = ::poll(requests, 2, watchdog.msUntilNext());
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            if (!watchdog.step())
                break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (requests[i].revents == 0)
                continue;
            const ssize_t count = ::read(sources[i]->get(), buffer, sizeof buffer);
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (count <= 0)
                sources[i]->reset();
            else
                targets[i]->append(buffer, count);
        }
    }
    return collected;
}

// The child may close its output and keep running: the watchdog still applies while waiting for it.
int waitForExit(pid_t child, WatchdogClock &watchdog)
{
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            throw TalvexError::fromErrno(errno, kInterpreter.toString());
        if (!watchdog.step()) {
            // SIGKILL cannot be refused; only a process stuck in the kernel gets here.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
            return status;
        }
        const int pause = std::min(watchdog.msUntilNext(), 10);
        const timespec interval { 0, long(pause) * 1000 * 1000 };
        ::nanosleep(&interval, nullptr);
    }
}

// ---- Journal ---------------------------------------------------------------------------------------

// A write journal entry: what the write is about to do, and the temporary file it works in, so that the
// next write-back can remove that file when the write was killed before it committed.
struct RatingWriteRecord {
    RatingWriteResult result;
    QString phase;
    QString temporary;
};

nlohmann::json toJson(const RatingWriteRecord &value)
{
    return nlohmann::json { { "result", toJson(value.result) }, { "phase", Json::text(value.phase) },
        { "temporary", Json::text(value.temporary) } };
}

// ---- Checks ----------------------------------------------------------------------------------------

FileFingerprint validateFile(const QString &path)
{
    struct stat status {
    };
    if (::lstat(encoded(path).constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, path);
    if (!S_ISREG(status.st_mode))
        throw TalvexError(kOfflineOrLink + path);
    return FileFingerprint::read(path);
}

bool isValidPhoto(const Asset &asset)
{
    return asset.kind == MediaKind::Photo && !asset.trashedAt && asset.annotation.rating >= 0
        && asset.annotation.rating <= 5;
}

bool isEmptySidecar(const QString &path)
{
    if (FileName::lowerExtension(path) != u"xmp"_s)
        return false;
    struct stat status {
    };
    return ::lstat(encoded(path).constData(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

QStringList folderEntries(const QString &folder)
{
    QStringList names;
    for (const QByteArray &bytes : FileSystem::listEntries(folder)) {
        const QString name = QString::fromUtf8(bytes);
        // A name that is not UTF-8 cannot be a photo's sidecar, whose name is.
        if (encoded(name) == bytes)
            names.append(name);
    }
    return names;
}

void keepBackup(const QString &target, const QString &backup)
{
    if (entryExists(backup))
        return;
    const QString partial = Path::parent(backup) + u"/.partial-"_s + newIdentifier();
    copyFile(target, partial, false);
    try {
        FileSystem::exclusiveRename(partial, backup);
    } catch (...) {
        ::unlink(encoded(partial).constData());
        // A backup that appeared meanwhile holds an earlier state; it stays.
        if (!entryExists(backup))
            throw;
    }
}

void writeJournal(const QString &path, const RatingWriteRecord &record)
{
    FileSystem::writeAtomically(path, Json::compact(toJson(record)), true);
}

// The journal of a write in progress: written before the temporary file exists, and removed again when the
// write fails before its commit (its temporary file is gone by then). From the commit on it stays.
class PendingJournal
{
public:
    PendingJournal(QString path, const RatingWriteRecord &record)
        : m_path(std::move(path))
    {
        writeJournal(m_path, record);
    }
    ~PendingJournal()
    {
        if (!m_kept)
            ::unlink(encoded(m_path).constData());
    }
    PendingJournal(const PendingJournal &) = delete;
    PendingJournal &operator=(const PendingJournal &) = delete;

    const QString &path() const { return m_path; }
    void keep() { m_kept = true; }

private:
    QString m_path;
    bool m_kept = false;
};

bool isTemporaryName(const QString &name, const QString &extension)
{
    static const QRegularExpression pattern(
        u"^\\.VorniqTalvex-rating-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.(.+)$"_s,
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(name);
    return match.hasMatch() && match.captured(1) == extension;
}

// The temporary file an unfinished journal names, when it is one this writer makes: the name
// ".VorniqTalvex-rating-<UUID>.<the target's extension>" in the target's own folder. Anything else is none.
std::optional<QString> temporaryOfUnfinished(const nlohmann::json &journal)
{
    if (!journal.is_object() || Json::requiredString(journal, "phase") == kCommitted)
        return std::nullopt;
    const std::optional<QString> temporary = Json::optionalString(journal, "temporary");
    const QString target = ratingWriteResultFromJson(Json::required(journal, "result")).target;
    if (!temporary || !QDir::isAbsolutePath(*temporary) || !QDir::isAbsolutePath(target)
        || Path::parent(*temporary) != Path::parent(target)
        || !isTemporaryName(Path::fileName(*temporary), FileName::extension(target)))
        return std::nullopt;
    return temporary;
}

// A journal's bytes; a journal is a small file, and anything else found under its name is not read whole.
QByteArray readJournal(const QString &path)
{
    constexpr off_t kLargestJournal = 1024 * 1024;
    const Descriptor fd(::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {
    };
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0)
        throw TalvexError::fromErrno(errno, path);
    if (!S_ISREG(status.st_mode) || status.st_size > kLargestJournal)
        throw TalvexError::fromErrno(EINVAL, path);
    return FileSystem::readAll(fd.get(), path);
}

// Removes a regular file (never a folder or what a link points to); true when one was removed.
bool removeRegularFile(const QString &path)
{
    struct stat status {
    };
    return ::lstat(encoded(path).constData(), &status) == 0 && S_ISREG(status.st_mode)
        && ::unlink(encoded(path).constData()) == 0;
}

} // namespace

// ---- Records ---------------------------------------------------------------------------------------

QString RatingWriteJob::key() const { return projectID + u':' + asset.id; }

nlohmann::json toJson(const RatingWriteJob &value)
{
    return nlohmann::json {
        { "id", Json::text(value.id) },
        { "projectID", Json::text(value.projectID) },
        { "asset", toJson(value.asset) },
    };
}

RatingWriteJob ratingWriteJobFromJson(const nlohmann::json &json)
{
    return RatingWriteJob {
        .id = Json::requiredString(json, "id"),
        .projectID = Json::requiredString(json, "projectID"),
        .asset = assetFromJson(Json::required(json, "asset")),
    };
}

nlohmann::json toJson(const RatingWriteResult &value)
{
    nlohmann::json json {
        { "assetID", Json::text(value.assetID) },
        { "source", Json::text(value.source) },
        { "target", Json::text(value.target) },
        { "rating", value.rating },
        { "changed", value.changed },
    };
    if (value.backup)
        json["backup"] = Json::text(*value.backup);
    return json;
}

RatingWriteResult ratingWriteResultFromJson(const nlohmann::json &json)
{
    return RatingWriteResult {
        .assetID = Json::requiredString(json, "assetID"),
        .source = Json::requiredString(json, "source"),
        .target = Json::requiredString(json, "target"),
        .rating = Json::requiredInt64(json, "rating"),
        .backup = Json::optionalString(json, "backup"),
        .changed = Json::requiredBool(json, "changed"),
    };
}

namespace RatingMetadataWriter
{

// ---- Tool lookup and runs --------------------------------------------------------------------------

QStringList toolCandidates(const std::optional<QString> &resourceFolder, const std::optional<QString> &executableFolder)
{
    QStringList candidates;
    if (resourceFolder)
        candidates.append(*resourceFolder + u"/ExifTool/exiftool"_s);
    if (executableFolder)
        candidates.append(*executableFolder + u"/vendor/ExifTool/exiftool"_s);
    candidates.append(u"/usr/local/bin/exiftool"_s);
    candidates.append(u"/opt/homebrew/bin/exiftool"_s);
    // Where Debian's package puts it.
    candidates.append(u"/usr/bin/exiftool"_s);
    return candidates;
}

QStringList toolCandidates()
{
    if (QCoreApplication::instance() == nullptr)
        return toolCandidates(std::nullopt, std::nullopt);
    const QString executableFolder = QCoreApplication::applicationDirPath();
    const QString resources = QDir::cleanPath(executableFolder + u"/../share/VorniqTalvex"_s);
    std::optional<QString> resourceFolder;
    if (QFileInfo(resources).isDir())
        resourceFolder = resources;
    return toolCandidates(resourceFolder, executableFolder);
}

QString toolURL(const QStringList &candidates)
{
    for (const QString &candidate : candidates)
        if (::access(encoded(candidate).constData(), R_OK) == 0)
            return candidate;
    throw TalvexError(kToolMissing);
}

QString toolURL() { return toolURL(toolCandidates()); }

QString run(const QStringList &arguments, const QString &tool, const Watchdog &watchdog)
{
    ToolPipes pipes;
    pipes.outputRead = openPipe(pipes.outputWrite);
    pipes.errorsRead = openPipe(pipes.errorsWrite);

    QElapsedTimer timer;
    timer.start();
    const pid_t child = spawnTool(arguments, tool, pipes);
    // Only the child may hold the write ends, or the end of its output would never be seen.
    pipes.outputWrite.reset();
    pipes.errorsWrite.reset();

    WatchdogClock clock(child, watchdog);
    const ToolOutput collected = collectOutput(pipes, clock);
    const int status = waitForExit(child, clock);
    qCDebug(lcRating) << "tool run ns" << timer.nsecsElapsed();

    const QString output = QString::fromUtf8(collected.output);
    const QString errors = QString::fromUtf8(collected.errors);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // What the tool said went wrong comes first, then what it reported doing.
        const QString separator
            = !errors.isEmpty() && !output.isEmpty() && !errors.endsWith(u'\n') ? u"\n"_s : QString();
        throw TalvexError(kToolFailed + firstCharacters(errors + separator + output, kKeptOutputCharacters));
    }
    if (!errors.isEmpty())
        qCDebug(lcRating) << "tool warnings:" << errors;
    return output.trimmed();
}

// ---- Ratings ---------------------------------------------------------------------------------------

namespace
{

std::optional<qint64> readRatingWith(const QString &path, const QString &tool, const Watchdog &watchdog)
{
    const QString file = absolute(path);
    if (isEmptySidecar(file))
        return std::nullopt;
    const QString output = run({ u"-s3"_s, u"-n"_s, u"-XMP-xmp:Rating"_s, file }, tool, watchdog);
    if (output.isEmpty())
        return std::nullopt;
    return parseInteger(output);
}

} // namespace

std::optional<qint64> readRating(const QString &path, const std::optional<QString> &tool)
{
    return readRatingWith(path, tool ? *tool : toolURL(), Watchdog {});
}

QString target(const Asset &asset)
{
    const QString photo = absolute(asset.path);
    const QString fileName = Path::fileName(photo);
    const QString extension = FileName::lowerExtension(fileName);
    if (contains(embedded, extension))
        return photo;
    if (!contains(raw, extension))
        throw TalvexError(kUnsupportedFormat + fileName);

    const QString base = FileName::baseName(fileName);
    const QString folder = Path::parent(photo);
    QStringList sidecars;
    for (const QString &name : folderEntries(folder))
        if (FileName::lowerExtension(name) == u"xmp"_s && Text::equal(FileName::baseName(name), base))
            sidecars.append(name);
    if (sidecars.size() > 1)
        throw TalvexError(kDuplicateSidecars + fileName);
    const QString sidecar = sidecars.isEmpty() ? base + u".xmp"_s : sidecars.first();
    return folder == u"/"_s ? QString(u'/' + sidecar) : QString(folder + u'/' + sidecar);
}

RatingWriteResult write(
    const Asset &asset, const QString &support, const std::optional<QString> &tool, const Watchdog &watchdog)
{
    if (!isValidPhoto(asset))
        throw TalvexError(kInvalidAsset);
    const qint64 rating = asset.annotation.rating;
    const QString exiftool = tool ? *tool : toolURL();

    const QString source = absolute(asset.path);
    const FileFingerprint sourceBefore = validateFile(source);
    const QString targetPath = target(asset);
    const QString folder = Path::parent(targetPath);
    if (!isWritable(folder))
        throw TalvexError(kFolderReadOnly + folder);

    const bool existed = entryExists(targetPath);
    FileFingerprint targetBefore;
    QString targetHash;
    if (existed) {
        if (!isWritable(targetPath))
            throw TalvexError(kTargetReadOnly + targetPath);
        targetBefore = validateFile(targetPath);
        if (readRatingWith(targetPath, exiftool, watchdog) == rating)
            return RatingWriteResult { .assetID = asset.id,
                .source = asset.path,
                .target = targetPath,
                .rating = rating,
                .backup = std::nullopt,
                .changed = false };
        targetHash = SafeDelivery::hash(targetPath);
    }

    const QString extension = FileName::extension(targetPath);
    const QString backupFolder
        = support + u"/MetadataBackups/"_s + FileSystem::sha256(canonicalSourcePath(targetPath).toUtf8());
    const QString backup = backupFolder + u"/original."_s + extension;
    FileSystem::makeFolders(backupFolder);
    if (existed)
        keepBackup(targetPath, backup);

    const QString writes = support + u"/MetadataWrites"_s;
    FileSystem::makeFolders(writes);
    const RatingWriteResult result { .assetID = asset.id,
        .source = asset.path,
        .target = targetPath,
        .rating = rating,
        .backup = existed ? std::optional<QString>(backup) : std::nullopt,
        .changed = true };
    // The journal names the temporary file before it exists: a write killed from here on leaves a journal
    // that lets the next write-back remove the copy.
    const QString temporaryPath = folder + u'/' + kTemporaryPrefix + newIdentifier() + u'.' + extension;
    RatingWriteRecord record { result, kPrepared, temporaryPath };
    PendingJournal journal(writes + u'/' + newIdentifier() + u".json"_s, record);
    const TemporaryFile temporary(temporaryPath);
    if (existed)
        copyFile(targetPath, temporary.path(), true);
    else
        FileSystem::writeExclusively(temporary.path(), QByteArray(kFreshSidecar));

    run({ u"-overwrite_original_in_place"_s, u"-XMP-xmp:Rating="_s + QString::number(rating), temporary.path() },
        exiftool, watchdog);
    if (readRatingWith(temporary.path(), exiftool, watchdog) != rating)
        throw TalvexError(kReadBackFailed);

    if (validateFile(source) != sourceBefore)
        throw TalvexError(kSourceChanged);
    if (existed) {
        if (validateFile(targetPath) != targetBefore || SafeDelivery::hash(targetPath) != targetHash)
            throw TalvexError(kTargetChanged);
    } else if (entryExists(targetPath)) {
        throw TalvexError(kSidecarAppeared);
    }

    // The tool rewrote the copy in place; its bytes must be on disk before they replace the original.
    FileSystem::syncFile(temporary.path());
    if (existed)
        refreshAttributes(targetPath, temporary.path());

    // From the commit on the journal stays "prepared" until it is marked: the target may already hold the
    // new rating.
    journal.keep();
    // A new sidecar must not replace one that another program created after the last look.
    const int commitError = existed
        ? (::rename(encoded(temporary.path()).constData(), encoded(targetPath).constData()) == 0 ? 0 : errno)
        : FileSystem::exclusiveRenameAt(AT_FDCWD, encoded(temporary.path()), AT_FDCWD, encoded(targetPath));
    if (commitError != 0)
        throw TalvexError(u"评级文件提交失败（"_s + QString::number(commitError) + u"），原文件未覆盖。"_s);

    try {
        FileSystem::syncDirectory(folder);
        record.phase = kCommitted;
        writeJournal(journal.path(), record);
    } catch (const TalvexError &error) {
        qCWarning(lcRating) << "rating committed, journal not marked:" << error.message();
    }
    return result;
}

int removeUnfinishedTemporaries(const QString &support)
{
    const QString writes = support + u"/MetadataWrites"_s;
    std::vector<QByteArray> names;
    try {
        names = FileSystem::listEntries(writes);
    } catch (const TalvexError &error) {
        if (QFileInfo::exists(writes))
            qCWarning(lcRating) << "write journals not readable:" << error.message();
        return 0;
    }
    int removed = 0;
    for (const QByteArray &name : names) {
        const QString journal = writes + u'/' + QString::fromUtf8(name);
        if (!name.endsWith(".json") || name.startsWith('.'))
            continue;
        try {
            const std::optional<QString> temporary = temporaryOfUnfinished(Json::parse(readJournal(journal)));
            if (!temporary)
                continue;
            removed += removeRegularFile(*temporary) ? 1 : 0;
            removed += removeRegularFile(*temporary + kToolScratchSuffix) ? 1 : 0;
        } catch (const std::exception &error) {
            // A journal that cannot be read names nothing that may be removed.
            qCWarning(lcRating) << "write journal not readable:" << journal << TalvexError::describe(error);
        }
    }
    return removed;
}

} // namespace RatingMetadataWriter

} // namespace Talvex

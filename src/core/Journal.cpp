#include "Journal.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Foundation.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Journal
{

namespace
{

using FileSystem::Descriptor;

const QString kBrokenLog = u"日志记录已损坏："_s;

// The records of a journal: the array under "records", or the journal itself when it is an array.
nlohmann::json *recordsOf(nlohmann::json &document)
{
    if (document.is_array())
        return &document;
    if (document.is_object()) {
        const auto found = document.find("records");
        if (found != document.end() && found->is_array())
            return &*found;
    }
    return nullptr;
}

// What turns `before` into `after`, key by key: the keys to set and the keys to remove.
nlohmann::json difference(const nlohmann::json &before, const nlohmann::json &after)
{
    nlohmann::json set = nlohmann::json::object();
    nlohmann::json unset = nlohmann::json::array();
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.find(it.key());
        if (old == before.cend() || *old != it.value())
            set[it.key()] = it.value();
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (!after.contains(it.key()))
            unset.push_back(it.key());
    nlohmann::json line = nlohmann::json::object();
    if (!set.empty())
        line["set"] = std::move(set);
    if (!unset.empty())
        line["unset"] = std::move(unset);
    return line;
}

QByteArray readFile(const QString &path, bool missingIsEmpty, bool *missing = nullptr)
{
    const Descriptor fd(::open(FileSystem::encodePath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (missingIsEmpty && errno == ENOENT) {
            if (missing)
                *missing = true;
            return {};
        }
        throw TalvexError::fromErrno(errno, path);
    }
    return FileSystem::readAll(fd.get(), path);
}

void removeLog(const QString &path)
{
    if (::unlink(FileSystem::encodePath(path).constData()) != 0 && errno != ENOENT)
        throw TalvexError::fromErrno(errno, path);
}

// Applies one complete log line to the journal; throws when it is not a line the writer writes.
void apply(nlohmann::json &document, const nlohmann::json &line, const QString &log)
{
    if (!line.is_object())
        throw TalvexError(kBrokenLog + log);
    nlohmann::json *target = &document;
    if (const auto index = line.find("index"); index != line.end()) {
        nlohmann::json *records = recordsOf(document);
        if (!index->is_number_unsigned() || records == nullptr || index->get<std::size_t>() >= records->size())
            throw TalvexError(kBrokenLog + log);
        target = &(*records)[index->get<std::size_t>()];
    }
    if (!target->is_object())
        throw TalvexError(kBrokenLog + log);
    const auto set = line.find("set");
    const auto unset = line.find("unset");
    if ((set != line.end() && !set->is_object()) || (unset != line.end() && !unset->is_array()))
        throw TalvexError(kBrokenLog + log);
    if (unset != line.end())
        for (const nlohmann::json &key : *unset) {
            if (!key.is_string())
                throw TalvexError(kBrokenLog + log);
            target->erase(key.get<std::string>());
        }
    if (set != line.end())
        for (auto it = set->cbegin(); it != set->cend(); ++it)
            (*target)[it.key()] = it.value();
}

} // namespace

QString logPath(const QString &journalPath) { return journalPath + u".log"_s; }

Writer::Writer(QString path, nlohmann::json document, Durability durability)
    : m_path(std::move(path))
    , m_logPath(logPath(m_path))
    , m_document(std::move(document))
    , m_durability(durability)
{
    const bool flushed = durability == Durability::Flushed;
    // A log of an earlier run under this name must not be read against the new journal.
    removeLog(m_logPath);
    const QByteArray bytes = Json::pretty(m_document);
    FileSystem::writeAtomically(m_path, bytes, flushed);

    const QByteArray header = Json::compact(nlohmann::json { { "journal", Json::text(FileSystem::sha256(bytes)) } });
    const Descriptor fd(::open(FileSystem::encodePath(m_logPath).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid())
        throw TalvexError::fromErrno(errno, m_logPath);
    FileSystem::writeAll(fd.get(), header.constData(), size_t(header.size()), m_logPath);
    FileSystem::writeAll(fd.get(), "\n", 1, m_logPath);
    if (flushed) {
        if (::fdatasync(fd.get()) != 0)
            throw TalvexError::fromErrno(errno, m_logPath);
        FileSystem::syncDirectory(Path::parent(m_logPath));
    }
}

Writer::~Writer()
{
    if (m_finished)
        return;
    try {
        finish(m_document);
    } catch (...) {
    }
}

void Writer::append(const nlohmann::json &line, Flush flush)
{
    if (m_broken)
        throw TalvexError(*m_broken);
    try {
        QByteArray bytes = Json::compact(line);
        bytes.append('\n');
        // Opened by name for every line: a log removed or replaced behind the run's back fails the append
        // instead of taking lines nobody will ever read.
        const Descriptor fd(
            ::open(FileSystem::encodePath(m_logPath).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            throw TalvexError::fromErrno(errno, m_logPath);
        FileSystem::writeAll(fd.get(), bytes.constData(), size_t(bytes.size()), m_logPath);
        // One flush takes every earlier line of the file along.
        if (m_durability == Durability::Flushed && flush == Flush::Now && ::fdatasync(fd.get()) != 0)
            throw TalvexError::fromErrno(errno, m_logPath);
    } catch (const TalvexError &error) {
        m_broken = error.message();
        throw;
    }
}

void Writer::recordChanged(std::size_t index, const nlohmann::json &record, Flush flush)
{
    nlohmann::json &current = (*recordsOf(m_document))[index];
    nlohmann::json line = difference(current, record);
    if (line.empty())
        return;
    line["index"] = index;
    append(line, flush);
    current = record;
}

void Writer::fieldChanged(const std::string &key, const std::optional<nlohmann::json> &value)
{
    const auto found = m_document.find(key);
    if (value ? (found != m_document.end() && *found == *value) : found == m_document.end())
        return;
    append(value ? nlohmann::json { { "set", nlohmann::json { { key, *value } } } }
                 : nlohmann::json { { "unset", nlohmann::json::array({ key }) } },
        Flush::Now);
    if (value)
        m_document[key] = *value;
    else
        m_document.erase(key);
}

void Writer::finish(const nlohmann::json &document)
{
    const bool flushed = m_durability == Durability::Flushed;
    FileSystem::writeAtomically(m_path, Json::pretty(document), flushed);
    m_document = document;
    m_finished = true;
    // Should the removal not reach the disk, the log still names the journal of the start and is ignored.
    removeLog(m_logPath);
    if (flushed)
        FileSystem::syncDirectory(Path::parent(m_logPath));
}

nlohmann::json read(const QString &path)
{
    const QByteArray bytes = readFile(path, false);
    nlohmann::json document = Json::parse(bytes);

    const QString log = logPath(path);
    bool missing = false;
    const QByteArray lines = readFile(log, true, &missing);
    if (missing)
        return document;
    // Only complete lines count: whatever follows the last line feed was cut off.
    const QList<QByteArray> complete = lines.left(lines.lastIndexOf('\n') + 1).split('\n');
    if (complete.size() < 2)
        return document;
    const nlohmann::json header = Json::parse(complete.front());
    const auto named = header.is_object() ? header.find("journal") : header.end();
    if (!header.is_object() || named == header.end() || !named->is_string())
        throw TalvexError(kBrokenLog + log);
    if (QString::fromStdString(named->get<std::string>()) != FileSystem::sha256(bytes))
        return document;
    // The split leaves an empty text after the last line feed.
    for (qsizetype i = 1; i + 1 < complete.size(); ++i)
        apply(document, Json::parse(complete[i]), log);
    return document;
}

} // namespace Talvex::Journal

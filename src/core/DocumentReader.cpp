#include "DocumentReader.h"

#include <cctype>
#include <cerrno>
#include <memory>

#include <QFile>
#include <QXmlStreamReader>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <unistd.h>
#include <zip.h>

#include "FileSystem.h"
#include "ReadBudget.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

const QString kUnreadableDocx = u"DOCX 未提供可读取的文档属性"_s;

QString fromUstring(const poppler::ustring &text)
{
    const poppler::byte_array utf8 = text.to_utf8();
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

const QString kUnreadablePdf = u"PDF元数据不可读"_s;

// A PDF names itself within its first kilobyte, as readers have always accepted it.
bool hasPdfHeader(QFile &file) { return file.seek(0) && file.read(1024).contains("%PDF-"); }

// Whether the file ends as a writer leaves it: "startxref" in its last kilobyte, followed by the offset of a
// cross-reference table or stream inside the file. Without one, poppler rebuilds the table by parsing every byte
// of the file, which for a large file takes minutes.
bool hasCrossReference(QFile &file)
{
    const qint64 size = file.size();
    const qint64 tailStart = qMax<qint64>(0, size - 1024);
    if (!file.seek(tailStart))
        return false;
    const QByteArray tail = file.read(1024);
    const qsizetype keyword = tail.lastIndexOf("startxref");
    if (keyword < 0)
        return false;
    qsizetype at = keyword + 9;
    while (at < tail.size() && QByteArrayView(" \t\r\n\f").contains(tail.at(at)))
        ++at;
    qsizetype digits = at;
    while (digits < tail.size() && std::isdigit(static_cast<unsigned char>(tail.at(digits))))
        ++digits;
    bool ok = false;
    const qint64 offset = tail.mid(at, digits - at).toLongLong(&ok);
    if (!ok || offset < 0 || offset >= size || !file.seek(offset))
        return false;
    const QByteArray target = file.read(64);
    if (target.startsWith("xref"))
        return true;
    // A cross-reference stream is an indirect object: "<number> <generation> obj".
    qsizetype position = 0;
    const auto skip = [&](auto predicate) {
        const qsizetype start = position;
        while (position < target.size() && predicate(static_cast<unsigned char>(target.at(position))))
            ++position;
        return position > start;
    };
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    skip(space);
    return skip(digit) && skip(space) && skip(digit) && skip(space) && target.mid(position).startsWith("obj");
}

// Whether the file holds a stretch of more than a megabyte that was never written (a hole of a sparse file, as an
// interrupted download or copy leaves it). poppler skips such a run of zero bytes as white space one byte at a
// time, for minutes on a large file; no complete document has one.
bool hasLargeHole(int descriptor, qint64 size)
{
    constexpr qint64 kLargestHole = 1024 * 1024;
    qint64 data = 0;
    while (data < size) {
        const off_t hole = ::lseek(descriptor, data, SEEK_HOLE);
        if (hole < 0 || hole >= size)
            return false;
        const off_t next = ::lseek(descriptor, hole, SEEK_DATA);
        const qint64 end = next < 0 ? size : next;
        if (end - hole > kLargestHole)
            return true;
        data = end;
    }
    return false;
}

} // namespace

namespace MediaReader::Internal
{

void readPdf(const QString &path, Metadata &metadata)
{
    // Up to this size poppler parses a copy in memory, damaged or not, in about a second at worst.
    constexpr qint64 kInMemoryLimit = 16 * 1024 * 1024;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !hasPdfHeader(file))
        throw TalvexError(kUnreadablePdf);
    QByteArray bytes;
    std::unique_ptr<poppler::document> document;
    if (file.size() <= kInMemoryLimit) {
        if (!file.seek(0))
            throw TalvexError(kUnreadablePdf);
        bytes = file.readAll();
        document.reset(poppler::document::load_from_raw_data(bytes.constData(), int(bytes.size())));
    } else if (hasCrossReference(file) && !hasLargeHole(file.handle(), file.size())) {
        document.reset(poppler::document::load_from_file(FileSystem::encodePath(path).toStdString()));
    }
    // A document locked by a password keeps its properties encrypted: they cannot be read.
    if (!document || document->is_locked())
        throw TalvexError(kUnreadablePdf);
    // poppler gives an empty text both for an empty entry and for one that is no text at all; only a text with
    // content is taken, so a damaged entry never becomes an empty title.
    for (const auto &[entry, key] : { std::pair { "Title", u"title"_s }, std::pair { "Author", u"author"_s } }) {
        const QString value = fromUstring(document->info_key(entry));
        if (!value.isEmpty())
            metadata.insert(key, value);
    }
}

} // namespace MediaReader::Internal

namespace
{

struct ZipCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// The archive as libzip reads it, every read and seek charged to the read's budget: the central directory it reads
// whole is as large as the archive says.
class BudgetedZipSource
{
public:
    BudgetedZipSource(int descriptor, qint64 size, ReadBudget &budget)
        : m_descriptor(descriptor)
        , m_size(size)
        , m_budget(budget)
    {
        zip_error_init(&m_error);
    }
    ~BudgetedZipSource() { zip_error_fini(&m_error); }

    static zip_int64_t call(void *opaque, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return static_cast<BudgetedZipSource *>(opaque)->handle(data, length, command);
    }

private:
    zip_int64_t fail(int code)
    {
        zip_error_set(&m_error, code, code == ZIP_ER_READ ? errno : 0);
        return -1;
    }

    zip_int64_t handle(void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            m_position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const qint64 wanted = qint64(qMin<zip_uint64_t>(length, 1024 * 1024));
            if (!m_budget.spend(wanted, ReadBudget::kSystemCall))
                return fail(ZIP_ER_READ);
            const ssize_t got = ::pread(m_descriptor, data, size_t(wanted), m_position);
            if (got < 0)
                return fail(ZIP_ER_READ);
            m_position += got;
            return got;
        }
        case ZIP_SOURCE_SEEK: {
            if (!m_budget.spend(0, ReadBudget::kSystemCall))
                return fail(ZIP_ER_SEEK);
            const zip_int64_t target = zip_source_seek_compute_offset(
                zip_uint64_t(m_position), zip_uint64_t(m_size), data, length, &m_error);
            if (target < 0)
                return -1;
            m_position = target;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return m_position;
        case ZIP_SOURCE_STAT: {
            auto *stat = static_cast<zip_stat_t *>(data);
            zip_stat_init(stat);
            stat->size = zip_uint64_t(m_size);
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        default:
            return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    int m_descriptor;
    qint64 m_size;
    ReadBudget &m_budget;
    qint64 m_position = 0;
    zip_error_t m_error;
};

// The core properties part, read in process and never beyond 1 MiB: a larger part, a damaged archive or a
// missing part all mean the document offers no properties.
QByteArray coreProperties(const QString &path)
{
    constexpr qsizetype limit = 1024 * 1024;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TalvexError(kUnreadableDocx);
    ReadBudget budget;
    BudgetedZipSource input(file.handle(), file.size(), budget);
    zip_source_t *source = zip_source_function_create(&BudgetedZipSource::call, &input, nullptr);
    if (!source)
        throw TalvexError(kUnreadableDocx);
    // The archive takes the source over when it opens; until then it is ours to free.
    const std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, nullptr));
    if (!archive) {
        zip_source_free(source);
        throw TalvexError(kUnreadableDocx);
    }
    const zip_int64_t index = zip_name_locate(archive.get(), "docProps/core.xml", 0);
    if (index < 0)
        throw TalvexError(kUnreadableDocx);
    const std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
    if (!member)
        throw TalvexError(kUnreadableDocx);
    QByteArray bytes;
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(member.get(), buffer, sizeof buffer);
        if (got < 0)
            throw TalvexError(kUnreadableDocx);
        if (got == 0)
            return bytes;
        bytes.append(buffer, qsizetype(got));
        if (bytes.size() > limit)
            throw TalvexError(kUnreadableDocx);
    }
}

// The event handler of the core-properties parser: the character data of dc:title and dc:creator, a later
// element replacing an earlier one.
struct CoreXML {
    Metadata values;
    std::optional<QString> key;
    QString value;

    void start(QStringView name)
    {
        if (name == u"dc:title")
            key = u"title"_s;
        else if (name == u"dc:creator")
            key = u"author"_s;
        else
            key.reset();
        value.clear();
    }
    void characters(QStringView text)
    {
        if (key)
            value += text;
    }
    void end()
    {
        if (key)
            values.insert(*key, value);
        key.reset();
    }
};

} // namespace

namespace MediaReader::Internal
{

void readDocx(const QString &path, Metadata &metadata)
{
    const QByteArray xml = coreProperties(path);
    QXmlStreamReader reader(xml);
    reader.setNamespaceProcessing(false);
    CoreXML handler;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            handler.start(reader.qualifiedName());
            break;
        case QXmlStreamReader::Characters:
            handler.characters(reader.text());
            break;
        case QXmlStreamReader::EndElement:
            handler.end();
            break;
        default:
            break;
        }
    }
    if (reader.hasError())
        throw TalvexError(u"文档属性XML无效"_s);
    metadata.insert(handler.values);
}

} // namespace MediaReader::Internal
} // namespace Talvex

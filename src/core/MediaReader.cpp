#include "MediaReader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QXmlStreamReader>
#include <QtEndian>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <zip.h>

#include "FileSystem.h"
#include "FinderTagWriter.h"
#include "HeifFile.h"
#include "QuickTimeCredits.h"
#include "RawSize.h"
#include "ReadBudget.h"
#include "ScreenshotDetection.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

const QString kUndecodablePhoto = u"系统无法解码此照片；RAW 兼容性需按机型验证"_s;
const QString kUnreadableDocx = u"DOCX 未提供可读取的文档属性"_s;

// ---- Library set-up --------------------------------------------------------------------------------------------

std::recursive_mutex g_xmpMutex;

void lockXmp(void *, bool lock)
{
    if (lock)
        g_xmpMutex.lock();
    else
        g_xmpMutex.unlock();
}

void ignorePopplerMessage(const std::string &, void *) { }

// The readers' process-wide switches are set once, before any thread reads a file: the XMP toolkit must be
// initialised with a lock to be used from several threads, CR3 and HEIC need the BMFF reader, and the libraries'
// warnings about damaged files are issues of the asset, not console output.
void initialiseLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize(&lockXmp, nullptr);
        Exiv2::enableBMFF(true);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        poppler::set_debug_error_function(&ignorePopplerMessage, nullptr);
    });
}

// ---- Discovery ------------------------------------------------------------------------------------------------

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

QString decoded(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

QByteArray childPath(const QByteArray &folder, const char *name)
{
    QByteArray path = folder;
    if (!path.endsWith('/'))
        path += '/';
    return path + name;
}

std::optional<MediaKind> kindOfName(const char *name)
{
    const char *dot = std::strrchr(name, '.');
    if (!dot)
        return std::nullopt;
    const QByteArray extension(dot + 1);
    // No supported extension is longer than four letters; this keeps the common miss cheap.
    if (extension.isEmpty() || extension.size() > 4 || !extension.isValidUtf8())
        return std::nullopt;
    // The whole name decides the rest, as everywhere: a full stop that begins the name starts no extension.
    return detectMediaKind(QString::fromUtf8(name));
}

// Linux has no package folders of its own; folders of these extensions are packages on drives shared with
// macOS (applications, photo and video libraries), whose inner files are not the user's shoot.
bool isPackageFolder(const char *name)
{
    static const QSet<QByteArray> packages { "app", "bundle", "framework", "plugin", "kext", "photoslibrary",
        "photolibrary", "migratedphotolibrary", "aplibrary", "fcpbundle", "imovielibrary", "lrlibrary", "lrdata",
        "rtfd" };
    const char *dot = std::strrchr(name, '.');
    return dot && dot != name && packages.contains(QByteArray(dot + 1).toLower());
}

// Whether the open folder is the root of a mounted file system (or of the whole tree).
bool isFileSystemRoot(int folder)
{
    struct stat self {
    };
    struct stat parent {
    };
    if (::fstat(folder, &self) != 0 || ::fstatat(folder, "..", &parent, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

class Walker
{
public:
    void addFile(const QByteArray &path)
    {
        if (!path.isValidUtf8()) {
            ++m_skipped;
            return;
        }
        m_found.insert(QString::fromUtf8(path));
    }

    void walk(const QString &chosenFolder)
    {
        std::vector<QByteArray> pending { FileSystem::encodePath(chosenFolder) };
        bool chosen = true;
        while (!pending.empty()) {
            const QByteArray folder = std::move(pending.back());
            pending.pop_back();
            const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (chosen)
                    throw TalvexError(u"无法读取目录："_s + chosenFolder);
                throw TalvexError::fromErrno(errno, decoded(folder));
            }
            chosen = false;
            const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
            if (!dir) {
                const int error = errno;
                ::close(fd);
                throw TalvexError::fromErrno(error, decoded(folder));
            }
            walkEntries(dir.get(), folder, pending);
        }
    }

    MediaReader::Discovery result() const
    {
        struct Entry {
            QByteArray composed;
            QByteArray exact;
            QString path;
        };
        std::vector<Entry> entries;
        entries.reserve(size_t(m_found.size()));
        for (const QString &path : m_found)
            entries.push_back({ Text::nfc(path).toUtf8(), path.toUtf8(), path });
        // UTF-8 byte order is code-point order, so comparing the encoded forms orders by Unicode scalars.
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            if (a.composed != b.composed)
                return a.composed < b.composed;
            return a.exact < b.exact;
        });
        MediaReader::Discovery discovery;
        discovery.paths.reserve(qsizetype(entries.size()));
        for (Entry &entry : entries)
            discovery.paths.append(std::move(entry.path));
        discovery.skippedUnencodable = m_skipped;
        return discovery;
    }

private:
    void walkEntries(DIR *dir, const QByteArray &folder, std::vector<QByteArray> &pending)
    {
        std::optional<bool> fileSystemRoot;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    throw TalvexError::fromErrno(errno, decoded(folder));
                return;
            }
            const char *name = entry->d_name;
            if (name[0] == '.')
                continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat status {
                };
                if (::fstatat(::dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    throw TalvexError::fromErrno(errno, decoded(childPath(folder, name)));
                type = S_ISLNK(status.st_mode) ? DT_LNK
                    : S_ISDIR(status.st_mode)  ? DT_DIR
                    : S_ISREG(status.st_mode)  ? DT_REG
                                               : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                if (isPackageFolder(name))
                    continue;
                if (std::strcmp(name, "lost+found") == 0) {
                    if (!fileSystemRoot)
                        fileSystemRoot = isFileSystemRoot(::dirfd(dir));
                    if (*fileSystemRoot)
                        continue;
                }
                pending.push_back(childPath(folder, name));
            } else if (type == DT_REG && kindOfName(name)) {
                addFile(childPath(folder, name));
            }
        }
    }

    std::unordered_set<QString> m_found;
    qint64 m_skipped = 0;
};

// ---- Image properties -----------------------------------------------------------------------------------------

QString textOfBytes(const std::string &bytes)
{
    // EXIF texts are meant to be ASCII; cameras and tools write UTF-8 or Latin-1 beyond that.
    std::string trimmed = bytes;
    while (!trimmed.empty() && trimmed.back() == '\0')
        trimmed.pop_back();
    const QByteArray raw = QByteArray::fromStdString(trimmed);
    return raw.isValidUtf8() ? QString::fromUtf8(raw) : QString::fromLatin1(raw);
}

QVariant scalarOf(const Exiv2::Value &value, long index)
{
    switch (value.typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::tiffIfd:
        return QVariant::fromValue<qint64>(value.toLong(index));
    case Exiv2::unsignedRational:
    case Exiv2::signedRational:
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
        return QVariant::fromValue<double>(double(value.toFloat(index)));
    default:
        return textOfBytes(value.toString(index));
    }
}

QVariant propertyOf(const Exiv2::Exifdatum &datum, bool list)
{
    const Exiv2::Value &value = datum.value();
    if (const auto *comment = dynamic_cast<const Exiv2::CommentValue *>(&value))
        return textOfBytes(comment->comment());
    switch (value.typeId()) {
    case Exiv2::asciiString:
    case Exiv2::string:
    case Exiv2::undefined:
    case Exiv2::comment:
        return textOfBytes(value.toString());
    default:
        break;
    }
    if (!list && value.count() == 1)
        return scalarOf(value, 0);
    QVariantList elements;
    for (long i = 0; i < value.count(); ++i)
        elements.append(scalarOf(value, i));
    return elements;
}

void copyProperty(
    const Exiv2::ExifData &exif, const char *exivKey, QVariantMap &target, const QString &name, bool list = false)
{
    const auto found = exif.findKey(Exiv2::ExifKey(exivKey));
    if (found != exif.end() && found->count() > 0)
        target.insert(name, propertyOf(*found, list));
}

// The metadata library's file input, charging every read and seek to the read's budget: its JPEG reader looks for
// the next marker byte by byte, through gigabytes of nothing if the file holds them.
class BudgetedExivIo : public Exiv2::FileIo
{
public:
    BudgetedExivIo(const std::string &path, ReadBudget &budget)
        : Exiv2::FileIo(path)
        , m_budget(budget)
    {
    }

    Exiv2::DataBuf read(long count) override
    {
        charge(count, ReadBudget::kSystemCall);
        return Exiv2::FileIo::read(count);
    }
    long read(Exiv2::byte *buffer, long count) override
    {
        charge(count, ReadBudget::kSystemCall);
        return Exiv2::FileIo::read(buffer, count);
    }
    int getb() override
    {
        charge(1, 1);
        return Exiv2::FileIo::getb();
    }
    int seek(long offset, Position position) override
    {
        charge(0, ReadBudget::kSystemCall);
        return Exiv2::FileIo::seek(offset, position);
    }

private:
    void charge(long bytes, qint64 operations)
    {
        if (!m_budget.spend(bytes, operations))
            throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
    }

    ReadBudget &m_budget;
};

// Bounded inflation of a zTXt or iTXt text: screenshot tools store a few words, so larger streams are ignored
// rather than expanded.
std::optional<QByteArray> inflateText(const QByteArray &compressed)
{
    if (compressed.isEmpty() || compressed.size() > 16 * 1024)
        return std::nullopt;
    QByteArray framed(4, '\0');
    const quint32 guess = quint32(compressed.size()) * 4;
    framed[0] = char(guess >> 24);
    framed[1] = char(guess >> 16);
    framed[2] = char(guess >> 8);
    framed[3] = char(guess);
    framed += compressed;
    QByteArray inflated = qUncompress(framed);
    if (inflated.isNull())
        return std::nullopt;
    return inflated;
}

struct PngChunks {
    // From the image header; 0 when it is missing or damaged.
    qint64 width = 0;
    qint64 height = 0;
    QVariantMap texts;
    QByteArray exif;
};

// The image header, the EXIF chunk and the text chunks tEXt, zTXt and iTXt of a PNG file, for the three keywords
// screenshot detection looks at. Only chunk headers are read for everything else; the first chunk of each keyword
// wins.
PngChunks pngChunks(const QString &path, ReadBudget &budget)
{
    static const QStringList keywords { u"Description"_s, u"Comment"_s, u"Software"_s };
    PngChunks chunks;
    QVariantMap &texts = chunks.texts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || file.read(8) != "\x89PNG\r\n\x1a\n")
        return chunks;
    for (;;) {
        // A stretch of empty chunks (a run of zero bytes) costs a read and a seek for every twelve bytes.
        if (!budget.spend(8, 2 * ReadBudget::kSystemCall))
            break;
        const QByteArray header = file.read(8);
        if (header.size() != 8)
            break;
        const quint32 length = qFromBigEndian<quint32>(header.constData());
        const QByteArray type = header.mid(4, 4);
        if (length > 0x7fffffffu || type == "IEND")
            break;
        const bool text = type == "tEXt" || type == "zTXt" || type == "iTXt";
        if (!(text || type == "IHDR" || type == "eXIf") || length > 1024 * 1024) {
            if (!file.seek(file.pos() + qint64(length) + 4))
                break;
            continue;
        }
        if (!budget.spend(length, ReadBudget::kSystemCall))
            break;
        const QByteArray data = file.read(length);
        if (data.size() != qsizetype(length) || file.read(4).size() != 4)
            break;
        if (type == "IHDR") {
            const quint32 width = length == 13 ? qFromBigEndian<quint32>(data.constData()) : 0;
            const quint32 height = length == 13 ? qFromBigEndian<quint32>(data.constData() + 4) : 0;
            if (width > 0 && width <= 0x7fffffffu && height > 0 && height <= 0x7fffffffu) {
                chunks.width = width;
                chunks.height = height;
            }
            continue;
        }
        if (type == "eXIf") {
            if (chunks.exif.isEmpty())
                chunks.exif = data;
            continue;
        }
        const qsizetype end = data.indexOf('\0');
        if (end <= 0)
            continue;
        const QString keyword = QString::fromLatin1(data.left(end));
        if (!keywords.contains(keyword) || texts.contains(keyword))
            continue;
        std::optional<QString> value;
        if (type == "tEXt") {
            value = QString::fromLatin1(data.mid(end + 1));
        } else if (type == "zTXt") {
            if (end + 1 < data.size() && data[end + 1] == '\0')
                if (const auto inflated = inflateText(data.mid(end + 2)))
                    value = QString::fromLatin1(*inflated);
        } else {
            // keyword, compression flag, method, language tag, translated keyword, text
            if (end + 3 > data.size())
                continue;
            const bool compressed = data[end + 1] != '\0';
            const qsizetype language = data.indexOf('\0', end + 3);
            const qsizetype translated = language < 0 ? -1 : data.indexOf('\0', language + 1);
            if (translated < 0)
                continue;
            const QByteArray body = data.mid(translated + 1);
            if (!compressed)
                value = QString::fromUtf8(body);
            else if (const auto inflated = inflateText(body))
                value = QString::fromUtf8(*inflated);
        }
        if (value)
            texts.insert(keyword, *value);
    }
    return chunks;
}

// The EXIF fields a photo's metadata is made of, caught as the RAW decoder's parser meets them: for a RAW file the
// metadata library cannot read (Canon's CR3 container), the decoder is the only reader that knows the file. Each
// value is read from the decoder's own stream, so it is charged to the same budget. The first value of a field
// wins, as the main image's IFDs come first.
class RawExifFields
{
public:
    static void collect(void *context, int tag, int type, int count, unsigned int order, void *stream, INT64)
    {
        auto *fields = static_cast<RawExifFields *>(context);
        fields->take(tag, type, count, order == 0x4d4d, *static_cast<LibRaw_abstract_datastream *>(stream));
    }

    QVariantMap exif;
    QVariantMap tiff;

private:
    // The decoder passes the tags of the first TIFF IFD with the IFD's number plus one in bits 20 and up, and those
    // of the EXIF IFD as they are.
    static constexpr int kFirstIfd = 1 << 20;
    static constexpr int kAscii = 2;
    static constexpr int kShort = 3;
    static constexpr int kLong = 4;
    // Longer than any camera, lens or date text; a count beyond it is a damaged entry, not a field.
    static constexpr int kLongestText = 1024;
    static constexpr int kMostValues = 16;

    // The fields the metadata library is asked for, by their tags.
    struct Field {
        int tag;
        bool tiff;
        const char16_t *name;
        bool numbers;
    };
    static constexpr Field kFields[] = {
        { kFirstIfd | 0x0110, true, u"Model", false },
        { 0xa434, false, u"LensModel", false },
        { 0x9003, false, u"DateTimeOriginal", false },
        { 0x9291, false, u"SubsecTimeOriginal", false },
        { 0x8827, false, u"ISOSpeedRatings", true },
    };

    void take(int tag, int type, int count, bool bigEndian, LibRaw_abstract_datastream &stream)
    {
        for (const Field &field : kFields) {
            if (field.tag != tag)
                continue;
            QVariantMap &target = field.tiff ? tiff : exif;
            const QString name = QString::fromUtf16(field.name);
            if (field.numbers)
                takeNumbers(target, name, type, count, bigEndian, stream);
            else
                takeText(target, name, type, count, stream);
        }
    }

    static void takeText(
        QVariantMap &target, const QString &name, int type, int count, LibRaw_abstract_datastream &stream)
    {
        if (target.contains(name) || type != kAscii || count <= 0 || count > kLongestText)
            return;
        std::string bytes(size_t(count), '\0');
        if (stream.read(bytes.data(), 1, size_t(count)) != count)
            return;
        target.insert(name, textOfBytes(bytes));
    }

    static void takeNumbers(QVariantMap &target, const QString &name, int type, int count, bool bigEndian,
        LibRaw_abstract_datastream &stream)
    {
        const int width = type == kShort ? 2 : type == kLong ? 4 : 0;
        if (target.contains(name) || width == 0 || count <= 0 || count > kMostValues)
            return;
        std::array<uchar, kMostValues * 4> bytes {};
        if (stream.read(bytes.data(), size_t(width), size_t(count)) != count)
            return;
        QVariantList values;
        for (int i = 0; i < count; ++i) {
            const uchar *value = bytes.data() + i * width;
            if (width == 2)
                values.append(qint64(bigEndian ? qFromBigEndian<quint16>(value) : qFromLittleEndian<quint16>(value)));
            else
                values.append(qint64(bigEndian ? qFromBigEndian<quint32>(value) : qFromLittleEndian<quint32>(value)));
        }
        target.insert(name, values);
    }
};

// What the RAW decoder reads of a RAW file's properties.
struct RawProperties {
    /// The pixel size as the decoder develops it (the first IFD of many RAW formats is a preview), before the
    /// orientation is applied, like every other photo's size; nullopt when the decoder knows the file but not its
    /// size.
    std::optional<std::pair<qint64, qint64>> size;
    /// The EXIF fields, when they were asked for.
    RawExifFields fields;
};

// Nullopt when the decoder does not know the file. The fields are collected only when `withFields` is set: where
// the metadata library read the file, its answer stands.
std::optional<RawProperties> rawProperties(const QString &path, ReadBudget &budget, bool withFields)
{
    BudgetedRawStream stream(FileSystem::encodePath(path).constData(), budget);
    const auto raw = std::make_unique<LibRaw>();
    RawProperties properties;
    if (withFields)
        raw->set_exifparser_handler(&RawExifFields::collect, &properties.fields);
    if (!stream.valid() || raw->open_datastream(&stream) != LIBRAW_SUCCESS)
        return std::nullopt;
    // The handler points into this frame; nothing after the identification may call it.
    raw->set_exifparser_handler(nullptr, nullptr);
    if (raw->adjust_sizes_info_only() == LIBRAW_SUCCESS)
        properties.size = RawSize::developed(raw->imgdata.sizes);
    return properties;
}

// The size of the developed image as the camera states it in EXIF, for a RAW file the RAW decoder does not know
// (a new model, or a file whose sensor data is cut away). The first IFD's size is no answer: in many RAW formats
// it describes a preview.
std::optional<std::pair<qint64, qint64>> statedDevelopedSize(const Exiv2::ExifData &exif)
{
    const auto dimension = [&exif](const char *key) -> qint64 {
        const auto found = exif.findKey(Exiv2::ExifKey(key));
        if (found == exif.end() || found->count() != 1)
            return 0;
        switch (found->typeId()) {
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong:
            return found->toLong();
        default:
            return 0;
        }
    };
    const qint64 width = dimension("Exif.Photo.PixelXDimension");
    const qint64 height = dimension("Exif.Photo.PixelYDimension");
    if (width <= 0 || height <= 0)
        return std::nullopt;
    return std::make_pair(width, height);
}

bool isMediaBoxExtension(const QString &path)
{
    const QString extension = FileName::lowerExtension(path);
    return FileName::isHeifExtension(extension) || extension == u"cr3"_s;
}

// Whether every top-level box of an ISO media file (HEIF, CR3) other than the media data fits the budget. The
// readers take a box in whole, and libheif keeps its content in memory: a box that claims gigabytes of a sparse
// file would cost that much memory and time before any check of what it holds.
bool boxesFitBudget(const QString &path, ReadBudget &budget)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    qint64 position = 0;
    while (position + 8 <= size) {
        if (!budget.spend(16, 2 * ReadBudget::kSystemCall) || !file.seek(position))
            return false;
        const QByteArray header = file.read(16);
        if (header.size() < 8)
            return false;
        qint64 length = qFromBigEndian<quint32>(header.constData());
        const QByteArray type = header.mid(4, 4);
        if (length == 1) {
            if (header.size() < 16)
                return false;
            length = qint64(qMin<quint64>(qFromBigEndian<quint64>(header.constData() + 8), quint64(size)));
        } else if (length == 0) {
            length = size - position;
        }
        if (length < 8)
            return false;
        if (type != "mdat" && length > ReadBudget::kProperties.bytes)
            return false;
        position += length;
    }
    return true;
}

struct HeifProperties {
    qint64 width = 0;
    qint64 height = 0;
    Exiv2::ExifData exif;
};

// The primary image's stored size and EXIF block of a HEIF file, from its boxes alone. Exiv2 takes the largest
// size box of the file (a tile can be larger than a small grid image) and, in the version we build against, misses
// EXIF items addressed through an extent offset, as ExifTool writes them.
std::optional<HeifProperties> heifProperties(const QString &path)
{
    const std::optional<HeifFile::Primary> primary = HeifFile::openPrimary(path);
    if (!primary)
        return std::nullopt;
    const auto &handle = primary->handle;
    HeifProperties properties;
    properties.width = heif_image_handle_get_ispe_width(handle.get());
    properties.height = heif_image_handle_get_ispe_height(handle.get());
    if (properties.width <= 0 || properties.height <= 0)
        return std::nullopt;
    heif_item_id block = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &block, 1) != 1)
        return properties;
    const size_t size = heif_image_handle_get_metadata_size(handle.get(), block);
    if (size <= 4 || size > 16 * 1024 * 1024)
        return properties;
    std::vector<Exiv2::byte> data(size);
    if (heif_image_handle_get_metadata(handle.get(), block, data.data()).code != heif_error_Ok)
        return properties;
    // The block starts with the offset of the TIFF header after these four bytes.
    const size_t offset = 4 + ((size_t(data[0]) << 24) | (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3]);
    if (offset >= size)
        return properties;
    try {
        Exiv2::ExifParser::decode(properties.exif, data.data() + offset, uint32_t(size - offset));
    } catch (const std::exception &) {
        properties.exif.clear();
    }
    return properties;
}

// ---- Photo metadata -------------------------------------------------------------------------------------------

QString propertyText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant &element : value.toList())
            parts.append(propertyText(element));
        return parts.join(u',');
    }
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::Double:
        return QString::number(value.toDouble(), 'g', 15);
    default:
        return value.toString();
    }
}

void writeProperty(Metadata &metadata, const QString &key, const QVariantMap &source, const QString &name)
{
    const auto found = source.constFind(name);
    if (found != source.constEnd())
        metadata.insert(key, propertyText(*found));
}

void readPhoto(const QString &path, Metadata &metadata)
{
    const std::optional<ImageProperties> properties = MediaReader::imageProperties(path);
    if (!properties)
        throw TalvexError(kUndecodablePhoto);
    if (const std::optional<Metadata> classification = ScreenshotDetection::classification(path, &*properties))
        metadata.insert(*classification);
    if (properties->pixelWidth && properties->pixelHeight)
        metadata.insert(u"dimensions"_s,
            QString::number(*properties->pixelWidth) + u'x' + QString::number(*properties->pixelHeight));
    writeProperty(metadata, u"camera"_s, properties->tiff, u"Model"_s);
    writeProperty(metadata, u"lens"_s, properties->exif, u"LensModel"_s);
    writeProperty(metadata, u"captureDate"_s, properties->exif, u"DateTimeOriginal"_s);
    writeProperty(metadata, u"iso"_s, properties->exif, u"ISOSpeedRatings"_s);
    writeProperty(metadata, u"captureSubsecond"_s, properties->exif, u"SubsecTimeOriginal"_s);
}

// ---- Video and audio ------------------------------------------------------------------------------------------

struct FormatCloser {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};

// The media libraries read the file through this input, so every byte and seek is charged to the read's budget:
// a demuxer that finds no frame in gigabytes of nothing would otherwise read and buffer all of it.
class MediaInput
{
public:
    MediaInput(int descriptor, ReadBudget &budget)
        : m_descriptor(descriptor)
        , m_budget(budget)
    {
    }

    static int read(void *opaque, uint8_t *buffer, int size)
    {
        auto *input = static_cast<MediaInput *>(opaque);
        if (!input->m_budget.spend(size, ReadBudget::kSystemCall))
            return AVERROR_EXIT;
        for (;;) {
            const ssize_t got = ::pread(input->m_descriptor, buffer, size_t(size), input->m_position);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return AVERROR(errno);
            if (got == 0)
                return AVERROR_EOF;
            input->m_position += got;
            return int(got);
        }
    }

    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *input = static_cast<MediaInput *>(opaque);
        struct stat status {
        };
        if (::fstat(input->m_descriptor, &status) != 0)
            return AVERROR(errno);
        if (whence & AVSEEK_SIZE)
            return status.st_size;
        if (!input->m_budget.spend(0, ReadBudget::kSystemCall))
            return AVERROR_EXIT;
        int64_t target = -1;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = input->m_position + offset;
            break;
        case SEEK_END:
            target = status.st_size + offset;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (target < 0)
            return AVERROR(EINVAL);
        input->m_position = target;
        return target;
    }

    // Loops inside the libraries that read nothing still look at this between steps.
    static int interrupted(void *opaque) { return static_cast<MediaInput *>(opaque)->m_budget.spent() ? 1 : 0; }

private:
    int m_descriptor;
    ReadBudget &m_budget;
    int64_t m_position = 0;
};

struct FileCloser {
    void operator()(const int *descriptor) const
    {
        ::close(*descriptor);
        delete descriptor;
    }
};

struct IoContextCloser {
    void operator()(AVIOContext *context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

TalvexError mediaError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return TalvexError(u"媒体信息读取失败："_s + QString::fromUtf8(text));
}

// The container's tags under the common metadata names; the container's own creation time is not among them.
std::optional<QString> commonKey(QString tag)
{
    tag = tag.toLower();
    if (tag.startsWith(u"com.apple.quicktime."_s))
        tag = tag.mid(20);
    static const QHash<QString, QString> keys {
        { u"title"_s, u"title"_s },
        { u"artist"_s, u"artist"_s },
        { u"album"_s, u"albumName"_s },
        { u"date"_s, u"creationDate"_s },
        { u"creationdate"_s, u"creationDate"_s },
        { u"author"_s, u"author"_s },
        { u"copyright"_s, u"copyrights"_s },
        { u"description"_s, u"description"_s },
        { u"publisher"_s, u"publisher"_s },
        { u"make"_s, u"make"_s },
        { u"model"_s, u"model"_s },
        { u"software"_s, u"software"_s },
        { u"location"_s, u"location"_s },
        { u"location.iso6709"_s, u"location"_s },
    };
    const auto found = keys.constFind(tag);
    if (found == keys.constEnd())
        return std::nullopt;
    return *found;
}

const AVStream *firstVideoStream(const AVFormatContext *context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        // Cover art arrives as a one-picture video stream; it is no track of the movie.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return stream;
    }
    return nullptr;
}

std::optional<double> frameRateOf(const AVStream *stream)
{
    for (const AVRational rate : { stream->avg_frame_rate, stream->r_frame_rate })
        if (rate.num > 0 && rate.den > 0)
            return av_q2d(rate);
    return std::nullopt;
}

bool hasUsableStream(const AVFormatContext *context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters *parameters = context->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->width > 0 && parameters->height > 0)
            return true;
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->sample_rate > 0
            && parameters->ch_layout.nb_channels > 0)
            return true;
    }
    return false;
}

bool needsStreamInfo(const AVFormatContext *context, MediaKind kind)
{
    if (context->duration == AV_NOPTS_VALUE)
        return true;
    if (kind != MediaKind::Video)
        return false;
    const AVStream *video = firstVideoStream(context);
    return video && (video->codecpar->width <= 0 || video->codecpar->height <= 0 || !frameRateOf(video));
}

std::optional<qint64> wholeDimension(double value)
{
    const double magnitude = std::trunc(std::fabs(value));
    if (!std::isfinite(magnitude) || magnitude >= 9.2e18)
        return std::nullopt;
    return qint64(magnitude);
}

// The natural size of the track turned by its display matrix, as the player shows it.
std::optional<QString> displayedDimensions(const AVStream *stream)
{
    double width = stream->codecpar->width;
    const double height = stream->codecpar->height;
    if (width <= 0 || height <= 0)
        return std::nullopt;
    const AVRational aspect
        = stream->sample_aspect_ratio.num > 0 ? stream->sample_aspect_ratio : stream->codecpar->sample_aspect_ratio;
    if (aspect.num > 0 && aspect.den > 0)
        width = width * aspect.num / aspect.den;
    double a = 1, b = 0, c = 0, d = 1;
    size_t size = 0;
    const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data && size >= 9 * sizeof(int32_t)) {
        int32_t matrix[9];
        std::memcpy(matrix, data, sizeof matrix);
        a = matrix[0] / 65536.0;
        b = matrix[1] / 65536.0;
        c = matrix[3] / 65536.0;
        d = matrix[4] / 65536.0;
    }
    const std::optional<qint64> shownWidth = wholeDimension(a * width + c * height);
    const std::optional<qint64> shownHeight = wholeDimension(b * width + d * height);
    if (!shownWidth || !shownHeight)
        return std::nullopt;
    return QString::number(*shownWidth) + u'x' + QString::number(*shownHeight);
}

void readMedia(const QString &path, MediaKind kind, Metadata &metadata)
{
    const int descriptor = ::open(FileSystem::encodePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw TalvexError::fromErrno(errno, path);
    const std::unique_ptr<const int, FileCloser> file(new int(descriptor));
    ReadBudget budget;
    MediaInput input(descriptor, budget);
    constexpr int kBufferSize = 64 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    if (!buffer)
        throw mediaError(AVERROR(ENOMEM));
    std::unique_ptr<AVIOContext, IoContextCloser> io(
        avio_alloc_context(buffer, kBufferSize, 0, &input, &MediaInput::read, nullptr, &MediaInput::seek));
    if (!io) {
        av_free(buffer);
        throw mediaError(AVERROR(ENOMEM));
    }
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        throw mediaError(AVERROR(ENOMEM));
    raw->pb = io.get();
    raw->interrupt_callback = { &MediaInput::interrupted, &input };
    // The header tells what the metadata needs; the packets read to learn what a header leaves open are few.
    constexpr int64_t kProbeSize = 5'000'000;
    raw->probesize = kProbeSize;
    raw->max_analyze_duration = 5 * AV_TIME_BASE;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Only the demuxers of the supported containers: a few lines of text named like a movie would otherwise be a
    // playlist (concat, IMF) that opens other files, a FIFO among them, whose open no deadline interrupts.
    av_dict_set(&options, "format_whitelist", "mov,mp3,flac,wav,aiff", 0);
    // The name still serves to guess the format from its extension; the bytes come through the input above.
    const QByteArray url = "file:" + FileSystem::encodePath(path);
    const int opened = avformat_open_input(&raw, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        throw mediaError(budget.spent() ? AVERROR_EXIT : opened);
    const std::unique_ptr<AVFormatContext, FormatCloser> context(raw);
    if (needsStreamInfo(context.get(), kind)) {
        // Only some containers need packets read to learn their duration or frame size; a failure here leaves
        // what the header said. The probe size counts packets, not the bytes a parser hunting for its first frame
        // gathers (all of a file of zeros), so the input itself ends a little beyond it.
        budget.narrowBytes(kProbeSize + 1024 * 1024);
        avformat_find_stream_info(context.get(), nullptr);
    }
    // Guessed from the extension alone, an empty or foreign file can "open" with no stream that holds anything.
    if (!hasUsableStream(context.get()))
        throw mediaError(AVERROR_INVALIDDATA);

    if (context->duration != AV_NOPTS_VALUE) {
        const double seconds = double(context->duration) / AV_TIME_BASE;
        if (std::isfinite(seconds))
            metadata.insert(u"duration"_s, QString::number(seconds, 'f', 3));
    }
    // FFmpeg names both the author and the artist atom of a QuickTime or MPEG-4 file "artist"; they are read apart
    // and take the place of that entry.
    const bool quickTime = std::strncmp(context->iformat->name, "mov", 3) == 0;
    std::optional<QuickTimeCredits::Credits> credits;
    const AVDictionaryEntry *tag = nullptr;
    while ((tag = av_dict_get(context->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        if (quickTime && std::strcmp(tag->key, "artist") == 0) {
            if (!credits)
                credits = QuickTimeCredits::read(path, budget);
            if (credits->author || credits->artist) {
                if (credits->artist)
                    metadata.insert(u"artist"_s, *credits->artist);
                if (credits->author)
                    metadata.insert(u"author"_s, *credits->author);
                continue;
            }
        }
        if (const std::optional<QString> key = commonKey(QString::fromUtf8(tag->key)))
            metadata.insert(*key, QString::fromUtf8(tag->value));
    }
    const auto creation = metadata.constFind(u"creationDate"_s);
    if (creation != metadata.constEnd())
        metadata.insert(u"captureDate"_s, *creation);

    if (kind != MediaKind::Video)
        return;
    const AVStream *video = firstVideoStream(context.get());
    if (!video)
        return;
    if (const std::optional<QString> dimensions = displayedDimensions(video))
        metadata.insert(u"dimensions"_s, *dimensions);
    if (const std::optional<double> rate = frameRateOf(video))
        metadata.insert(u"fps"_s, QString::number(*rate, 'f', 3));
}

// ---- Documents ------------------------------------------------------------------------------------------------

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

// ---- One file -------------------------------------------------------------------------------------------------

void examineFile(const QString &path, Asset &asset)
{
    const QByteArray encoded = FileSystem::encodePath(path);
    struct stat status {
    };
    if (::stat(encoded.constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, path);
    asset.size = status.st_size;
    // Anything but a regular file (a FIFO or a device named like a video) would block the readers.
    if (!S_ISREG(status.st_mode) || ::access(encoded.constData(), R_OK) != 0)
        throw TalvexError(u"文件不可读"_s);
}

void readContent(const QString &path, Asset &asset)
{
    examineFile(path, asset);
    switch (asset.kind) {
    case MediaKind::Photo:
        readPhoto(path, asset.metadata);
        return;
    case MediaKind::Video:
    case MediaKind::Audio:
        readMedia(path, asset.kind, asset.metadata);
        return;
    case MediaKind::Document:
        if (FileName::lowerExtension(path) == u"pdf"_s)
            readPdf(path, asset.metadata);
        else
            readDocx(path, asset.metadata);
        return;
    }
}

void readFinderState(const QString &path, Asset &asset)
{
    // One read of the tag list serves both the colour and the stored tags.
    try {
        QStringList tags = FinderTagWriter::tags(path);
        asset.annotation.color = FinderTagWriter::primaryColor(tags, path);
        asset.annotation.finderTags = std::move(tags);
    } catch (const TalvexError &) {
        return;
    }
    asset.metadata.insert(u"finderColorSynced"_s, u"true"_s);
}

} // namespace

namespace MediaReader
{

Discovery paths(const QStringList &chosen)
{
    Walker walker;
    for (const QString &entry : chosen) {
        const QString path = Path::standardized(entry);
        struct stat status {
        };
        if (::lstat(FileSystem::encodePath(path).constData(), &status) != 0)
            throw TalvexError::fromErrno(errno, path);
        if (S_ISLNK(status.st_mode))
            continue;
        if (S_ISDIR(status.st_mode))
            walker.walk(path);
        else if (detectMediaKind(path))
            walker.addFile(FileSystem::encodePath(path));
    }
    return walker.result();
}

std::optional<ImageProperties> imageProperties(const QString &path)
{
    // The readers open by path and would wait for ever on a FIFO named like a photo.
    struct stat status {
    };
    if (::stat(FileSystem::encodePath(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    initialiseLibraries();
    ReadBudget budget;
    ImageProperties properties;
    Exiv2::ExifData exif;
    bool opened = false;
    int type = 0;
    // libheif follows every item location rule, so its size and EXIF block are the ones to trust; the metadata
    // library is asked only for what libheif could not give.
    if (isMediaBoxExtension(path) && !boxesFitBudget(path, budget))
        return std::nullopt;
    std::optional<HeifProperties> heif
        = FileName::isHeifExtension(FileName::extension(path)) ? heifProperties(path) : std::nullopt;
    if (!heif || heif->exif.empty()) {
        try {
            const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(
                Exiv2::BasicIo::AutoPtr(new BudgetedExivIo(FileSystem::encodePath(path).toStdString(), budget)));
            if (image.get()) {
                type = image->imageType();
                image->readMetadata();
                if (image->pixelWidth() > 0 && image->pixelHeight() > 0) {
                    properties.pixelWidth = image->pixelWidth();
                    properties.pixelHeight = image->pixelHeight();
                }
                exif = image->exifData();
                opened = true;
            }
        } catch (const std::exception &) {
            opened = false;
        }
    }
    if (heif) {
        opened = true;
        properties.pixelWidth = heif->width;
        properties.pixelHeight = heif->height;
        if (!heif->exif.empty())
            exif = std::move(heif->exif);
    }
    if (type == Exiv2::ImageType::png) {
        PngChunks png = pngChunks(path, budget);
        // The metadata library gives up on the whole file over one text that inflates beyond its own limit; the
        // image header and the EXIF chunk still describe a sound picture.
        if (!opened && png.width > 0 && png.height > 0) {
            opened = true;
            properties.pixelWidth = png.width;
            properties.pixelHeight = png.height;
            if (!png.exif.isEmpty()) {
                try {
                    Exiv2::ExifParser::decode(
                        exif, reinterpret_cast<const Exiv2::byte *>(png.exif.constData()), uint32_t(png.exif.size()));
                } catch (const std::exception &) {
                    exif.clear();
                }
            }
        }
        properties.png = std::move(png.texts);
    }
    // RAW means the same extensions here as in RAW+JPEG pairs.
    const bool isRaw = FileName::isRawExtension(FileName::extension(path));
    std::optional<RawProperties> raw = isRaw ? rawProperties(path, budget, !opened) : std::nullopt;
    if (!opened && raw) {
        opened = true;
        properties.tiff = raw->fields.tiff;
        properties.exif = raw->fields.exif;
    }
    if (!opened)
        return std::nullopt;
    copyProperty(exif, "Exif.Image.Model", properties.tiff, u"Model"_s);
    copyProperty(exif, "Exif.Image.ImageDescription", properties.tiff, u"ImageDescription"_s);
    copyProperty(exif, "Exif.Image.Software", properties.tiff, u"Software"_s);
    copyProperty(exif, "Exif.Photo.LensModel", properties.exif, u"LensModel"_s);
    copyProperty(exif, "Exif.Photo.DateTimeOriginal", properties.exif, u"DateTimeOriginal"_s);
    copyProperty(exif, "Exif.Photo.ISOSpeedRatings", properties.exif, u"ISOSpeedRatings"_s, true);
    copyProperty(exif, "Exif.Photo.SubSecTimeOriginal", properties.exif, u"SubsecTimeOriginal"_s);
    copyProperty(exif, "Exif.Photo.UserComment", properties.exif, u"UserComment"_s);
    if (isRaw) {
        properties.pixelWidth.reset();
        properties.pixelHeight.reset();
        if (const auto size = raw && raw->size ? raw->size : statedDevelopedSize(exif)) {
            properties.pixelWidth = size->first;
            properties.pixelHeight = size->second;
        }
    }
    return properties;
}

std::optional<ExifThumbnail> exifThumbnail(const QString &path)
{
    struct stat status {
    };
    if (::stat(FileSystem::encodePath(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    // The box readers take whole boxes into memory (see boxesFitBudget), and CR3 does not read here at all.
    if (isMediaBoxExtension(path))
        return std::nullopt;
    initialiseLibraries();
    ReadBudget budget(ReadBudget::kThumbnail);
    try {
        const Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(
            Exiv2::BasicIo::AutoPtr(new BudgetedExivIo(FileSystem::encodePath(path).toStdString(), budget)));
        if (!image.get())
            return std::nullopt;
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        const Exiv2::DataBuf data = Exiv2::ExifThumbC(exif).copy();
        if (data.size_ <= 0)
            return std::nullopt;
        ExifThumbnail thumbnail;
        thumbnail.bytes = QByteArray(reinterpret_cast<const char *>(data.pData_), data.size_);
        const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != exif.end() && orientation->count() > 0 && orientation->toLong() >= 1
            && orientation->toLong() <= 8)
            thumbnail.orientation = int(orientation->toLong());
        // A JPEG's own frame header is the truth; elsewhere the first IFD may describe a preview, so only the
        // size the camera states for the photo counts.
        if (image->imageType() == Exiv2::ImageType::jpeg && image->pixelWidth() > 0 && image->pixelHeight() > 0)
            thumbnail.photoSize = QSize(image->pixelWidth(), image->pixelHeight());
        else if (const auto stated = statedDevelopedSize(exif))
            thumbnail.photoSize = QSize(int(stated->first), int(stated->second));
        return thumbnail;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<Asset> read(const QString &path)
{
    const std::optional<MediaKind> kind = detectMediaKind(path);
    if (!kind)
        return std::nullopt;
    initialiseLibraries();
    Asset asset;
    asset.path = path;
    asset.kind = *kind;
    try {
        readContent(path, asset);
    } catch (const TalvexError &error) {
        asset.issue = error.message();
    } catch (const std::exception &error) {
        // The readers' own exceptions (allocation included) still leave the asset to the user.
        asset.issue = QString::fromUtf8(error.what());
    }
    readFinderState(path, asset);
    return asset;
}

} // namespace MediaReader
} // namespace Talvex

// MediaReader::imageProperties and MediaReader::exifThumbnail: a photo's properties as its file states them,
// read by the metadata library, from the PNG chunks, the HEIF boxes or the RAW decoder, without decoding a pixel.
#include "ImagePropertiesReader.h"

#include <memory>
#include <vector>

#include <QFile>
#include <QtEndian>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <sys/stat.h>

#include "FileSystem.h"
#include "Foundation.h"
#include "HeifFile.h"
#include "MediaReaderCommon.h"
#include "RawProperties.h"
#include "ReadBudget.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

using MediaReader::Internal::initialiseLibraries;
using MediaReader::Internal::rawProperties;
using MediaReader::Internal::RawProperties;
using MediaReader::Internal::textOfBytes;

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

} // namespace

namespace MediaReader
{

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

} // namespace MediaReader
} // namespace Talvex

// MediaReader::read: one file becomes an asset. The readers it calls live beside it: ImagePropertiesReader.cpp
// (photos), RawProperties.cpp (the RAW decoder), AudioVideoReader.cpp, DocumentReader.cpp, and MediaDiscovery.cpp
// finds the files.
#include "MediaReader.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "AudioVideoReader.h"
#include "DocumentReader.h"
#include "FileSystem.h"
#include "FinderTagWriter.h"
#include "MediaReaderCommon.h"
#include "ScreenshotDetection.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

using MediaReader::Internal::initialiseLibraries;
using MediaReader::Internal::readDocx;
using MediaReader::Internal::readMedia;
using MediaReader::Internal::readPdf;

// The issue text set when no image properties can be read at all.
const QString kUndecodablePhoto = u"系统无法解码此照片；RAW 兼容性需按机型验证"_s;

// ---- Photo metadata -------------------------------------------------------------------------------------------

QString propertyText(const QVariant &value)
{
    // Converts a property to stored text. Lists are joined element by element with commas, so an
    // ISO list of 100 and 200 becomes "100,200". Doubles keep 15 significant digits.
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

// Copies the property only when it is present, so an absent one leaves the key unset rather than
// empty.
void writeProperty(Metadata &metadata, const QString &key, const QVariantMap &source, const QString &name)
{
    const auto found = source.constFind(name);
    if (found != source.constEnd())
        metadata.insert(key, propertyText(*found));
}

void readPhoto(const QString &path, Metadata &metadata)
{
    // No properties means the photo could not be decoded. The throw becomes the asset's issue in
    // read.
    const std::optional<ImageProperties> properties = MediaReader::imageProperties(path);
    if (!properties)
        throw TalvexError(kUndecodablePhoto);
    // The classification is given the properties already read, so the file is not decoded twice.
    if (const std::optional<Metadata> classification = ScreenshotDetection::classification(path, &*properties))
        metadata.insert(*classification);
    // Both width and height must be known. For example, 6000 and 4000 give "6000x4000".
    if (properties->pixelWidth && properties->pixelHeight)
        metadata.insert(u"dimensions"_s,
            QString::number(*properties->pixelWidth) + u'x' + QString::number(*properties->pixelHeight));
    writeProperty(metadata, u"camera"_s, properties->tiff, u"Model"_s);
    writeProperty(metadata, u"lens"_s, properties->exif, u"LensModel"_s);
    writeProperty(metadata, u"captureDate"_s, properties->exif, u"DateTimeOriginal"_s);
    writeProperty(metadata, u"iso"_s, properties->exif, u"ISOSpeedRatings"_s);
    writeProperty(metadata, u"captureSubsecond"_s, properties->exif, u"SubsecTimeOriginal"_s);
}

// ---- One file -------------------------------------------------------------------------------------------------

void examineFile(const QString &path, Asset &asset)
{
    const QByteArray encoded = FileSystem::encodePath(path);
    struct stat status {
    };
    // stat follows links, so a link to a regular file is examined as that file.
    if (::stat(encoded.constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, path);
    // The size is stored before the checks below, so it stays on the asset even when the file then
    // proves unreadable.
    asset.size = status.st_size;
    // Anything but a regular file (a FIFO or a device named like a video) would block the readers.
    if (!S_ISREG(status.st_mode) || ::access(encoded.constData(), R_OK) != 0)
        throw TalvexError(u"文件不可读"_s);
}

void readContent(const QString &path, Asset &asset)
{
    examineFile(path, asset);
    // Dispatches on the kind found from the extension. A document whose lowercase extension is not
    // "pdf" goes to readDocx.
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
        // A failed tag read leaves the annotation's defaults and sets no sync flag. It is not
        // recorded as an issue of the asset.
        return;
    }
    // Set only when both the colour and the tags were read.
    asset.metadata.insert(u"finderColorSynced"_s, u"true"_s);
}

} // namespace

namespace MediaReader
{
// The steps run in order: the extension check, the one-time library set-up, the content read, then
// the Finder state, which runs even after a content failure.
std::optional<Asset> read(const QString &path)
{
    const std::optional<MediaKind> kind = detectMediaKind(path);
    if (!kind)
        return std::nullopt;
    // Must come before any reader touches the libraries. call_once makes later calls cheap.
    initialiseLibraries();
    Asset asset;
    asset.path = path;
    asset.kind = *kind;
    try {
        // A throw here keeps whatever metadata was inserted before it.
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

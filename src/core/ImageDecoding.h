#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// Decoding of photos and video frames into images, free of any user interface: shared by the screening
// preview and the display loader. Every decoder opens regular files only, so a FIFO or a device named like a
// photo yields nothing instead of blocking the thread that reads it.
namespace Talvex::ImageDecoding
{

/// True when the path names a regular file (symbolic links followed). Checked by every decoder below before it
/// opens anything.
bool isRegularFile(const QString &path);

/// The RAW extensions, lower-cased: "dng", "arw", "cr2", "cr3", "nef", "nrw", "raf", "orf", "rw2", "pef", "srw".
bool isRaw(const QString &path);
/// "heic" or "heif", in any case.
bool isHeif(const QString &path);

/// The size with its longer side reduced to `maxSide`, keeping the aspect ratio (rounded, at least 1 pixel);
/// never enlarged. `maxSide` 0 or less leaves the size as it is.
QSize boundedSize(QSize size, int maxSide);
/// The image reduced (smoothly) so that its longer side is at most `maxSide`; never enlarged.
QImage bounded(const QImage &image, int maxSide);

/// The image turned and mirrored upright for an EXIF orientation (1 to 8); other values leave it as it is.
QImage oriented(const QImage &image, int orientation);

/// The form every displayed image takes: premultiplied ARGB32 in sRGB (an image with another embedded colour
/// space is converted). Decoded images always hold their pixels in memory, so drawing one never decodes again.
/// Null stays null. An image handed over as a temporary is converted in place.
QImage displayImage(QImage image);

/// Decodes through Qt's readers with Qt's allocation limit raised for large photos, asking the reader for a
/// scaled decode (JPEGs are reduced while decoding) so the longer side is at most `maxSide` (0: full size).
/// With `autoTransform` the file's own orientation is applied. Null when nothing decodes. `stopped`, when given,
/// is asked as the file is read; once it answers true the decode ends early and yields a null image.
QImage readImage(
    const QString &path, int maxSide, bool autoTransform = true, const std::function<bool()> &stopped = {});
QImage readImage(const QByteArray &bytes, int maxSide, bool autoTransform = true);

/// True when the bytes hold a whole JPEG: they start with its start marker, their segments follow one another to at
/// least one scan, and the end marker follows the scans. Bytes after the end marker do not matter. A JPEG cut short
/// anywhere, even in its last scan, is not whole.
bool isWholeJpeg(const QByteArray &bytes);

/// The thumbnail the camera stored in the photo's EXIF block (`MediaReader::exifThumbnail`), upright and framed
/// like the photo: black bars a camera put around a thumbnail of another shape are cut away, and a thumbnail
/// squeezed into another shape is drawn back to the photo's. Reduced to `maxSide` (0: as stored). Null when the
/// file has none or it does not decode.
QImage exifThumbnail(const QString &path, int maxSide);

/// The primary image of a HEIC/HEIF file, its rotation and mirroring applied, reduced to `maxSide` (0: full).
QImage heifImage(const QString &path, int maxSide);

/// One RAW file opened through LibRaw. Every method is safe to call when the open failed (it then yields
/// nothing).
class RawFile
{
public:
    /// Opens the file; `isOpen()` is false when it is not a regular file, LibRaw does not know it, or identifying
    /// it passes the read budget of a metadata read (a crafted file can keep LibRaw looping).
    explicit RawFile(const QString &path);
    ~RawFile();
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    bool isOpen() const;
    /// The orientation of the RAW data as an EXIF value (1, 3, 6 or 8); 1 when unknown.
    int orientation() const;
    /// The embedded thumbnail turned upright, reduced to `maxSide` (0: as stored); null when there is none.
    QImage thumbnail(int maxSide);
    /// The RAW data developed (camera white balance, 8 bits; at half size when `halfSize`), upright, reduced to
    /// `maxSide` (0: full). Null when it does not develop. Call once per object.
    QImage develop(int maxSide, bool halfSize);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// How an embedded preview is asked of ExifTool.
struct PreviewLimits {
    /// A run still going after this is killed; what it wrote until then counts as its output only when it is a
    /// whole JPEG (a run stopped while it wrote leaves a picture cut short).
    std::chrono::milliseconds timeout { std::chrono::seconds(8) };
    /// Output longer than this counts as no output; reading stops there.
    qint64 maximumBytes = 32 * 1024 * 1024;
};

/// The embedded JPEG preview of a RAW file as ExifTool extracts it: "PreviewImage", else "JpgFromRaw". Runs
/// "/usr/bin/perl" with `tool`, "-config", "", "-b", "-<tag>" and the absolute path, without PERL5OPT, PERL5LIB
/// or PERLLIB in its environment and with standard error discarded. Nullopt when the file is not a regular file,
/// perl cannot be started, or both runs give empty or oversized output (or were killed before they wrote a whole
/// JPEG).
std::optional<QByteArray> embeddedPreview(const QString &path, const QString &tool, const PreviewLimits &limits = {});
/// The same with the tool `RatingMetadataWriter::toolURL()` finds; nullopt when there is none.
std::optional<QByteArray> embeddedPreview(const QString &path);

/// The frame of a video at `seconds` (the first frame at or after it), turned by the track's display matrix and
/// reduced to fit `box` keeping its aspect ratio. Only local files are opened, through the demuxer of the
/// supported video containers, within a deadline. Null when no frame can be taken.
QImage videoFrame(const QString &path, double seconds, QSize box);

} // namespace Talvex::ImageDecoding

#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <plist/plist.h>

// Small media files made at test time: images through Qt, tags through ExifTool, movies and sound through the
// FFmpeg libraries, HEIC through libheif, documents by hand and through libzip; the property lists kept in
// extended attributes; and reading a file back.
namespace Talvex::Test::Fixtures
{

/// The ExifTool of the system, run on `arguments` (the file last); true when it succeeded.
bool exiftool(const QStringList &arguments);

/// A grey image written by Qt in `format`, or else the format of the extension ("jpg", "png", "tif"); `texts`
/// become PNG text chunks (tEXt, or zTXt/iTXt for long or non-Latin-1 texts).
bool writeImage(const QString &path, int width, int height, const std::map<QString, QString> &texts = {},
    const char *format = nullptr);

/// A camera JPEG: `photo` written by Qt, then through ExifTool a camera's make and model, the EXIF `orientation`
/// and `thumbnail` as its EXIF thumbnail (stored as cameras do, unturned), unless it is null.
bool writeCameraJpeg(const QString &path, const QImage &photo, const QImage &thumbnail, int orientation = 1);
/// The thumbnail a camera stores for `photo`: 160 × 120, the picture letterboxed on black when its shape differs
/// (an odd remainder of the bars at the top or left).
QImage cameraThumbnail(const QImage &photo);

/// A HEIC image through libheif with an EXIF block of the given Exiv2 keys and texts; false when no HEVC encoder is
/// available.
bool writeHeic(const QString &path, int width, int height, const std::map<std::string, std::string> &exif = {});

struct Movie {
    int width = 64;
    int height = 48;
    int frameRateNumerator = 2;
    int frameRateDenominator = 1;
    int frames = 3;
    double rotation = 0;
    std::map<std::string, std::string> tags;
    /// Adds an AAC track of a quiet tone as long as the pictures.
    bool sound = false;
    /// The index of the movie before its pictures, so that it can be played as it streams in.
    bool fastStart = false;
    /// Pictures of random grain at the finest quantiser instead of flat ones: each frame takes about a byte per
    /// pixel, so that the movie is read bit by bit as it plays.
    bool grain = false;
};
/// An MPEG-4 movie in the container of the extension ("mp4", "mov", "m4v").
bool writeMovie(const QString &path, const Movie &movie);

/// About `seconds` of MP3 silence with ID3 tags.
bool writeMp3(const QString &path, double seconds, const std::map<std::string, std::string> &tags);

/// A one-page PDF whose information dictionary holds the given entries (each a PDF string object, written
/// verbatim); with `encrypted`, the standard security handler with an unknown user password.
QByteArray pdf(const std::map<QByteArray, QByteArray> &info, bool encrypted = false);
/// A PDF text string: UTF-16 with a byte-order mark, in hexadecimal.
QByteArray pdfText(const QString &text);

/// A zip archive of the members (name to content), deflated.
bool writeZip(const QString &path, const std::map<std::string, QByteArray> &members);
/// The core-properties part of a document with the given inner XML.
QByteArray coreXml(const QByteArray &body);

enum class PlistFormat { Binary, Xml };
/// The node as a property list; the node is freed.
QByteArray propertyList(plist_t node, PlistFormat format = PlistFormat::Binary);
/// A property list holding the texts as an array, the form Finder tags are stored in.
QByteArray tagPropertyList(const QStringList &tags, PlistFormat format = PlistFormat::Binary);
/// A binary property list written byte by byte, holding one text (alone, or as the only element of an array) that
/// no writer would make: UTF-16 or one-byte text taken as it is, NUL characters included.
QByteArray handWrittenTextPropertyList(const QString &text, bool utf16, bool inArray);
/// Sets the extended attribute of the file itself (a symbolic link is not followed); true when it was set.
bool setAttribute(const QString &path, const char *name, const QByteArray &bytes);

/// A linear (already demosaiced) DNG of one grey level (16 bits) and an EXIF orientation. With a thumbnail (8-bit
/// RGB of `thumbnailLevel`), IFD0 holds the thumbnail and the raw image is its sub-IFD, as cameras write it.
QByteArray makeDng(
    QSize size, quint16 level, quint16 orientation, std::optional<QSize> thumbnail = {}, quint8 thumbnailLevel = 0);

struct TiledDng {
    QByteArray bytes;
    /// Where each tile's data starts in `bytes`, row by row.
    QList<qsizetype> tileOffsets;
};
/// A linear DNG of one grey level (16 bits, orientation 1) stored as lossless JPEG in square tiles of `tileSide`
/// pixels, the form converters and many cameras write.
TiledDng makeLosslessDng(QSize size, quint16 level, int tileSide);

/// Files that give no thumbnail, as a shoot's folder holds them, written into `folder`: the sample corpus's MP3,
/// PDF and two camera RAW files whose image data was cut away when the corpus is present, else an MP3, a PDF and
/// a NEF of noise made here. Their paths.
QStringList writeFilesWithoutPictures(const QString &folder);

/// Everything in the file; empty when it cannot be opened.
QByteArray readAll(const QString &path);

/// Deterministic pseudo-random bytes.
QByteArray randomBytes(qsizetype size, unsigned seed);

} // namespace Talvex::Test::Fixtures

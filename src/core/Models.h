#pragma once

#include <optional>
#include <span>
#include <vector>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include "EnumTable.h"
#include "Foundation.h"

namespace Talvex
{

/// Seconds since 2001-01-01 00:00:00 UTC, the epoch of every stored time point.
using TimePoint = double;
/// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double kReferenceEpochOffset = 978307200.0;
TimePoint now();

// ---- Enumerations ---------------------------------------------------------------------------------

enum class MediaKind { Photo, Video, Audio, Document };
enum class ReviewStatus { Unreviewed, Keep, Pick, Review, Reject };
enum class ColorLabel { None, Red, Orange, Yellow, Green, Blue, Purple, Gray };
enum class NamingField {
    CaptureDate,
    Custom,
    Camera,
    Dimensions,
    Duration,
    Title,
    AlbumName,
    Artist,
    Original,
    Sequence,
    Rating,
    Project
};
enum class MissingPolicy { Block, Skip, Original };
enum class PhotoGroupKind { RawJPEG, Burst, Manual, Similar };

QString rawValue(MediaKind value);
QString rawValue(ReviewStatus value);
QString rawValue(ColorLabel value);
QString rawValue(NamingField value);
QString rawValue(MissingPolicy value);
QString rawValue(PhotoGroupKind value);

QString title(MediaKind value);
QString title(ReviewStatus value);
QString title(ColorLabel value);
QString title(NamingField value);
QString title(MissingPolicy value);
QString title(PhotoGroupKind value);

/// The name of the symbol shown for a kind where a file has no thumbnail.
QString symbol(MediaKind value);
/// Where a naming field's value comes from.
QString sourceLabel(NamingField value);

// fromRaw<E>() and allCases<E>() are declared in EnumTable.h.

// ---- Records ----------------------------------------------------------------------------------------

struct Annotation {
    qint64 rating = 0;
    ColorLabel color = ColorLabel::None;
    ReviewStatus status = ReviewStatus::Unreviewed;
    QString note;
    /// Absent: never compared with the file's tags. Empty: the file has none.
    std::optional<QStringList> finderTags;
    bool humanModified = false;

    friend bool operator==(const Annotation &, const Annotation &) = default;
};

/// A virtual in/out range of a video, in ticks of 1/timeScale second.
struct VideoSegment {
    QString id = newIdentifier();
    QString title;
    qint64 startTicks = 0;
    qint64 endTicks = 0;
    qint32 timeScale = 60000;
    qint64 rating = 0;
    QString note;

    friend bool operator==(const VideoSegment &, const VideoSegment &) = default;
};

using Metadata = QMap<QString, QString>;

/// One indexed media file.
struct Asset {
    QString id = newIdentifier();
    QString path;
    MediaKind kind = MediaKind::Photo;
    qint64 size = 0;
    Metadata metadata;
    Annotation annotation;
    std::vector<VideoSegment> segments;
    std::optional<TimePoint> trashedAt;
    std::optional<QString> trashPath;
    std::optional<QString> issue;

    /// The file location of `path`.
    QUrl url() const;
    /// The last path component.
    QString filename() const;
    /// The cleaned path without its extension, in NFC: files that differ only in extension share it.
    QString pairKey() const;

    friend bool operator==(const Asset &, const Asset &) = default;
};

/// Whether the two are equal with every time point bit for bit (0 and -0 differ): whether they encode to the
/// same bytes. Much faster than `==` for copies that still share their texts.
bool identical(const Asset &a, const Asset &b);

/// The kind of a file from its extension; nullopt when the file is not supported.
std::optional<MediaKind> detectMediaKind(const QString &path);

/// Identity and change stamp of a path, taken without following symbolic links.
struct FileFingerprint {
    qint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanoseconds = 0;

    /// Throws "文件离线或不可读：<path>" when the status cannot be taken.
    static FileFingerprint read(const QString &path);

    friend bool operator==(const FileFingerprint &, const FileFingerprint &) = default;
};

/// A naming rule.
struct NamingTemplate {
    std::vector<NamingField> fields { NamingField::CaptureDate, NamingField::Custom, NamingField::Sequence };
    QString custom;
    QString separator = QStringLiteral("_");
    qint64 start = 1;
    qint64 digits = 4;
    MissingPolicy missing = MissingPolicy::Block;

    /// Texts compare under canonical equivalence.
    friend bool operator==(const NamingTemplate &a, const NamingTemplate &b);
};

/// A named set of photos shown and compared together.
struct PhotoGroup {
    QString id;
    PhotoGroupKind kind = PhotoGroupKind::Manual;
    QString title;
    QStringList assetIDs;

    friend bool operator==(const PhotoGroup &, const PhotoGroup &) = default;
};

/// One work project, stored whole as a JSON payload.
struct Project {
    QString id = newIdentifier();
    QString name;
    QStringList roots;
    std::vector<Asset> assets;
    bool lightroomImported = false;
    std::optional<QString> selectedID;
    std::optional<QStringList> importSourcePaths;
    std::optional<std::vector<PhotoGroup>> photoGroups;
    std::optional<QStringList> suppressedGroupIDs;
    std::optional<TimePoint> archivedAt;
    NamingTemplate template_;
    TimePoint createdAt = now();

    /// Texts of the naming rule compare under canonical equivalence, as NamingTemplate's own comparison does.
    friend bool operator==(const Project &, const Project &) = default;
};

/// The normalised paths chosen for an import and the project name they propose.
struct WorkspaceImportSelection {
    QStringList paths;
    QString name;
    bool foldersOnly = false;

    /// Builds the selection from chosen paths; throws the file system's error for an item that cannot be
    /// examined (for instance one deleted after it was chosen). A symbolic link that leads nowhere counts as an
    /// item that is not a folder.
    static WorkspaceImportSelection make(const QStringList &chosenPaths);
    /// Whether the project was imported from this same selection.
    bool matches(const Project &project) const;
};

/// The path with every symbolic link resolved (realpath); nullopt when it does not exist or cannot be examined.
std::optional<QString> realPath(const QString &path);
/// The standardized path whose parent folder is resolved through symbolic links (left as it is when that
/// fails); the last component is never followed. Two spellings of one file give the same text.
QString canonicalSourcePath(const QString &path);
/// The standardized path with symbolic links resolved in every component, as far as the path exists; the
/// form a chosen import item is recognised by.
QString resolvedPath(const QString &path);

// ---- JSON ------------------------------------------------------------------------------------------
// Readers throw TalvexError naming the first problem; writers refuse NaN, infinity and unpaired surrogates.

nlohmann::json toJson(const Annotation &value);
nlohmann::json toJson(const VideoSegment &value);
nlohmann::json toJson(const Asset &value);
nlohmann::json toJson(const FileFingerprint &value);
nlohmann::json toJson(const NamingTemplate &value);
nlohmann::json toJson(const PhotoGroup &value);
nlohmann::json toJson(const Project &value);

Annotation annotationFromJson(const nlohmann::json &json);
VideoSegment videoSegmentFromJson(const nlohmann::json &json);
Asset assetFromJson(const nlohmann::json &json);
FileFingerprint fileFingerprintFromJson(const nlohmann::json &json);
NamingTemplate namingTemplateFromJson(const nlohmann::json &json);
PhotoGroup photoGroupFromJson(const nlohmann::json &json);
Project projectFromJson(const nlohmann::json &json);

} // namespace Talvex

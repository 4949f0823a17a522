#pragma once

#include <array>
#include <chrono>
#include <optional>

#include <QString>
#include <QStringList>
#include <QStringView>

#include <nlohmann/json_fwd.hpp>

#include "Models.h"

namespace Talvex
{

/// One queued rating write, kept in the rating outbox under `key()`.
struct RatingWriteJob {
    QString id = newIdentifier();
    QString projectID;
    /// A full copy of the asset; its annotation's rating is the one to write.
    Asset asset;

    /// `projectID`, ":" and the asset's id: the outbox keeps one job per key.
    QString key() const;

    friend bool operator==(const RatingWriteJob &, const RatingWriteJob &) = default;
};

/// The outcome of one rating write.
struct RatingWriteResult {
    QString assetID;
    /// The asset's path as stored.
    QString source;
    /// The file that holds the rating: the sidecar or the photo itself.
    QString target;
    qint64 rating = 0;
    /// The kept copy of the target as it was before the first write; absent when the target did not exist
    /// or nothing was written.
    std::optional<QString> backup;
    /// False when the target already held the rating and nothing was touched.
    bool changed = false;

    friend bool operator==(const RatingWriteResult &, const RatingWriteResult &) = default;
};

nlohmann::json toJson(const RatingWriteJob &value);
nlohmann::json toJson(const RatingWriteResult &value);
/// Throws TalvexError unless "id", "projectID" and "asset" are present with their types.
RatingWriteJob ratingWriteJobFromJson(const nlohmann::json &json);
/// Throws TalvexError unless every key but the optional "backup" is present with its type.
RatingWriteResult ratingWriteResultFromJson(const nlohmann::json &json);

// Copies an asset's star rating into the files themselves through ExifTool: into an XMP sidecar for RAW
// photos, into the embedded XMP rating for the other photo formats. The user's file is only ever replaced by
// a checked copy, after a backup of its first state and a journal entry.
namespace RatingMetadataWriter
{

/// Lower-cased extensions whose rating goes into an XMP sidecar beside the photo.
inline constexpr std::array<QStringView, 10> raw { u"arw", u"cr2", u"cr3", u"nef", u"nrw", u"raf", u"orf", u"rw2",
    u"pef", u"srw" };
/// Lower-cased extensions whose rating goes into the photo file itself.
inline constexpr std::array<QStringView, 8> embedded { u"jpg", u"jpeg", u"heic", u"heif", u"png", u"tif", u"tiff",
    u"dng" };

/// The interpreter every tool run goes through.
inline constexpr QStringView kInterpreter = u"/usr/bin/perl";

/// How long a tool run may take before it is asked to stop, and how long it then has before it is killed.
struct Watchdog {
    std::chrono::milliseconds delay { std::chrono::seconds(120) };
    std::chrono::milliseconds killGrace { std::chrono::seconds(5) };
};

/// The places the tool is looked for, in order of preference: "ExifTool/exiftool" in the resource folder
/// (only when there is one), "vendor/ExifTool/exiftool" in the executable's folder (only when it is known;
/// never the working folder), "/usr/local/bin/exiftool", "/opt/homebrew/bin/exiftool", "/usr/bin/exiftool".
QStringList toolCandidates(
    const std::optional<QString> &resourceFolder, const std::optional<QString> &executableFolder);
/// The candidates of this process: its resource folder is "share/VorniqTalvex" beside the executable's
/// folder, when that folder exists; without an application object neither folder is known.
QStringList toolCandidates();

/// The first candidate that exists and is readable (it need not be executable: perl runs it).
/// Throws "缺少评级元数据写入组件。请使用完整应用包。" when there is none.
QString toolURL(const QStringList &candidates);
/// `toolURL(toolCandidates())`.
QString toolURL();

/// Runs "/usr/bin/perl" with `tool`, "-config", "" and `arguments`, standard output and error merged in
/// one pipe, without PERL5OPT, PERL5LIB or PERLLIB in its environment. Returns the output decoded as UTF-8
/// (invalid bytes become U+FFFD) and trimmed.
/// Throws the system's error when perl cannot be started, and "评级元数据写入失败：" followed by the first
/// 1500 characters of the untrimmed output when the tool exits with a non-zero status or is ended by a
/// signal. A run still going after `watchdog.delay` gets SIGTERM, and SIGKILL `watchdog.killGrace` later.
QString run(const QStringList &arguments, const QString &tool, const Watchdog &watchdog = {});

/// The XMP star rating of a file as the tool reports it (values outside 0 to 5 included), or nullopt when
/// it has none or prints something that is not a whole number. An empty ".xmp" file has none (the tool
/// refuses to read it). Without `tool`, `toolURL()` is used. Throws what `toolURL` and `run` throw.
std::optional<qint64> readRating(const QString &path, const std::optional<QString> &tool = std::nullopt);

/// The file that holds the asset's rating: the photo itself for the embedded formats; for RAW formats the
/// sidecar in the photo's folder whose name is the photo's without extension (exact case) and whose
/// extension is "xmp" in any case, or a new "<name>.xmp" when there is none.
/// Throws "存在多份同名 XMP，请先处理大小写重复：<file name>" for several such sidecars,
/// "此格式暂不支持写入 Lightroom 星级：<file name>" for any other extension, and the system's error when
/// the folder cannot be listed.
QString target(const Asset &asset);

/// Writes the asset's rating into its target and proves it by reading it back. Keeps under `support` a
/// one-time copy of an existing target ("MetadataBackups/<digest>/original.<ext>") and a journal of the
/// commit ("MetadataWrites/<id>.json"). The target is replaced only by a checked temporary copy, and only
/// when neither the photo nor the target changed meanwhile; the temporary copy keeps the target's owner, mode
/// and extended attributes (taken again just before the commit, so tags given meanwhile stay) and is always
/// removed. A target that already holds the rating is left alone (`changed` false). Every tool run is guarded
/// by `watchdog`. Throws TalvexError with a ready-to-show message or the system's error; the target is then
/// as it was.
RatingWriteResult write(const Asset &asset, const QString &support, const std::optional<QString> &tool = std::nullopt,
    const Watchdog &watchdog = {});

} // namespace RatingMetadataWriter

} // namespace Talvex

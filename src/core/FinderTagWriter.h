#pragma once

#include <array>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include "Models.h"

// Finder colour tags of a file, kept in the same extended attributes the Finder uses, so that a drive shared
// with macOS keeps its colours: the tag list is a property list of texts, each colour tag being
// its name, a line feed and the colour's Finder number.
namespace Talvex::FinderTagWriter
{

/// The attribute holding the tag texts as a property list (any format is read).
inline constexpr char kTagsAttribute[] = "user.com.apple.metadata:_kMDItemUserTags";
/// The 32-byte attribute whose byte 9 carries the label number in bits 1 to 3.
inline constexpr char kFinderInfoAttribute[] = "user.com.apple.FinderInfo";
/// The largest tag attribute that is read; anything larger is refused whole.
inline constexpr qint64 kMaximumTagBytes = 1048576;

/// The seven colours in the Finder's order; every search from a number or a name to a colour follows it.
inline constexpr std::array<ColorLabel, 7> standardOrder { ColorLabel::Red, ColorLabel::Orange, ColorLabel::Yellow,
    ColorLabel::Green, ColorLabel::Blue, ColorLabel::Purple, ColorLabel::Gray };

/// The Finder's number of a colour: none 0, gray 1, green 2, purple 3, blue 4, yellow 5, red 6, orange 7.
int number(ColorLabel color);

/// One entry per colour shortcut slot (one to seven): the colour a favourite tag names, or nullopt for a favourite
/// that names no colour. Without favourites, the seven colours of `standardOrder`. Never fails.
std::vector<std::optional<ColorLabel>> shortcutColors();

/// The Finder's favourite tag names in the Finder's order, read afresh from the settings key "FavoriteTagNames";
/// empty when the key is missing or does not hold texts.
QStringList favoriteTagNames();

/// The tag texts of the file at `path` in stored order, read without following a symbolic link. A file without
/// the attribute, with an empty one, or on a file system without extended attributes has none. Throws
/// "无法读取 Finder 标签（<errno>）：<file name>" when the attribute cannot be read, "Finder 标签数据过大，停止处理。"
/// above 1 MiB, and "Finder 标签读取失败或格式异常，保留原标签。" when the data is not a property list holding an
/// array of texts or changed size while being read.
QStringList tags(const QString &path);

/// The file's label number (0 to 7) from its Finder information, read without following a symbolic link; 0 when
/// it has none. Throws the system's error when the attribute cannot be read.
int labelNumber(const QString &path);

/// The file's colour: the first tag whose last line is the Finder number of a colour, else the label number;
/// `ColorLabel::None` when neither names a colour. Throws what `tags` and `labelNumber` throw.
ColorLabel primaryColor(const QString &path);
/// The same for a file whose tags are already read; reads only the label number, and only when no tag names a
/// colour.
ColorLabel primaryColor(const QStringList &tags, const QString &path);

/// The colour an accepted colour name denotes after lower-casing (English and Chinese names; no trimming);
/// nullopt for any other text.
std::optional<ColorLabel> namedColor(const QString &text);

/// The tag name written for a colour: the first favourite naming it, exactly as stored, else its Chinese title.
QString tagName(ColorLabel color);

} // namespace Talvex::FinderTagWriter

namespace Talvex
{

/// One queued Finder tag write, kept in the Finder tag outbox under `key()`.
struct FinderTagJob {
    QString id = newIdentifier();
    QString projectID;
    QString assetID;
    /// The file whose tags are written: the asset's path when the job was made.
    QString path;
    /// The colour the file shows afterwards; none removes it.
    ColorLabel color = ColorLabel::None;
    /// Drop every existing tag, not only the colour tags.
    bool clearAll = false;
    /// When present, exactly the tag list to write (the label number still follows `color`).
    std::optional<QStringList> restoreTags;

    /// A job with a new id for the asset's path and its annotation's colour.
    static FinderTagJob make(const QString &projectID, const Asset &asset, bool clearAll = false,
        std::optional<QStringList> restoreTags = std::nullopt);

    /// `projectID`, ":" and `assetID`: the outbox keeps one job per key, the newest.
    QString key() const;

    friend bool operator==(const FinderTagJob &, const FinderTagJob &) = default;
};

/// "restoreTags" is left out when absent.
nlohmann::json toJson(const FinderTagJob &value);
/// Throws TalvexError unless every key but the optional "restoreTags" is present with its type; unknown keys are
/// ignored.
FinderTagJob finderTagJobFromJson(const nlohmann::json &json);

} // namespace Talvex

namespace Talvex::FinderTagWriter
{

/// Writes the job's tag list and label number to its file and returns the colour the file shows afterwards.
/// Colour tags (by number or by colour name on their first line) are replaced by the job's colour tag; other tags
/// are kept unless `clearAll`; `restoreTags` replaces the whole list. Throws
/// "标签源离线或为符号链接，停止写入。" for anything but a regular file (a symbolic link included), the messages of
/// `tags` when the current tags cannot be read (a damaged attribute is never overwritten),
/// "Finder 标签写入失败（<errno>）；请检查 NAS 标签支持及写入权限。" when the attribute cannot be written,
/// "Finder 标签写入校验失败，请重试。" when the tags read back differ, and the system's error otherwise. Nothing is
/// undone once the attribute has been written.
ColorLabel write(const FinderTagJob &job);

} // namespace Talvex::FinderTagWriter

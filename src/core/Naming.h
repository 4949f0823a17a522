#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include "FileSystem.h"
#include "Models.h"

namespace Talvex
{

/// One previewed name; also a row of the mapping exports.
struct NamingRow {
    QString assetID;
    QString oldPath;
    QString newName;
    std::optional<QString> newPath;
    QStringList warnings;
    QStringList errors;
    qint64 rating = 0;
    QString color;
    QString status;
    std::vector<VideoSegment> segments;

    /// Warnings never make a row invalid.
    bool valid() const { return errors.isEmpty(); }

    friend bool operator==(const NamingRow &, const NamingRow &) = default;
};

nlohmann::json toJson(const NamingRow &value);
NamingRow namingRowFromJson(const nlohmann::json &json);

namespace NamingEngine
{
/// One proposed name per asset, in asset order, with warnings for fields that have no value and errors for
/// everything that stops a name from being used (blocking missing fields, an empty base name, file-name
/// rules, clashes inside the batch, RAW+JPEG partners named differently). Reads no file; never fails.
std::vector<NamingRow> preview(
    const std::vector<Asset> &assets, const NamingTemplate &rule, const QString &projectName);

/// What previews work out from each asset alone (its split file name, its pair key, its date and duration values)
/// and from the order of the assets (their sequence numbers and RAW+JPEG partners), kept between previews so that
/// a rule edit redoes only the work that depends on the rule. A kept value is used only while what it was made
/// from (the asset's id, path, kind and metadata text, the ids in order) is unchanged. Serves one caller at a time.
class PreviewCache
{
public:
    PreviewCache();
    ~PreviewCache();
    PreviewCache(const PreviewCache &) = delete;
    PreviewCache &operator=(const PreviewCache &) = delete;

private:
    struct Data;
    std::unique_ptr<Data> m_data;

    friend std::vector<NamingRow> preview(std::span<const Asset *const> assets, const NamingTemplate &rule,
        const QString &projectName, PreviewCache &cache);
};

/// The same rows as `preview` above, for assets held elsewhere, with the work that does not depend on the rule
/// taken from `cache` where it still holds, and kept there for the next preview.
std::vector<NamingRow> preview(
    std::span<const Asset *const> assets, const NamingTemplate &rule, const QString &projectName, PreviewCache &cache);

/// The name-mapping table: byte-order mark, header, one line per row or per video segment, every line ended
/// by CR LF and every data field quoted. Store it as UTF-8.
QString csv(const std::vector<NamingRow> &rows);
} // namespace NamingEngine

/// One file to deliver: the source's absolute path and the copy's file name inside the delivery folder.
struct CopyEntry {
    QString source;
    QString name;

    friend bool operator==(const CopyEntry &, const CopyEntry &) = default;
};

nlohmann::json toJson(const CopyEntry &value);
CopyEntry copyEntryFromJson(const nlohmann::json &json);

namespace SafeDelivery
{
/// One entry per row (old path as source, new name as name), then the rows' XMP and ACR sidecars, each
/// source once. Throws "命名预检未通过" for no rows or a row with errors, and the system's error for a
/// folder that cannot be listed.
std::vector<CopyEntry> entries(const std::vector<NamingRow> &rows);

/// Every check that can be made before copying, in order; throws the first failure: no entries, a target
/// that is not a writable real folder, a name that is invalid or clashes (with another entry or with a
/// name already in the target), a source that is not a readable regular file, a path over 999 bytes, too
/// little free space. A target that cannot be examined fails with the system's error.
void preflight(const std::vector<CopyEntry> &entries, const QString &targetFolder);

/// Called after each committed copy with the entries done and the total.
using Progress = std::function<void(qint64 done, qint64 total)>;

/// Runs the preflight, then copies every entry into a new folder "澄拣交付-<UUID>" in the target: each to a
/// temporary name, verified by SHA-256 against its source (which must not change meanwhile), committed by a
/// rename that never replaces, with the journal ".talvex-journal.json" (each step a line of the log beside it,
/// the journal written whole at the start and at the end); then writes
/// "命名映射.csv" and "命名映射.json" of `rows` with their delivered paths. Returns the delivery folder.
/// Preflight errors and a folder or first journal that cannot be made pass on unchanged; every later
/// failure stops the delivery, keeps what was done, and throws "交付未全部完成；原片保留。已完成副本和日志："
/// with the folder, a line feed and the reason. Sources are never changed.
QString copy(const std::vector<CopyEntry> &entries, const std::vector<NamingRow> &rows, const QString &targetFolder,
    const Progress &progress);
} // namespace SafeDelivery

} // namespace Talvex

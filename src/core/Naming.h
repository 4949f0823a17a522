#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
/// NFC, then the locale-independent lower-case mapping: names clash when these are equal.
QString canonical(const QString &name);
/// The problems of a file name as ready-to-show messages, in rule order; empty when the name is acceptable.
QStringList validateName(const QString &name);
} // namespace NamingEngine

namespace SafeDelivery
{
/// SHA-256 of the whole file as 64 lower-case hex digits, read in 1 MiB blocks.
/// Throws the system's error (with the path) when the file cannot be opened or read.
QString hash(const QString &path);
} // namespace SafeDelivery

} // namespace Talvex

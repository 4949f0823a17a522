#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "EnumTable.h"
#include "Foundation.h"

// Strict JSON reading and safe writing shared by every persisted record: a required key must be present
// with its exact type, an integer must be whole and in range, absent optionals are left out, and a
// document that cannot be written faithfully (NaN, infinity, unpaired surrogates) is refused.
namespace Talvex::Json
{

/// Parses JSON text; throws TalvexError when it is not valid JSON (or not valid UTF-8).
nlohmann::json parse(const QByteArray &bytes);
/// Compact text. Throws TalvexError for NaN, infinity or text that is not valid UTF-8, before anything is
/// written.
QByteArray compact(const nlohmann::json &json);
/// Text indented by two spaces with sorted keys. Throws as `compact`.
QByteArray pretty(const nlohmann::json &json);

/// The value under `key`; throws when the document is not an object or the key is missing or null.
const nlohmann::json &required(const nlohmann::json &object, const char *key);
/// The value under `key`, or nullptr when it is missing or null.
const nlohmann::json *optional(const nlohmann::json &object, const char *key);

/// The text of a JSON string, every character kept (a U+FEFF that begins it too); throws for any other value.
QString string(const nlohmann::json &value, const char *key);
qint64 int64(const nlohmann::json &value, const char *key);
quint64 uint64(const nlohmann::json &value, const char *key);
qint32 int32(const nlohmann::json &value, const char *key);
bool boolean(const nlohmann::json &value, const char *key);
double number(const nlohmann::json &value, const char *key);
QStringList stringList(const nlohmann::json &value, const char *key);

// Readers of a required key of an object.
QString requiredString(const nlohmann::json &object, const char *key);
qint64 requiredInt64(const nlohmann::json &object, const char *key);
quint64 requiredUInt64(const nlohmann::json &object, const char *key);
qint32 requiredInt32(const nlohmann::json &object, const char *key);
bool requiredBool(const nlohmann::json &object, const char *key);
double requiredNumber(const nlohmann::json &object, const char *key);
QStringList requiredStringList(const nlohmann::json &object, const char *key);

// Readers of an optional key: nullopt when missing or null, a throw when present with the wrong type.
std::optional<QString> optionalString(const nlohmann::json &object, const char *key);
std::optional<double> optionalNumber(const nlohmann::json &object, const char *key);
std::optional<QStringList> optionalStringList(const nlohmann::json &object, const char *key);

/// The enumeration case under a required key; throws for a raw value that is not one of its cases.
template <typename E> E requiredEnum(const nlohmann::json &object, const char *key)
{
    const QString raw = requiredString(object, key);
    if (const auto value = fromRaw<E>(raw))
        return *value;
    throw TalvexError(QStringLiteral("数据字段取值无效：") + QString::fromUtf8(key) + QStringLiteral(" = ") + raw);
}

/// The elements of a required array, each read by `read`.
template <typename T>
std::vector<T> requiredArray(
    const nlohmann::json &object, const char *key, const std::function<T(const nlohmann::json &)> &read)
{
    const nlohmann::json &array = required(object, key);
    if (!array.is_array())
        throw TalvexError(QStringLiteral("数据字段类型错误：") + QString::fromUtf8(key));
    std::vector<T> result;
    result.reserve(array.size());
    for (const nlohmann::json &element : array)
        result.push_back(read(element));
    return result;
}

/// A JSON string of the text; throws for an unpaired surrogate.
nlohmann::json text(const QString &value);
/// A JSON array of the texts; throws for an unpaired surrogate.
nlohmann::json textArray(const QStringList &values);

} // namespace Talvex::Json

/*
 * Reads and writes the JSON used by persisted records, with strict checks both ways. To read, a
 * caller parses the bytes, fetches a member with required or optional (an explicit null counts as
 * absent), then converts it with a typed reader such as int64 or string; any mismatch throws
 * TalvexError naming the key. The required* and optional* helpers combine those two steps. To
 * write, QStrings become JSON strings through text and textArray, and compact or pretty go through
 * dump, which checks the whole tree for non-finite numbers before producing any text.
 */
#include "JsonCodec.h"

#include <cmath>
#include <limits>

namespace Talvex::Json
{

namespace
{

// All readers report failures through these two helpers, so the message carries the caller's key
// even for a nested element: stringList passes its own key for each element it reads.
[[noreturn]] void throwMissing(const char *key)
{
    throw TalvexError(QStringLiteral("数据缺少必需字段：") + QString::fromUtf8(key));
}

[[noreturn]] void throwWrongType(const char *key)
{
    throw TalvexError(QStringLiteral("数据字段类型错误：") + QString::fromUtf8(key));
}

// NaN and infinity would be written as null, silently turning a required number into a missing one.
void requireFinite(const nlohmann::json &json)
{
    // Walks the whole tree depth-first, so a NaN inside an array inside an object is still found.
    // Only float numbers can be non-finite; all other leaves return at once.
    switch (json.type()) {
    case nlohmann::json::value_t::number_float:
        if (!std::isfinite(json.get<double>()))
            throw TalvexError(QStringLiteral("数据无法保存：数值不是有限数"));
        return;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
        // Iterating an object yields its member values, not its keys, so every member value is
        // checked.
        for (const nlohmann::json &element : json)
            requireFinite(element);
        return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        return;
    }
}

QByteArray dump(const nlohmann::json &json, int indent)
{
    // The check runs before dumping, so a refused document produces no partial text.
    requireFinite(json);
    try {
        // The strict error handler makes dump throw on a string that is not valid UTF-8 instead of
        // replacing bytes; that throw becomes TalvexError below. With ensure_ascii false,
        // non-ASCII text is written as raw UTF-8.
        const std::string text = json.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
        return QByteArray(text.data(), qsizetype(text.size()));
    } catch (const nlohmann::json::exception &) {
        throw TalvexError(QStringLiteral("数据无法保存：文本不是有效的 UTF-8"));
    }
}

// A whole double within [low, high) converts exactly; anything else is not an integer of that range.
bool isWholeIn(double value, double low, double high)
{
    // Example with low 0 and high 2^64: 3.0 passes, 3.5 fails the trunc test, -1.0 fails the low
    // bound, and 2^64 fails because the high bound is exclusive. The bounds callers pass are one
    // past each type's maximum, which a double can hold exactly.
    return std::isfinite(value) && std::trunc(value) == value && value >= low && value < high;
}

} // namespace

nlohmann::json parse(const QByteArray &bytes)
{
    try {
        // Parses straight from the byte range. nlohmann throws on malformed text or invalid UTF-8
        // in a string, and its message is kept in the TalvexError.
        return nlohmann::json::parse(bytes.cbegin(), bytes.cend());
    } catch (const nlohmann::json::exception &error) {
        throw TalvexError(QStringLiteral("数据不是有效的 JSON：") + QString::fromUtf8(error.what()));
    }
}

// An indent of -1 tells nlohmann to write no newlines or indentation.
QByteArray compact(const nlohmann::json &json) { return dump(json, -1); }

QByteArray pretty(const nlohmann::json &json)
{
    // nlohmann's default object keeps its keys sorted, so indenting is all that is left to do.
    return dump(json, 2);
}

const nlohmann::json &required(const nlohmann::json &object, const char *key)
{
    // A non-object here means the parent value has the wrong type. The key is still the one
    // reported.
    if (!object.is_object())
        throwWrongType(key);
    const auto found = object.find(key);
    // An explicit null counts as missing, consistent with writers that leave unset optionals out.
    if (found == object.end() || found->is_null())
        throwMissing(key);
    return *found;
}

// Same lookup as required, but absence is not an error. The returned pointer points into `object`
// and is valid only as long as `object` is.
const nlohmann::json *optional(const nlohmann::json &object, const char *key)
{
    if (!object.is_object())
        throwWrongType(key);
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

QString string(const nlohmann::json &value, const char *key)
{
    if (!value.is_string())
        throwWrongType(key);
    // get_ref avoids copying the std::string. Its bytes reach Text::fromUtf8 as a view.
    const auto &text = value.get_ref<const std::string &>();
    return Text::fromUtf8(QByteArrayView(text.data(), qsizetype(text.size())));
}

qint64 int64(const nlohmann::json &value, const char *key)
{
    // Parsed non-negative integers are stored as number_unsigned, so the range check belongs here:
    // 9223372036854775808, one past qint64's maximum, is a type error rather than a wrapped
    // negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            throwWrongType(key);
        return qint64(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // A float such as 42.0 is accepted when it is whole and in range. 42.5 or 1e19 is a type
    // error.
    if (value.is_number_float() && isWholeIn(value.get<double>(), -9223372036854775808.0, 9223372036854775808.0))
        return qint64(value.get<double>());
    // Strings, booleans, null, arrays and objects all end here.
    throwWrongType(key);
}

quint64 uint64(const nlohmann::json &value, const char *key)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // A negative signed value such as -1 is rejected instead of wrapping to the top of the
    // unsigned range.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0)
            throwWrongType(key);
        return quint64(number);
    }
    if (value.is_number_float() && isWholeIn(value.get<double>(), 0.0, 18446744073709551616.0))
        return quint64(value.get<double>());
    throwWrongType(key);
}

qint32 int32(const nlohmann::json &value, const char *key)
{
    // Reuses int64's type and whole-number checks, then narrows. For example, 3000000000 passes
    // int64 but fails the 32-bit bound.
    const qint64 number = int64(value, key);
    if (number < std::numeric_limits<qint32>::min() || number > std::numeric_limits<qint32>::max())
        throwWrongType(key);
    return qint32(number);
}

bool boolean(const nlohmann::json &value, const char *key)
{
    if (!value.is_boolean())
        throwWrongType(key);
    return value.get<bool>();
}

double number(const nlohmann::json &value, const char *key)
{
    // Accepts any number kind. An integer is converted to double, so magnitudes beyond 2^53 may be
    // rounded.
    if (!value.is_number())
        throwWrongType(key);
    return value.get<double>();
}

QStringList stringList(const nlohmann::json &value, const char *key)
{
    if (!value.is_array())
        throwWrongType(key);
    QStringList result;
    // Reserves the full length up front. If an element fails, the throw discards the partial list.
    result.reserve(qsizetype(value.size()));
    for (const nlohmann::json &element : value)
        result.append(string(element, key));
    return result;
}

// Each required reader does the lookup and then the typed read under the same key, so both
// missing-key and wrong-type errors name it.
QString requiredString(const nlohmann::json &object, const char *key) { return string(required(object, key), key); }

qint64 requiredInt64(const nlohmann::json &object, const char *key) { return int64(required(object, key), key); }

quint64 requiredUInt64(const nlohmann::json &object, const char *key) { return uint64(required(object, key), key); }

qint32 requiredInt32(const nlohmann::json &object, const char *key) { return int32(required(object, key), key); }

bool requiredBool(const nlohmann::json &object, const char *key) { return boolean(required(object, key), key); }

double requiredNumber(const nlohmann::json &object, const char *key) { return number(required(object, key), key); }

QStringList requiredStringList(const nlohmann::json &object, const char *key)
{
    return stringList(required(object, key), key);
}

std::optional<QString> optionalString(const nlohmann::json &object, const char *key)
{
    // A value that is present with the wrong type still throws. Only a missing or null key gives
    // nullopt.
    if (const nlohmann::json *value = optional(object, key))
        return string(*value, key);
    return std::nullopt;
}

std::optional<double> optionalNumber(const nlohmann::json &object, const char *key)
{
    if (const nlohmann::json *value = optional(object, key))
        return number(*value, key);
    return std::nullopt;
}

std::optional<QStringList> optionalStringList(const nlohmann::json &object, const char *key)
{
    if (const nlohmann::json *value = optional(object, key))
        return stringList(*value, key);
    return std::nullopt;
}

nlohmann::json text(const QString &value)
{
    // QString::toUtf8 would quietly replace an unpaired surrogate, storing something other than what we hold.
    if (!Text::isValidUnicode(value))
        throw TalvexError(QStringLiteral("数据无法保存：文本不是有效的 UTF-8"));
    // toStdString encodes as UTF-8. The validity check above means no replacement characters can
    // appear.
    return value.toStdString();
}

nlohmann::json textArray(const QStringList &values)
{
    // Starts as an explicit array so an empty list is written as [] rather than null.
    nlohmann::json array = nlohmann::json::array();
    for (const QString &value : values)
        array.push_back(text(value));
    return array;
}

} // namespace Talvex::Json

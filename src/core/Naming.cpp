#include "Naming.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "FileSystem.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// ---- Rows ------------------------------------------------------------------------------------------

nlohmann::json toJson(const NamingRow &value)
{
    nlohmann::json segments = nlohmann::json::array();
    for (const VideoSegment &segment : value.segments)
        segments.push_back(toJson(segment));
    nlohmann::json json {
        { "assetID", Json::text(value.assetID) },
        { "oldPath", Json::text(value.oldPath) },
        { "newName", Json::text(value.newName) },
        { "warnings", Json::textArray(value.warnings) },
        { "errors", Json::textArray(value.errors) },
        { "rating", value.rating },
        { "color", Json::text(value.color) },
        { "status", Json::text(value.status) },
        { "segments", std::move(segments) },
    };
    if (value.newPath)
        json["newPath"] = Json::text(*value.newPath);
    return json;
}

NamingRow namingRowFromJson(const nlohmann::json &json)
{
    return NamingRow {
        .assetID = Json::requiredString(json, "assetID"),
        .oldPath = Json::requiredString(json, "oldPath"),
        .newName = Json::requiredString(json, "newName"),
        .newPath = Json::optionalString(json, "newPath"),
        .warnings = Json::requiredStringList(json, "warnings"),
        .errors = Json::requiredStringList(json, "errors"),
        .rating = Json::requiredInt64(json, "rating"),
        .color = Json::requiredString(json, "color"),
        .status = Json::requiredString(json, "status"),
        .segments = Json::requiredArray<VideoSegment>(json, "segments", videoSegmentFromJson),
    };
}

// ---- File-name rules -------------------------------------------------------------------------------

namespace NamingEngine
{

namespace
{

bool isForbiddenCharacter(char32_t scalar)
{
    switch (QChar::category(scalar)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
        return true;
    default:
        break;
    }
    return std::u32string_view(U"<>:\"/\\|?*").find(scalar) != std::u32string_view::npos;
}

bool isReservedDeviceName(const QString &name)
{
    const qsizetype dot = name.indexOf(u'.');
    const QString stem = (dot < 0 ? name : name.left(dot)).toUpper();
    if (stem == u"CON"_s || stem == u"PRN"_s || stem == u"AUX"_s || stem == u"NUL"_s)
        return true;
    return stem.size() == 4 && (stem.startsWith(u"COM"_s) || stem.startsWith(u"LPT"_s)) && stem.at(3) >= u'1'
        && stem.at(3) <= u'9';
}

} // namespace

QString canonical(const QString &name) { return Text::nfc(name).toLower(); }

QStringList validateName(const QString &name)
{
    QStringList problems;
    if (name.isEmpty() || name == u"."_s || name == u".."_s)
        problems.append(u"文件名为空或无效"_s);
    const QList<uint> scalars = name.toUcs4();
    if (std::any_of(scalars.cbegin(), scalars.cend(), [](uint s) { return isForbiddenCharacter(char32_t(s)); }))
        problems.append(u"含跨平台非法字符"_s);
    if (name.endsWith(u' ') || name.endsWith(u'.'))
        problems.append(u"文件名不能以空格或点结尾"_s);
    if (isReservedDeviceName(name))
        problems.append(u"Windows保留名称"_s);
    if (name.toUtf8().size() > 240)
        problems.append(u"文件名超过240字节安全上限"_s);
    return problems;
}

} // namespace NamingEngine

// ---- Content hash ----------------------------------------------------------------------------------

namespace SafeDelivery
{

QString hash(const QString &path)
{
    const int fd = ::open(FileSystem::encodePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw TalvexError::fromErrno(errno, path);
    try {
        QString digest = FileSystem::hashDescriptor(fd, path);
        ::close(fd);
        return digest;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

} // namespace SafeDelivery

} // namespace Talvex

/*
 * Checks saved naming templates against fixed limits and turns them into JSON bytes and back,
 * either as one template file or as a whole library. Every encoder validates before it writes, so
 * it produces only documents its decoder accepts. Each decoder refuses oversized bytes before
 * parsing, then reads the document, then checks format or version, then validates every template.
 * A decoded single template gets a fresh id, while a library keeps its ids and must not repeat one
 * under NFC.
 */
#include "NamingTemplateFile.h"

#include <algorithm>

#include <QSet>
#include <QTextBoundaryFinder>

#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

constexpr auto kFormat = "vorniq-talvex.naming-template";
constexpr qint64 kVersion = 1;
// Byte limits are tested before parsing, so an oversized file is refused unread: 1 MiB for one
// template, 10 MiB for a library.
constexpr qsizetype kMaximumFileBytes = 1024 * 1024;
constexpr qsizetype kMaximumLibraryBytes = 10 * 1024 * 1024;
constexpr size_t kMaximumTemplates = 1000;
constexpr qsizetype kMaximumNameCharacters = 100;
constexpr qsizetype kMaximumCustomCharacters = 500;
constexpr qint64 kMaximumStart = 99999999;

const QString kInvalidTemplate = u"模板名称、字段、序号或分隔符无效。"_s;
const QString kInvalidLibrary = u"模板库版本或标识无效。"_s;

// User-perceived characters: an emoji with its modifiers or a letter with combining marks counts once.
qsizetype characterCount(const QString &text)
{
    // Counts the boundaries after position zero: for "ab" the finder stops at 1 and then at 2,
    // giving 2.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

bool hasRepeatedField(const std::vector<NamingField> &fields)
{
    // Sorts a copy so the caller's field order is kept; after sorting, any repeated field sits
    // next to its twin.
    std::vector<NamingField> sorted = fields;
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.cbegin(), sorted.cend()) != sorted.cend();
}

bool isAllowedSeparator(const QString &separator)
{
    // Only these four values pass; "__" or a tab is refused.
    return separator.isEmpty() || separator == u"_"_s || separator == u"-"_s || separator == u" "_s;
}

// Ids are compared as texts everywhere else in the system: under canonical composition.
bool hasSharedIds(const std::vector<SavedNamingTemplate> &templates)
{
    QSet<QString> seen;
    for (const SavedNamingTemplate &saved : templates) {
        // Two ids that differ only in composed versus decomposed form count as one.
        const QString id = Text::nfc(saved.id);
        if (seen.contains(id))
            return true;
        seen.insert(id);
    }
    return false;
}

} // namespace

nlohmann::json toJson(const SavedNamingTemplate &value)
{
    return nlohmann::json {
        { "id", Json::text(value.id) },
        { "name", Json::text(value.name) },
        { "template", toJson(value.template_) },
    };
}

SavedNamingTemplate savedNamingTemplateFromJson(const nlohmann::json &json)
{
    return SavedNamingTemplate {
        .id = Json::requiredString(json, "id"),
        .name = Json::requiredString(json, "name"),
        .template_ = namingTemplateFromJson(Json::required(json, "template")),
    };
}

namespace NamingTemplateFile
{

void validate(const SavedNamingTemplate &saved)
{
    const NamingTemplate &rule = saved.template_;
    // Emptiness is judged on the trimmed name but length on the name as given, so "   " fails
    // while " a " counts 3 characters.
    const bool valid = !saved.name.trimmed().isEmpty() && characterCount(saved.name) <= kMaximumNameCharacters
        && !rule.fields.empty() && !hasRepeatedField(rule.fields) && rule.digits >= 1 && rule.digits <= 8
        && rule.start >= 0 && rule.start <= kMaximumStart && characterCount(rule.custom) <= kMaximumCustomCharacters
        && isAllowedSeparator(rule.separator);
    if (!valid)
        throw TalvexError(kInvalidTemplate);
}

QByteArray encode(const SavedNamingTemplate &saved)
{
    validate(saved);
    return Json::pretty(nlohmann::json {
        { "format", kFormat },
        { "version", kVersion },
        { "template", toJson(saved) },
    });
}

SavedNamingTemplate decode(const QByteArray &bytes)
{
    if (bytes.size() > kMaximumFileBytes)
        throw TalvexError(u"模板文件超过1MB上限。"_s);
    // The template is read before format and version are compared, so a document with a broken
    // template fails there rather than with the format message.
    const nlohmann::json document = Json::parse(bytes);
    const QString format = Json::requiredString(document, "format");
    const qint64 version = Json::requiredInt64(document, "version");
    SavedNamingTemplate saved = savedNamingTemplateFromJson(Json::required(document, "template"));
    if (format != QString::fromUtf8(kFormat) || version != kVersion)
        throw TalvexError(u"不支持的命名模板格式或版本。"_s);
    validate(saved);
    // Importing the same file twice must give two templates, never one that replaces the other.
    saved.id = newIdentifier();
    return saved;
}

QByteArray encodeLibrary(const std::vector<SavedNamingTemplate> &templates)
{
    // The count is checked first, then every template, then shared ids, so the first rule broken
    // decides the message.
    if (templates.size() > kMaximumTemplates)
        throw TalvexError(u"模板库最多保存1000项。"_s);
    for (const SavedNamingTemplate &saved : templates)
        validate(saved);
    if (hasSharedIds(templates))
        throw TalvexError(kInvalidLibrary);
    nlohmann::json array = nlohmann::json::array();
    for (const SavedNamingTemplate &saved : templates)
        array.push_back(toJson(saved));
    return Json::compact(nlohmann::json {
        { "version", kVersion },
        { "templates", std::move(array) },
    });
}

std::vector<SavedNamingTemplate> decodeLibrary(const QByteArray &bytes)
{
    if (bytes.size() > kMaximumLibraryBytes)
        throw TalvexError(u"模板库超过大小限制。"_s);
    const nlohmann::json document = Json::parse(bytes);
    const qint64 version = Json::requiredInt64(document, "version");
    std::vector<SavedNamingTemplate> templates
        = Json::requiredArray<SavedNamingTemplate>(document, "templates", savedNamingTemplateFromJson);
    // All templates are decoded before the version is compared, so a structural error in any of
    // them surfaces first.
    if (version != kVersion || templates.size() > kMaximumTemplates || hasSharedIds(templates))
        throw TalvexError(kInvalidLibrary);
    for (const SavedNamingTemplate &saved : templates)
        validate(saved);
    return templates;
}

} // namespace NamingTemplateFile

} // namespace Talvex

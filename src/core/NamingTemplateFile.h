#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "Models.h"

namespace Talvex
{

/// A named, reusable naming rule.
struct SavedNamingTemplate {
    QString id;
    QString name;
    NamingTemplate template_;

    friend bool operator==(const SavedNamingTemplate &, const SavedNamingTemplate &) = default;
};

nlohmann::json toJson(const SavedNamingTemplate &value);
SavedNamingTemplate savedNamingTemplateFromJson(const nlohmann::json &json);

// The single template file a user exports and imports, and the library of every saved template. Both are
// read defensively: size first, then the document, then the format, then every template's rules.
namespace NamingTemplateFile
{

/// Throws "模板名称、字段、序号或分隔符无效。" unless: the trimmed name is not empty and the name has at
/// most 100 user-perceived characters; at least one field and none twice; digits 1…8; start 0…99999999;
/// custom text at most 500 characters; separator "_", "-", " " or empty. The id is not checked.
void validate(const SavedNamingTemplate &saved);

/// The template file of one template (id kept), pretty-printed with sorted keys. Throws when invalid.
QByteArray encode(const SavedNamingTemplate &saved);
/// The template of a template file under a new id. Throws for more than 1 MiB (unread), a document that
/// does not decode, another format or version, or an invalid template.
SavedNamingTemplate decode(const QByteArray &bytes);

/// The library document, compact. Throws for more than 1000 templates, an invalid template or two
/// templates sharing an id (a library that could not be read back must never be written).
QByteArray encodeLibrary(const std::vector<SavedNamingTemplate> &templates);
/// The templates of a library document in stored order. Throws for more than 10 MiB (unread), a document
/// that does not decode, another version, more than 1000 templates, shared ids or an invalid template.
std::vector<SavedNamingTemplate> decodeLibrary(const QByteArray &bytes);

} // namespace NamingTemplateFile

} // namespace Talvex

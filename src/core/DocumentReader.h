#pragma once

#include <QString>

#include "Models.h"

// The title and author a PDF or DOCX document states of itself.
namespace Talvex::MediaReader::Internal
{

/// The document information's title and author; throws "PDF元数据不可读" when the document cannot be read.
void readPdf(const QString &path, Metadata &metadata);

/// dc:title and dc:creator of the core properties part; throws when the archive or its part cannot be read.
void readDocx(const QString &path, Metadata &metadata);

} // namespace Talvex::MediaReader::Internal

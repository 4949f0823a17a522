// Every symbol name the views use is drawn, never the plain frame that stands in for a name the theme's table does
// not know. The names are read out of the views' sources, wherever a name is handed on as a symbol:
// - to a function or constructor whose parameter is `const QString &symbol` (or `icon`), in that place;
// - as a field named `symbol` of a record (in `Record { … }`, and in each row of a `Record table[] = { … }`);
// - returned by a function whose name ends in "symbol" or "Symbol".
// Names that reach the views through the review statuses and the media kinds are also taken from those functions
// over all their values.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "EnumTable.h"
#include "Models.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::StringLiterals;

namespace Talvex
{
namespace
{

// The source text without comments; string and character literals are kept whole.
QString withoutComments(const QString &source)
{
    QString kept;
    kept.reserve(source.size());
    for (qsizetype at = 0; at < source.size(); ++at) {
        const QChar c = source[at];
        if (c == u'"' || c == u'\'') {
            const qsizetype start = at;
            for (++at; at < source.size() && source[at] != c; ++at)
                if (source[at] == u'\\')
                    ++at;
            kept += source.mid(start, at - start + 1);
        } else if (source.mid(at, 2) == u"//"_s) {
            while (at < source.size() && source[at] != u'\n')
                ++at;
            kept += u'\n';
        } else if (source.mid(at, 2) == u"/*"_s) {
            const qsizetype end = source.indexOf(u"*/"_s, at + 2);
            at = end < 0 ? source.size() : end + 1;
        } else {
            kept += c;
        }
    }
    return kept;
}

// The arguments of the call whose opening bracket is at `open`, split at its top-level commas.
QStringList arguments(const QString &text, qsizetype open)
{
    QStringList found;
    int depth = 0;
    qsizetype start = open + 1;
    for (qsizetype at = open; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c == u'"' || c == u'\'') {
            for (++at; at < text.size() && text[at] != c; ++at)
                if (text[at] == u'\\')
                    ++at;
        } else if (c == u'(' || c == u'{' || c == u'[') {
            ++depth;
        } else if (c == u')' || c == u'}' || c == u']') {
            if (--depth == 0) {
                found << text.mid(start, at - start);
                return found;
            }
        } else if (c == u',' && depth == 1) {
            found << text.mid(start, at - start);
            start = at + 1;
        }
    }
    return found;
}

struct SymbolUse {
    QString name;
    QString where;
    // Drawn by the workbench's own glyphs (which hand the names they do not draw to the theme).
    bool glyph = false;
};

// Every symbol name the sources under `folder` (its subfolders included) hand to a function that takes one.
std::vector<SymbolUse> symbolUses(const QString &folder)
{
    std::map<QString, QString> sources;
    QDirIterator files(folder, { u"*.cpp"_s, u"*.h"_s }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
            sources[QFileInfo(file).fileName()] = withoutComments(QString::fromUtf8(file.readAll()));
    }

    // The functions and records that take a symbol, and the place of the symbol among their arguments or fields.
    std::map<QString, int> takers;
    static const QRegularExpression declaration(
        uR"((\w+)\s*(?:=\s*\[[^\]]*\]\s*)?\(([^;{}()]*?)\bconst QString &(?:symbol|icon)\b)"_s);
    static const QRegularExpression record(uR"(\bstruct\s+(\w+)\s*\{([^{}]*)\})"_s);
    static const QRegularExpression symbolField(uR"(\b(?:symbol|icon)\s*;)"_s);
    for (const auto &[file, text] : sources) {
        auto match = declaration.globalMatch(text);
        while (match.hasNext()) {
            const QRegularExpressionMatch found = match.next();
            takers[found.captured(1)] = int(found.captured(2).count(u','));
        }
        auto records = record.globalMatch(text);
        while (records.hasNext()) {
            const QRegularExpressionMatch found = records.next();
            const QString fields = found.captured(2);
            const QRegularExpressionMatch field = symbolField.match(fields);
            if (field.hasMatch())
                takers[found.captured(1)] = int(fields.left(field.capturedStart()).count(u';'));
        }
    }

    static const QRegularExpression literal(uR"re((?:\bu|QStringLiteral\()"([^"\\]*)")re"_s);
    static const QRegularExpression symbolName(uR"(^[a-z][a-z0-9]*(\.[a-z0-9]+)*$)"_s);
    std::vector<SymbolUse> uses;
    const auto collect = [&uses](const QString &text, const QString &where, bool glyph) {
        auto names = literal.globalMatch(text);
        while (names.hasNext()) {
            const QString name = names.next().captured(1);
            if (symbolName.match(name).hasMatch())
                uses.push_back({ name, where, glyph });
        }
    };
    for (const auto &[file, text] : sources) {
        for (const auto &[taker, place] : takers) {
            const bool glyph = taker.contains(u"Glyph"_s);
            // Calls, and records written out by their type.
            const QRegularExpression call(u"\\b"_s + taker + uR"(\s*[({])"_s);
            auto calls = call.globalMatch(text);
            while (calls.hasNext()) {
                const QStringList given = arguments(text, calls.next().capturedEnd() - 1);
                if (place < given.size())
                    collect(given[place], file + u": "_s + taker, glyph);
            }
            // Tables of records: every row of `Record name[] = { { … }, … }`.
            const QRegularExpression table(u"\\b"_s + taker + uR"(\s+\w+\s*\[\s*\]\s*=\s*\{)"_s);
            auto tables = table.globalMatch(text);
            while (tables.hasNext())
                for (const QString &row : arguments(text, tables.next().capturedEnd() - 1)) {
                    const qsizetype open = row.indexOf(u'{');
                    const QStringList given = open < 0 ? QStringList() : arguments(row, open);
                    if (place < given.size())
                        collect(given[place], file + u": "_s + taker + u"[]"_s, glyph);
                }
        }
        // What the functions named for a symbol return.
        static const QRegularExpression giver(uR"(\b\w*[sS]ymbol\s*\([^;{}()]*\)\s*(?:const\s*)?\{)"_s);
        auto givers = giver.globalMatch(text);
        while (givers.hasNext()) {
            const QRegularExpressionMatch found = givers.next();
            const QStringList body = arguments(text, found.capturedEnd() - 1);
            if (!body.isEmpty()) {
                static const QRegularExpression returned(uR"(\breturn\b[^;]*;)"_s);
                auto returns = returned.globalMatch(body.join(u','));
                while (returns.hasNext())
                    collect(returns.next().captured(0), file + u": "_s + found.captured(0).section(u'(', 0, 0), false);
            }
        }
    }
    return uses;
}

QImage painted(const QString &name, bool glyph)
{
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    if (glyph)
        drawGlyph(painter, QRectF(0, 0, 48, 48), name, Qt::black);
    else
        Theme::drawSymbol(painter, QRectF(0, 0, 48, 48), name, Qt::black);
    painter.end();
    return image;
}

int ink(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 96;
    return count;
}

TEST(SymbolTable, EverySymbolTheViewsUseIsDrawnNotThePlainFrame)
{
    const QString folder = QString::fromUtf8(TALVEX_SOURCE_DIRECTORY) + u"/ui"_s;
    ASSERT_TRUE(QDir(folder).exists()) << folder.toStdString();
    std::vector<SymbolUse> uses = symbolUses(folder);
    QStringList found;
    for (const SymbolUse &use : uses)
        found << use.name;
    // The reading finds what it is meant to find: a close button, a chip's remove button, glyphs, the sidebar's
    // page table, a folder's state and a status.
    for (const QString &expected : { u"xmark"_s, u"photo.on.rectangle.angled"_s, u"sparkles"_s, u"list.bullet"_s,
             u"folder"_s, u"externaldrive.badge.xmark"_s, u"circle.dotted"_s })
        EXPECT_TRUE(found.contains(expected)) << expected.toStdString();
    EXPECT_GT(found.size(), 60);

    for (const ReviewStatus status : allCases<ReviewStatus>())
        for (const bool glyph : { false, true })
            uses.push_back({ Theme::statusSymbol(status), u"Theme::statusSymbol"_s, glyph });
    for (const MediaKind kind : allCases<MediaKind>())
        uses.push_back({ symbol(kind), u"symbol(MediaKind)"_s, false });

    const QImage frame = painted(u"no.such.symbol"_s, false);
    Theme::forgetUnknownSymbolsDrawn();
    for (const SymbolUse &use : uses) {
        SCOPED_TRACE(QString(use.where + u" «"_s + use.name + u"»"_s).toStdString());
        const QImage image = painted(use.name, use.glyph);
        EXPECT_NE(image, frame);
        EXPECT_GT(ink(image), 8);
    }
    EXPECT_EQ(Theme::unknownSymbolsDrawn(), QStringList());
    Theme::forgetUnknownSymbolsDrawn();
}

} // namespace
} // namespace Talvex

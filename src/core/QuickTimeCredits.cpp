#include "QuickTimeCredits.h"

#include <memory>
#include <type_traits>

#include <QFile>
#include <QtEndian>

#include <iconv.h>

using namespace Qt::Literals::StringLiterals;

namespace Talvex::QuickTimeCredits
{

namespace
{

// A movie's metadata sits within its first few levels; counting boxes bounds the walk of a damaged or hostile
// file, and the size limit the memory of one text.
constexpr int kMaximumBoxes = 4096;
constexpr qint64 kMaximumTextAtom = 64 * 1024;

constexpr quint32 fourCc(const char (&code)[5])
{
    return (quint32(quint8(code[0])) << 24) | (quint32(quint8(code[1])) << 16) | (quint32(quint8(code[2])) << 8)
        | quint32(quint8(code[3]));
}

constexpr quint32 kAuthor = 0xa9617574; // "©aut"
constexpr quint32 kArtist = 0xa9415254; // "©ART"

struct Box {
    quint32 type = 0;
    qint64 contentStart = 0;
    qint64 end = 0;
};

struct IconvCloser {
    void operator()(iconv_t converter) const { iconv_close(converter); }
};

// Classic user-data texts under a Macintosh language code are in the Mac Roman encoding.
std::optional<QString> fromMacRoman(const QByteArray &bytes)
{
    iconv_t opened = iconv_open("UTF-8", "MACINTOSH");
    if (opened == iconv_t(-1))
        return std::nullopt;
    const std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> converter(opened);
    // Each Mac Roman byte becomes at most three UTF-8 bytes.
    QByteArray output(bytes.size() * 3, Qt::Uninitialized);
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char *out = output.data();
    size_t outLeft = size_t(output.size());
    if (iconv(converter.get(), &in, &inLeft, &out, &outLeft) == size_t(-1))
        return std::nullopt;
    output.truncate(output.size() - qsizetype(outLeft));
    return QString::fromUtf8(output);
}

// Texts end at their first NUL, as FFmpeg reads the other atoms.
QString untilNul(const QString &text)
{
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

class Walker
{
public:
    Walker(QFile &file, ReadBudget &budget)
        : m_file(file)
        , m_budget(budget)
    {
    }

    Credits credits(qint64 fileSize)
    {
        walk(0, fileSize, Level::Top);
        return m_credits;
    }

private:
    enum class Level { Top, Movie, UserData, Meta, ItemList };

    std::optional<Box> boxAt(qint64 position, qint64 end)
    {
        if (++m_boxes > kMaximumBoxes || end - position < 8 || !m_budget.spend(16, 2 * ReadBudget::kSystemCall)
            || !m_file.seek(position))
            return std::nullopt;
        const QByteArray header = m_file.read(8);
        if (header.size() != 8)
            return std::nullopt;
        Box box;
        box.type = qFromBigEndian<quint32>(header.constData() + 4);
        const quint64 size = qFromBigEndian<quint32>(header.constData());
        box.contentStart = position + 8;
        if (size == 1) {
            const QByteArray large = m_file.read(8);
            if (large.size() != 8)
                return std::nullopt;
            const quint64 largeSize = qFromBigEndian<quint64>(large.constData());
            box.contentStart += 8;
            if (largeSize < 16 || largeSize > quint64(end - position))
                return std::nullopt;
            box.end = position + qint64(largeSize);
        } else if (size == 0) {
            box.end = end; // to the end of its parent
        } else {
            if (size < 8 || size > quint64(end - position))
                return std::nullopt;
            box.end = position + qint64(size);
        }
        return box;
    }

    QByteArray content(const Box &box, qint64 from)
    {
        const qint64 length = box.end - from;
        if (length <= 0 || length > kMaximumTextAtom || !m_budget.spend(length, 2 * ReadBudget::kSystemCall)
            || !m_file.seek(from))
            return {};
        return m_file.read(length);
    }

    void walk(qint64 position, qint64 end, Level level)
    {
        while (position < end) {
            const std::optional<Box> box = boxAt(position, end);
            if (!box)
                return;
            enter(*box, level);
            position = box->end;
        }
    }

    void enter(const Box &box, Level level)
    {
        switch (level) {
        case Level::Top:
            if (box.type == fourCc("moov"))
                walk(box.contentStart, box.end, Level::Movie);
            return;
        case Level::Movie:
            if (box.type == fourCc("udta"))
                walk(box.contentStart, box.end, Level::UserData);
            else if (box.type == fourCc("meta"))
                enterMeta(box);
            return;
        case Level::UserData:
            if (box.type == fourCc("meta"))
                enterMeta(box);
            else if (box.type == kAuthor || box.type == kArtist)
                take(box.type, userDataText(box));
            return;
        case Level::Meta:
            if (box.type == fourCc("ilst"))
                walk(box.contentStart, box.end, Level::ItemList);
            return;
        case Level::ItemList:
            if (box.type == kAuthor || box.type == kArtist)
                take(box.type, itemText(box));
            return;
        }
    }

    // A "meta" box is a full box (version and flags before its children) in MPEG-4 files, a plain one in some
    // QuickTime files; its first child is the handler either way.
    void enterMeta(const Box &box)
    {
        if (!m_budget.spend(12, 2 * ReadBudget::kSystemCall) || !m_file.seek(box.contentStart))
            return;
        const QByteArray start = m_file.read(12);
        if (start.size() < 12)
            return;
        if (start.mid(4, 4) == "hdlr")
            walk(box.contentStart, box.end, Level::Meta);
        else if (start.mid(8, 4) == "hdlr")
            walk(box.contentStart + 4, box.end, Level::Meta);
    }

    // Classic user data: a 16-bit length and a 16-bit language code before the text. A Macintosh language code
    // (below 0x400, or unspecified) means Mac Roman, any other (packed ISO 639) UTF-8.
    std::optional<QString> userDataText(const Box &box)
    {
        const QByteArray bytes = content(box, box.contentStart);
        if (bytes.size() < 4)
            return std::nullopt;
        const quint16 length = qFromBigEndian<quint16>(bytes.constData());
        const quint16 language = qFromBigEndian<quint16>(bytes.constData() + 2);
        if (length > bytes.size() - 4)
            return std::nullopt;
        const QByteArray text = bytes.mid(4, length);
        if (language < 0x400 || language == 0x7fff)
            return fromMacRoman(text);
        return QString::fromUtf8(text);
    }

    // An item list entry: a "data" box with a type (1 is UTF-8 text) and a locale before the value.
    std::optional<QString> itemText(const Box &box)
    {
        const std::optional<Box> data = boxAt(box.contentStart, box.end);
        if (!data || data->type != fourCc("data"))
            return std::nullopt;
        const QByteArray bytes = content(*data, data->contentStart);
        if (bytes.size() < 8 || qFromBigEndian<quint32>(bytes.constData()) != 1)
            return std::nullopt;
        return QString::fromUtf8(bytes.mid(8));
    }

    void take(quint32 type, const std::optional<QString> &text)
    {
        if (!text)
            return;
        (type == kAuthor ? m_credits.author : m_credits.artist) = untilNul(*text);
    }

    QFile &m_file;
    ReadBudget &m_budget;
    Credits m_credits;
    int m_boxes = 0;
};

} // namespace

Credits read(const QString &path, ReadBudget &budget)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return Walker(file, budget).credits(file.size());
}

} // namespace Talvex::QuickTimeCredits

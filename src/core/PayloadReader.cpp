#include "PayloadReader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace Talvex::PayloadReader
{

namespace
{

using namespace std::string_view_literals;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence at `s` that does not start with an ASCII byte, by the ranges
// the strict parser accepts (no overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is none.
int sequenceLength(const unsigned char *s, const unsigned char *end)
{
    const auto in = [s, end](std::ptrdiff_t i, unsigned char low, unsigned char high) {
        return end - s > i && s[i] >= low && s[i] <= high;
    };
    const unsigned char lead = s[0];
    if (lead >= 0xC2 && lead <= 0xDF)
        return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0)
        return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xED)
        return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0)
        return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead == 0xF4)
        return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// As the strict reader makes a text: from the string's UTF-8 bytes, a U+FEFF that begins it kept, so that the
// encoder writes the very bytes back.
QString makeText(std::string_view bytes)
{
    return Text::fromUtf8(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

// Short texts repeated from asset to asset (metadata keys, camera and lens names, dimensions, enumeration
// values) are made once and shared: a payload of many photos otherwise holds thousands of copies of each. An
// open-addressed table with a cheap hash: this runs for most values of a large payload.
class SharedTexts
{
public:
    QString text(std::string_view bytes)
    {
        if (bytes.size() > kLongest)
            return makeText(bytes);
        if (m_slots.empty())
            m_slots.resize(kSlots);
        // FNV-1a.
        quint64 hash = 14695981039346656037ULL;
        for (const char c : bytes)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        // At most half the slots are ever taken, so the probing always ends at a free one.
        for (std::size_t i = hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
            Slot &slot = m_slots[i];
            if (!slot.taken) {
                QString made = makeText(bytes);
                if (m_taken < kSlots / 2) {
                    slot = Slot { true, hash, std::string(bytes), made };
                    ++m_taken;
                }
                return made;
            }
            if (slot.hash == hash && slot.bytes == bytes)
                return slot.text;
        }
    }

private:
    static constexpr std::size_t kLongest = 40;
    static constexpr std::size_t kSlots = 8192;
    struct Slot {
        bool taken = false;
        quint64 hash = 0;
        std::string bytes;
        QString text;
    };
    std::vector<Slot> m_slots;
    std::size_t m_taken = 0;
};

// Marks a key of an object as read; false when it was read before (the strict parser would keep the last).
bool firstTime(unsigned &seen, unsigned bit)
{
    if (seen & bit)
        return false;
    seen |= bit;
    return true;
}

// Every reading function returns false, leaving its output unspecified, where the text is not in the form this
// reader vouches for; the whole payload is then decoded the strict way.
//
// Besides, the reader notes where the text differs from what the encoder would write for the values read:
// space between tokens, keys out of the encoder's order (byte order of their UTF-8), a null (the encoder leaves
// absent values out), an escape the encoder does not write, a number written otherwise. Anything else it reads
// is written back by the encoder in the same bytes, so an asset's text without such a difference is its encoding.
class Reader
{
public:
    Reader(const char *begin, const char *end, const char *payload)
        : m_p(begin)
        , m_end(end)
        , m_payload(payload)
    {
    }

    std::optional<Project> document(Forms *forms)
    {
        std::optional<Project> project = projectObject();
        skipSpace();
        if (m_p != m_end)
            return std::nullopt;
        if (project && forms) {
            forms->assets = std::move(m_spans);
            forms->listBegin = m_listBegin;
            forms->listEnd = m_listEnd;
            forms->frameExact = m_exact;
        }
        return project;
    }

private:
    void skipSpace()
    {
        const char *const from = m_p;
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
        if (m_p != from)
            m_exact = false;
    }

    bool take(char c)
    {
        skipSpace();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word)
    {
        skipSpace();
        if (std::size_t(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    // Null stands for an absent optional value, which the encoder leaves out.
    bool null()
    {
        if (!literal("null"sv))
            return false;
        m_exact = false;
        return true;
    }

    // The UTF-8 bytes of a string, escapes resolved (into a scratch buffer, valid until the next string).
    // Escaped surrogates are left to the strict parser.
    bool rawString(std::string_view &bytes)
    {
        if (!take('"'))
            return false;
        const char *start = m_p;
        const char *segment = m_p;
        bool escaped = false;
        while (true) {
            while (m_p < m_end) {
                const auto c = static_cast<unsigned char>(*m_p);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
                    break;
                ++m_p;
            }
            if (m_p >= m_end)
                return false;
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"')
                break;
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                const int length = sequenceLength(
                    reinterpret_cast<const unsigned char *>(m_p), reinterpret_cast<const unsigned char *>(m_end));
                if (length == 0)
                    return false;
                m_p += length;
                continue;
            }
            if (!escaped) {
                m_unescaped.clear();
                escaped = true;
            }
            m_unescaped.append(segment, m_p - segment);
            if (!unescape())
                return false;
            segment = m_p;
        }
        if (escaped) {
            m_unescaped.append(segment, m_p - segment);
            bytes = std::string_view(m_unescaped.constData(), std::size_t(m_unescaped.size()));
        } else {
            bytes = std::string_view(start, std::size_t(m_p - start));
        }
        ++m_p;
        return true;
    }

    // At a backslash: appends what the escape stands for and steps over it.
    bool unescape()
    {
        if (m_end - m_p < 2)
            return false;
        const char kind = m_p[1];
        m_p += 2;
        switch (kind) {
        case '/':
            // The encoder writes a slash as it is.
            m_exact = false;
            [[fallthrough]];
        case '"':
        case '\\':
            m_unescaped.append(kind);
            return true;
        case 'b':
            m_unescaped.append('\b');
            return true;
        case 'f':
            m_unescaped.append('\f');
            return true;
        case 'n':
            m_unescaped.append('\n');
            return true;
        case 'r':
            m_unescaped.append('\r');
            return true;
        case 't':
            m_unescaped.append('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        if (m_end - m_p < 4)
            return false;
        unsigned code = 0;
        const auto [end, error] = std::from_chars(m_p, m_p + 4, code, 16);
        if (error != std::errc() || end != m_p + 4 || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // The encoder escapes only control characters this way (in lower-case digits), and those with a short
        // escape of their own by that.
        const bool shortEscape = code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t';
        if (code >= 0x20 || shortEscape || std::any_of(m_p, m_p + 4, [](char c) { return c >= 'A' && c <= 'F'; }))
            m_exact = false;
        m_p += 4;
        if (code < 0x80) {
            m_unescaped.append(char(code));
        } else if (code < 0x800) {
            m_unescaped.append(char(0xC0 | (code >> 6)));
            m_unescaped.append(char(0x80 | (code & 0x3F)));
        } else {
            m_unescaped.append(char(0xE0 | (code >> 12)));
            m_unescaped.append(char(0x80 | ((code >> 6) & 0x3F)));
            m_unescaped.append(char(0x80 | (code & 0x3F)));
        }
        return true;
    }

    bool string(QString &out)
    {
        std::string_view bytes;
        if (!rawString(bytes))
            return false;
        out = makeText(bytes);
        return true;
    }

    bool sharedString(QString &out)
    {
        std::string_view bytes;
        if (!rawString(bytes))
            return false;
        out = m_shared.text(bytes);
        return true;
    }

    bool optionalString(std::optional<QString> &out)
    {
        if (null()) {
            out.reset();
            return true;
        }
        QString value;
        if (!string(value))
            return false;
        out = std::move(value);
        return true;
    }

    template <typename E> bool enumeration(E &out)
    {
        QString raw;
        if (!sharedString(raw))
            return false;
        const std::optional<E> value = fromRaw<E>(raw);
        if (!value)
            return false;
        out = *value;
        return true;
    }

    bool boolean(bool &out)
    {
        if (literal("true"sv)) {
            out = true;
            return true;
        }
        if (literal("false"sv)) {
            out = false;
            return true;
        }
        return false;
    }

    // A number as JSON writes it; `integral` when it has neither fraction nor exponent.
    bool numberToken(std::string_view &token, bool &integral)
    {
        skipSpace();
        const char *q = m_p;
        if (q < m_end && *q == '-')
            ++q;
        if (q >= m_end)
            return false;
        if (*q == '0') {
            ++q;
        } else if (*q >= '1' && *q <= '9') {
            while (q < m_end && isDigit(*q))
                ++q;
        } else {
            return false;
        }
        integral = true;
        if (q < m_end && *q == '.') {
            integral = false;
            ++q;
            if (q >= m_end || !isDigit(*q))
                return false;
            while (q < m_end && isDigit(*q))
                ++q;
        }
        if (q < m_end && (*q == 'e' || *q == 'E')) {
            integral = false;
            ++q;
            if (q < m_end && (*q == '+' || *q == '-'))
                ++q;
            if (q >= m_end || !isDigit(*q))
                return false;
            while (q < m_end && isDigit(*q))
                ++q;
        }
        token = std::string_view(m_p, std::size_t(q - m_p));
        m_p = q;
        return true;
    }

    template <typename T> static bool whole(std::string_view token, T &out)
    {
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
        return error == std::errc() && end == token.data() + token.size();
    }

    // Whole numbers only: one written with a fraction or an exponent is left to the strict reader.
    bool int64(qint64 &out)
    {
        std::string_view token;
        bool integral = false;
        if (!numberToken(token, integral) || !integral || !whole(token, out))
            return false;
        // Every other whole number is written back as it reads.
        if (token == "-0"sv)
            m_exact = false;
        return true;
    }

    // As the strict parser reads it: a whole number as a 64-bit integer converted (so "-0" is 0), anything else
    // correctly rounded.
    bool number(double &out)
    {
        std::string_view token;
        bool integral = false;
        if (!numberToken(token, integral))
            return false;
        if (integral) {
            if (token.front() == '-') {
                qint64 value = 0;
                if (!whole(token, value))
                    return false;
                out = double(value);
            } else {
                quint64 value = 0;
                if (!whole(token, value))
                    return false;
                out = double(value);
            }
        } else if (!whole(token, out)) {
            return false;
        }
        // Numbers other than whole ones are rare in a payload (times): the encoder's own text is made to compare.
        if (m_exact && nlohmann::json(out).dump() != token)
            m_exact = false;
        return true;
    }

    bool optionalNumber(std::optional<double> &out)
    {
        if (null()) {
            out.reset();
            return true;
        }
        double value = 0;
        if (!number(value))
            return false;
        out = value;
        return true;
    }

    template <typename Element> bool array(Element element)
    {
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        do {
            if (!element())
                return false;
        } while (take(','));
        return take(']');
    }

    // `member` reads the value of a key, and returns false for a key it does not know. The key's bytes may
    // live in the scratch buffer: they are looked at before the value is read.
    template <typename Member> bool object(Member member)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        // The encoder writes keys in the byte order of their UTF-8, each once.
        std::string_view previous;
        std::string held;
        bool first = true;
        do {
            std::string_view key;
            if (!rawString(key) || !take(':'))
                return false;
            if (m_exact) {
                if (!first && !(previous < key))
                    m_exact = false;
                first = false;
                // An escaped key lives in the scratch buffer, which the value's texts reuse.
                if (key.data() == m_unescaped.constData()) {
                    held.assign(key);
                    previous = held;
                } else {
                    previous = key;
                }
            }
            if (!member(key))
                return false;
        } while (take(','));
        return take('}');
    }

    bool stringList(QStringList &out)
    {
        out.clear();
        return array([&] {
            QString value;
            if (!string(value))
                return false;
            out.append(std::move(value));
            return true;
        });
    }

    bool optionalStringList(std::optional<QStringList> &out)
    {
        if (null()) {
            out.reset();
            return true;
        }
        QStringList values;
        if (!stringList(values))
            return false;
        out = std::move(values);
        return true;
    }

    bool metadata(Metadata &out)
    {
        return object([&](std::string_view keyBytes) {
            const QString key = m_shared.text(keyBytes);
            QString value;
            if (!sharedString(value))
                return false;
            // A repeated key keeps its last value, as in the strict reading.
            out.insert(key, value);
            return true;
        });
    }

    bool annotation(Annotation &out)
    {
        unsigned seen = 0;
        const bool read = object([&](std::string_view key) {
            if (key == "color"sv)
                return firstTime(seen, 1) && enumeration(out.color);
            if (key == "finderTags"sv)
                return firstTime(seen, 2) && optionalStringList(out.finderTags);
            if (key == "humanModified"sv)
                return firstTime(seen, 4) && boolean(out.humanModified);
            if (key == "note"sv)
                return firstTime(seen, 8) && sharedString(out.note);
            if (key == "rating"sv)
                return firstTime(seen, 16) && int64(out.rating);
            if (key == "status"sv)
                return firstTime(seen, 32) && enumeration(out.status);
            return false;
        });
        return read && (seen | 2) == 63;
    }

    bool segment(std::vector<VideoSegment> &into)
    {
        QString id;
        QString title;
        QString note;
        qint64 start = 0;
        qint64 end = 0;
        qint64 timeScale = 0;
        qint64 rating = 0;
        unsigned seen = 0;
        const bool read = object([&](std::string_view key) {
            if (key == "endTicks"sv)
                return firstTime(seen, 1) && int64(end);
            if (key == "id"sv)
                return firstTime(seen, 2) && string(id);
            if (key == "note"sv)
                return firstTime(seen, 4) && string(note);
            if (key == "rating"sv)
                return firstTime(seen, 8) && int64(rating);
            if (key == "startTicks"sv)
                return firstTime(seen, 16) && int64(start);
            if (key == "timeScale"sv)
                return firstTime(seen, 32) && int64(timeScale);
            if (key == "title"sv)
                return firstTime(seen, 64) && string(title);
            return false;
        });
        if (!read || seen != 127 || timeScale < std::numeric_limits<qint32>::min()
            || timeScale > std::numeric_limits<qint32>::max())
            return false;
        into.push_back(VideoSegment {
            .id = std::move(id),
            .title = std::move(title),
            .startTicks = start,
            .endTicks = end,
            .timeScale = qint32(timeScale),
            .rating = rating,
            .note = std::move(note),
        });
        return true;
    }

    // Notes where the asset's text lies and whether it is the asset's encoding; what lies around it (space
    // before it, say) counts for the frame.
    bool asset(std::vector<Asset> &into)
    {
        skipSpace();
        const bool around = m_exact;
        m_exact = true;
        const char *const start = m_p;
        if (!assetObject(into))
            return false;
        m_spans.push_back({ start - m_payload, m_p - start, m_exact });
        m_exact = around;
        return true;
    }

    bool assetObject(std::vector<Asset> &into)
    {
        QString id;
        QString path;
        MediaKind kind = MediaKind::Photo;
        qint64 size = 0;
        Metadata metadata;
        Annotation annotation;
        std::vector<VideoSegment> segments;
        std::optional<double> trashedAt;
        std::optional<QString> trashPath;
        std::optional<QString> issue;
        unsigned seen = 0;
        const bool read = object([&](std::string_view key) {
            if (key == "annotation"sv)
                return firstTime(seen, 1) && this->annotation(annotation);
            if (key == "id"sv)
                return firstTime(seen, 2) && string(id);
            if (key == "issue"sv)
                return firstTime(seen, 4) && optionalString(issue);
            if (key == "kind"sv)
                return firstTime(seen, 8) && enumeration(kind);
            if (key == "metadata"sv)
                return firstTime(seen, 16) && this->metadata(metadata);
            if (key == "path"sv)
                return firstTime(seen, 32) && string(path);
            if (key == "segments"sv)
                return firstTime(seen, 64) && array([&] { return segment(segments); });
            if (key == "size"sv)
                return firstTime(seen, 128) && int64(size);
            if (key == "trashPath"sv)
                return firstTime(seen, 256) && optionalString(trashPath);
            if (key == "trashedAt"sv)
                return firstTime(seen, 512) && optionalNumber(trashedAt);
            return false;
        });
        if (!read || (seen | 4 | 256 | 512) != 1023)
            return false;
        into.push_back(Asset {
            .id = std::move(id),
            .path = std::move(path),
            .kind = kind,
            .size = size,
            .metadata = std::move(metadata),
            .annotation = std::move(annotation),
            .segments = std::move(segments),
            .trashedAt = trashedAt,
            .trashPath = std::move(trashPath),
            .issue = std::move(issue),
        });
        return true;
    }

    // A large list of assets is read in parts side by side. A part starts where an asset starts: the text
    // `},{"annotation":` cannot stand inside a JSON string (its quotes would be escaped), so in valid JSON it
    // stands only between two objects of a list. Each part must end exactly where the next one starts, or the
    // list is read again in one piece.
    bool assetList(std::vector<Asset> &out)
    {
        skipSpace();
        const char *const open = m_p;
        m_listBegin = open - m_payload;
        const bool exactBefore = m_exact;
        const auto readInOnePiece = [&] {
            out.clear();
            m_spans.clear();
            m_exact = exactBefore;
            m_p = open;
            if (!array([&] { return asset(out); }))
                return false;
            m_listEnd = m_p - m_payload;
            return true;
        };
        const std::size_t parts = std::min<std::size_t>({ kMostParts, std::max(1u, std::thread::hardware_concurrency()),
            std::size_t(m_end - m_p) / kLeastPartBytes });
        std::vector<const char *> starts;
        for (std::size_t part = 1; part < parts; ++part) {
            const char *from
                = std::max(open + std::size_t(m_end - open) * part / parts, starts.empty() ? open : starts.back());
            const auto *found = static_cast<const char *>(
                memmem(from, std::size_t(m_end - from), kAssetStart.data(), kAssetStart.size()));
            if (!found)
                break;
            starts.push_back(found + 2);
        }
        if (starts.empty() || !take('[') || m_p >= m_end || *m_p != '{')
            return readInOnePiece();

        struct Part {
            std::vector<Asset> assets;
            std::vector<Forms::Span> spans;
            const char *reached = nullptr;
            bool exact = false;
        };
        std::vector<std::future<Part>> later;
        for (std::size_t part = 0; part < starts.size(); ++part) {
            const char *stop = part + 1 < starts.size() ? starts[part + 1] : nullptr;
            later.push_back(
                std::async(std::launch::async, [start = starts[part], stop, end = m_end, payload = m_payload] {
                    Reader reader(start, end, payload);
                    Part read;
                    if (reader.assetsUntil(read.assets, stop))
                        read.reached = reader.m_p;
                    read.spans = std::move(reader.m_spans);
                    read.exact = reader.m_exact;
                    return read;
                }));
        }
        const bool first = assetsUntil(out, starts.front());
        bool whole = first;
        const char *end = nullptr;
        for (auto &pending : later) {
            Part part = pending.get();
            whole = whole && part.reached;
            end = part.reached;
            if (whole) {
                std::move(part.assets.begin(), part.assets.end(), std::back_inserter(out));
                m_spans.insert(m_spans.end(), part.spans.begin(), part.spans.end());
                m_exact = m_exact && part.exact;
            }
        }
        if (!whole)
            return readInOnePiece();
        m_p = end;
        m_listEnd = m_p - m_payload;
        return true;
    }

    // Assets separated by commas, from one that starts here: up to the start of the asset at `stop` (its comma
    // read), or to the end of the list (its bracket read) when `stop` is null.
    bool assetsUntil(std::vector<Asset> &into, const char *stop)
    {
        while (true) {
            if (!asset(into))
                return false;
            skipSpace();
            if (stop && m_p == stop - 1)
                return ++m_p, true;
            if (stop && m_p >= stop)
                return false;
            if (!take(','))
                return !stop && take(']');
        }
    }

    bool namingTemplate(std::optional<NamingTemplate> &out)
    {
        QStringList rawFields;
        QString custom;
        QString separator;
        qint64 start = 0;
        qint64 digits = 0;
        MissingPolicy missing = MissingPolicy::Block;
        unsigned seen = 0;
        const bool read = object([&](std::string_view key) {
            if (key == "custom"sv)
                return firstTime(seen, 1) && string(custom);
            if (key == "digits"sv)
                return firstTime(seen, 2) && int64(digits);
            if (key == "fields"sv)
                return firstTime(seen, 4) && stringList(rawFields);
            if (key == "missing"sv)
                return firstTime(seen, 8) && enumeration(missing);
            if (key == "separator"sv)
                return firstTime(seen, 16) && string(separator);
            if (key == "start"sv)
                return firstTime(seen, 32) && int64(start);
            return false;
        });
        if (!read || seen != 63)
            return false;
        std::vector<NamingField> fields;
        for (const QString &raw : rawFields) {
            const std::optional<NamingField> field = fromRaw<NamingField>(raw);
            if (!field)
                return false;
            fields.push_back(*field);
        }
        out = NamingTemplate {
            .fields = std::move(fields),
            .custom = std::move(custom),
            .separator = std::move(separator),
            .start = start,
            .digits = digits,
            .missing = missing,
        };
        return true;
    }

    bool photoGroup(std::vector<PhotoGroup> &into)
    {
        QString id;
        PhotoGroupKind kind = PhotoGroupKind::Manual;
        QString title;
        QStringList assetIDs;
        unsigned seen = 0;
        const bool read = object([&](std::string_view key) {
            if (key == "assetIDs"sv)
                return firstTime(seen, 1) && stringList(assetIDs);
            if (key == "id"sv)
                return firstTime(seen, 2) && string(id);
            if (key == "kind"sv)
                return firstTime(seen, 4) && enumeration(kind);
            if (key == "title"sv)
                return firstTime(seen, 8) && string(title);
            return false;
        });
        if (!read || seen != 15)
            return false;
        into.push_back(PhotoGroup {
            .id = std::move(id), .kind = kind, .title = std::move(title), .assetIDs = std::move(assetIDs) });
        return true;
    }

    std::optional<Project> projectObject()
    {
        QString id;
        QString name;
        QStringList roots;
        std::vector<Asset> assets;
        bool lightroomImported = false;
        std::optional<QString> selectedID;
        std::optional<QStringList> importSourcePaths;
        std::optional<std::vector<PhotoGroup>> photoGroups;
        std::optional<QStringList> suppressedGroupIDs;
        std::optional<double> archivedAt;
        std::optional<NamingTemplate> rule;
        double createdAt = 0;
        unsigned seen = 0;
        const bool read = object([&](std::string_view key) {
            if (key == "archivedAt"sv)
                return firstTime(seen, 1) && optionalNumber(archivedAt);
            if (key == "assets"sv)
                return firstTime(seen, 2) && assetList(assets);
            if (key == "createdAt"sv)
                return firstTime(seen, 4) && number(createdAt);
            if (key == "id"sv)
                return firstTime(seen, 8) && string(id);
            if (key == "importSourcePaths"sv)
                return firstTime(seen, 16) && optionalStringList(importSourcePaths);
            if (key == "lightroomImported"sv)
                return firstTime(seen, 32) && boolean(lightroomImported);
            if (key == "name"sv)
                return firstTime(seen, 64) && string(name);
            if (key == "photoGroups"sv) {
                if (!firstTime(seen, 128))
                    return false;
                if (null())
                    return true;
                photoGroups.emplace();
                return array([&] { return photoGroup(*photoGroups); });
            }
            if (key == "roots"sv)
                return firstTime(seen, 256) && stringList(roots);
            if (key == "selectedID"sv)
                return firstTime(seen, 512) && optionalString(selectedID);
            if (key == "suppressedGroupIDs"sv)
                return firstTime(seen, 1024) && optionalStringList(suppressedGroupIDs);
            if (key == "template"sv)
                return firstTime(seen, 2048) && namingTemplate(rule);
            return false;
        });
        if (!read || (seen | 1 | 16 | 128 | 512 | 1024) != 4095)
            return std::nullopt;
        return Project {
            .id = std::move(id),
            .name = std::move(name),
            .roots = std::move(roots),
            .assets = std::move(assets),
            .lightroomImported = lightroomImported,
            .selectedID = std::move(selectedID),
            .importSourcePaths = std::move(importSourcePaths),
            .photoGroups = std::move(photoGroups),
            .suppressedGroupIDs = std::move(suppressedGroupIDs),
            .archivedAt = archivedAt,
            .template_ = std::move(*rule),
            .createdAt = createdAt,
        };
    }

    static constexpr std::size_t kMostParts = 4;
    static constexpr std::size_t kLeastPartBytes = 1 << 20;
    static constexpr std::string_view kAssetStart = R"(},{"annotation":)";

    const char *m_p;
    const char *m_end;
    // Where the payload starts: offsets count from here.
    const char *m_payload;
    SharedTexts m_shared;
    QByteArray m_unescaped;
    // No difference from the encoder's text met yet (in the asset being read, or outside every asset).
    bool m_exact = true;
    std::vector<Forms::Span> m_spans;
    qsizetype m_listBegin = 0;
    qsizetype m_listEnd = 0;
};

} // namespace

std::optional<Project> read(QByteArrayView payload)
{
    return Reader(payload.data(), payload.data() + payload.size(), payload.data()).document(nullptr);
}

std::optional<Project> read(QByteArrayView payload, Forms &forms)
{
    forms = Forms();
    return Reader(payload.data(), payload.data() + payload.size(), payload.data()).document(&forms);
}

} // namespace Talvex::PayloadReader

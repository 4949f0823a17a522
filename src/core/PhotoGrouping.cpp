/*
 * Suggests photo groups from camera metadata and capture time. `build` keeps camera-tagged photos
 * with a readable capture time and first groups those sharing a resolved parent folder, base name
 * and camera into RAW+JPEG pairs. Each pair, and each photo left unpaired, then becomes one
 * moment. Moments sharing folder and camera are sorted by time and cut into bursts by gap, total
 * span and a cap on moments. Group ids come from `stableID`, so the same members always give the
 * same id, and the result is sorted by kind, title and id.
 */
#include "PhotoGrouping.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>

#include <QDate>
#include <QDir>
#include <QHash>
#include <QTime>

#include "FileSystem.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::PhotoGrouping
{

namespace
{

constexpr double kPairWindow = 1.0;
// A run already holding 30 moments closes, so the 31st starts a new burst even within the gap.
constexpr qsizetype kMaximumBurstMoments = 30;

// Reads exactly `count` ASCII digits at `position`.
std::optional<int> digitsAt(QStringView text, qsizetype position, qsizetype count)
{
    // Digits running past the end fail rather than being read short, so asking for 4 digits from
    // "202" gives nullopt.
    if (position + count > text.size())
        return std::nullopt;
    int value = 0;
    for (qsizetype i = position; i < position + count; ++i) {
        const char16_t unit = text.at(i).unicode();
        // Only ASCII 0–9 count; a sign or space fails. "0512" read as 4 digits gives 512.
        if (unit < u'0' || unit > u'9')
            return std::nullopt;
        value = value * 10 + (unit - u'0');
    }
    return value;
}

std::optional<TimePoint> secondsSinceReference(int year, int month, int day, int hour, int minute, int second)
{
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // Impossible fields such as 2023-02-29 or 25:00:00 make the date or time invalid, and the
    // built date must keep the year asked for.
    if (!date.isValid() || !time.isValid() || date.year() != year)
        return std::nullopt;
    const qint64 days = QDate(2001, 1, 1).daysTo(date);
    // Seconds since 2001-01-01 00:00 UTC in whole seconds: 2001-01-02 00:00:10 gives 1 × 86400 +
    // 10 = 86410.
    return double(days) * 86400.0 + double(time.msecsSinceStartOfDay() / 1000);
}

// "yyyy<d>MM<d>dd<t>HH:mm:ss" taking the first 19 characters of the text, read as UTC.
std::optional<TimePoint> parseDateTime(QStringView text, char16_t dateSeparator, char16_t timeSeparator)
{
    // Separators sit at fixed positions: 4 and 7 in the date, 10 before the time, 13 and 16
    // between time fields; anything past character 19 is left to the callers.
    if (text.size() < 19 || text.at(4) != dateSeparator || text.at(7) != dateSeparator || text.at(10) != timeSeparator
        || text.at(13) != u':' || text.at(16) != u':')
        return std::nullopt;
    const auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    const auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    return secondsSinceReference(*year, *month, *day, *hour, *minute, *second);
}

// "yyyy:MM:dd HH:mm:ss", strictly, in UTC.
std::optional<TimePoint> parseExifDate(QStringView text)
{
    // A trailing zone or fraction makes this fail, and `captureTime` then tries the internet form.
    if (text.size() != 19)
        return std::nullopt;
    return parseDateTime(text, u':', u' ');
}

// Internet date and time with a zone and without fractional seconds: 2024-05-01T10:20:30+08:00 or ...Z.
std::optional<TimePoint> parseInternetDate(QStringView text)
{
    if (text.size() < 20)
        return std::nullopt;
    const QStringView zone = text.mid(19);
    int offset = 0;
    if (zone != u"Z") {
        // "+08:00" has six characters with a colon at index 3, and "+0800" has five; any other
        // length fails.
        const bool colon = zone.size() == 6 && zone.at(3) == u':';
        if ((zone.size() != 5 && !colon) || (zone.at(0) != u'+' && zone.at(0) != u'-'))
            return std::nullopt;
        const auto zoneHours = digitsAt(zone, 1, 2), zoneMinutes = digitsAt(zone, colon ? 4 : 3, 2);
        if (!zoneHours || !zoneMinutes || *zoneHours > 23 || *zoneMinutes > 59)
            return std::nullopt;
        offset = (*zoneHours * 3600 + *zoneMinutes * 60) * (zone.at(0) == u'-' ? -1 : 1);
    }
    const auto local = parseDateTime(text, u'-', u'T');
    if (!local)
        return std::nullopt;
    // Local time minus the offset is UTC: 10:20:30+08:00 has offset 28800 and gives 02:20:30 UTC.
    return *local - offset;
}

// The numeric characters of the value as a fraction of a second: "45" is 0.45, "045" is 0.045.
double subsecondFraction(const QString &value)
{
    QString digits;
    for (const QChar character : value)
        if (character.isNumber())
            digits.append(character);
    bool ok = false;
    const double fraction = QString(u"0."_s + digits).toDouble(&ok);
    return ok ? fraction : 0.0;
}

QString resolvedParent(const QString &path) { return resolvedPath(Path::parent(Path::standardized(path))); }

// NaN and negative values both become 0.
double nonNegative(double value) { return std::isnan(value) || value < 0 ? 0.0 : value; }

// One moment in time: a RAW+JPEG pair or a single photo. `representative` gives the folder, camera
// and name used for keys, titles and ties, and `ids` holds every member.
struct Moment {
    const Asset *representative;
    TimePoint time;
    QStringList ids;
};

// Keys compare as text under canonical equivalence, so they are bucketed by their NFC form.
template <typename T> using KeyedGroups = std::vector<std::pair<QString, std::vector<T>>>;

// Groups keep the order in which keys were first seen, and `index` maps each NFC key to its
// position, so composed and decomposed spellings land in one group.
template <typename T>
void addToGroup(KeyedGroups<T> &groups, QHash<QString, std::size_t> &index, const QString &key, T value)
{
    const QString normalized = Text::nfc(key);
    const auto found = index.constFind(normalized);
    if (found != index.cend()) {
        groups[*found].second.push_back(std::move(value));
        return;
    }
    index.insert(normalized, groups.size());
    groups.push_back({ normalized, { std::move(value) } });
}

// Ids are flattened across moments, so a pair inside a burst adds both of its ids, while the title
// counts moments, not photos.
PhotoGroup burstGroup(const std::vector<Moment> &run)
{
    QStringList ids;
    for (const Moment &moment : run)
        ids += moment.ids;
    return PhotoGroup {
        .id = stableID(PhotoGroupKind::Burst, ids),
        .kind = PhotoGroupKind::Burst,
        .title = run.front().representative->filename() + u" 起 · "_s + QString::number(run.size()) + u" 个拍摄时刻"_s,
        .assetIDs = ids,
    };
}

} // namespace

const QSet<QString> &rawExtensions()
{
    // Built once on first call from `FileName::raw`.
    static const QSet<QString> extensions = [] {
        QSet<QString> made;
        for (const QStringView extension : FileName::raw)
            made.insert(extension.toString());
        return made;
    }();
    return extensions;
}

std::optional<TimePoint> captureTime(const Asset &asset)
{
    const auto date = asset.metadata.constFind(u"captureDate"_s);
    if (date == asset.metadata.cend())
        return std::nullopt;
    // The subsecond, defaulting to "0", is added only to the EXIF form; the internet form carries
    // none.
    if (const auto exif = parseExifDate(*date))
        return *exif + subsecondFraction(asset.metadata.value(u"captureSubsecond"_s, u"0"_s));
    return parseInternetDate(*date);
}

QString stableID(PhotoGroupKind kind, const QStringList &ids)
{
    // Sorting a copy makes the caller's order irrelevant. Putting the kind first keeps equal ids
    // under different kinds apart.
    QStringList sorted = ids;
    std::sort(sorted.begin(), sorted.end(), Text::plainLess);
    return FileSystem::sha256((QStringList { rawValue(kind) } + sorted).join(u'\n').toUtf8());
}

std::vector<PhotoGroup> build(const std::vector<Asset> &assets, double gap, double maximumSpan)
{
    gap = nonNegative(gap);
    maximumSpan = nonNegative(maximumSpan);

    // Timed candidates, in input order; a repeated id takes part only once.
    struct Timed {
        const Asset *asset;
        TimePoint time;
    };
    std::vector<Timed> timed;
    QSet<QString> seenIDs;
    for (const Asset &asset : assets) {
        if (asset.kind != MediaKind::Photo || asset.metadata.value(u"camera"_s).isEmpty())
            continue;
        const QString id = Text::nfc(asset.id);
        // The first asset with a given NFC id claims it before its time is read, so a later
        // duplicate is skipped even when the first has no readable time.
        if (seenIDs.contains(id))
            continue;
        seenIDs.insert(id);
        if (const auto time = captureTime(asset))
            timed.push_back({ &asset, *time });
    }

    // Parent folders are resolved once each: the file system is the slow part here.
    QHash<QString, QString> parents;
    const auto parentOf = [&parents](const Asset &asset) {
        // The cache is keyed by the lexical parent but stores the resolved one, so folders reached
        // by different paths can still share a key.
        const QString folder = QDir::cleanPath(asset.path + u"/.."_s);
        auto found = parents.find(folder);
        if (found == parents.end())
            found = parents.insert(folder, resolvedParent(asset.path));
        return *found;
    };

    KeyedGroups<Timed> pairGroups;
    QHash<QString, std::size_t> pairIndex;
    for (const Timed &photo : timed) {
        // Example: IMG_1.CR2 and IMG_1.JPG in one folder from one camera share this key.
        const QString key = parentOf(*photo.asset) + u'\n' + FileName::baseName(photo.asset->filename()) + u'\n'
            + photo.asset->metadata.value(u"camera"_s);
        addToGroup(pairGroups, pairIndex, key, photo);
    }

    std::vector<PhotoGroup> groups;
    std::vector<Moment> moments;
    QSet<const Asset *> paired;
    for (auto &[key, members] : pairGroups) {
        // Sorting by path makes the front member, which gives the title and representative,
        // independent of input order.
        std::stable_sort(members.begin(), members.end(),
            [](const Timed &a, const Timed &b) { return Text::plainLess(a.asset->path, b.asset->path); });
        const bool hasRaw = std::any_of(members.cbegin(), members.cend(),
            [](const Timed &m) { return FileName::isRawExtension(FileName::extension(m.asset->path)); });
        const bool hasJpeg = std::any_of(members.cbegin(), members.cend(),
            [](const Timed &m) { return FileName::isJpegExtension(FileName::extension(m.asset->path)); });
        // Groups lacking either kind stay unpaired; with both present, every member, any extra
        // extension included, joins the pair.
        if (!hasRaw || !hasJpeg)
            continue;
        const auto [earliest, latest] = std::minmax_element(
            members.cbegin(), members.cend(), [](const Timed &a, const Timed &b) { return a.time < b.time; });
        if (latest->time - earliest->time > kPairWindow)
            continue;
        QStringList ids;
        for (const Timed &member : members) {
            ids.append(member.asset->id);
            paired.insert(member.asset);
        }
        groups.push_back(PhotoGroup {
            .id = stableID(PhotoGroupKind::RawJPEG, ids),
            .kind = PhotoGroupKind::RawJPEG,
            .title = FileName::baseName(members.front().asset->filename()),
            .assetIDs = ids,
        });
        // A pair's moment takes its earliest member's time.
        moments.push_back(Moment { members.front().asset, earliest->time, ids });
    }
    for (const Timed &photo : timed)
        if (!paired.contains(photo.asset))
            moments.push_back(Moment { photo.asset, photo.time, { photo.asset->id } });

    KeyedGroups<Moment> burstGroups;
    QHash<QString, std::size_t> burstIndex;
    for (Moment &moment : moments) {
        const QString key
            = parentOf(*moment.representative) + u'\n' + moment.representative->metadata.value(u"camera"_s);
        // Moving is fine because `moments` is not read again.
        addToGroup(burstGroups, burstIndex, key, std::move(moment));
    }
    for (auto &[key, run] : burstGroups) {
        std::stable_sort(run.begin(), run.end(), [](const Moment &a, const Moment &b) {
            // Equal times fall back to path so the run order never depends on input order.
            if (a.time != b.time)
                return a.time < b.time;
            return Text::plainLess(a.representative->path, b.representative->path);
        });
        std::vector<Moment> current;
        const auto close = [&] {
            // A lone moment forms no burst and is dropped.
            if (current.size() >= 2)
                groups.push_back(burstGroup(current));
            current.clear();
        };
        for (Moment &moment : run) {
            // With gap 2 s, times 0, 1 and 4 split at 4 (4 − 1 = 3 > 2), giving the burst {0, 1},
            // while {4} is dropped alone.
            const bool breaks = !current.empty()
                && (moment.time - current.back().time > gap || moment.time - current.front().time > maximumSpan
                    || qsizetype(current.size()) >= kMaximumBurstMoments);
            if (breaks)
                close();
            current.push_back(std::move(moment));
        }
        close();
    }

    // Ties on kind and title are broken by id so the order never depends on the input order.
    std::sort(groups.begin(), groups.end(), [](const PhotoGroup &a, const PhotoGroup &b) {
        if (a.kind != b.kind)
            return Text::plainLess(rawValue(a.kind), rawValue(b.kind));
        if (const int order = Text::localizedStandardCompare(a.title, b.title); order != 0)
            return order < 0;
        return a.id < b.id;
    });
    return groups;
}

} // namespace Talvex::PhotoGrouping

/*
 * Checks that NamingSelectionFilter::apply keeps the assets that match its status, rating and
 * colour criteria, in their input order. A fixture of six varied assets is run through a table of
 * filters, each with the paths it must yield. A second test shows that repeats, media kind and
 * trash time play no part in the result.
 */
#include "NamingSelection.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

Asset asset(const QString &path, ReviewStatus status, qint64 rating = 0, ColorLabel color = ColorLabel::None)
{
    Asset value;
    value.path = path;
    value.annotation.status = status;
    value.annotation.rating = rating;
    value.annotation.color = color;
    return value;
}

NamingSelectionFilter filter(bool includeAll, std::optional<qint64> rating = std::nullopt,
    std::optional<ColorLabel> color = std::nullopt, std::optional<ReviewStatus> status = std::nullopt)
{
    return NamingSelectionFilter { includeAll, rating, color, status };
}

QStringList paths(const std::vector<Asset> &assets)
{
    QStringList result;
    for (const Asset &a : assets)
        result.append(a.path);
    return result;
}

class NamingSelectionTest : public ::testing::Test
{
protected:
    // Only b and d are rated, and b, c and f are red.
    const std::vector<Asset> assets {
        asset(QStringLiteral("/s/a"), ReviewStatus::Unreviewed),
        asset(QStringLiteral("/s/b"), ReviewStatus::Pick, 5, ColorLabel::Red),
        asset(QStringLiteral("/s/c"), ReviewStatus::Review, 0, ColorLabel::Red),
        asset(QStringLiteral("/s/d"), ReviewStatus::Keep, 3),
        asset(QStringLiteral("/s/e"), ReviewStatus::Reject, 0),
        asset(QStringLiteral("/s/f"), ReviewStatus::Keep, 0, ColorLabel::Red),
    };
};

// Without include-all only Keep and Pick pass (b, d, f), so even asking for Reject yields nothing.
// With include-all, the status alone picks e. Of the Keep assets d and f, only f is both unrated
// and red.
TEST_F(NamingSelectionTest, FiltersByStatusRatingAndColourKeepingTheOrder)
{
    struct Case {
        const char *what;
        NamingSelectionFilter filter;
        QStringList expected;
    } cases[] = {
        { "default: kept and picked only", filter(false), { u"/s/b"_s, u"/s/d"_s, u"/s/f"_s } },
        { "rejected status without include-all", filter(false, {}, {}, ReviewStatus::Reject), {} },
        { "include-all with status", filter(true, {}, {}, ReviewStatus::Reject), { u"/s/e"_s } },
        { "unrated of any status", filter(true, 0), { u"/s/a"_s, u"/s/c"_s, u"/s/e"_s, u"/s/f"_s } },
        { "red of every status", filter(true, {}, ColorLabel::Red), { u"/s/b"_s, u"/s/c"_s, u"/s/f"_s } },
        { "kept, unrated and red", filter(false, 0, ColorLabel::Red, ReviewStatus::Keep), { u"/s/f"_s } },
        { "everything", filter(true), paths(assets) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(paths(c.filter.apply(assets)), c.expected);
    }
}

TEST_F(NamingSelectionTest, KeepsDuplicatesAndIgnoresKindAndTrash)
{
    Asset trashedVideo = asset(QStringLiteral("/s/v.mov"), ReviewStatus::Keep);
    trashedVideo.kind = MediaKind::Video;
    trashedVideo.trashedAt = 10;
    // Getting the input back unchanged shows that apply neither drops the repeated video nor
    // reorders. It also shows that the video's kind and trash time do not stop a Keep asset from
    // passing.
    const std::vector<Asset> input { trashedVideo, assets[1], trashedVideo };
    EXPECT_EQ(filter(false).apply(input), input);
}

} // namespace
} // namespace Talvex

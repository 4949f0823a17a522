/*
 * Pins the exact lower-case text stored for each OrganizerState and TrashState, in the order
 * allCases lists them. It also checks that fresh organizer and trash records start as pending.
 */
#include <gtest/gtest.h>

#include "FileOrganizer.h"
#include "TestSupport.h"
#include "TrashOrganizer.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Journals are read by restore planning and by other tools: the texts are the stored format.
template <typename E> void expectRawValues(const QStringList &texts)
{
    const std::span<const E> cases = allCases<E>();
    // The text list has to name every case, in allCases order.
    ASSERT_EQ(qsizetype(cases.size()), texts.size());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].toStdString());
        EXPECT_EQ(rawValue(cases[size_t(i)]), texts[i]);
        EXPECT_EQ(fromRaw<E>(texts[i]), cases[size_t(i)]);
        // Matching is case-sensitive: an upper-cased text gives no value.
        EXPECT_EQ(fromRaw<E>(texts[i].toUpper()), std::nullopt);
    }
}

TEST(JournalStateTest, StatesAreWrittenAsTheirExactTexts)
{
    expectRawValues<OrganizerState>({ u"pending"_s, u"running"_s, u"copied"_s, u"moved"_s, u"failed"_s });
    expectRawValues<TrashState>({ u"pending"_s, u"running"_s, u"trashed"_s, u"failed"_s });
    EXPECT_EQ(OrganizerRecord {}.state, u"pending"_s);
    EXPECT_EQ(TrashRecord {}.state, u"pending"_s);
}

} // namespace
} // namespace Talvex

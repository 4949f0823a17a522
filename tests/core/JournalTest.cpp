#include "Journal.h"

#include <optional>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FileSystem.h"
#include "JsonCodec.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

nlohmann::json record(const char *state, std::optional<const char *> temporary = std::nullopt)
{
    nlohmann::json json { { "item", { { "id", "A" }, { "source", "/s/a.jpg" } } }, { "state", state } };
    if (temporary)
        json["temporary"] = *temporary;
    return json;
}

nlohmann::json result(std::vector<nlohmann::json> records)
{
    return nlohmann::json { { "logPath", "/logs/P.json" }, { "records", records } };
}

class JournalTest : public Test::TempDirTest
{
protected:
    QString journal() const { return path(u"P.json"_s); }
    QString log() const { return Journal::logPath(journal()); }
};

TEST_F(JournalTest, FinishedRunLeavesTheWholeJournalAndNoLog)
{
    for (const Journal::Durability durability : { Journal::Durability::Flushed, Journal::Durability::Unflushed }) {
        const nlohmann::json start = result({ record("pending"), record("pending") });
        Journal::Writer writer(journal(), start, durability);
        EXPECT_EQ(readAll(journal()), Json::pretty(start));
        EXPECT_TRUE(QFile::exists(log()));

        writer.recordChanged(0, record("running", "/d/.tmp"));
        writer.recordChanged(0, record("copied"));
        writer.fieldChanged("error", nlohmann::json("stopped"));
        // Until the end the journal is the one of the start; the changes are in the log.
        EXPECT_EQ(readAll(journal()), Json::pretty(start));
        nlohmann::json expected = result({ record("copied"), record("pending") });
        expected["error"] = "stopped";
        EXPECT_EQ(Journal::read(journal()), expected);

        writer.finish(expected);
        EXPECT_EQ(readAll(journal()), Json::pretty(expected));
        EXPECT_FALSE(QFile::exists(log()));
        EXPECT_EQ(Journal::read(journal()), expected);
    }
}

TEST_F(JournalTest, EachChangeIsOneShortLineOfWhatChanged)
{
    Journal::Writer writer(journal(), result({ record("pending"), record("pending") }), Journal::Durability::Flushed);
    writer.recordChanged(1, record("running", "/d/.tmp"));
    writer.recordChanged(1, record("running", "/d/.tmp")); // nothing changed, nothing written
    writer.recordChanged(1, record("copied"));
    writer.fieldChanged("error", nlohmann::json("stopped"));
    writer.fieldChanged("error", std::nullopt);

    const QList<QByteArray> lines = readAll(log()).split('\n');
    ASSERT_EQ(lines.size(), 6); // the header, four changes, the empty text after the last line feed
    EXPECT_EQ(lines[0], R"({"journal":")" + FileSystem::sha256(readAll(journal())).toLatin1() + R"("})");
    EXPECT_EQ(lines[1], R"({"index":1,"set":{"state":"running","temporary":"/d/.tmp"}})");
    EXPECT_EQ(lines[2], R"({"index":1,"set":{"state":"copied"},"unset":["temporary"]})");
    EXPECT_EQ(lines[3], R"({"set":{"error":"stopped"}})");
    EXPECT_EQ(lines[4], R"({"unset":["error"]})");
    EXPECT_TRUE(lines[5].isEmpty());
}

TEST_F(JournalTest, ReadingIgnoresATornLastLineAndALogOfAnotherJournal)
{
    Journal::Writer writer(journal(), result({ record("pending"), record("pending") }), Journal::Durability::Flushed);
    writer.recordChanged(0, record("moved"));
    append(log(), R"({"index":1,"set":{"state":"mo)");
    EXPECT_EQ(Journal::read(journal()), result({ record("moved"), record("pending") }));

    // A log left behind by a finished run whose removal did not reach the disk names the journal of the start.
    const QByteArray stale = readAll(log());
    writer.finish(result({ record("moved"), record("moved") }));
    FileSystem::writeExclusively(log(), stale);
    EXPECT_EQ(Journal::read(journal()), result({ record("moved"), record("moved") }));
}

TEST_F(JournalTest, ReadingRefusesCompleteLinesItCannotApply)
{
    const struct Case {
        const char *name;
        QByteArray line;
    } cases[] = {
        { "not JSON", "{\"index\":0,\n" },
        { "not an object", "[1]\n" },
        { "index past the records",
            R"({"index":2,"set":{"state":"moved"}})"
            "\n" },
        { "negative index",
            R"({"index":-1,"set":{"state":"moved"}})"
            "\n" },
        { "set that is not an object",
            R"({"index":0,"set":"moved"})"
            "\n" },
        { "unset of a number",
            R"({"index":0,"unset":[1]})"
            "\n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Journal::Writer writer(
                journal(), result({ record("pending"), record("pending") }), Journal::Durability::Unflushed);
            append(log(), c.line);
            EXPECT_THROW(Journal::read(journal()), TalvexError);
            // Closing the writer finishes the journal; the next case starts a fresh one.
        }
        EXPECT_FALSE(QFile::exists(log()));
    }

    // A log whose first line is not the header cannot be tied to its journal.
    Journal::Writer writer(journal(), result({ record("pending") }), Journal::Durability::Unflushed);
    QFile::remove(log());
    FileSystem::writeExclusively(log(),
        R"({"index":0,"set":{"state":"moved"}})"
        "\n");
    EXPECT_EQ(Talvex::Test::errorOf([&] { Journal::read(journal()); }), u"日志记录已损坏："_s + log());
}

TEST_F(JournalTest, WriterStartsAFreshLogAndStopsAppendingOnceALineFailed)
{
    // A log of an earlier run under the same name is not carried over.
    FileSystem::writeExclusively(log(), "left over\n");
    Journal::Writer writer(journal(), result({ record("pending"), record("pending") }), Journal::Durability::Flushed);
    EXPECT_EQ(readAll(log()).count('\n'), 1);

    // A log taken away behind the run's back fails the append instead of writing where nobody reads.
    ASSERT_TRUE(QFile::remove(log()));
    ASSERT_TRUE(QDir().mkpath(log()));
    EXPECT_THROW(writer.recordChanged(0, record("moved")), TalvexError);
    ASSERT_TRUE(QDir(log()).removeRecursively());
    FileSystem::writeExclusively(log(), {});
    // Once a line failed, no later line is appended behind what may be a torn one.
    EXPECT_THROW(writer.recordChanged(1, record("moved")), TalvexError);
    EXPECT_TRUE(readAll(log()).isEmpty());
}

TEST_F(JournalTest, ArrayJournalKeepsItsRecordsAtTheTop)
{
    const nlohmann::json start = nlohmann::json::array({ { { "state", "pending" } }, { { "state", "pending" } } });
    Journal::Writer writer(journal(), start, Journal::Durability::Unflushed);
    writer.recordChanged(1, { { "state", "completed" }, { "sha256", "ab" } });
    EXPECT_EQ(Journal::read(journal()),
        nlohmann::json::array({ { { "state", "pending" } }, { { "sha256", "ab" }, { "state", "completed" } } }));
}

} // namespace
} // namespace Talvex

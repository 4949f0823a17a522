#include "ProjectStore.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "FaultPoints.h"
#include "JsonCodec.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// A second connection to the same file, as a test's own window into what the store wrote.
class Peek
{
public:
    explicit Peek(const QString &path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~Peek() { sqlite3_close(m_db); }

    void exec(const char *sql)
    {
        ASSERT_EQ(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
    }

    QStringList column(const char *sql)
    {
        QStringList values;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            return { u"<prepare failed>"_s };
        while (sqlite3_step(statement) == SQLITE_ROW)
            values.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))));
        sqlite3_finalize(statement);
        return values;
    }

    void insertPayload(const QByteArray &id, const QByteArray &payload, double updated)
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(m_db, "INSERT INTO project VALUES(?,?,?,?)", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, id.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, "n", -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(statement, 3, payload.constData(), int(payload.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(statement, 4, updated);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

private:
    sqlite3 *m_db = nullptr;
};

Project projectWithAssets(const QString &name, int count)
{
    Project project { .name = name };
    for (int i = 0; i < count; ++i)
        project.assets.push_back(Asset { .path = u"/shoot/IMG_%1.JPG"_s.arg(i), .kind = MediaKind::Photo });
    return project;
}

// Some 2,000 assets with a camera each: a payload of a few hundred pages.
Project largeProject()
{
    Project project = projectWithAssets(u"large"_s, 2000);
    for (Asset &asset : project.assets)
        asset.metadata.insert(u"camera"_s, u"Talvex Z9 "_s + asset.path);
    return project;
}

QStringList ids(const std::vector<Project> &projects)
{
    QStringList result;
    for (const Project &project : projects)
        result.append(project.id);
    return result;
}

class ProjectStoreTest : public Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    ProjectStoreTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    QString databasePath() const { return path(u"support/deep/projects.sqlite"_s); }
};

} // namespace

TEST_F(ProjectStoreTest, CreatesFoldersAndKeepsProjectsAcrossOpens)
{
    const Project project = projectWithAssets(u"婚礼"_s, 2);
    {
        ProjectStore store(databasePath());
        store.save(project, u"import"_s);
    }
    ProjectStore reopened(databasePath());
    const auto projects = reopened.projects(false);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].id, project.id);
    EXPECT_EQ(projects[0].assets, project.assets);
    EXPECT_EQ(Peek(databasePath()).column("PRAGMA journal_mode"), QStringList { u"wal"_s });
}

TEST_F(ProjectStoreTest, ReplacingALargePayloadWritesItOnceNotTwice)
{
    ProjectStore store(databasePath());
    Project project = largeProject();
    store.save(project, u"import"_s);
    const QString log = databasePath() + u"-wal"_s;
    const qint64 first = QFileInfo(log).size();
    ASSERT_GT(first, 0);
    // A change of size stores the whole payload anew; its old pages are freed without being written again.
    project.photoGroups = std::vector<PhotoGroup> { { u"G"_s, PhotoGroupKind::Burst, u"连拍候选"_s, {} } };
    store.save(project, u"photo_group_suggestions"_s);
    EXPECT_LT(QFileInfo(log).size() - first, first * 3 / 2);
    EXPECT_EQ(store.projects(false)[0], project);
}

TEST_F(ProjectStoreTest, ALargePayloadIsRewrittenIntoThePagesItHeldWhateverItsSize)
{
    ProjectStore store(databasePath());
    Project project = largeProject();
    store.save(project, u"import"_s);
    const auto number = [this](const char *sql) { return Peek(databasePath()).column(sql).value(0).toLongLong(); };
    const qint64 payloadPages = number("SELECT length(payload) FROM project") / 4096;
    ASSERT_GT(payloadPages, 100);

    // Notes that change the payload's size, save after save: the file holds one copy of it, not two.
    for (int i = 1; i <= 4; ++i) {
        project.assets[std::size_t(i)].annotation.note = QString(i * 7, u'记');
        store.save(project, u"note"_s);
        ASSERT_EQ(store.projects(false)[0], project);
    }
    EXPECT_LT(number("PRAGMA page_count"), payloadPages * 5 / 4 + 16);
    EXPECT_LT(number("PRAGMA freelist_count"), payloadPages / 4);

    // A change that keeps the size still writes only the pages that differ.
    for (int waited = 0; waited < 10000; waited += 10) {
        if (Peek(databasePath()).column("PRAGMA wal_checkpoint(TRUNCATE)").value(0) == u"0"_s)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(QFileInfo(databasePath() + u"-wal"_s).size(), 0);
    project.assets[1].annotation.note = QString(7, u'改');
    store.save(project, u"note"_s);
    EXPECT_EQ(store.projects(false)[0], project);
    EXPECT_LT(QFileInfo(databasePath() + u"-wal"_s).size(), payloadPages * 4096 / 4);
}

TEST_F(ProjectStoreTest, ALargeSaveLeavesCopyingItsLogIntoTheFileToTheBackground)
{
    ProjectStore store(databasePath());
    // A small save leaves its log as it is, as the library would.
    store.save(projectWithAssets(u"small"_s, 3), u"import"_s);
    // A payload of more than a thousand pages of the log.
    Project project = projectWithAssets(u"large"_s, 12000);
    for (Asset &asset : project.assets)
        asset.metadata.insert(u"camera"_s, u"Talvex Z9 "_s + asset.path + QString(300, u'x'));
    store.save(project, u"import"_s);
    ASSERT_GT(QFileInfo(databasePath() + u"-wal"_s).size(), 1000 * 4096);
    const auto waitForCopies = [&store](qint64 count) {
        for (int waited = 0; store.backgroundCheckpoints() < count && waited < 10000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return store.backgroundCheckpoints();
    };
    EXPECT_EQ(waitForCopies(1), 1);

    // The database file alone, without its log, holds the saved project, as does a second save's.
    const auto fileAlone = [this] {
        const QString copy = path(u"alone/projects.sqlite"_s);
        QFile::remove(copy);
        QDir().mkpath(path(u"alone"_s));
        EXPECT_TRUE(QFile::copy(databasePath(), copy));
        return ProjectStore(copy).projects(false);
    };
    const std::vector<Project> first = fileAlone();
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0], project);
    project.assets.front().annotation.note = u"第二次保存"_s;
    project.name = u"large, renamed"_s;
    store.save(project, u"note"_s);
    EXPECT_EQ(store.projects(false)[0], project);
    EXPECT_EQ(waitForCopies(2), 2);
    EXPECT_EQ(fileAlone()[0], project);
}

TEST_F(ProjectStoreTest, SaveWritesOneRowAndOneAuditRowPerSave)
{
    ProjectStore store(databasePath());
    Project project = projectWithAssets(u"p"_s, 3);
    store.save(project, u"import"_s);
    project.name = u"renamed"_s;
    store.save(project, u"human_annotation"_s);

    Peek peek(databasePath());
    EXPECT_EQ(peek.column("SELECT id FROM project"), QStringList { project.id });
    EXPECT_EQ(peek.column("SELECT name FROM project"), QStringList { u"renamed"_s });
    EXPECT_EQ(peek.column("SELECT event || ' ' || detail || ' ' || project_id FROM audit ORDER BY id"),
        (QStringList { u"import assets=3 "_s + project.id, u"human_annotation assets=3 "_s + project.id }));
    const QStringList payload = peek.column("SELECT CAST(payload AS TEXT) FROM project");
    ASSERT_EQ(payload.size(), 1);
    EXPECT_FALSE(payload[0].contains(u'\n'));
    EXPECT_EQ(projectFromJson(Json::parse(payload[0].toUtf8())).name, u"renamed"_s);
}

TEST_F(ProjectStoreTest, ListsMostRecentlySavedFirst)
{
    ProjectStore store(databasePath());
    const Project first = projectWithAssets(u"a"_s, 0), second = projectWithAssets(u"b"_s, 0);
    store.save(first, u"import"_s);
    store.save(second, u"import"_s);
    EXPECT_EQ(ids(store.projects(false)), (QStringList { second.id, first.id }));
    store.save(first, u"human_annotation"_s);
    EXPECT_EQ(ids(store.projects(false)), (QStringList { first.id, second.id }));
}

TEST_F(ProjectStoreTest, ArchivingHidesFromRecentAndRestoringBringsBack)
{
    ProjectStore store(databasePath());
    const Project kept = projectWithAssets(u"kept"_s, 1), removed = projectWithAssets(u"removed"_s, 1);
    store.save(removed, u"import"_s);
    store.save(kept, u"import"_s);

    store.setArchived({ removed.id }, true);
    EXPECT_EQ(ids(store.projects(false)), QStringList { kept.id });
    const auto all = store.projects(true);
    EXPECT_EQ(ids(all), (QStringList { removed.id, kept.id }));
    EXPECT_TRUE(all[0].archivedAt);
    EXPECT_NEAR(*all[0].archivedAt, now(), 5.0);

    store.setArchived({ removed.id }, false);
    const auto recent = store.projects(false);
    EXPECT_EQ(ids(recent), (QStringList { removed.id, kept.id }));
    EXPECT_FALSE(recent[0].archivedAt);
    EXPECT_EQ(Peek(databasePath()).column("SELECT event FROM audit WHERE id > 2 ORDER BY id"),
        (QStringList { u"remove_from_recent"_s, u"restore_recent"_s }));
}

TEST_F(ProjectStoreTest, ArchivingNothingWritesNothing)
{
    ProjectStore store(databasePath());
    store.save(projectWithAssets(u"p"_s, 0), u"import"_s);
    store.setArchived({}, true);
    store.setArchived({ u"NO-SUCH-ID"_s }, false);
    EXPECT_EQ(Peek(databasePath()).column("SELECT count(*) FROM audit"), QStringList { u"1"_s });
}

TEST_F(ProjectStoreTest, OneUnreadablePayloadFailsEveryListingButEmptyOnesAreSkipped)
{
    ProjectStore store(databasePath());
    const Project good = projectWithAssets(u"good"_s, 1);
    store.save(good, u"import"_s);
    Peek peek(databasePath());
    peek.insertPayload("EMPTY", QByteArray(), 1.0);
    EXPECT_EQ(ids(store.projects(true)), QStringList { good.id });

    nlohmann::json broken = toJson(projectWithAssets(u"broken"_s, 1));
    broken.erase("createdAt");
    broken["archivedAt"] = 5.0;
    peek.insertPayload("BROKEN", Json::compact(broken), 2.0);
    EXPECT_THROW(store.projects(false), TalvexError);
    EXPECT_THROW(store.projects(true), TalvexError);

    peek.exec("DELETE FROM project WHERE id = 'BROKEN'");
    peek.insertPayload("TRUNCATED", Json::compact(toJson(good)).left(40), 2.0);
    EXPECT_THROW(store.projects(true), TalvexError);
}

TEST_F(ProjectStoreTest, ReadableListingCountsUndecodableProjectsAndArchivingLeavesThemAlone)
{
    ProjectStore store(databasePath());
    const Project good = projectWithAssets(u"good"_s, 1);
    store.save(good, u"import"_s);
    Peek peek(databasePath());
    const QByteArray broken = Json::compact(toJson(good)).left(40);
    peek.insertPayload("TRUNCATED", broken, 2.0);

    const ProjectStore::Listing listing = store.readableProjects(false);
    EXPECT_EQ(ids(listing.projects), QStringList { good.id });
    EXPECT_EQ(listing.unreadable, 1);

    store.setArchived({ good.id, u"TRUNCATED"_s }, true);
    EXPECT_TRUE(store.readableProjects(false).projects.empty());
    EXPECT_EQ(store.readableProjects(true).projects.size(), 1u);
    EXPECT_EQ(
        peek.column("SELECT payload FROM project WHERE id = 'TRUNCATED'"), QStringList { QString::fromUtf8(broken) });
    // The strict listing still fails for other callers.
    EXPECT_THROW(store.projects(true), TalvexError);
}

TEST_F(ProjectStoreTest, PayloadIsTheFullEncodingAfterEveryKindOfEdit)
{
    ProjectStore store(databasePath());
    Project project = projectWithAssets(u"payload"_s, 5);
    project.archivedAt = 12.5;
    project.selectedID = project.assets[1].id;
    project.importSourcePaths = QStringList { u"/shoot"_s };
    project.photoGroups = std::vector<PhotoGroup> { { u"G"_s, PhotoGroupKind::Manual, u"\"assets\":[]"_s, {} } };
    project.suppressedGroupIDs = QStringList { u"S"_s };
    project.name = u"\"assets\":[]"_s;

    const std::vector<std::function<void(Project &)>> edits {
        [](Project &) {},
        [](Project &p) { p.assets[2].annotation.rating = 4; },
        [](Project &p) { p.assets.push_back(Asset { .path = u"/shoot/new.jpg"_s }); },
        [](Project &p) { p.assets.erase(p.assets.begin()); },
        [](Project &p) { std::swap(p.assets[0], p.assets[3]); },
        [](Project &p) { p.assets[1].segments.push_back(VideoSegment { .title = u"选段 1"_s }); },
        // Same-sized changes are patched into the previous payload.
        [](Project &p) { p.assets[2].annotation.rating = 5; },
        [](Project &p) {
            p.assets[0].annotation.rating = 1;
            p.assets[3].annotation.color = ColorLabel::Blue;
        },
        [](Project &p) { p.selectedID = p.assets[3].id; },
        // Changes of size, before and after the assets.
        [](Project &p) { p.assets[2].annotation.note = u"海边"_s; },
        [](Project &p) { p.name = u"a longer name"_s; },
        [](Project &p) { p.archivedAt = 125.25; },
        [](Project &p) { p.archivedAt.reset(); },
        // Several in one save, growing and shrinking, with the frame around them.
        [](Project &p) {
            p.assets[0].annotation.note = u"第一张，更长的备注"_s;
            p.assets[1].annotation.note.clear();
            p.assets[2].annotation.note = u"海边的一张"_s;
            p.assets[4].path = u"/s/4.jpg"_s;
            p.name = u"n"_s;
        },
        [](Project &p) {
            p.assets[0].annotation.note.clear();
            p.assets[3].annotation.note = u"又一段相当长的备注文字"_s;
            p.assets[4].path = u"/shoot/a/much/longer/path/IMG_4.JPG"_s;
            p.archivedAt = 99.5;
        },
        // Equal values that are written differently.
        [](Project &p) { p.template_.custom = u"Caf\u00e9"_s; },
        [](Project &p) { p.template_.custom = u"Cafe\u0301"_s; },
        [](Project &p) { p.createdAt = 0.0; },
        [](Project &p) { p.createdAt = -0.0; },
        [](Project &p) { p.assets[0].trashedAt = 0.0; },
        [](Project &p) { p.assets[0].trashedAt = -0.0; },
        [](Project &p) { p.assets.clear(); },
        [](Project &p) { p.assets.push_back(Asset { .path = u"/shoot/again.jpg"_s }); },
        // The photo groups, changed or kept while the rest of the frame changes; one of them with a title that
        // reads like the groups' own key.
        [](Project &p) {
            p.photoGroups->push_back(
                { u"H"_s, PhotoGroupKind::Burst, u"\"photoGroups\":[]"_s, { p.assets[0].id, u"gone"_s } });
        },
        [](Project &p) { p.selectedID = p.assets[0].id; },
        [](Project &p) {
            p.photoGroups->front().assetIDs.append(p.assets[0].id);
            p.name = u"\"photoGroups\":[]"_s;
        },
        [](Project &p) { p.archivedAt = 7.0; },
        [](Project &p) { p.photoGroups = std::vector<PhotoGroup> {}; },
        [](Project &p) { p.selectedID.reset(); },
        [](Project &p) { p.photoGroups.reset(); },
        [](Project &p) { p.name = u"no groups"_s; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        edits[i](project);
        EXPECT_EQ(store.encodePayload(project), Json::compact(toJson(project)));
    }

    // Another project never reuses the first one's assets.
    Project other = projectWithAssets(u"other"_s, 2);
    other.assets[0].id = project.assets[0].id;
    EXPECT_EQ(store.encodePayload(other), Json::compact(toJson(other)));

    store.save(project, u"import"_s);
    Peek peek(databasePath());
    EXPECT_EQ(
        peek.column("SELECT payload FROM project"), QStringList { QString::fromUtf8(Json::compact(toJson(project))) });
}

TEST_F(ProjectStoreTest, AnEarlierPayloadStaysIntactWhenTheNextIsPatched)
{
    ProjectStore store(databasePath());
    Project project = projectWithAssets(u"held"_s, 3);
    project.assets[1].annotation.rating = 4;
    const QByteArray held = store.encodePayload(project);
    const QByteArray expected = Json::compact(toJson(project));

    project.assets[1].annotation.rating = 5;
    EXPECT_EQ(store.encodePayload(project), Json::compact(toJson(project)));
    EXPECT_EQ(held, expected);
}

TEST_F(ProjectStoreTest, FormsMadeAheadAreSplicedOnlyWhileTheirAssetIsUnchanged)
{
    ProjectStore store(databasePath());
    Project project = projectWithAssets(u"ahead"_s, 4);
    const auto offer = [](const Project &from, std::initializer_list<std::size_t> indexes) {
        std::vector<ProjectStore::EncodedAsset> forms;
        for (std::size_t index : indexes)
            forms.push_back({ from.assets[index], ProjectStore::encodeAsset(from.assets[index]) });
        return forms;
    };
    // Every asset encodes on its own exactly as the payload holds it.
    for (const Asset &asset : project.assets)
        EXPECT_EQ(ProjectStore::encodeAsset(asset), Json::compact(toJson(asset)));

    // Forms of assets changed after they were made, and of assets the project does not hold, are not used.
    std::vector<ProjectStore::EncodedAsset> forms = offer(project, { 0, 1, 2 });
    forms.push_back({ Asset { .path = u"/elsewhere.jpg"_s }, "{}" });
    project.assets[1].annotation.rating = 3;
    project.assets[2].metadata.insert(u"camera"_s, u"Talvex Z9"_s);
    store.offerEncoded(project.id, std::move(forms));
    EXPECT_EQ(store.encodePayload(project), Json::compact(toJson(project)));

    // An unchanged asset is spliced from the form offered for it, and only by the next save of its project.
    Project fresh = projectWithAssets(u"fresh"_s, 2);
    store.offerEncoded(fresh.id, { { fresh.assets[1], "{\"offered\":true}" } });
    EXPECT_EQ(store.encodePayload(project), Json::compact(toJson(project)));
    EXPECT_TRUE(store.encodePayload(fresh).contains("{\"offered\":true}"));
    Project later = projectWithAssets(u"later"_s, 1);
    later.id = fresh.id;
    later.assets[0] = fresh.assets[1];
    later.assets[0].annotation.note = u"换了"_s;
    EXPECT_EQ(store.encodePayload(later), Json::compact(toJson(later)));

    // A save with forms made ahead stores the full encoding.
    Project saved = projectWithAssets(u"saved"_s, 3);
    store.offerEncoded(saved.id, offer(saved, { 0, 1, 2 }));
    store.save(saved, u"import"_s);
    const QByteArray query = "SELECT payload FROM project WHERE id = '" + saved.id.toUtf8() + "'";
    EXPECT_EQ(Peek(databasePath()).column(query.constData()),
        QStringList { QString::fromUtf8(Json::compact(toJson(saved))) });
}

TEST_F(ProjectStoreTest, PreparedFormsSpareTheFirstSaveAndNeverOutliveAChange)
{
    Project project = projectWithAssets(u"prepared"_s, 6);
    project.photoGroups = std::vector<PhotoGroup> { { u"G"_s, PhotoGroupKind::Burst, u"连拍"_s, {} } };
    const std::atomic<bool> going { false };

    // Prepared on a copy, as a background task would; the project changes before the first save.
    std::shared_ptr<ProjectStore::Prepared> prepared = ProjectStore::prepare(project, going);
    ASSERT_TRUE(prepared);
    project.assets[2].annotation.rating = 3;
    project.assets[4].annotation.note = u"换了"_s;
    project.name = u"renamed"_s;

    ProjectStore store(databasePath());
    store.adopt(prepared);
    store.save(project, u"human_annotation"_s);
    EXPECT_EQ(store.encodedAssets(), 2);
    const QByteArray query = "SELECT payload FROM project WHERE id = '" + project.id.toUtf8() + "'";
    EXPECT_EQ(Peek(databasePath()).column(query.constData()),
        QStringList { QString::fromUtf8(Json::compact(toJson(project))) });

    // Forms made by the store's own save are as fresh: older prepared ones do not replace them.
    std::shared_ptr<ProjectStore::Prepared> stale = ProjectStore::prepare(project, going);
    project.assets[0].annotation.rating = 5;
    store.save(project, u"human_annotation"_s);
    const qint64 encoded = store.encodedAssets();
    store.adopt(stale);
    project.assets[1].annotation.rating = 1;
    EXPECT_EQ(store.encodePayload(project), Json::compact(toJson(project)));
    EXPECT_EQ(store.encodedAssets(), encoded + 1);

    // Stopped before the end, nothing is prepared.
    const std::atomic<bool> stopped { true };
    EXPECT_FALSE(ProjectStore::prepare(project, stopped));
}

// A store closed while its thread is just starting to make ready for the first save (the application quit as the
// project opened) ends cleanly: the store's thread finds everything it uses still there.
TEST_F(ProjectStoreTest, AStoreClosedAsItsThreadStartsMakingReadyEndsCleanly)
{
    const Project project = projectWithAssets(u"opened"_s, 50);
    {
        ProjectStore writing(databasePath());
        writing.save(project, u"import"_s);
    }
    std::atomic<bool> reached { false };
    {
        // The store's thread held at the start of its making ready, while the store closes.
        const Talvex::Test::AtFaultPoints at([&reached](std::string_view name, std::string_view) {
            if (name != "store-warm-up")
                return;
            reached.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        ProjectStore store(databasePath());
        ASSERT_EQ(store.openingListing(project.id).projects.size(), 1u);
        const auto start = std::chrono::steady_clock::now();
        while (!reached.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(reached.load());
    }
    ProjectStore store(databasePath());
    EXPECT_EQ(store.projects(false), std::vector<Project> { project });
}

TEST_F(ProjectStoreTest, TheOpeningListingLendsTheStoredTextToTheFirstSave)
{
    Project project = projectWithAssets(u"opened"_s, 300);
    project.assets[3].annotation.note = u"第一行\n\"引号\" \u0001"_s;
    project.assets[5].metadata.insert(u"camera"_s, u"X-T5"_s);
    project.assets[6].trashedAt = 757'382'400.25;
    project.photoGroups = std::vector<PhotoGroup> { { u"G"_s, PhotoGroupKind::Burst, u"连拍"_s,
        { project.assets[0].id, project.assets[1].id } } };
    project.createdAt = 700'000'000.5;
    const Project other = projectWithAssets(u"other"_s, 2);
    const auto storeAsImported = [&] {
        ProjectStore writing(databasePath());
        writing.save(other, u"import"_s);
        writing.save(project, u"import"_s);
    };
    storeAsImported();
    const QByteArray query = "SELECT payload FROM project WHERE id = '" + project.id.toUtf8() + "'";
    const auto storedPayload = [&] { return Peek(databasePath()).column(query.constData()).value(0).toUtf8(); };

    // On a store just opened, the first save stores the full encoding and encodes only the assets it changed,
    // and so does the one after it.
    struct Case {
        const char *what;
        std::function<void(Project &)> edit;
        qint64 encoded;
        // The photo groups are encoded again only when they changed.
        qint64 groups = 0;
    };
    const std::vector<Case> cases {
        { "a rating", [](Project &p) { p.assets[10].annotation.rating = 3; }, 1 },
        { "a first edit by hand", [](Project &p) { p.assets[10].annotation.humanModified = true; }, 1 },
        { "two assets",
            [](Project &p) {
                p.assets[3].annotation.note.clear();
                p.assets[299].size = 7;
            },
            2 },
        { "the name", [](Project &p) { p.name = u"改名"_s; }, 0 },
        { "the selection", [](Project &p) { p.selectedID = p.assets[4].id; }, 0 },
        { "a group's photos", [](Project &p) { p.photoGroups->front().assetIDs.append(p.assets[2].id); }, 0, 1 },
        { "the groups", [](Project &p) { p.photoGroups.reset(); }, 0 },
        { "an asset added", [](Project &p) { p.assets.push_back(Asset { .path = u"/shoot/new.jpg"_s }); }, 1 },
        { "the last asset removed", [](Project &p) { p.assets.pop_back(); }, 0 },
        { "nothing", [](Project &) {}, 0 },
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.what);
        ProjectStore store(databasePath());
        const ProjectStore::Listing listing = store.openingListing(project.id);
        ASSERT_EQ(ids(listing.projects), (QStringList { project.id, other.id }));
        EXPECT_TRUE(store.holdsFormsOf(project.id));
        EXPECT_FALSE(store.holdsFormsOf(other.id));
        Project edited = listing.projects.front();
        entry.edit(edited);
        store.save(edited, u"human_annotation"_s);
        EXPECT_EQ(store.encodedAssets(), entry.encoded);
        EXPECT_EQ(store.encodedGroups(), entry.groups);
        EXPECT_EQ(storedPayload(), Json::compact(toJson(edited)));
        edited.selectedID = edited.assets[1].id;
        edited.assets[1].annotation.rating = 5;
        store.save(edited, u"human_annotation"_s);
        EXPECT_EQ(store.encodedAssets(), entry.encoded + 1);
        EXPECT_EQ(store.encodedGroups(), entry.groups);
        EXPECT_EQ(storedPayload(), Json::compact(toJson(edited)));
        storeAsImported();
    }

    // Stored text that is not the encoder's own serves nowhere it differs: such assets are encoded at the first
    // save, changed or not, and the payload stored is the full encoding all the same.
    const QByteArray compact = Json::compact(toJson(project));
    const QByteArray slash
        = QByteArray(compact).replace(R"("path":"/shoot/IMG_7.JPG")", R"("path":"\/shoot/IMG_7.JPG")");
    ASSERT_NE(slash, compact);
    const struct {
        const char *what;
        QByteArray payload;
        qint64 encoded;
    } others[] = {
        { "an escaped slash in one asset", slash, 2 },
        { "indented", Json::pretty(toJson(project)), 300 },
        { "a space after the asset list", QByteArray(compact).replace(R"(],"createdAt")", R"(] ,"createdAt")"), 1 },
    };
    for (const auto &entry : others) {
        SCOPED_TRACE(entry.what);
        const QByteArray removal = "DELETE FROM project WHERE id = '" + project.id.toUtf8() + "'";
        Peek(databasePath()).exec(removal.constData());
        Peek(databasePath()).insertPayload(project.id.toUtf8(), entry.payload, 1e10);
        ProjectStore store(databasePath());
        Project edited = store.openingListing(project.id).projects.front();
        ASSERT_TRUE(edited == project);
        edited.assets[0].annotation.rating = 4;
        store.save(edited, u"human_annotation"_s);
        EXPECT_EQ(store.encodedAssets(), entry.encoded);
        EXPECT_EQ(storedPayload(), Json::compact(toJson(edited)));
    }

    // Making the connection ready for that save writes nothing.
    {
        storeAsImported();
        Peek peek(databasePath());
        const auto written = [&peek] {
            return peek.column("PRAGMA data_version") + peek.column("SELECT updated FROM project ORDER BY id")
                + peek.column("SELECT count(*) FROM audit");
        };
        const QStringList before = written();
        ProjectStore store(databasePath());
        store.openingListing(project.id);
        // A request waits for what the store does before it on its own.
        store.projects(true);
        EXPECT_EQ(written(), before);
        // Closed while it may still be at it.
        ProjectStore closed(databasePath());
        closed.openingListing(project.id);
    }

    // An archived project is not opened: nothing of it is kept.
    project.archivedAt = 1.0;
    storeAsImported();
    ProjectStore store(databasePath());
    EXPECT_EQ(store.openingListing(project.id).projects.size(), 2u);
    EXPECT_FALSE(store.holdsFormsOf(project.id));
}

TEST_F(ProjectStoreTest, TextsThatBeginWithUFEFFKeepItThroughOpeningsAndSaves)
{
    // Files and paste buffers carry U+FEFF at the start of a text. A reopened project holds such a text as it was
    // saved, and the save after the opening stores the full encoding, whatever stored text it takes over.
    const QString feff(QChar(0xFEFF));
    struct Case {
        const char *what;
        std::function<void(Project &)> edit;
    };
    const std::vector<Case> texts {
        { "a note", [&](Project &p) { p.assets[1].annotation.note = feff + u"眼神好"_s; } },
        { "a note that begins with it twice", [&](Project &p) { p.assets[1].annotation.note = feff + feff; } },
        { "a tag",
            [&](Project &p) {
                p.assets[1].annotation.finderTags = QStringList { u"工作"_s, feff + u"客户"_s };
            } },
        { "a metadata value", [&](Project &p) { p.assets[1].metadata.insert(u"title"_s, feff + u"标题"_s); } },
        { "a metadata key beside the same key without it",
            [&](Project &p) {
                p.assets[1].metadata.insert(u"camera"_s, u"X-T5"_s);
                p.assets[1].metadata.insert(feff + u"camera"_s, u"X-H2"_s);
            } },
        { "the project name", [&](Project &p) { p.name = feff + u"外景"_s; } },
    };
    int round = 0;
    for (const Case &entry : texts) {
        // As the store writes it, and indented, which only the strict decoding reads.
        for (const bool indented : { false, true }) {
            SCOPED_TRACE(std::string(entry.what) + (indented ? ", indented" : ""));
            const QString database = path(u"feff-%1/projects.sqlite"_s.arg(++round));
            Project project = projectWithAssets(u"外景"_s, 3);
            entry.edit(project);
            ProjectStore(database).save(project, u"import"_s);
            const QByteArray query = "SELECT payload FROM project WHERE id = '" + project.id.toUtf8() + "'";
            if (indented) {
                const QByteArray removal = "DELETE FROM project WHERE id = '" + project.id.toUtf8() + "'";
                Peek(database).exec(removal.constData());
                Peek(database).insertPayload(project.id.toUtf8(), Json::pretty(toJson(project)), 1e10);
            }

            ProjectStore store(database);
            Project opened = store.openingListing(project.id).projects.front();
            EXPECT_EQ(Json::compact(toJson(opened)), Json::compact(toJson(project)));
            // Another asset changes: the text is taken over from the stored payload wherever that is exact.
            opened.assets[2].annotation.rating = 4;
            store.save(opened, u"human_annotation"_s);
            EXPECT_EQ(Peek(database).column(query.constData()).value(0).toUtf8(), Json::compact(toJson(opened)));
            // The stored text is the encoder's own, so only the changed asset is encoded.
            EXPECT_EQ(store.encodedAssets(), indented ? 3 : 1);

            const Project reopened = ProjectStore(database).projects(false).front();
            EXPECT_EQ(Json::compact(toJson(reopened)), Json::compact(toJson(opened)));
            EXPECT_EQ(reopened, opened);
        }
    }
}

TEST_F(ProjectStoreTest, SavesInTheBackgroundKeepTheirTurnAndTellHowTheyEnded)
{
    ProjectStore store(databasePath());
    const Project project = projectWithAssets(u"p"_s, 3);
    store.save(project, u"import"_s);
    const auto events = [this] { return Peek(databasePath()).column("SELECT event FROM audit ORDER BY id"); };

    // What each save tells, and what another connection finds in the file at that moment.
    std::mutex mutex;
    std::vector<std::pair<ProjectStore::Outcome, QString>> told;
    std::vector<QStringList> storedWhenTold;
    const ProjectStore::Finished note = [&](ProjectStore::Outcome outcome, const QString &failure) {
        const QStringList stored = events();
        const std::lock_guard lock(mutex);
        told.emplace_back(outcome, failure);
        storedWhenTold.push_back(stored);
    };

    // The store's thread held by the first report: the saves asked for meanwhile return at once and wait their
    // turn, and a save asked for after them is stored after them.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    store.touchInBackground(
        project.id, 3, u"finder_tags_read"_s, [&](ProjectStore::Outcome outcome, const QString &failure) {
            note(outcome, failure);
            released.wait();
        });
    Project changed = project;
    changed.assets[1].annotation.rating = 4;
    store.saveInBackground(std::make_shared<const Project>(changed), u"finder_tags_read"_s, note);
    release.set_value();
    changed.assets[2].annotation.note = u"之后"_s;
    store.save(changed, u"human_annotation"_s);
    {
        const std::lock_guard lock(mutex);
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0].first, ProjectStore::Outcome::Stored);
        EXPECT_EQ(told[1].first, ProjectStore::Outcome::Stored);
        EXPECT_EQ(storedWhenTold[0], (QStringList { u"import"_s, u"finder_tags_read"_s }));
        EXPECT_EQ(storedWhenTold[1], (QStringList { u"import"_s, u"finder_tags_read"_s, u"finder_tags_read"_s }));
    }
    EXPECT_EQ(events().constLast(), u"human_annotation"_s);
    const QByteArray query = "SELECT payload FROM project WHERE id = '" + project.id.toUtf8() + "'";
    EXPECT_EQ(Peek(databasePath()).column(query.constData()),
        QStringList { QString::fromUtf8(Json::compact(toJson(changed))) });

    // A row that is gone is not written; a database another connection holds refuses with its own words.
    const QStringList before = events();
    Peek(databasePath()).exec("DELETE FROM project");
    store.touchInBackground(project.id, 3, u"finder_tags_read"_s, note);
    // A request waits for what was asked for before it.
    store.projects(true);
    Peek holder(databasePath());
    holder.exec("BEGIN IMMEDIATE");
    store.saveInBackground(std::make_shared<const Project>(changed), u"finder_tags_read"_s, note);
    store.projects(true);
    holder.exec("ROLLBACK");
    const std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[2].first, ProjectStore::Outcome::RowGone);
    EXPECT_EQ(told[3].first, ProjectStore::Outcome::Failed);
    EXPECT_TRUE(told[3].second.endsWith(u"（database is locked）"_s)) << told[3].second.toStdString();
    EXPECT_EQ(events(), before);
}

TEST_F(ProjectStoreTest, AProjectOfManyAssetsEncodesAsOneAndAFailureLeavesEverythingAsItWas)
{
    // Enough assets for the encoding to be spread over threads.
    Project project = projectWithAssets(u"many"_s, 5000);
    for (std::size_t i = 0; i < project.assets.size(); i += 7)
        project.assets[i].annotation.note = u"第 %1 张"_s.arg(i);
    ProjectStore store(databasePath());
    EXPECT_EQ(store.encodePayload(project), Json::compact(toJson(project)));
    std::shared_ptr<ProjectStore::Prepared> prepared = ProjectStore::prepare(project, std::atomic<bool>(false));
    ASSERT_TRUE(prepared);

    // Two assets, in different shares, that cannot be stored: the save fails, and the database and the store's
    // forms stay as they were.
    store.save(project, u"import"_s);
    Project broken = project;
    broken.assets[3100].path = QString(QChar(0xD800));
    broken.assets[4900].annotation.note = QString(QChar(0xDC00));
    for (Asset &asset : broken.assets)
        asset.annotation.rating = 1;
    EXPECT_THROW(store.save(broken, u"human_annotation"_s), TalvexError);
    const QByteArray query = "SELECT payload FROM project WHERE id = '" + project.id.toUtf8() + "'";
    EXPECT_EQ(Peek(databasePath()).column(query.constData()),
        QStringList { QString::fromUtf8(Json::compact(toJson(project))) });
    project.assets[10].annotation.rating = 2;
    EXPECT_EQ(store.encodePayload(project), Json::compact(toJson(project)));
}

TEST_F(ProjectStoreTest, ASaveWithNothingChangedKeepsTheStoredPayload)
{
    Project project = projectWithAssets(u"kept"_s, 3);
    project.assets[1].annotation.note = u"原样"_s;
    // Stored in another form than the store's own (indented), so any rewrite would show.
    const QByteArray indented = Json::pretty(toJson(project));
    {
        ProjectStore creating(databasePath());
    }
    Peek peek(databasePath());
    peek.insertPayload(project.id.toUtf8(), indented, 1.0);
    const QByteArray payloadQuery = "SELECT payload FROM project WHERE id = '" + project.id.toUtf8() + "'";

    ProjectStore store(databasePath());
    const std::vector<Project> listed = store.projects(true);
    ASSERT_EQ(listed.size(), 1u);
    const Project &stored = listed.front();
    store.save(stored, u"close"_s, &stored);
    EXPECT_EQ(peek.column(payloadQuery.constData()), QStringList { QString::fromUtf8(indented) });
    EXPECT_EQ(peek.column("SELECT event FROM audit"), QStringList { u"close"_s });
    EXPECT_NE(peek.column("SELECT updated FROM project"), QStringList { u"1.0"_s });
    EXPECT_EQ(store.encodedAssets(), 0);

    // Anything changed, in an asset or around them, is stored whole.
    for (const auto &edit : std::vector<std::function<void(Project &)>> {
             [](Project &p) { p.assets[2].annotation.rating = 2; },
             [](Project &p) { p.selectedID = p.assets[0].id; },
             [](Project &p) { p.assets.pop_back(); },
         }) {
        Project changed = stored;
        edit(changed);
        store.save(changed, u"human_annotation"_s, &stored);
        EXPECT_EQ(
            peek.column(payloadQuery.constData()), QStringList { QString::fromUtf8(Json::compact(toJson(changed))) });
    }

    // A row that is gone is stored whole.
    peek.exec("DELETE FROM project");
    store.save(stored, u"close"_s, &stored);
    EXPECT_EQ(peek.column(payloadQuery.constData()), QStringList { QString::fromUtf8(Json::compact(toJson(stored))) });
}

TEST_F(ProjectStoreTest, FailedAuditInsertLeavesNothingBehind)
{
    ProjectStore store(databasePath());
    Project project = projectWithAssets(u"before"_s, 1);
    store.save(project, u"import"_s);
    Peek(databasePath()).exec("CREATE TRIGGER refuse BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'no'); END");

    project.name = u"after"_s;
    project.assets.push_back(Asset { .path = u"/x.jpg"_s });
    EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), u"审计日志保存失败"_s);

    Peek peek(databasePath());
    EXPECT_EQ(peek.column("SELECT name FROM project"), QStringList { u"before"_s });
    EXPECT_EQ(peek.column("SELECT count(*) FROM audit"), QStringList { u"1"_s });
    EXPECT_EQ(store.projects(false)[0].assets.size(), 1u);
    EXPECT_EQ(project.name, u"after"_s);
}

TEST_F(ProjectStoreTest, FailedUpsertRollsBack)
{
    ProjectStore store(databasePath());
    store.save(projectWithAssets(u"a"_s, 0), u"import"_s);
    Peek(databasePath()).exec("CREATE TRIGGER refuse BEFORE UPDATE ON project BEGIN SELECT RAISE(ABORT, 'no'); END");
    Project again = store.projects(false)[0];
    again.name = u"b"_s;
    EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(again, u"rename_project"_s); }), u"项目保存失败"_s);
    EXPECT_EQ(Peek(databasePath()).column("SELECT count(*) FROM audit"), QStringList { u"1"_s });
}

TEST_F(ProjectStoreTest, RefusesOversizedPayloadBeforeTouchingTheDatabase)
{
    ProjectStore store(databasePath());
    store.limitPayloadSize(4096);
    EXPECT_EQ(
        Talvex::Test::errorOf([&] { store.save(projectWithAssets(u"big"_s, 100), u"import"_s); }), u"项目保存失败"_s);
    EXPECT_EQ(Peek(databasePath()).column("SELECT count(*) FROM project"), QStringList { u"0"_s });
    EXPECT_EQ(Peek(databasePath()).column("SELECT count(*) FROM audit"), QStringList { u"0"_s });
    EXPECT_NO_THROW(store.save(projectWithAssets(u"small"_s, 1), u"import"_s));
}

TEST_F(ProjectStoreTest, EncodingFailureWritesNothing)
{
    ProjectStore store(databasePath());
    Project project = projectWithAssets(u"p"_s, 1);
    project.createdAt = std::nan("");
    EXPECT_THROW(store.save(project, u"import"_s), TalvexError);
    EXPECT_EQ(Peek(databasePath()).column("SELECT count(*) FROM project"), QStringList { u"0"_s });
}

// Another program (a backup tool, a database viewer) holding the database for a moment does not fail a save; one
// that keeps holding it fails it within a short time, saying what happened and what to do beside the database's own
// words.
TEST_F(ProjectStoreTest, ALockAnotherProgramHoldsIsWaitedForBrieflyThenNamedWithWhatToDo)
{
    ProjectStore store(databasePath());
    Project project = projectWithAssets(u"p"_s, 1);
    store.save(project, u"import"_s);
    Peek other(databasePath());
    other.exec("BEGIN IMMEDIATE");
    std::promise<void> waiting;
    std::atomic<bool> told { false };
    const Talvex::Test::AtFaultPoints at([&](std::string_view name, std::string_view) {
        if (name == "store-lock-wait" && !told.exchange(true))
            waiting.set_value();
    });
    project.assets[0].annotation.rating = 4;
    auto saved = std::async(
        std::launch::async, [&] { return Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }); });
    // Let go once the store waits for it.
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    other.exec("ROLLBACK");
    EXPECT_EQ(saved.get(), Talvex::Test::kNoError);
    EXPECT_EQ(store.projects(true), std::vector<Project> { project });

    other.exec("BEGIN IMMEDIATE");
    const auto began = std::chrono::steady_clock::now();
    const Project refused = projectWithAssets(u"refused"_s, 0);
    const QString message = Talvex::Test::errorOf([&] { store.save(refused, u"import"_s); });
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(message,
        u"项目数据库正被其他程序占用，等待后仍未释放。请关闭正在使用它的程序（如备份工具或数据库查看器）后再试："_s
            + databasePath() + u"（database is locked）"_s);
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    // In the background alike.
    std::promise<std::pair<ProjectStore::Outcome, QString>> told2;
    store.saveInBackground(std::make_shared<const Project>(refused), u"import"_s,
        [&](ProjectStore::Outcome outcome, const QString &failure) {
            told2.set_value({ outcome, failure });
        });
    EXPECT_EQ(told2.get_future().get(), std::make_pair(ProjectStore::Outcome::Failed, message));
    other.exec("ROLLBACK");
    EXPECT_EQ(store.projects(true), std::vector<Project> { project });
}

// The file at the database's path is no longer the one the store opened: every later save writes nothing and says
// so, and the file put there (or the one moved away) keeps what it held.
TEST_F(ProjectStoreTest, ADatabaseMovedDeletedOrReplacedWhileOpenGetsNothingMoreWritten)
{
    enum class Change { Deleted, Moved, Replaced };
    for (const Change change : { Change::Deleted, Change::Moved, Change::Replaced }) {
        const QString name = QString::number(int(change));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        const QString older = path(name + u"/older.sqlite"_s);
        const QString aside = path(name + u"/aside.sqlite"_s);
        const Project before = projectWithAssets(u"shoot"_s, 2);
        {
            ProjectStore first(database);
            first.save(before, u"import"_s);
        }
        ASSERT_TRUE(QFile::copy(database, older));
        Project project = before;
        project.assets[0].annotation.rating = 3;
        const Project stored = project;
        {
            ProjectStore store(database);
            ASSERT_EQ(store.openingListing(project.id).projects.size(), 1u);
            store.save(project, u"human_annotation"_s);
            switch (change) {
            case Change::Deleted:
                ASSERT_TRUE(QFile::remove(database));
                break;
            case Change::Moved:
                ASSERT_TRUE(QFile::rename(database, aside));
                break;
            case Change::Replaced:
                ASSERT_EQ(::rename(older.toUtf8().constData(), database.toUtf8().constData()), 0);
                break;
            }
            project.assets[1].annotation.rating = 5;
            // A file moved keeps its name elsewhere and can be put back; one deleted or replaced has no name left, and
            // what was stored in it is kept in a whole copy beside the path.
            QString moved
                = u"项目数据库已不在原处（被移动、删除或替换），本次未写入。请将它放回原处后再试："_s + database;
            if (change != Change::Moved) {
                const QStringList kept = { database + u".set-aside-"_s };
                moved = u"项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入，之后也不再写入。"
                        u"本次运行保存过的全部内容已另存为一个完整的数据库，退出澄拣后可用它替换项目数据库："_s;
                const QString refused = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
                ASSERT_TRUE(refused.startsWith(moved + kept.front())) << refused.toStdString();
                moved = refused;
                EXPECT_EQ(ProjectStore(moved.mid(moved.indexOf(kept.front()))).projects(true),
                    std::vector<Project> { stored });
            }
            EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), moved);
            EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(stored, u"human_annotation"_s, &stored); }), moved);
            EXPECT_EQ(Talvex::Test::errorOf([&] { store.setArchived({ project.id }, true); }), moved);
            std::promise<void> both;
            std::vector<std::pair<ProjectStore::Outcome, QString>> told;
            const ProjectStore::Finished note = [&](ProjectStore::Outcome outcome, const QString &failure) {
                told.emplace_back(outcome, failure);
                if (told.size() == 2)
                    both.set_value();
            };
            store.saveInBackground(std::make_shared<const Project>(project), u"finder_tags_read"_s, note);
            store.touchInBackground(project.id, 2, u"finder_tags_read"_s, note);
            both.get_future().wait();
            const std::pair failed { ProjectStore::Outcome::Failed, moved };
            EXPECT_EQ(told, (std::vector { failed, failed }));
        }
        switch (change) {
        case Change::Deleted:
            EXPECT_FALSE(QFileInfo::exists(database));
            break;
        case Change::Moved:
            EXPECT_FALSE(QFileInfo::exists(database));
            // Everything stored before the move went with the file.
            EXPECT_EQ(ProjectStore(aside).projects(true), std::vector<Project> { stored });
            break;
        case Change::Replaced:
            // The copy put in its place is left as it was: nothing of the store's is mixed into it.
            EXPECT_EQ(ProjectStore(database).projects(true), std::vector<Project> { before });
            break;
        }
        // Nothing of the store's log is left at the path for the next opening to read into the file found there.
        EXPECT_EQ(QFileInfo(database + u"-wal"_s).size(), 0);
    }
}

// Whatever a save throws on the store's thread, of any type, is a failed save told as such: never the end of the
// process, and never a success. The store goes on saving afterwards.
TEST_F(ProjectStoreTest, AnythingThrownOnTheStoresThreadIsAFailedSave)
{
    Project project = projectWithAssets(u"p"_s, 3);
    {
        ProjectStore store(databasePath());
        store.save(project, u"import"_s);
    }
    const Talvex::Test::AtFaultPoints at([](std::string_view name, std::string_view subject) {
        if ((name == "store-save" && subject == "thrown") || name == "store-warm-up")
            throw 42;
    });
    ProjectStore store(databasePath());
    // The making ready that follows an opening throws too.
    ASSERT_EQ(store.openingListing(project.id).projects.size(), 1u);
    Project changed = project;
    changed.assets[0].annotation.note = u"不会保存"_s;
    EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(changed, u"thrown"_s); }), u"项目保存失败"_s);
    std::promise<std::pair<ProjectStore::Outcome, QString>> told;
    store.saveInBackground(std::make_shared<const Project>(changed), u"thrown"_s,
        [&](ProjectStore::Outcome outcome, const QString &failure) {
            told.set_value({ outcome, failure });
        });
    EXPECT_EQ(told.get_future().get(), std::make_pair(ProjectStore::Outcome::Failed, u"项目保存失败"_s));
    EXPECT_EQ(store.projects(true), std::vector<Project> { project });
    store.save(changed, u"human_annotation"_s);
    EXPECT_EQ(store.projects(true), std::vector<Project> { changed });
}

// A database this user may open but not write: the save says so and what to check, beside the database's words.
TEST_F(ProjectStoreTest, ADatabaseThatCannotBeWrittenIsNamedWithWhatToCheck)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    {
        ProjectStore store(databasePath());
        store.save(projectWithAssets(u"p"_s, 1), u"import"_s);
    }
    for (QString folder = QFileInfo(databasePath()).absolutePath();
         folder.startsWith(root()) && folder.size() >= root().size(); folder = QFileInfo(folder).absolutePath()) {
        ::chmod(folder.toUtf8().constData(), 0777);
        if (folder == root())
            break;
    }
    ::chmod(databasePath().toUtf8().constData(), 0644);
    const QString report = path(u"report.txt"_s);
    const int code = Talvex::Test::runUnprivileged([&] {
        QString message;
        try {
            ProjectStore store(databasePath());
            message = Talvex::Test::errorOf([&] { store.save(projectWithAssets(u"q"_s, 1), u"import"_s); });
        } catch (const TalvexError &error) {
            message = u"<open> "_s + error.message();
        }
        QFile out(report);
        return out.open(QIODevice::WriteOnly) && out.write(message.toUtf8()) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(in.readAll()),
        u"项目数据库无法写入。请检查该文件及其所在文件夹的写入权限，或磁盘是否为只读："_s + databasePath()
            + u"（项目保存失败：attempt to write a readonly database）"_s);
}

TEST_F(ProjectStoreTest, DamagedFileIsRefusedAndLeftAsItWas)
{
    const QByteArray garbage = QByteArray("this is not a database at all. ").repeated(200);
    const QString file = writeFile(u"damaged/projects.sqlite"_s, garbage);
    EXPECT_EQ(Talvex::Test::errorOf([&] { ProjectStore store(file); }), u"file is not a database"_s);
    QFile check(file);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), garbage);
}

TEST_F(ProjectStoreTest, CorruptPagesFailTheListingInsteadOfShorteningIt)
{
    {
        ProjectStore store(databasePath());
        for (int i = 0; i < 6; ++i)
            store.save(projectWithAssets(u"p%1"_s.arg(i), 300), u"import"_s);
    }
    Peek(databasePath()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    QFile file(databasePath());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    ASSERT_GT(size, 64 * 1024);
    // Scribble over pages past the schema so reading the rows hits the damage.
    for (qint64 offset = 8192; offset < size; offset += 4096 * 3) {
        file.seek(offset);
        file.write(QByteArray(512, '\xA5'));
    }
    file.close();

    ProjectStore store(databasePath());
    EXPECT_THROW(store.projects(true), TalvexError);
}

TEST_F(ProjectStoreTest, FolderThatCannotBeCreatedThrows)
{
    writeFile(u"blocker"_s, "a file where a folder should be");
    EXPECT_THROW(ProjectStore(path(u"blocker/projects.sqlite"_s)), TalvexError);
}

// "disk I/O error" alone does not tell the user that the disk of the support folder is full.
TEST_F(ProjectStoreTest, AFullDiskIsNamedBesideTheDatabasesOwnText)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    const QString volume = path(u"volume"_s);
    ASSERT_TRUE(QDir().mkpath(volume));
    const QString support = volume + u"/support"_s;
    const QString report = path(u"report.txt"_s);
    const int code = Talvex::Test::runWithPrivateMount(volume, [&] {
        QStringList messages;
        {
            ProjectStore store(support + u"/projects.sqlite"_s);
            store.save(projectWithAssets(u"shoot"_s, 3), u"import"_s);
        }
        Talvex::Test::fillFileSystem(volume + u"/filler"_s);
        // A start on the full disk.
        try {
            ProjectStore again(support + u"/projects.sqlite"_s);
            messages << u"<opened>"_s;
        } catch (const TalvexError &error) {
            messages << error.message();
        }
        QFile::remove(volume + u"/filler"_s);
        ProjectStore running(support + u"/projects.sqlite"_s);
        Talvex::Test::fillFileSystem(volume + u"/filler"_s);
        // A save into the full disk.
        try {
            running.save(projectWithAssets(u"bigger"_s, 2000), u"import"_s);
            messages << u"<saved>"_s;
        } catch (const TalvexError &error) {
            messages << error.message();
        }
        QFile out(report);
        return out.open(QIODevice::WriteOnly) && out.write(messages.join(u'\n').toUtf8()) > 0 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QStringList messages = QString::fromUtf8(in.readAll()).split(u'\n');
    ASSERT_EQ(messages.size(), 2);
    const QString full = u"支持文件夹所在的磁盘已满，请先释放空间："_s + support + u"（"_s;
    for (const QString &message : messages) {
        SCOPED_TRACE(message.toStdString());
        EXPECT_TRUE(message.startsWith(full));
        EXPECT_TRUE(message.endsWith(u"）"_s));
        // The database's own words stay.
        EXPECT_GT(message.size(), full.size() + 1);
    }
    EXPECT_TRUE(messages[0].contains(u"disk I/O error"_s)) << messages[0].toStdString();
}

// Annotations saved onto a disk that fails under the project database: what the window shows after the failure is
// what the next start finds, and a change the window keeps has its write-back queued.
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "DatabaseShell.h"
#include "FailingDisk.h"
#include "FinderTagSync.h"
#include "ProjectStore.h"
#include "RatingMetadataWriter.h"
#include "WriteBackTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

const QString kRolledBack = u"本次标注已撤回，项目保持上次保存的状态。"_s;
const QString kKept = u"本次标注仍保留在窗口中，并会在下次成功保存时一并存入。"_s;

class DiskFailureTest : public WriteBackTest
{
protected:
    /// The annotation of the asset in the project stored in the database at `file`.
    static std::optional<Annotation> storedAnnotation(const QString &file, const QString &projectID, const QString &id)
    {
        for (const Project &project : ProjectStore(file).projects(true))
            if (project.id == projectID)
                for (const Asset &asset : project.assets)
                    if (asset.id == id)
                        return asset.annotation;
        return std::nullopt;
    }
};

} // namespace

// A star and a note, each saved while the log's flush or its writing fails, while the flush fails and the database
// cannot be opened again afterwards, or while the flush fails and another program holds the database open (whose index
// of the log cannot tell what the log holds). After the process is killed right then, as after the disk is mended and
// the window closed, the next start finds what the window showed. A star the window kept as stored is written into the
// photo; one kept as maybe stored only once a later save has stored it.
TEST_F(DiskFailureTest, WhatTheWindowShowsAfterAFailedCommitIsWhatTheNextStartFinds)
{
    enum class Edit { Star, Note };
    struct Case {
        const char *name;
        Edit edit;
        FailingDisk::Call call;
        bool reopens;
        // What the window says after the save: the change kept silently, taken back, or kept as maybe stored.
        bool kept;
        const QString *said;
        bool anotherProgram = false;
    };
    const Case cases[] = {
        { "a star, the log's flush fails", Edit::Star, FailingDisk::Call::Sync, true, true, nullptr },
        { "a note, the log's flush fails", Edit::Note, FailingDisk::Call::Sync, true, true, nullptr },
        { "a star, the log's writing fails", Edit::Star, FailingDisk::Call::Write, true, false, &kRolledBack },
        { "a note, the log's writing fails", Edit::Note, FailingDisk::Call::Write, true, false, &kRolledBack },
        { "a star, the flush fails and the database cannot be opened again", Edit::Star, FailingDisk::Call::Sync, false,
            true, &kKept },
        { "a star, the flush fails while another program holds the database", Edit::Star, FailingDisk::Call::Sync, true,
            true, &kKept, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.anotherProgram && DatabaseShell::unavailable()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << *DatabaseShell::unavailable() << '\n';
            continue;
        }
        closeModel();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        ASSERT_TRUE(removeTree(QFile::encodeName(path(u"killed"_s))));
        const QString photo = makeJpeg(u"shoot/a.jpg"_s);
        const Project project = makeProject(u"shoot"_s, { photoAt(photo, 1) });
        const QString id = project.assets[0].id;
        FailingDisk disk;
        AppModel &app = startWith(project);
        app.select(id, false);
        // A session that has saved before: the log is under way (a fresh log is flushed before its first page).
        ASSERT_TRUE(app.save(u"opened"_s));
        std::optional<DatabaseShell> other;
        if (c.anotherProgram) {
            other.emplace(database());
            ASSERT_EQ(other->run(u"SELECT count(*) FROM project;"_s), u"1"_s);
        }

        disk.fail(c.call, "-wal");
        if (!c.reopens)
            disk.fail(FailingDisk::Call::Open, "projects.sqlite");
        if (c.edit == Edit::Star)
            app.rateSelected(4);
        else
            app.annotate([](Annotation &annotation) { annotation.note = u"留用"_s; });
        ASSERT_GT(disk.failures(), 0);
        const Annotation shown = openAsset(id).annotation;
        EXPECT_EQ(shown != project.assets[0].annotation, c.kept);
        if (c.said) {
            ASSERT_TRUE(app.error().has_value());
            EXPECT_TRUE(app.error()->endsWith(*c.said)) << app.error()->toStdString();
        } else {
            EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
        }
        const bool starQueued = c.edit == Edit::Star && c.kept;
        EXPECT_EQ(app.ratingOutbox().size(), starQueued ? 1u : 0u);

        // Killed now: the database as the disk holds it, opened by the next start.
        ASSERT_TRUE(QDir().mkpath(path(u"killed"_s)));
        for (const QString &suffix : { u""_s, u"-wal"_s }) {
            if (QFileInfo::exists(database() + suffix)) {
                ASSERT_TRUE(QFile::copy(database() + suffix, path(u"killed/projects.sqlite"_s) + suffix));
            }
        }
        disk.heal();
        EXPECT_EQ(storedAnnotation(path(u"killed/projects.sqlite"_s), project.id, id), shown);
        disk.fail(c.call, "-wal");

        // Or closed while the disk still fails, once the star the window kept as stored has reached the photo. One
        // kept as maybe stored is written only once a later save has stored it.
        const bool maybeStored = c.said == &kKept;
        ASSERT_TRUE(spinUntil([&] { return !app.busy(); }));
        EXPECT_EQ(RatingMetadataWriter::readRating(photo).value_or(0), starQueued && !maybeStored ? 4 : 0);
        if (maybeStored) {
            disk.heal();
            ASSERT_TRUE(app.save(u"human_annotation"_s));
            ASSERT_TRUE(spinUntil([&] { return !app.busy(); }));
            EXPECT_EQ(RatingMetadataWriter::readRating(photo).value_or(0), 4);
            disk.fail(c.call, "-wal");
        }
        other.reset();
        closeModel();
        disk.heal();
        AppModel &next = startModel();
        ASSERT_TRUE(next.project().has_value());
        EXPECT_EQ(next.project()->assets[0].annotation, shown);
    }
}

} // namespace Talvex::Test

namespace Talvex::Test
{

// A star kept as maybe stored, then the quit: the closing save stores it, and the quit goes ahead without starting the
// held write-back, which would hold the quit. The next start writes the star into the photo from the stored project.
TEST_F(DiskFailureTest, AStarKeptAsMaybeStoredIsWrittenByTheStartAfterTheQuitStoredIt)
{
    const QString photo = makeJpeg(u"shoot/a.jpg"_s);
    const Project project = makeProject(u"shoot"_s, { photoAt(photo, 1) });
    const QString id = project.assets[0].id;
    {
        FailingDisk disk;
        AppModel &app = startWith(project);
        app.select(id, false);
        ASSERT_TRUE(app.save(u"opened"_s));
        disk.fail(FailingDisk::Call::Sync, "-wal");
        disk.fail(FailingDisk::Call::Open, "projects.sqlite");
        app.rateSelected(4);
        ASSERT_TRUE(app.error().has_value());
        EXPECT_TRUE(app.error()->endsWith(kKept)) << app.error()->toStdString();
        disk.heal();
        EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Ready);
        EXPECT_FALSE(app.busy());
        EXPECT_EQ(RatingMetadataWriter::readRating(photo).value_or(0), 0);
        closeModel();
    }
    AppModel &next = startModel();
    ASSERT_TRUE(next.project().has_value());
    EXPECT_EQ(next.project()->assets[0].annotation.rating, 4);
    ASSERT_TRUE(spinUntil([&] { return !next.busy() && next.ratingOutbox().empty(); }));
    EXPECT_EQ(RatingMetadataWriter::readRating(photo).value_or(0), 4);
}

} // namespace Talvex::Test

namespace Talvex::Test
{

// A star kept as maybe stored while the save of the tag read-back, asked for before the star, waits in the background:
// that save stores the project as it stood before the star, and its outcome, taken after the star, leaves the star
// held. A save asked for after the star, in the window's turn or in the background, stores it and lets it go on into
// the photo.
TEST_F(DiskFailureTest, OnlyASaveAskedForAfterAStarKeptAsMaybeStoredLetsItsWriteGoOn)
{
    enum class Later { Window, Background };
    struct Case {
        const char *name;
        Later later;
    };
    const Case cases[] = {
        { "released by a save the window asks for", Later::Window },
        { "released by a save in the background", Later::Background },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        closeModel();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const QString photo = makeJpeg(u"shoot/a.jpg"_s);
        const Project project = makeProject(u"shoot"_s, { photoAt(photo, 1) });
        const QString id = project.assets[0].id;
        FailingDisk disk;
        AppModel &app = startWith(project);
        app.select(id, false);
        ASSERT_TRUE(app.save(u"opened"_s));

        // The store's thread is held while the read-back asks for its save, so that save cannot end before the test
        // has seen it asked for.
        auto held = std::make_shared<std::promise<void>>();
        app.store()->touchInBackground(
            id, 1, u"held"_s, [hold = held->get_future().share()](ProjectStore::Outcome, const QString &) {
                hold.wait_for(std::chrono::seconds(20));
            });
        QFuture<void> read = app.refreshFinderTags();
        ASSERT_TRUE(spinUntil(
            [&] { return openAsset(id).metadata.value(FinderTagSync::kSyncedKey) == FinderTagSync::kSyncedValue; }));
        // The read-back's save is stored, and its outcome waits for this thread, which takes it after the star.
        held->set_value();
        app.store()->finishQueued();
        ASSERT_FALSE(read.isFinished());

        disk.fail(FailingDisk::Call::Sync, "-wal");
        disk.fail(FailingDisk::Call::Open, "projects.sqlite");
        app.rateSelected(4);
        ASSERT_TRUE(app.error().has_value());
        EXPECT_TRUE(app.error()->endsWith(kKept)) << app.error()->toStdString();
        disk.heal();
        ASSERT_TRUE(spinUntil([&] { return read.isFinished() && !app.busy(); }));
        EXPECT_EQ(app.ratingOutbox().size(), 1u);
        EXPECT_EQ(RatingMetadataWriter::readRating(photo).value_or(0), 0);

        if (c.later == Later::Window) {
            ASSERT_TRUE(app.save(u"human_annotation"_s));
        } else {
            read = app.refreshFinderTags();
            ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
        }
        ASSERT_TRUE(spinUntil([&] { return !app.busy() && app.ratingOutbox().empty(); }));
        EXPECT_EQ(RatingMetadataWriter::readRating(photo).value_or(0), 4);
        EXPECT_EQ(auditEvents().constLast(), c.later == Later::Window ? u"human_annotation"_s : u"finder_tags_read"_s);
        closeModel();
    }
}

} // namespace Talvex::Test

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

#include "AppModelTestSupport.h"
#include "DatabaseShell.h"
#include "JsonCodec.h"
#include "ModelTestHelpers.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class SavingTest : public ModelTest
{
protected:
    void SetUp() override
    {
        first = makeProject(u"first"_s, { makeAsset(u"/a/1.jpg"_s) });
        second = makeProject(u"second"_s, { makeAsset(u"/b/1.jpg"_s) });
        archived = makeProject(u"archived"_s, {});
        archived.archivedAt = now();
        storeProject(archived);
        storeProject(first);
        storeProject(second);
        settings().setValue(u"lastProject"_s, first.id);
        // Ratings here only make history; a write-back worker would hold the model busy meanwhile.
        settings().setValue(u"autoWriteRatings"_s, false);
        startModel();
    }
    QStringList recentIDs() const
    {
        QStringList ids;
        for (const Project &project : const_cast<SavingTest *>(this)->model().recent())
            ids << project.id;
        return ids;
    }

    Project first;
    Project second;
    Project archived;
};

TEST_F(SavingTest, SavingMovesTheProjectToTheFrontOfItsList)
{
    EXPECT_EQ(recentIDs(), (QStringList { second.id, first.id }));
    EXPECT_TRUE(model().save(u"import"_s));
    EXPECT_TRUE(model().save(u"import"_s));
    EXPECT_EQ(recentIDs(), (QStringList { first.id, second.id }));

    model().open(archived);
    EXPECT_TRUE(model().save(u"naming_template"_s));
    EXPECT_EQ(recentIDs(), (QStringList { first.id, second.id }));
    ASSERT_EQ(model().removedWork().size(), 1u);
    EXPECT_EQ(settings().value(u"lastProject"_s).toString(), archived.id);
}

TEST_F(SavingTest, SavingTheProjectTheSettingsAlreadyNameLastLeavesTheSettingsFileAsItWas)
{
    // Each write of the settings replaces the file by a new one.
    const auto settingsFile = [this] {
        settings().sync();
        struct stat status {
        };
        return ::stat(QFile::encodeName(path(u"settings.ini"_s)).constData(), &status) == 0 ? status.st_ino : 0;
    };
    const ino_t before = settingsFile();
    ASSERT_NE(before, 0U);
    ASSERT_EQ(settings().value(u"lastProject"_s).toString(), first.id);
    EXPECT_TRUE(model().save(u"human_annotation"_s));
    EXPECT_TRUE(model().save(u"import"_s));
    QCoreApplication::processEvents();
    EXPECT_EQ(settingsFile(), before);
    EXPECT_EQ(settings().value(u"lastProject"_s).toString(), first.id);

    // Another project saved is named last, on disk.
    settings().setValue(u"lastProject"_s, second.id);
    settingsFile();
    EXPECT_TRUE(model().save(u"import"_s));
    settingsFile();
    EXPECT_EQ(QSettings(path(u"settings.ini"_s), QSettings::IniFormat).value(u"lastProject"_s).toString(), first.id);
}

TEST_F(SavingTest, SavingWithoutAProjectWritesNothing)
{
    model().setProject(std::nullopt);
    const qsizetype before = auditEvents().size();
    EXPECT_TRUE(model().save(u"close"_s));
    EXPECT_EQ(auditEvents().size(), before);
}

TEST_F(SavingTest, RemovingTheOpenProjectClosesItAndRestoringBringsItBack)
{
    model().rateSelected(3);
    model().setSearch(u"x"_s);
    model().select(first.assets[0].id, false);
    EXPECT_TRUE(model().removeRecentWork({ first.id, u"no-such-project"_s }));
    EXPECT_FALSE(model().project().has_value());
    EXPECT_TRUE(model().selectedIDs().isEmpty());
    EXPECT_TRUE(model().history().empty());
    EXPECT_TRUE(model().search().isEmpty());
    EXPECT_EQ(model().page(), WorkspacePage::Projects);
    EXPECT_FALSE(settings().contains(u"lastProject"_s));
    EXPECT_EQ(model().message(), u"已从最近工作移除 2 条记录，素材与标注保留，可恢复。"_s);
    EXPECT_EQ(recentIDs(), QStringList { second.id });
    EXPECT_EQ(model().removedWork().size(), 2u);
    const QStringList events = auditEvents();
    EXPECT_EQ(events.mid(events.size() - 2), (QStringList { u"before_remove_recent"_s, u"remove_from_recent"_s }));

    QThread::msleep(5);
    EXPECT_TRUE(model().restoreRecentWork({ first.id }));
    EXPECT_EQ(recentIDs(), (QStringList { first.id, second.id }));
    EXPECT_EQ(model().message(), u"已恢复所选最近工作记录。"_s);
    EXPECT_EQ(auditEvents().last(), u"restore_recent"_s);
}

TEST_F(SavingTest, TheRemovalCountsWhatWasChosenWhenTheCallersSelectionEmptiesOnTheReload)
{
    // The projects page hands over its own ticks, and drops those the reloaded list no longer shows.
    QSet<QString> ticked { second.id };
    QObject::connect(&model(), &AppModel::recentChanged, &model(), [&] { ticked.clear(); });
    EXPECT_TRUE(model().removeRecentWork(ticked));
    EXPECT_TRUE(ticked.isEmpty());
    EXPECT_EQ(model().message(), u"已从最近工作移除 1 条记录，素材与标注保留，可恢复。"_s);
    EXPECT_EQ(recentIDs(), QStringList { first.id });
}

TEST_F(SavingTest, RemovingAnotherProjectLeavesTheOpenOneAlone)
{
    model().rateSelected(2);
    EXPECT_TRUE(model().removeRecentWork({ second.id }));
    ASSERT_TRUE(model().project().has_value());
    EXPECT_EQ(model().project()->id, first.id);
    EXPECT_EQ(model().history().size(), 1u);
}

TEST_F(SavingTest, ListOperationsRefuseEmptyRequestsAndABusyModel)
{
    model().setMessage(QString());
    EXPECT_FALSE(model().removeRecentWork({}));
    EXPECT_FALSE(model().restoreRecentWork({}));
    model().setBusy(true);
    EXPECT_FALSE(model().removeRecentWork({ second.id }));
    EXPECT_FALSE(model().restoreRecentWork({ archived.id }));
    EXPECT_TRUE(model().message().isEmpty());
    EXPECT_EQ(recentIDs().size(), 2);
}

TEST_F(SavingTest, TheFirstEditAfterAProjectOpensEncodesOnlyWhatChanged)
{
    std::vector<Asset> assets;
    for (int i = 0; i < 40; ++i)
        assets.push_back(makeAsset(u"/card/IMG_%1.JPG"_s.arg(i)));
    Project large = makeProject(u"large"_s, std::move(assets));
    storeProject(large);
    settings().setValue(u"lastProject"_s, large.id);

    // Reopened at start-up, the first star comes at once: what the start read serves that save, nothing is
    // made in the background for it. Opened from the list, it comes once the forms made in the background are
    // there. Either way it encodes the one rated photo and stores the project's full encoding.
    for (const bool atStart : { true, false }) {
        SCOPED_TRACE(atStart ? "start-up" : "opened");
        AppModel &model = startModel();
        if (!atStart) {
            model.open(first);
            ASSERT_TRUE(waitUntil([&] { return model.storedFormPreparation().isFinished(); }));
            model.open(large);
            ASSERT_TRUE(waitUntil([&] { return model.storedFormPreparation().isFinished(); }));
        }
        ASSERT_TRUE(model.project() && model.project()->id == large.id);
        if (atStart) {
            EXPECT_TRUE(model.storedFormPreparation().isFinished());
            EXPECT_TRUE(model.store()->holdsFormsOf(large.id));
        }
        const qint64 before = model.store()->encodedAssets();
        const qint64 stars = atStart ? 4 : 2;
        model.select(large.assets[7].id, false);
        model.rateSelected(stars);
        EXPECT_EQ(model.store()->encodedAssets() - before, 1);
        EXPECT_EQ(model.project()->assets[7].annotation.rating, stars);
        // What another connection finds in the file: the save is durable before the edit returns.
        EXPECT_EQ(storedPayload(large.id), Json::compact(toJson(*model.project())));
        EXPECT_FALSE(model.error());
        settings().setValue(u"lastProject"_s, large.id);
    }
}

TEST_F(SavingTest, QuittingWithNothingChangedRewritesNothing)
{
    const QByteArray before = storedPayload(first.id);

    // Right after the start, before anything was prepared: the quit stores its audit row and nothing else.
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_EQ(model().store()->encodedAssets(), 0);
    EXPECT_EQ(auditEvents().constLast(), u"close"_s);
    EXPECT_EQ(storedPayload(first.id), before);
    EXPECT_EQ(model().recent().front().id, first.id);

    // After a change and its save, and after a change left unsaved, the quit stores what the project holds.
    model().rateSelected(3);
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_EQ(storedPayload(first.id), Json::compact(toJson(*model().project())));
    model().editProject([](Project &project) { project.name = u"改名"_s; });
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_EQ(storedPayload(first.id), Json::compact(toJson(*model().project())));
}

// The project database moved away while the application runs: nothing more is written (nor a new database made in
// its place), the user is told where it was, the change stays in memory and the quit is refused. Put back, it takes
// the next save.
TEST_F(SavingTest, ADatabaseMovedAwayIsNamedAndTheChangeKeptUntilItIsBack)
{
    const QString aside = path(u"aside.sqlite"_s);
    ASSERT_TRUE(QFile::rename(database(), aside));
    model().editProject([](Project &project) { project.name = u"改名"_s; });
    EXPECT_FALSE(model().save(u"rename_project"_s));
    EXPECT_EQ(model().error(),
        u"保存失败：项目数据库已不在原处（被移动、删除或替换），本次未写入。请将它放回原处后再试："_s + database());
    EXPECT_EQ(model().project()->name, u"改名"_s);
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Unsaved);
    EXPECT_FALSE(QFileInfo::exists(database()));

    ASSERT_TRUE(QFile::rename(aside, database()));
    EXPECT_TRUE(model().save(u"rename_project"_s));
    EXPECT_EQ(storedPayload(first.id), Json::compact(toJson(*model().project())));
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
}

// A closing save that is refused (here the database was moved away after every change had been stored) holds the quit
// once, with the refusal in view: what the window shows as stored is no longer where the next start looks.
TEST_F(SavingTest, AClosingSaveThatIsRefusedHoldsTheQuitOnce)
{
    model().rateSelected(3);
    ASSERT_FALSE(model().error().has_value());
    ASSERT_TRUE(QFile::rename(database(), path(u"aside.sqlite"_s)));
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Unsaved);
    EXPECT_EQ(model().error(),
        u"保存失败：项目数据库已不在原处（被移动、删除或替换），本次未写入。请将它放回原处后再试："_s + database());
}

// Stars given while another program connected to the database copies its log into the file and commits rows of its
// own; then, before the quit, the file is touched, copied onto itself, or its log copied in once more. No save is
// refused as moved or written over: on a loaded machine the other program may hold its lock past the store's wait, and
// that star is refused as such and taken back in the window, but only now and then: none in about a hundred runs of a
// case, eight to twelve at once on two cores, where a store that does not wait for the lock refused fifty or more in
// each. The quit goes ahead, and the next start finds every star the window kept and every row of the other program.
TEST_F(SavingTest, WhatOtherProgramsDoToTheDatabaseFileLosesNoStar)
{
    const QString lockRefusal = u"保存失败：项目数据库正被其他程序占用"_s;
    const QString takenBack = u"本次标注已撤回，项目保持上次保存的状态。"_s;
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    enum class BeforeQuit { Touch, SameBytes, LogCopied };
    constexpr int kRounds = 400;
    constexpr int kRowEvery = 10;
    constexpr int kMostRefusals = 10;
    for (const BeforeQuit event : { BeforeQuit::Touch, BeforeQuit::SameBytes, BeforeQuit::LogCopied }) {
        SCOPED_TRACE(int(event));
        closeModel();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        std::vector<Asset> assets;
        for (int i = 0; i < 30; ++i)
            assets.push_back(makeAsset(u"/shoot/%1.jpg"_s.arg(i)));
        const Project shoot = makeProject(u"shoot"_s, assets);
        storeProject(shoot);
        settings().setValue(u"lastProject"_s, shoot.id);
        AppModel &app = startModel();
        ASSERT_TRUE(app.project().has_value());

        QString script = u"CREATE TABLE IF NOT EXISTS other(n INTEGER);\n"_s;
        for (int round = 1; round <= kRounds; ++round) {
            script += u"PRAGMA wal_checkpoint;\n"_s;
            if (round % kRowEvery == 0)
                script += u"INSERT INTO other VALUES(%1);\n"_s.arg(round);
        }
        const QString scriptFile = path(u"script.sql"_s);
        QFile::remove(scriptFile);
        QFile out(scriptFile);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(script.toUtf8()) > 0);
        out.close();
        int stars = 0;
        int refusals = 0;
        {
            DatabaseShell shell(database(), scriptFile);
            for (int round = 0; round < 20000 && (stars < 40 || !shell.finished()); ++round) {
                const std::size_t at = std::size_t(round) % shoot.assets.size();
                // Each round of the assets gives each one another star.
                const qint64 rating = (round + round / int(shoot.assets.size())) % 5 + 1;
                app.select(shoot.assets[at].id, false);
                const qint64 before = app.project()->assets[at].annotation.rating;
                const UndoStack history = app.history();
                app.rateSelected(rating);
                if (app.error()) {
                    SCOPED_TRACE(round);
                    ASSERT_TRUE(app.error()->startsWith(lockRefusal)) << app.error()->toStdString();
                    EXPECT_TRUE(app.error()->endsWith(takenBack)) << app.error()->toStdString();
                    EXPECT_EQ(app.project()->assets[at].annotation.rating, before);
                    EXPECT_EQ(app.history(), history);
                    app.setError(std::nullopt);
                    ++refusals;
                    continue;
                }
                ASSERT_EQ(app.project()->assets[at].annotation.rating, rating);
                ++stars;
            }
            EXPECT_EQ(shell.wait(), 0) << shell.errors().toStdString();
        }
        EXPECT_LE(refusals, kMostRefusals) << "stars given: " << stars;
        const QByteArray file = QFile::encodeName(database());
        switch (event) {
        case BeforeQuit::Touch:
            ASSERT_EQ(::utimensat(AT_FDCWD, file.constData(), nullptr, 0), 0);
            break;
        case BeforeQuit::SameBytes: {
            QFile database(QFile::decodeName(file));
            ASSERT_TRUE(database.open(QIODevice::ReadWrite));
            const QByteArray bytes = database.readAll();
            ASSERT_TRUE(database.seek(0));
            ASSERT_EQ(database.write(bytes), bytes.size());
            break;
        }
        case BeforeQuit::LogCopied: {
            DatabaseShell shell(database());
            EXPECT_FALSE(shell.run(u"PRAGMA wal_checkpoint(TRUNCATE);"_s).isEmpty());
            break;
        }
        }
        const Project shown = *app.project();
        EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Ready);
        EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
        closeModel();
        AppModel &next = startModel();
        ASSERT_TRUE(next.project().has_value());
        EXPECT_EQ(next.project()->assets, shown.assets);
        DatabaseShell reader(database());
        EXPECT_EQ(reader.run(u"SELECT count(*) FROM other;"_s), QString::number(kRounds / kRowEvery));
    }
}

class OperationRunnerTest : public ModelTest
{
protected:
    void SetUp() override { startModel(); }
};

TEST_F(OperationRunnerTest, RunsOneOperationAtATimeAndReportsItsOutcome)
{
    std::vector<double> progress;
    QObject::connect(
        &model(), &AppModel::progressChanged, &model(), [this, &progress] { progress.push_back(model().progress()); });
    const bool started = model().runOperation<int>(
        u"正在计算…"_s,
        [](const OperationContext &context) {
            context.progress(0.5, u"一半"_s);
            return 42;
        },
        [](int value) -> QString { return u"结果 "_s + QString::number(value); });
    EXPECT_TRUE(started);
    EXPECT_TRUE(model().busy());
    EXPECT_EQ(model().activity(), u"正在计算…"_s);
    EXPECT_FALSE(model().runOperation<int>(
        u"second"_s, [](const OperationContext &) { return 0; }, [](int) { return QString(); }));
    model().waitForOperation();
    EXPECT_FALSE(model().busy());
    EXPECT_EQ(model().activity(), u"本地就绪"_s);
    EXPECT_EQ(model().progress(), 0);
    EXPECT_EQ(model().message(), u"结果 42"_s);
    EXPECT_NE(std::find(progress.cbegin(), progress.cend(), 0.5), progress.cend());
}

TEST_F(OperationRunnerTest, AThrowInTheBackgroundBecomesTheError)
{
    ASSERT_TRUE(model().runOperation<int>(
        u"正在检查…"_s, [](const OperationContext &) -> int { throw TalvexError(u"文件离线或不可读：/x"_s); },
        [](int) { return u"never"_s; }));
    model().waitForOperation();
    EXPECT_EQ(model().error(), u"文件离线或不可读：/x"_s);
    EXPECT_TRUE(model().message().isEmpty());
    EXPECT_FALSE(model().busy());
}

} // namespace
} // namespace Talvex::Test

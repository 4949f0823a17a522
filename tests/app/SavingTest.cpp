#include <QThread>

#include "AppModelTestSupport.h"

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

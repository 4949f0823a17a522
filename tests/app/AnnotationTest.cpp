/*
 * Tests how the application model records human annotations (rating, colour, note, review status)
 * on the selection or, with none, on the current asset: each edit is saved to the database,
 * audited, pushed onto a bounded undo history and mirrored in the recent list. Every test starts
 * from a project written straight into the store and named as the last project in the settings, so
 * the model started on them opens it. Helpers read either the model's open project in memory or
 * the stored project through a fresh store. Save failures are provoked by making the database
 * read-only from outside, and the tests check that the edit, its snapshot and any queued rating
 * write are all taken back.
 */
#include <functional>

#include <QFile>

#include "FileWorkTestSupport.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class AnnotationTest : public ModelTest
{
protected:
    // The assets are a.jpg (unrated photo), b.jpg (photo rated 2) and c.mov (video); makeProject
    // makes a.jpg current, so an edit with nothing selected lands on index 0.
    void SetUp() override
    {
        project = makeProject(u"shoot"_s,
            { makeAsset(u"/s/a.jpg"_s), makeAsset(u"/s/b.jpg"_s, MediaKind::Photo, 2),
                makeAsset(u"/s/c.mov"_s, MediaKind::Video) });
        storeProject(project);
        // The model is started only after the project is stored and named last; the assertion
        // stops the test if it was not opened.
        settings().setValue(u"lastProject"_s, project.id);
        startModel();
        ASSERT_TRUE(model().project().has_value());
    }

    const Annotation &annotationOf(std::size_t index) const { return model().project()->assets[index].annotation; }
    // The const_cast lets const helpers such as annotationOf reach the fixture's non-const model
    // accessor.
    AppModel &model() const { return const_cast<AnnotationTest *>(this)->ModelTest::model(); }

    /// Makes the store refuse every further save: the database becomes read-only from outside.
    void breakTheStore() { refuseProjectWrites(database()); }

    /// Takes the refusal of `breakTheStore` back.
    void mendTheStore() { allowProjectWrites(database()); }

    /// The project as stored in the database.
    Project stored() const
    {
        // A separate store reads the file, so the result shows what was written rather than the
        // model's memory; an unknown id records a failure and yields an empty project.
        ProjectStore store(database());
        for (Project &candidate : store.projects(true))
            if (candidate.id == project.id)
                return candidate;
        ADD_FAILURE() << "project not stored";
        return {};
    }

    Project project;
};

TEST_F(AnnotationTest, RatesTheMultiSelectionAsOneStoredUndoableEdit)
{
    model().select(project.assets[0].id, false);
    model().select(project.assets[1].id, true);
    model().select(project.assets[2].id, true);
    model().rateSelected(4);

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(annotationOf(i).rating, 4);
        EXPECT_TRUE(annotationOf(i).humanModified);
    }
    ASSERT_EQ(model().history().size(), 1u);
    EXPECT_EQ(model().history().back().size(), 3u);
    // Each history entry pairs asset ids with their annotations before the edit: index 1 is b.jpg,
    // whose earlier rating was 2.
    EXPECT_EQ(model().history().back()[1].second.rating, 2);
    // The whole three-asset edit writes one human_annotation event, after the import event written
    // by storeProject.
    EXPECT_EQ(auditEvents(), (QStringList { u"import"_s, u"human_annotation"_s }));
    EXPECT_EQ(stored().assets[1].annotation.rating, 4);
    EXPECT_EQ(model().recent().front().id, project.id);
    EXPECT_EQ(settings().value(u"lastProject"_s).toString(), project.id);
}

TEST_F(AnnotationTest, ActsOnTheCurrentAssetWhenNothingIsSelectedAndIgnoresRatingsOutOfRange)
{
    // 6 and -1 lie outside the accepted range and leave no history entry; 5 is accepted and, with
    // no selection, falls on a.jpg only.
    model().rateSelected(6);
    model().rateSelected(-1);
    EXPECT_TRUE(model().history().empty());
    model().rateSelected(5);
    EXPECT_EQ(annotationOf(0).rating, 5);
    EXPECT_EQ(annotationOf(1).rating, 2);

    // No current asset and no selection: nothing to act on.
    model().editProject([](Project &edited) { edited.selectedID.reset(); });
    // With neither a selection nor a current asset, annotate returns false and pushes nothing.
    EXPECT_FALSE(model().annotate([](Annotation &annotation) { annotation.note = u"x"_s; }));
    EXPECT_EQ(model().history().size(), 1u);
}

TEST_F(AnnotationTest, TheSameRatingAgainIsStillAStoredEdit)
{
    model().select(project.assets[1].id, false);
    // b.jpg already holds 2, yet the same value still counts as a human edit and is audited.
    model().rateSelected(2);
    EXPECT_EQ(model().history().size(), 1u);
    EXPECT_TRUE(annotationOf(1).humanModified);
    EXPECT_EQ(auditEvents().last(), u"human_annotation"_s);
}

TEST_F(AnnotationTest, UndoAndRedoRestoreWholeAnnotationsAndAreAudited)
{
    model().annotate([](Annotation &annotation) { annotation.status = ReviewStatus::Pick; });
    model().annotate([](Annotation &annotation) { annotation.note = u"beach"_s; });
    model().setSelectedColor(ColorLabel::Red, false);
    ASSERT_EQ(model().history().size(), 3u);

    // Undo restores the whole annotation from the snapshot: the colour goes but the later note
    // stays, and the next undo removes the note while Pick, set earlier, remains.
    model().undo();
    EXPECT_EQ(annotationOf(0).color, ColorLabel::None);
    EXPECT_EQ(annotationOf(0).note, u"beach"_s);
    model().undo();
    EXPECT_EQ(annotationOf(0).note, QString());
    EXPECT_EQ(annotationOf(0).status, ReviewStatus::Pick);
    EXPECT_EQ(model().redoHistory().size(), 2u);
    model().redo();
    EXPECT_EQ(annotationOf(0).note, u"beach"_s);
    EXPECT_EQ(stored().assets[0].annotation.note, u"beach"_s);
    // One import, three edits, two undos and one redo, in that order.
    EXPECT_EQ(auditEvents(),
        (QStringList { u"import"_s, u"human_annotation"_s, u"human_annotation"_s, u"human_annotation"_s, u"undo"_s,
            u"undo"_s, u"redo"_s }));

    // A new edit empties the redo history.
    model().rateSelected(1);
    EXPECT_TRUE(model().redoHistory().empty());
}

TEST_F(AnnotationTest, StoredPayloadAndRecentEntryFollowEveryEditUndoAndRedo)
{
    const QString a = project.assets[0].id;
    const QString b = project.assets[1].id;
    const QString c = project.assets[2].id;
    // After every step the stored payload bytes must equal the compact JSON of the model's
    // project, and the recent list must lead with it.
    const std::pair<const char *, std::function<void(AppModel &)>> steps[] = {
        { "rate", [](AppModel &m) { m.rateSelected(4); } },
        { "rate again", [](AppModel &m) { m.rateSelected(5); } },
        { "colour two",
            [&](AppModel &m) {
                m.select(a, false);
                m.select(b, true);
                m.setSelectedColor(ColorLabel::Red, false);
            } },
        { "note", [](AppModel &m) { m.annotate([](Annotation &annotation) { annotation.note = u"海边"_s; }); } },
        { "undo", [](AppModel &m) { m.undo(); } },
        { "undo again", [](AppModel &m) { m.undo(); } },
        { "redo", [](AppModel &m) { m.redo(); } },
        { "rate another current asset",
            [&](AppModel &m) {
                m.select(c, false);
                m.rateSelected(3);
            } },
        { "rename and save",
            [](AppModel &m) {
                m.editProject([](Project &edited) { edited.name = u"改名后的项目"_s; });
                m.save(u"rename"_s);
            } },
        { "an asset gone",
            [](AppModel &m) {
                // a.jpg is erased while c.mov is current; the rating of 1 then goes to c.mov and
                // "undo past it" puts its 3 back, which the final check reads from the last stored
                // asset.
                m.editProject([](Project &edited) { edited.assets.erase(edited.assets.begin()); });
                m.rateSelected(1);
            } },
        { "undo past it", [](AppModel &m) { m.undo(); } },
    };
    for (const auto &[name, step] : steps) {
        // Names the step in any failure message, since all steps share the same checks.
        SCOPED_TRACE(name);
        step(model());
        ASSERT_FALSE(model().error().has_value()) << model().error()->toStdString();
        EXPECT_EQ(storedPayload(project.id), Json::compact(toJson(*model().project())));
        ASSERT_FALSE(model().recent().empty());
        EXPECT_EQ(model().recent().front(), *model().project());
    }
    EXPECT_EQ(stored().assets.back().annotation.rating, 3);
}

TEST_F(AnnotationTest, HistoryKeepsTheNewestHundredAlsoWhenRedoPushes)
{
    // 101 edits write notes "0" to "100"; with a limit of 100 the first edit's entry (whose
    // earlier note is empty) is dropped, so the oldest kept snapshot holds "0".
    for (int i = 0; i < 101; ++i)
        model().annotate([i](Annotation &annotation) { annotation.note = QString::number(i); });
    ASSERT_EQ(model().history().size(), AppModel::kHistoryLimit);
    EXPECT_EQ(model().history().front().front().second.note, u"0"_s);

    for (int i = 0; i < 100; ++i)
        model().undo();
    // 100 undos empty the history but cannot reach past the dropped edit, so the note stays "0".
    EXPECT_EQ(annotationOf(0).note, u"0"_s);
    EXPECT_TRUE(model().history().empty());
    // An undo on an empty history moves nothing, leaving 100 redo entries.
    model().undo();
    EXPECT_EQ(model().redoHistory().size(), 100u);

    for (int i = 0; i < 100; ++i)
        model().redo();
    EXPECT_EQ(model().history().size(), AppModel::kHistoryLimit);
    EXPECT_EQ(annotationOf(0).note, u"100"_s);

    // A redo onto a full undo history (the histories are published and may be assigned) keeps the limit.
    const std::pair<QString, Annotation> pair { project.assets[0].id, annotationOf(0) };
    // One extra redo entry is pushed onto a history already at its limit, which must drop its
    // oldest entry rather than grow.
    model().setRedoHistory({ UndoSnapshot { pair } });
    model().redo();
    EXPECT_EQ(model().history().size(), AppModel::kHistoryLimit);
    EXPECT_TRUE(model().redoHistory().empty());
}

TEST_F(AnnotationTest, UndoWithNoOpenProjectConsumesNothing)
{
    model().rateSelected(3);
    Project copy = *model().project();
    // With the project closed, undo has nothing to apply to and must leave the snapshot in the
    // history.
    model().setProject(std::nullopt);
    model().undo();
    EXPECT_EQ(model().history().size(), 1u);
    EXPECT_TRUE(model().redoHistory().empty());
}

TEST_F(AnnotationTest, UndoPassesOverAssetsThatAreGone)
{
    model().select(project.assets[0].id, false);
    model().select(project.assets[1].id, true);
    model().rateSelected(5);
    // After a.jpg is erased, b.jpg sits at index 0; undo restores its rating 2, and the redo entry
    // holds only b.jpg because a.jpg's part had nowhere to go.
    model().editProject([](Project &edited) { edited.assets.erase(edited.assets.begin()); });
    model().undo();
    EXPECT_EQ(model().project()->assets[0].annotation.rating, 2);
    ASSERT_EQ(model().redoHistory().size(), 1u);
    EXPECT_EQ(model().redoHistory().back().size(), 1u);
    EXPECT_EQ(auditEvents().last(), u"undo"_s);
}

TEST_F(AnnotationTest, AFailedSaveTakesTheEditAndItsSnapshotBack)
{
    // Rating then undoing leaves one redo entry and a rating write in the outbox, both of which
    // the failed edit must leave as they were.
    model().rateSelected(1);
    model().undo();
    ASSERT_EQ(model().redoHistory().size(), 1u);
    breakTheStore();
    const std::map<QString, RatingWriteJob> queued = model().ratingOutbox();
    const auto outboxFile = [this] {
        QFile file(path(u"support/RatingOutbox.json"_s));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray queuedFile = outboxFile();
    ASSERT_FALSE(queuedFile.isEmpty());

    // The store refuses the save, so annotate reports failure and everything is compared with its
    // state before the call.
    EXPECT_FALSE(model().annotate([](Annotation &annotation) { annotation.rating = 5; }));
    // The job queued ahead of the save goes with the edit, in memory and on disk.
    EXPECT_EQ(model().ratingOutbox(), queued);
    EXPECT_EQ(outboxFile(), queuedFile);
    EXPECT_EQ(annotationOf(0), project.assets[0].annotation);
    EXPECT_TRUE(model().history().empty());
    EXPECT_EQ(model().redoHistory().size(), 1u);
    ASSERT_TRUE(model().error().has_value());
    // The error message begins with the save-failure prefix and states that this annotation was
    // withdrawn.
    EXPECT_TRUE(model().error()->startsWith(u"保存失败："_s));
    EXPECT_TRUE(model().error()->contains(u"本次标注已撤回"_s));
    EXPECT_EQ(stored().assets[0].annotation, project.assets[0].annotation);

    // Nothing left in memory for a later save to store behind the user's back.
    model().addSegment(project.assets[2].id, 0, 1);
    EXPECT_EQ(stored().assets[0].annotation.rating, 0);
}

TEST_F(AnnotationTest, AnUndoOrRedoWhoseSaveFailsIsTakenBack)
{
    // The rating of 4 is stored before the store breaks, so the failed undo can be compared with
    // the database.
    model().rateSelected(4);
    ASSERT_EQ(stored().assets[0].annotation.rating, 4);
    const std::size_t queued = model().ratingOutbox().size();

    breakTheStore();
    model().undo();
    // The rating stays what the database and the photo's queued write say, and the undo can be tried again.
    EXPECT_EQ(annotationOf(0).rating, 4);
    EXPECT_EQ(model().history().size(), 1u);
    EXPECT_TRUE(model().redoHistory().empty());
    ASSERT_TRUE(model().error().has_value());
    EXPECT_TRUE(model().error()->startsWith(u"保存失败："_s)) << model().error()->toStdString();
    EXPECT_TRUE(model().error()->contains(u"本次标注已撤回"_s));
    EXPECT_EQ(model().ratingOutbox().size(), queued);

    // A later save stores nothing the photo was not told about.
    mendTheStore();
    // The error is cleared first so the save is judged on its own result.
    model().setError(std::nullopt);
    ASSERT_TRUE(model().save(u"naming_template"_s));
    EXPECT_EQ(stored().assets[0].annotation.rating, 4);

    // Redo alike: an undo that was stored, then a redo that cannot be.
    model().undo();
    // This undo is stored, giving a redo entry whose save then fails while the store is broken
    // again.
    ASSERT_EQ(stored().assets[0].annotation.rating, 0);
    breakTheStore();
    model().redo();
    EXPECT_EQ(annotationOf(0).rating, 0);
    EXPECT_TRUE(model().history().empty());
    EXPECT_EQ(model().redoHistory().size(), 1u);
    ASSERT_TRUE(model().error().has_value());
    EXPECT_TRUE(model().error()->contains(u"本次标注已撤回"_s));
    mendTheStore();
    ASSERT_TRUE(model().save(u"naming_template"_s));
    EXPECT_EQ(stored().assets[0].annotation.rating, 0);
}

TEST_F(AnnotationTest, QuitReportsUnsavedEditsOnlyAfterAFailedSave)
{
    // With nothing pending, quitting is ready and audited as a close event.
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_EQ(auditEvents().last(), u"close"_s);

    model().setBusy(true);
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Busy);
    EXPECT_EQ(model().error(), u"素材任务仍在运行，请完成后退出。"_s);
    model().setBusy(false);

    breakTheStore();
    // A segment edit whose save fails stays in memory: quitting would lose it.
    model().editProject([](Project &edited) { edited.assets[2].metadata[u"duration"_s] = u"10.000"_s; });
    model().addSegment(project.assets[2].id, 0, 1);
    // The segment edit failed to save and is still in memory, so quit reports unsaved work.
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Unsaved);
}

} // namespace
} // namespace Talvex::Test

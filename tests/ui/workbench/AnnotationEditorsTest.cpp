// Typing into the note and segment editors, with the audit rows read back from the real database.
#include "workbench/AnnotationEditors.h"

#include "workbench/InspectorView.h"
#include "workbench/PanelTestSupport.h"

namespace Talvex
{
namespace
{

TEST_F(PanelTest, TypingANoteWritesOneAuditRowPerChangeAndKeepsTheFocus)
{
    // Two photos are opened, and only the second gets the note "abc". The save comes before the
    // baseline count, so writing that seeded note is not counted among the rows below.
    std::vector<Asset> assets = openPhotos(2);
    model().editProject([](Project &project) { project.assets[1].annotation.note = u"abc"_s; });
    ASSERT_TRUE(model().save(u"import"_s));
    InspectorWindow view(model());
    NoteEditor *note = view.inspector->noteEditor();
    // The editor starts empty because it shows the selected asset, which is the first one and has
    // no note, not assets[1] with "abc".
    EXPECT_EQ(note->toPlainText(), QString());
    const qint64 before = events(u"human_annotation"_s);

    note->setFocus();
    QTest::keyClicks(note, u"ok!"_s);
    // Three characters give three rows, so every keystroke is written as a change of its own and
    // is not batched.
    EXPECT_EQ(events(u"human_annotation"_s), before + 3);
    EXPECT_TRUE(note->hasFocus());
    EXPECT_EQ(view.inspector->noteEditor(), note) << "the editor is refilled, never rebuilt";
    EXPECT_EQ(model().selected()->annotation.note, u"ok!"_s);
    // Deleting a character is also a change, so the fourth row appears.
    QTest::keyClick(note, Qt::Key_Backspace);
    EXPECT_EQ(events(u"human_annotation"_s), before + 4);
    EXPECT_EQ(model().selected()->annotation.note, u"ok"_s);

    // Switching to another asset shows its note and writes nothing.
    model().select(assets[1].id, false);
    EXPECT_EQ(note->toPlainText(), u"abc"_s);
    model().select(assets[0].id, false);
    EXPECT_EQ(note->toPlainText(), u"ok"_s);
    EXPECT_EQ(events(u"human_annotation"_s), before + 4);

    // Undo and redo bring the field along without a write of their own.
    model().undo();
    // One undo goes from "ok" back to "ok!", not to the empty note, so each keystroke is its own
    // undo step.
    EXPECT_EQ(note->toPlainText(), u"ok!"_s);
    model().redo();
    EXPECT_EQ(note->toPlainText(), u"ok"_s);
    EXPECT_EQ(events(u"human_annotation"_s), before + 4);
    // These are absolute counts: nothing before this point wrote an undo or redo row.
    EXPECT_EQ(events(u"undo"_s), 1);
    EXPECT_EQ(events(u"redo"_s), 1);
}

TEST_F(PanelTest, InputMethodCompositionWritesOnlyTheCommittedText)
{
    openPhotos(1);
    InspectorWindow view(model());
    NoteEditor *note = view.inspector->noteEditor();
    note->setFocus();
    const qint64 before = events(u"human_annotation"_s);

    // Pre-edit strings, such as a pinyin composition in progress, must write nothing and must
    // leave the stored note empty.
    for (const QString &preedit : { u"n"_s, u"ni"_s, u"nih"_s }) {
        QInputMethodEvent composing(preedit, {});
        QApplication::sendEvent(note, &composing);
    }
    EXPECT_EQ(events(u"human_annotation"_s), before);
    EXPECT_EQ(model().selected()->annotation.note, QString());

    // A QInputMethodEvent built by default that carries only a commit string ends the composition.
    // Its two characters arrive as one change, so exactly one row is added.
    QInputMethodEvent commit;
    commit.setCommitString(u"你好"_s);
    QApplication::sendEvent(note, &commit);
    EXPECT_EQ(events(u"human_annotation"_s), before + 1);
    EXPECT_EQ(model().selected()->annotation.note, u"你好"_s);
}

TEST_F(PanelTest, ANoteTypedWithSeveralSelectedGoesToEveryOne)
{
    const std::vector<Asset> assets = openPhotos(3);
    model().setSelectedIDs({ assets[0].id, assets[1].id, assets[2].id });
    InspectorWindow view(model());
    view.inspector->noteEditor()->setFocus();
    typeText(view.inspector->noteEditor(), u"留"_s);
    // Every one of the three selected assets must receive the character, not only the current one.
    for (const Asset &asset : model().assets())
        EXPECT_EQ(asset.annotation.note, u"留"_s);
}

TEST_F(PanelTest, SegmentEditorsEditAndRemoveInPlace)
{
    Asset video = makeAsset(path(u"clip.mov"_s), MediaKind::Video);
    video.metadata.insert(u"duration"_s, u"120.000"_s);
    VideoSegment first;
    first.title = u"选段 1"_s;
    // With the default time scale, 90500 * 60 ticks is shown as 90.5 s, so that scale is 60000
    // ticks per second. This gives 00:01:30.500 to 00:01:32.000.
    first.startTicks = 90500 * 60;
    first.endTicks = 92000 * 60;
    VideoSegment broken;
    broken.title = u"选段 2"_s;
    // A segment with time scale 0 has no usable times. Its label shows dashes, and it can still be
    // edited.
    broken.timeScale = 0;
    video.segments = { first, broken };
    openProject({ video });
    InspectorWindow view(model());
    std::vector<SegmentEditor *> editors = view.inspector->segmentEditors();
    ASSERT_EQ(editors.size(), 2u);
    EXPECT_TRUE(view.inspector->visibleTexts().contains(u"视频选段 · 2"_s));
    EXPECT_EQ(editors[0]->timeLabel()->text(), u"00:01:30.500 → 00:01:32.000"_s);
    EXPECT_EQ(editors[1]->timeLabel()->text(), u"--:-- → --:--"_s);

    QLineEdit *title = editors[0]->titleField();
    title->setFocus();
    title->selectAll();
    QTest::keyClick(title, Qt::Key_Backspace);
    EXPECT_EQ(model().selected()->segments[0].title, QString()) << "an empty title is stored";
    typeText(title, u"开场"_s);
    // Clearing the title gives one row and the two characters of "开场" give two more, so 1 + 2 = 3
    // rows.
    EXPECT_EQ(events(u"segment_annotation"_s), 3);
    EXPECT_EQ(model().selected()->segments[0].title, u"开场"_s);
    EXPECT_TRUE(title->hasFocus());
    EXPECT_EQ(view.inspector->segmentEditors()[0], editors[0]);

    QTest::keyClicks(editors[1]->noteField(), u"ok"_s);
    EXPECT_EQ(model().selected()->segments[1].note, u"ok"_s);
    // Editing the broken segment's note leaves its ticks at 0 instead of recomputing them.
    EXPECT_EQ(model().selected()->segments[1].startTicks, 0);

    QComboBox *rating = editors[0]->ratingPicker();
    ASSERT_EQ(rating->count(), 6);
    EXPECT_EQ(rating->itemText(0), u"0 星"_s);
    rating->setFocus();
    // The picker starts at index 0 for an unrated segment. Two Down keys land on index 2, which is
    // stored as rating 2, so the index equals the star count.
    QTest::keyClick(rating, Qt::Key_Down);
    QTest::keyClick(rating, Qt::Key_Down);
    EXPECT_EQ(model().selected()->segments[0].rating, 2);

    QTest::mouseClick(editors[1]->removeButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(model().selected()->segments.size(), 1u);
    EXPECT_EQ(events(u"remove_segment"_s), 1);
    // After the removal, the list of editors and the header count both drop to one.
    EXPECT_EQ(view.inspector->segmentEditors().size(), 1u);
    EXPECT_TRUE(view.inspector->visibleTexts().contains(u"视频选段 · 1"_s));
}

} // namespace
} // namespace Talvex

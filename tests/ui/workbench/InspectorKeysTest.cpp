// The workbench's text fields in the real window give the keyboard back: after a note, a segment's title or a search
// is typed, Escape (and Return in a single-line field) hands the focus to the photo or video, and → and the digits
// review again instead of editing the text.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include "MediaFixtures.h"
#include "ShellTestSupport.h"
#include "shell/WorkspaceView.h"
#include "workbench/AnnotationEditors.h"
#include "workbench/WorkbenchToolbar.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

class InspectorKeysTest : public ShellTest
{
protected:
    WorkbenchView *workbench() { return qobject_cast<WorkbenchView *>(app().workspace()->currentPage()); }

    void settle()
    {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
    }

    // The text as a user types it into the focused field, one key at a time.
    static void typeText(const QString &text)
    {
        for (const QChar character : text) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
            QApplication::sendEvent(QApplication::focusWidget(), &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
            QApplication::sendEvent(QApplication::focusWidget(), &release);
        }
    }
};

TEST_F(InspectorKeysTest, EscapeLeavesTheNoteForThePhotoAndTheReviewKeysWorkAgain)
{
    const Project project = seedProject(3);
    startApp();
    ASSERT_NE(workbench(), nullptr);
    NoteEditor *note = workbench()->findChild<NoteEditor *>();
    ASSERT_NE(note, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([this] { return workbench()->primarySurface() != nullptr; }, 5000));

    QTest::mouseClick(note->viewport(), Qt::LeftButton);
    ASSERT_TRUE(note->hasFocus());
    typeText(u"留"_s);
    // Return stays a line break in the note, which grows over several lines.
    type(Qt::Key_Return);
    typeText(u"x"_s);
    ASSERT_TRUE(note->hasFocus());
    EXPECT_EQ(model().selected()->annotation.note, u"留\nx"_s);

    type(Qt::Key_Escape);
    EXPECT_FALSE(note->hasFocus());
    EXPECT_EQ(QApplication::focusWidget(), workbench()->primarySurface()->canvas());
    type(Qt::Key_3);
    type(Qt::Key_Right);
    EXPECT_EQ(model().selected()->id, project.assets[1].id);
    const Project saved = stored(project.id);
    EXPECT_EQ(saved.assets[0].annotation.note, u"留\nx"_s);
    EXPECT_EQ(saved.assets[0].annotation.rating, 3);
}

TEST_F(InspectorKeysTest, EscapeAndReturnLeaveASegmentsFieldsForTheVideo)
{
    Project project = seedProject(1);
    Asset video;
    video.path = path(u"shoot/clip.mp4"_s);
    video.kind = MediaKind::Video;
    ASSERT_TRUE(Fixtures::writeMovie(video.path, {}));
    VideoSegment segment;
    segment.title = u"选段 1"_s;
    segment.endTicks = 60000;
    video.segments = { segment };
    project.assets.push_back(video);
    project.selectedID = video.id;
    ProjectStore(database()).save(project, u"import"_s);
    startApp();
    ASSERT_NE(workbench(), nullptr);
    ASSERT_EQ(model().selected()->id, video.id);
    settle();
    SegmentEditor *editor = workbench()->findChild<SegmentEditor *>();
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(workbench()->videoSurface(), nullptr);

    for (const auto &[field, key] :
        { std::pair { editor->titleField(), Qt::Key_Return }, std::pair { editor->noteField(), Qt::Key_Escape },
            std::pair { editor->titleField(), Qt::Key_Escape }, std::pair { editor->noteField(), Qt::Key_Enter } }) {
        SCOPED_TRACE(field->placeholderText().toStdString() + " " + std::to_string(key));
        QTest::mouseClick(field, Qt::LeftButton);
        ASSERT_TRUE(field->hasFocus());
        type(key);
        EXPECT_FALSE(field->hasFocus());
        EXPECT_EQ(QApplication::focusWidget(), workbench()->videoSurface());
    }
    QTest::mouseClick(editor->titleField(), Qt::LeftButton);
    typeText(u"开场"_s);
    type(Qt::Key_Return);
    // "clip.mp4" sorts before "IMG_0001.jpg".
    type(Qt::Key_Right);
    EXPECT_EQ(model().selected()->id, project.assets[0].id);
    EXPECT_EQ(stored(project.id).assets[1].segments[0].title, u"选段 1开场"_s);
}

TEST_F(InspectorKeysTest, EscapeAndReturnLeaveTheSearchWithItsTextForThePhoto)
{
    const Project project = seedProject(20);
    startApp();
    ASSERT_NE(workbench(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([this] { return workbench()->primarySurface() != nullptr; }, 5000));
    auto *search = workbench()->toolbar()->findChild<QLineEdit *>(u"search"_s);
    ASSERT_NE(search, nullptr);
    // The canvas of the photo on show once the list has been read again.
    const auto photoHasTheKeys = [this] {
        return QTest::qWaitFor(
            [this] {
                PhotoSurface *surface = workbench()->primarySurface();
                return surface && QApplication::focusWidget() == surface->canvas();
            },
            5000);
    };

    struct Case {
        const char *what;
        QString typed;
        int erased;
        int key;
        QString kept;
        int rating;
        std::size_t rated;
        std::size_t next;
    };
    // IMG_0001 … IMG_0009 match "IMG_000", IMG_0002 alone "IMG_0002"; a search typed and cleared again, or a
    // search erased, matches everything.
    const Case cases[] = {
        { "escape", u"IMG_000"_s, 0, Qt::Key_Escape, u"IMG_000"_s, 3, 0, 1 },
        { "return", u"2"_s, 0, Qt::Key_Return, u"IMG_0002"_s, 4, 1, 1 },
        { "enter, erased", QString(), 8, Qt::Key_Enter, QString(), 2, 1, 2 },
        { "escape, typed and cleared", u"x"_s, 1, Qt::Key_Escape, QString(), 5, 2, 3 },
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        QTest::mouseClick(search, Qt::LeftButton);
        ASSERT_TRUE(search->hasFocus());
        typeText(each.typed);
        for (int erase = 0; erase < each.erased; ++erase)
            type(Qt::Key_Backspace);
        ASSERT_TRUE(search->hasFocus());
        type(each.key);
        EXPECT_FALSE(search->hasFocus());
        EXPECT_EQ(search->text(), each.kept);
        EXPECT_EQ(model().search(), each.kept);
        ASSERT_TRUE(photoHasTheKeys());
        EXPECT_EQ(model().selected()->id, project.assets[each.rated].id);
        // The digit rates the photo and the arrow steps on, and neither reaches the search.
        type(Qt::Key_0 + each.rating);
        type(Qt::Key_Right);
        EXPECT_EQ(search->text(), each.kept);
        EXPECT_EQ(stored(project.id).assets[each.rated].annotation.rating, each.rating);
        EXPECT_EQ(model().selected()->id, project.assets[each.next].id);
    }
}

} // namespace
} // namespace Talvex::Test

// The projects and settings pages and the two trash sheets on the real application: model, database, files
// and the desktop trash under the test HOME.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include "ShellTestSupport.h"
#include "foundation/Theme.h"
#include "pages/ProjectsPage.h"
#include "pages/SettingsPage.h"
#include "pages/TrashConfirmationView.h"
#include "shell/App.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

// Polls the finder through QTest::qWaitFor, which processes events between tries, until it returns
// a non-null pointer or ms milliseconds pass. The boolean from qWaitFor is dropped because the
// returned pointer already tells the caller whether the wait worked: on a timeout it is nullptr,
// and callers assert on that.
template <typename T> T *waitFor(const std::function<T *()> &find, int ms = 3000)
{
    // Starts null so that a finder that never succeeds within the time leaves nullptr for the
    // caller's check.
    T *found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = find()) != nullptr; }, ms);
    return found;
}

// Clicks a check box on its indicator, as a user does.
void clickBox(QCheckBox *box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }

// Adds helpers to ShellTest: switching the model to a page and fetching that page's widget from
// the workspace, waiting out the model's busy state, and the files folder of the desktop trash
// under the test's data location.
class WorkspacePagesTest : public ShellTest
{
protected:
    // The model is switched first, then one turn of events lets the workspace show the page.
    // Without that turn, findChild can run before the page exists and return nullptr.
    SettingsPage *settingsPage()
    {
        model().setPage(WorkspacePage::Settings);
        QCoreApplication::processEvents();
        return app().workspace()->findChild<SettingsPage *>();
    }
    // Same order as settingsPage: switch the page, run one turn of events, then look the page up.
    ProjectsPage *projectsPage()
    {
        model().setPage(WorkspacePage::Projects);
        QCoreApplication::processEvents();
        return app().workspace()->findChild<ProjectsPage *>();
    }
    // A gtest ASSERT inside a helper returns only from the helper. On a timeout the fatal failure
    // is recorded, but the calling test goes on to its next step.
    void waitIdle()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, kEventWaitMs));
    }
    // Trash/files under the generic data location is where the desktop trash keeps moved files.
    // With the test HOME this folder belongs to the test, so the checks below see only files this
    // test moved.
    QString trashFiles() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Trash/files"_s;
    }
};

// ---- Trash confirmation ----

TEST_F(WorkspacePagesTest, TrashSheetCancelsOnEscapeIgnoresReturnAndStaysWhileRefused)
{
    // Two assets, but only the first is trashed; the sheet's single row must read IMG_0001.jpg.
    const Project project = seedProject(2);
    startApp();
    // The request only fills pendingTrash, and the workspace then opens the sheet. That is why the
    // sheet is polled with waitFor rather than read straight away.
    model().requestTrash({ project.assets[0] });
    TrashConfirmationView *sheet = waitFor<TrashConfirmationView>([this] { return app().workspace()->trashSheet(); });
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(sheet->isModal());
    EXPECT_TRUE(sheet->texts().contains(u"确认将以下 1 件素材移入废纸篓或 NAS 回收区？"_s));
    EXPECT_EQ(sheet->confirmButton()->text(), u"移动 1 件到废纸篓"_s);
    EXPECT_EQ(sheet->itemList()->model()->rowCount(), 1);
    EXPECT_EQ(sheet->itemList()->model()->index(0, 0).data().toString(), u"IMG_0001.jpg"_s);

    // Both Return and keypad Enter are sent: neither may confirm the move, so the sheet stays
    // visible and the plan stays pending.
    QTest::keyClick(sheet, Qt::Key_Return);
    QTest::keyClick(sheet, Qt::Key_Enter);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(model().pendingTrash().has_value());

    // A Lightroom project refuses the run: the sheet stays with its plan and the file stays.
    std::optional<Project> flagged = model().project();
    // The project is changed on a copy and handed back through setProject, so the model sees the
    // lightroomImported flag before the confirm click.
    flagged->lightroomImported = true;
    model().setProject(flagged);
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(model().pendingTrash().has_value());
    EXPECT_TRUE(QFile::exists(project.assets[0].path));

    // The sheet may be deleted when it closes. The QPointer turns null rather than dangling, and
    // the wait accepts either a deleted or a hidden sheet.
    QPointer<TrashConfirmationView> guard(sheet);
    QTest::keyClick(sheet, Qt::Key_Escape);
    (void)QTest::qWaitFor([&] { return !guard || !guard->isVisible(); }, 2000);
    EXPECT_TRUE(!guard || !guard->isVisible());
    EXPECT_FALSE(model().pendingTrash().has_value());
    // Escape clears both the pending plan and the workspace's sheet pointer. The file on disk was
    // never touched.
    EXPECT_EQ(app().workspace()->trashSheet(), nullptr);
    EXPECT_TRUE(QFile::exists(project.assets[0].path));
}

TEST_F(WorkspacePagesTest, ConfirmedTrashMovesTheFilesIntoTheDesktopTrash)
{
    // Three assets: the first and third are trashed and the middle one is kept, to show that only
    // the planned files move.
    const Project project = seedProject(3);
    startApp();
    model().requestTrash({ project.assets[0], project.assets[2] });
    TrashConfirmationView *sheet = waitFor<TrashConfirmationView>([this] { return app().workspace()->trashSheet(); });
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->confirmButton()->text(), u"移动 2 件到废纸篓"_s);
    QPointer<TrashConfirmationView> guard(sheet);
    // The confirmed move runs while the model is busy, so files are checked only after waitIdle.
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    waitIdle();
    (void)QTest::qWaitFor([&] { return !guard || !guard->isVisible(); }, 2000);
    EXPECT_TRUE(!guard || !guard->isVisible());

    EXPECT_FALSE(QFile::exists(project.assets[0].path));
    EXPECT_TRUE(QFile::exists(project.assets[1].path));
    EXPECT_FALSE(QFile::exists(project.assets[2].path));
    // Moved files keep their names in the trash: IMG_0001.jpg and IMG_0003.jpg are assets 0 and 2.
    EXPECT_TRUE(QFile::exists(trashFiles() + u"/IMG_0001.jpg"_s));
    EXPECT_TRUE(QFile::exists(trashFiles() + u"/IMG_0003.jpg"_s));
    EXPECT_TRUE(auditEvents().contains(u"before_trash"_s));
    EXPECT_TRUE(auditEvents().contains(u"trash_result"_s));
    // stored re-reads the project from the database. trashedAt is set only on the moved assets, so
    // the middle asset's field stays empty.
    const Project saved = stored(project.id);
    EXPECT_TRUE(saved.assets[0].trashedAt.has_value());
    EXPECT_FALSE(saved.assets[1].trashedAt.has_value());
}

// ---- Recovery area ----

TEST_F(WorkspacePagesTest, RecoverySheetRestoresTheTickedAssetAndCannotBeClosedWhileBusy)
{
    // Not const, because the trash fields found by the run below are written back onto its assets.
    Project project = seedProject(2);
    // The core puts both files into the recovery area, as on a network volume that refuses the trash.
    const TrashPlan plan = TrashOrganizer::prepare(project.assets, project.id, false);
    // The first callable throws for every path, so no item reaches the trash. The second answers
    // true for every path. No error is expected from the run as a whole.
    const TrashResult result = TrashOrganizer::execute(
        plan, path(u"logs"_s),
        [](const QString &) -> std::optional<QString> { throw TalvexError(u"此卷不支持废纸篓"_s); },
        [](const QString &) { return true; });
    // The streamed text is built only when the assertion fails, which is only when error holds a
    // value.
    ASSERT_FALSE(result.error.has_value()) << result.error->toStdString();
    // Each record is matched back to its asset by id. The asset then gets a trashedAt time and the
    // record's resulting path, so the model started below counts both assets as recycled.
    for (const TrashRecord &record : result.records)
        for (Asset &asset : project.assets)
            if (asset.id == record.item.asset.id) {
                // Any value works here: the test later checks only whether trashedAt is present.
                asset.trashedAt = 800000000.0;
                asset.trashPath = record.resultingPath;
            }
    // Saved before startApp, so the model loads the recycled assets when it starts.
    ProjectStore(database()).save(project, u"trash_result"_s);
    startApp();
    ASSERT_EQ(model().nasRecycledAssets().size(), 2u);

    SettingsPage *page = settingsPage();
    ASSERT_NE(page, nullptr);
    // The number in the button follows nasRecycledAssets: 2 here, and 1 after one restore further
    // down.
    EXPECT_EQ(page->recoveryButton()->text(), u"查看与恢复 NAS 回收素材（2）"_s);
    QTest::mouseClick(page->recoveryButton(), Qt::LeftButton);
    NASTrashRecoveryView *sheet = waitFor<NASTrashRecoveryView>([this] { return app().workspace()->recoverySheet(); });
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->countLabel()->text(), u"2 件"_s);
    EXPECT_EQ(sheet->restoreButton()->text(), u"恢复所选（0）"_s);
    EXPECT_FALSE(sheet->restoreButton()->isEnabled());

    // Tick the first row's box as a user clicks it.
    QListView *list = sheet->assetList();
    const QRect first = list->visualRect(list->model()->index(0, 0));
    // The offset (8, 12) from the row's top-left aims at the row's leading edge. The restore label
    // going from 0 to 1 confirms that the click ticked the row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.topLeft() + QPoint(8, 12));
    EXPECT_EQ(sheet->restoreButton()->text(), u"恢复所选（1）"_s);

    // While the model is busy nothing dismisses the sheet and the selection cannot change.
    model().setBusy(true);
    // While the model is busy every action in the sheet is off, including closing it.
    EXPECT_FALSE(sheet->closeButton()->isEnabled());
    EXPECT_FALSE(sheet->selectAllButton()->isEnabled());
    EXPECT_FALSE(sheet->clearButton()->isEnabled());
    EXPECT_FALSE(sheet->restoreButton()->isEnabled());
    // Both Escape and an explicit close() are tried. The sheet must refuse both, and the model's
    // showTrashRecovery flag must stay set.
    QTest::keyClick(sheet, Qt::Key_Escape);
    sheet->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(model().showTrashRecovery());
    // A click on the second row while busy must not add it: the selection stays at the single tick
    // made before.
    QTest::mouseClick(
        list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).topLeft() + QPoint(8, 12));
    EXPECT_EQ(sheet->selected().size(), 1);
    // Busy is cleared first, so the restore button, which holds one tick, is enabled again.
    model().setBusy(false);

    // The restore runs in the background, so the file checks wait for idle.
    QTest::mouseClick(sheet->restoreButton(), Qt::LeftButton);
    waitIdle();
    // The ticked first asset is back at its original path. The second, never ticked, stays in the
    // recovery area.
    EXPECT_TRUE(QFile::exists(project.assets[0].path));
    EXPECT_FALSE(QFile::exists(project.assets[1].path));
    EXPECT_EQ(model().message(), u"已恢复 NAS 素材 1 / 1 件，原有星级与备注保留。"_s);
    // The restored asset leaves the sheet's list, its tick goes with it, and the sheet stays open
    // for the rest.
    EXPECT_EQ(sheet->countLabel()->text(), u"1 件"_s);
    EXPECT_EQ(list->model()->rowCount(), 1);
    EXPECT_EQ(sheet->restoreButton()->text(), u"恢复所选（0）"_s);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(auditEvents().contains(u"before_nas_restore"_s));
    EXPECT_TRUE(auditEvents().contains(u"nas_restore"_s));
    EXPECT_FALSE(stored(project.id).assets[0].trashedAt.has_value());
    // The settings page behind the sheet updates its count live, without being opened again.
    EXPECT_EQ(page->recoveryButton()->text(), u"查看与恢复 NAS 回收素材（1）"_s);

    // "全选" ticks only what is still listed; "关闭" closes when idle.
    QTest::mouseClick(sheet->selectAllButton(), Qt::LeftButton);
    // Select-all ticks only the one row still listed, so the label reads 1.
    EXPECT_EQ(sheet->restoreButton()->text(), u"恢复所选（1）"_s);
    QPointer<NASTrashRecoveryView> guard(sheet);
    // Once idle, the close button works and also turns off the model's showTrashRecovery flag.
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    (void)QTest::qWaitFor([&] { return !guard || !guard->isVisible(); }, 2000);
    EXPECT_FALSE(model().showTrashRecovery());
}

TEST_F(WorkspacePagesTest, RecoverySheetWithoutProjectShowsItsEmptyState)
{
    // No project is seeded, so the model has nothing recycled to list.
    startApp();
    // The sheet is opened through the model's flag, since no settings button is needed to show it.
    model().setShowTrashRecovery(true);
    NASTrashRecoveryView *sheet = waitFor<NASTrashRecoveryView>([this] { return app().workspace()->recoverySheet(); });
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->countLabel()->text(), u"0 件"_s);
    // isVisibleTo(sheet) checks the label against the sheet itself, independent of whether the
    // sheet window is on screen yet.
    EXPECT_TRUE(sheet->emptyLabel()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->emptyLabel()->text(), u"当前工作没有 NAS 回收素材。"_s);
    // With no rows, select-all ticks nothing: the count stays 0 and the restore button stays off.
    QTest::mouseClick(sheet->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->restoreButton()->text(), u"恢复所选（0）"_s);
    EXPECT_FALSE(sheet->restoreButton()->isEnabled());
    // Escape closes the idle sheet, and that clears the model's flag.
    QTest::keyClick(sheet, Qt::Key_Escape);
    (void)QTest::qWaitFor([this] { return !model().showTrashRecovery(); }, 2000);
    EXPECT_FALSE(model().showTrashRecovery());
}

// ---- Settings ----

TEST_F(WorkspacePagesTest, AppearanceSegmentsWriteTheStoredSetting)
{
    startApp();
    SettingsPage *page = settingsPage();
    ASSERT_NE(page, nullptr);
    // Three segments are expected. Index 0 starts checked, index 2 stores "dark" and index 1
    // stores "light", as the checks below show.
    const QList<QPushButton *> segments = page->appearanceSegments();
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments[0]->text(), u"跟随系统"_s);
    EXPECT_TRUE(segments[0]->isChecked());
    // One click writes the stored setting, switches the Theme, and moves the check to the clicked
    // segment alone.
    QTest::mouseClick(segments[2], Qt::LeftButton);
    EXPECT_EQ(settings().value(u"appAppearance"_s).toString(), u"dark"_s);
    EXPECT_TRUE(Theme::isDark());
    EXPECT_TRUE(segments[2]->isChecked());
    EXPECT_FALSE(segments[0]->isChecked());

    // A stored text that is none of the three checks no segment.
    app().appearance().setValue(u"sepia"_s);
    // After "sepia" is stored, no segment is checked. A later click on light still writes "light"
    // and leaves the dark theme.
    for (QPushButton *segment : segments)
        EXPECT_FALSE(segment->isChecked()) << segment->text().toStdString();
    QTest::mouseClick(segments[1], Qt::LeftButton);
    EXPECT_EQ(settings().value(u"appAppearance"_s).toString(), u"light"_s);
    EXPECT_FALSE(Theme::isDark());
}

TEST_F(WorkspacePagesTest, ProjectNameSavesEveryEditUntrimmed)
{
    // The name holds markup, so the field must show it as literal text.
    const Project project = seedProject(1, u"<b>婚礼</b>"_s);
    startApp();
    SettingsPage *page = settingsPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->projectGroup()->isVisibleTo(page));
    EXPECT_EQ(page->nameField()->text(), u"<b>婚礼</b>"_s);
    // Counted from a baseline, so any rename events written before the edit do not affect the
    // total.
    const qsizetype before = auditEvents().count(u"rename_project"_s);
    page->nameField()->setFocus();
    page->nameField()->selectAll();
    // Select-all plus Backspace empties the field, and the empty name is stored at once, not
    // rejected.
    QTest::keyClick(page->nameField(), Qt::Key_Backspace);
    EXPECT_EQ(stored(project.id).name, QString());
    // Two typed characters give two more saves. With the Backspace that makes 3 rename_project
    // events, and the leading space is kept.
    QTest::keyClicks(page->nameField(), u" a"_s);
    EXPECT_EQ(auditEvents().count(u"rename_project"_s), before + 3);
    EXPECT_EQ(stored(project.id).name, u" a"_s);
    EXPECT_EQ(model().project()->name, u" a"_s);

    // The toggle saves the lightroomImported flag at once and writes its own audit event.
    clickBox(page->lightroomToggle());
    EXPECT_TRUE(stored(project.id).lightroomImported);
    EXPECT_TRUE(auditEvents().contains(u"lightroom_project_flag"_s));

    // The support path label uses plain text, so characters that look like markup are shown as
    // they are.
    EXPECT_EQ(page->supportPath()->text(), support());
    EXPECT_EQ(page->supportPath()->textFormat(), Qt::PlainText);
}

TEST_F(WorkspacePagesTest, SettingsButtonsFollowBusyWriteBackAndLiveCounts)
{
    // The project is open, but nothing is queued yet, so the counts start at 0.
    seedProject(2);
    startApp();
    SettingsPage *page = settingsPage();
    ASSERT_NE(page, nullptr);
    // With a count of 0 both retry buttons are disabled, while the write and read buttons need
    // only an open project.
    EXPECT_EQ(page->retryRatingsButton()->text(), u"重试待写入（0）"_s);
    EXPECT_FALSE(page->retryRatingsButton()->isEnabled());
    EXPECT_EQ(page->retryTagsButton()->text(), u"重试待同步（0）"_s);
    EXPECT_FALSE(page->retryTagsButton()->isEnabled());
    EXPECT_TRUE(page->writeRatingsButton()->isEnabled());
    EXPECT_TRUE(page->readTagsButton()->isEnabled());

    // Counts set directly on the model update the labels live and enable the retry buttons.
    model().setPendingRatingCount(3);
    model().setPendingFinderTagCount(2);
    EXPECT_EQ(page->retryRatingsButton()->text(), u"重试待写入（3）"_s);
    EXPECT_TRUE(page->retryRatingsButton()->isEnabled());
    EXPECT_EQ(page->retryTagsButton()->text(), u"重试待同步（2）"_s);
    EXPECT_TRUE(page->retryTagsButton()->isEnabled());

    // Write-back off disables both rating buttons whatever the count.
    clickBox(page->autoWriteToggle());
    // Unchecking write-back stores false in the settings and disables both rating buttons, even
    // with 3 ratings pending.
    EXPECT_FALSE(model().autoWriteRatings());
    EXPECT_EQ(settings().value(u"autoWriteRatings"_s).toBool(), false);
    EXPECT_FALSE(page->writeRatingsButton()->isEnabled());
    EXPECT_FALSE(page->retryRatingsButton()->isEnabled());
    // After write-back is turned on again, the test waits for idle and resets the pending count to
    // 3, so the busy check starts idle with a count set.
    clickBox(page->autoWriteToggle());
    EXPECT_TRUE(model().autoWriteRatings());
    waitIdle();
    model().setPendingRatingCount(3);

    // Busy: the work buttons go grey; toggles, the name field and the folder button stay.
    model().setBusy(true);
    // Each work button is disabled while busy, even those whose count would otherwise enable them.
    for (QPushButton *button : { page->writeRatingsButton(), page->retryRatingsButton(), page->readTagsButton(),
             page->retryTagsButton(), page->recoveryButton() })
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    // The braced list mixes pointer types (check box, line edit, push button), so the element type
    // is named explicitly as QWidget pointers.
    for (QWidget *widget : std::initializer_list<QWidget *> { page->autoWriteToggle(), page->lightroomToggle(),
             page->nameField(), page->openFolderButton(), page->appearanceSegments()[0] })
        EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    model().setBusy(false);
    model().setPendingRatingCount(0);
    model().setPendingFinderTagCount(0);
}

TEST_F(WorkspacePagesTest, SettingsWithoutProjectHideTheProjectGroup)
{
    startApp();
    SettingsPage *page = settingsPage();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->projectGroup()->isVisibleTo(page));
    EXPECT_FALSE(page->writeRatingsButton()->isEnabled());
}

// Each button of the settings page that greys itself while its work runs, clicked in a window of 1366 × 768 with the
// project's name field out of view: the keyboard focus stays on the page, which keeps its place, and the keys typed
// next change nothing, the project's name and its Lightroom flag least of all. The recovery button greys while the
// restore started in its sheet runs; the page behind the sheet keeps the focus too, for when the sheet is closed.
TEST_F(WorkspacePagesTest, SettingsButtonsThatGreyWhileTheirWorkRunsLeaveTheFocusOnThePage)
{
    // Three assets and the name 婚礼, which typeOn later requires to be unchanged.
    Project project = seedProject(3, u"婚礼"_s);
    // The first photo has a star to write; the second's file is gone, so its star and its colour stay queued.
    for (const int index : { 0, 1 }) {
        // humanModified with a rating of 3 gives assets 0 and 1 a star waiting to be written to
        // their files.
        project.assets[index].annotation.rating = 3;
        project.assets[index].annotation.humanModified = true;
    }
    // The third lies in the recovery area, as on a network volume that refuses the trash.
    const TrashPlan plan = TrashOrganizer::prepare({ project.assets[2] }, project.id, false);
    const TrashResult result = TrashOrganizer::execute(
        plan, path(u"logs"_s),
        [](const QString &) -> std::optional<QString> { throw TalvexError(u"此卷不支持废纸篓"_s); },
        [](const QString &) { return true; });
    ASSERT_FALSE(result.error.has_value()) << result.error->toStdString();
    // Exactly one record, whose resulting path becomes the third asset's trashPath.
    ASSERT_EQ(result.records.size(), 1u);
    project.assets[2].trashedAt = 800000000.0;
    project.assets[2].trashPath = result.records.front().resultingPath;
    ProjectStore(database()).save(project, u"trash_result"_s);
    // The second file is removed after the save, so the database still lists the asset and writes
    // to its file fail.
    ASSERT_TRUE(QFile::remove(project.assets[1].path));
    startApp();
    // Start-up work and busy state are waited out first, so the buttons are enabled and no earlier
    // alert is pending.
    waitForStartUpWork();
    waitIdle();
    // At 1366 × 768 the settings page is taller than the view, so a button low on the page needs
    // scrolling and the name field can be out of view.
    app().window()->resize(1366, 768);
    SettingsPage *page = settingsPage();
    ASSERT_NE(page, nullptr);
    // The workspace's current page is the scroll area that holds the settings page. Its vertical
    // bar value is the page position checked after each click.
    auto *scroll = qobject_cast<QScrollArea *>(app().workspace()->currentPage());
    ASSERT_NE(scroll, nullptr);
    QScrollBar *bar = scroll->verticalScrollBar();
    QLineEdit *name = page->nameField();
    // Where the focus is, for a failure: the widget and those it lies in.
    const auto focusName = [](QWidget *focus) {
        std::string chain;
        for (QWidget *widget = focus; widget; widget = widget->parentWidget())
            chain
                += std::string(widget->metaObject()->className()) + " '" + widget->objectName().toStdString() + "' < ";
        return chain;
    };

    // Scrolls the page so that the button is at the bottom of the view, and answers where the page stands.
    const auto showAtTheBottom = [&](QPushButton *button) {
        // Takes the button's bottom edge in page coordinates plus 8 px, then scrolls so that point
        // meets the view's bottom; qBound keeps the value within the bar's range. For example, a
        // bottom edge at 1500 and a 700 px viewport give a value of 808.
        const int bottom = button->mapTo(page, QPoint(0, button->height())).y() + 8;
        bar->setValue(qBound(bar->minimum(), bottom - scroll->viewport()->height(), bar->maximum()));
        return bar->value();
    };
    // Keys a user types next, and what they must leave alone.
    const auto typeOn = [&] {
        type(Qt::Key_A);
        type(Qt::Key_Space);
        EXPECT_EQ(name->text(), u"婚礼"_s);
        EXPECT_EQ(name->selectedText(), QString());
        EXPECT_EQ(model().project()->name, u"婚礼"_s);
        EXPECT_FALSE(model().project()->lightroomImported);
    };

    // The alert of a failed write, closed as a user closes it.
    const auto closeAlert = [this] {
        QMessageBox *alert = waitFor<QMessageBox>([this] { return app().workspace()->errorAlert(); }, kEventWaitMs);
        ASSERT_NE(alert, nullptr);
        QTest::mouseClick(alert->buttons().front(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !app().workspace()->errorAlert(); }, kEventWaitMs));
        // The offscreen platform leaves no window active once a dialog closes; a user is back in the window.
        app().window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app().window(), kEventWaitMs));
    };
    // Runs one button's case: scroll it into view, click it, check focus and scroll position,
    // type, wait for the work, close its alert, then check everything again.
    const auto clickAndType = [&](QPushButton *button) {
        SCOPED_TRACE(button->text().toStdString());
        ASSERT_TRUE(button->isEnabled());
        const int place = showAtTheBottom(button);
        const QRect shown(QPoint(0, place), scroll->viewport()->size());
        // If the name field were in view, focus moving onto it would not scroll the page, and the
        // scroll check would prove nothing.
        ASSERT_FALSE(shown.contains(QRect(name->mapTo(page, QPoint(0, 0)), name->size())))
            << "the name field is in view: nothing would scroll";
        // The click starts the work, which disables the very button that holds the focus.
        QTest::mouseClick(button, Qt::LeftButton);
        // The case at hand: the button greyed itself with the focus on it.
        EXPECT_FALSE(button->isEnabled());
        // Focus goes to the scroll area rather than to the next widget in the chain, such as the
        // name field, and the bar value stays where the click left it.
        EXPECT_EQ(QApplication::focusWidget(), scroll) << focusName(QApplication::focusWidget());
        EXPECT_EQ(bar->value(), place);
        typeOn();
        // The write to the missing file fails and raises an alert, so each case ends by closing
        // it.
        waitIdle();
        // The missing photo's write failed; the user closes the alert and is back on the page.
        closeAlert();
        EXPECT_EQ(QApplication::focusWidget(), scroll) << focusName(QApplication::focusWidget());
        EXPECT_EQ(bar->value(), place);
        typeOn();
    };
    // The first photo's star is written and the missing photo's fails, leaving one star queued.
    clickAndType(page->writeRatingsButton());
    // The missing photo's star stays queued for a retry.
    EXPECT_EQ(page->retryRatingsButton()->text(), u"重试待写入（1）"_s);
    // Retrying writes only the queued star, which fails again for the missing file and raises
    // another alert.
    clickAndType(page->retryRatingsButton());
    // A colour on the missing photo cannot reach its file, so a tag is queued and an alert shows.
    // That alert is closed before the tag retry.
    model().select(project.assets[1].id, false);
    model().setSelectedColor(ColorLabel::Red, false);
    waitIdle();
    closeAlert();
    EXPECT_EQ(page->retryTagsButton()->text(), u"重试待同步（1）"_s);
    clickAndType(page->retryTagsButton());

    // The recovery case differs from the others: the click opens the sheet, and the button greys
    // only once a restore starts inside it.
    QPushButton *recovery = page->recoveryButton();
    const int place = showAtTheBottom(recovery);
    QTest::mouseClick(recovery, Qt::LeftButton);
    QPointer<NASTrashRecoveryView> sheet
        = waitFor<NASTrashRecoveryView>([this] { return app().workspace()->recoverySheet(); }, kEventWaitMs);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet, kEventWaitMs));
    // Select-all ticks the single recycled asset, and the model turns busy as soon as restore is
    // clicked.
    QTest::mouseClick(sheet->selectAllButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->restoreButton(), Qt::LeftButton);
    ASSERT_TRUE(model().busy());
    EXPECT_FALSE(recovery->isEnabled());
    // The sheet is the active window here, so the main window's own focusWidget is checked rather
    // than the application's.
    EXPECT_EQ(app().window()->focusWidget(), scroll) << focusName(app().window()->focusWidget());
    EXPECT_EQ(bar->value(), place);
    waitIdle();
    // The one recycled asset was restored, so nothing is left to list.
    EXPECT_EQ(model().nasRecycledAssets().size(), 0u);
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet || !sheet->isVisible(); }, kEventWaitMs));
    // As after an alert, the main window is activated again before the focus checks.
    app().window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app().window(), kEventWaitMs));
    EXPECT_EQ(QApplication::focusWidget(), scroll) << focusName(QApplication::focusWidget());
    EXPECT_EQ(bar->value(), place);
    typeOn();
}

// ---- Projects ----

// "取消选择" greys itself once no project is ticked; on this page too the focus stays on the page, and the space bar
// typed next ticks nothing.
TEST_F(WorkspacePagesTest, ClearingTheTicksLeavesTheFocusOnThePage)
{
    // Two projects, each with its own third argument, so the list shows two rows.
    seedProject(1, u"甲"_s, u"a"_s);
    seedProject(1, u"乙"_s, u"b"_s);
    // Removing lastProject leaves the start with no stored last project.
    settings().remove(u"lastProject"_s);
    startApp();
    ProjectsPage *page = projectsPage();
    ASSERT_NE(page, nullptr);
    // Select-all ticks both rows, which is required before the clear button has something to
    // clear.
    QTest::mouseClick(page->selectAllButton(), Qt::LeftButton);
    ASSERT_EQ(app().workspace()->selectedRecentIDs().size(), 2);
    QTest::mouseClick(page->clearSelectionButton(), Qt::LeftButton);
    EXPECT_FALSE(page->clearSelectionButton()->isEnabled());
    // After the clear button disables itself, focus sits on the workspace's current page, so Space
    // has no button or row to toggle.
    EXPECT_EQ(QApplication::focusWidget(), app().workspace()->currentPage());
    type(Qt::Key_Space);
    EXPECT_TRUE(app().workspace()->selectedRecentIDs().isEmpty());
}

TEST_F(WorkspacePagesTest, ProjectsAreRemovedAfterTheAlertAndRestored)
{
    // "&" in the name checks that the row's name label shows plain text.
    const Project first = seedProject(2, u"甲 & 乙"_s, u"a"_s);
    const Project second = seedProject(1, u"丙"_s, u"b"_s);
    settings().remove(u"lastProject"_s);
    startApp();
    ProjectsPage *page = projectsPage();
    ASSERT_NE(page, nullptr);
    // The switch counts removed projects, and the action stays off until a row is ticked.
    EXPECT_EQ(page->listSwitch()->text(), u"已移除（0）"_s);
    EXPECT_FALSE(page->actionButton()->isEnabled());
    ASSERT_NE(page->row(first.id), nullptr);
    // The counts label reads two assets and one folder for the first project.
    EXPECT_EQ(page->row(first.id)->findChild<QLabel *>(u"recentCounts"_s)->text(), u"2 件素材 · 1 个目录"_s);
    EXPECT_EQ(page->row(first.id)->findChild<QLabel *>(u"recentName"_s)->textFormat(), Qt::PlainText);

    QTest::mouseClick(page->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(app().workspace()->selectedRecentIDs().size(), 2);
    QTest::mouseClick(page->actionButton(), Qt::LeftButton);
    QMessageBox *alert = waitFor<QMessageBox>([this] { return app().workspace()->removeRecentAlert(); });
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    // The confirm button names how many rows are ticked: 2.
    EXPECT_EQ(alert->findChild<QPushButton *>(u"removeRecentConfirm"_s)->text(), u"从列表删除 2 条"_s);
    // Return takes the default button, which is "取消": nothing is removed and the ticks stay.
    QTest::keyClick(alert, Qt::Key_Return);
    (void)QTest::qWaitFor([this] { return !app().workspace()->removeRecentAlert(); }, 2000);
    // The cancelled alert removes nothing and keeps both ticks.
    EXPECT_EQ(model().recent().size(), 2u);
    EXPECT_EQ(app().workspace()->selectedRecentIDs().size(), 2);

    QTest::mouseClick(page->actionButton(), Qt::LeftButton);
    alert = waitFor<QMessageBox>([this] { return app().workspace()->removeRecentAlert(); });
    ASSERT_NE(alert, nullptr);
    // Confirming removes both rows, clears the ticks, writes one audit event per project and shows
    // the removed count as 2.
    QTest::mouseClick(alert->findChild<QPushButton *>(u"removeRecentConfirm"_s), Qt::LeftButton);
    (void)QTest::qWaitFor([this] { return model().recent().empty(); }, 2000);
    EXPECT_TRUE(model().recent().empty());
    EXPECT_TRUE(app().workspace()->selectedRecentIDs().isEmpty());
    EXPECT_EQ(model().message(), u"已从最近工作移除 2 条记录，素材与标注保留，可恢复。"_s);
    EXPECT_EQ(auditEvents().count(u"remove_from_recent"_s), 2);
    EXPECT_EQ(page->listSwitch()->text(), u"已移除（2）"_s);

    // The removed list: one row back by its own button, the other tick kept.
    QTest::mouseClick(page->listSwitch(), Qt::LeftButton);
    // In the removed list the switch leads back, and the action becomes restore.
    EXPECT_EQ(page->listSwitch()->text(), u"返回最近工作"_s);
    EXPECT_EQ(page->actionButton()->text(), u"恢复所选"_s);
    page->row(first.id)->findChild<QCheckBox *>()->click();
    // The page is looked up again after the first tick, so the second row is taken from the page
    // the workspace holds now.
    page = app().workspace()->findChild<ProjectsPage *>();
    page->row(second.id)->findChild<QCheckBox *>()->click();
    EXPECT_EQ(app().workspace()->selectedRecentIDs().size(), 2);
    // A row's own restore button restores that project only, and leaves the other row's tick.
    page->row(first.id)->findChild<QPushButton *>(u"recentRestore"_s)->click();
    EXPECT_EQ(app().workspace()->selectedRecentIDs(), QSet<QString> { second.id });
    EXPECT_EQ(model().recent().size(), 1u);
    EXPECT_EQ(auditEvents().count(u"restore_recent"_s), 1);
    // The action restores the remaining ticked project and clears all ticks.
    QTest::mouseClick(page->actionButton(), Qt::LeftButton);
    EXPECT_EQ(model().recent().size(), 2u);
    EXPECT_TRUE(app().workspace()->selectedRecentIDs().isEmpty());

    // Busy greys the cards, the rows and the action.
    QTest::mouseClick(page->listSwitch(), Qt::LeftButton);
    QTest::mouseClick(page->selectAllButton(), Qt::LeftButton);
    // Busy disables the import cards, the rows and the action, but the list switch and the clear
    // button stay usable.
    model().setBusy(true);
    EXPECT_FALSE(page->importCards()->isEnabled());
    EXPECT_FALSE(page->row(first.id)->isEnabled());
    EXPECT_FALSE(page->actionButton()->isEnabled());
    EXPECT_TRUE(page->listSwitch()->isEnabled());
    EXPECT_TRUE(page->clearSelectionButton()->isEnabled());
    model().setBusy(false);
}

TEST_F(WorkspacePagesTest, RemovingTheOpenProjectClosesItAndStaysHome)
{
    // lastProject is kept here, so the project is open after start, as the next check requires.
    const Project project = seedProject(1);
    startApp();
    ASSERT_TRUE(model().project().has_value());
    ProjectsPage *page = projectsPage();
    ASSERT_NE(page, nullptr);
    // The open project's row is ticked and removed through the same confirm alert.
    page->row(project.id)->findChild<QCheckBox *>()->click();
    QTest::mouseClick(page->actionButton(), Qt::LeftButton);
    QMessageBox *alert = waitFor<QMessageBox>([this] { return app().workspace()->removeRecentAlert(); });
    ASSERT_NE(alert, nullptr);
    QTest::mouseClick(alert->findChild<QPushButton *>(u"removeRecentConfirm"_s), Qt::LeftButton);
    (void)QTest::qWaitFor([this] { return !model().project().has_value(); }, 2000);
    EXPECT_FALSE(model().project().has_value());
    // Removing the open project closes it, and the workspace stays on the projects page.
    EXPECT_EQ(model().page(), WorkspacePage::Projects);
    EXPECT_TRUE(auditEvents().contains(u"before_remove_recent"_s));
    // Fetched again so the empty-state check looks at the page the workspace holds after the
    // removal.
    page = app().workspace()->findChild<ProjectsPage *>();
    EXPECT_NE(page->findChild<QWidget *>(u"recentEmpty"_s), nullptr);
}

} // namespace
} // namespace Talvex::Test

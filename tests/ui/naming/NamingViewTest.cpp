/*
 * Tests the naming page's widgets against a live AppModel: scope pickers, the template editor, the
 * preview list and grid, and the copy, move and restore flow. Each fixture creates the model first
 * and opens a project before touching the widgets, so what is shown always follows from the
 * project's state. The page fixture keeps settings in an INI file inside the temporary folder and
 * answers folder panels through a FolderPlatform stub. It builds the NamingView lazily, so a test
 * can drop it and get a fresh page over the same model and settings. Template saves are counted
 * from the audit table the model writes to projects.sqlite.
 */
#include "naming/NamingView.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <sqlite3.h>

#include "MediaFixtures.h"
#include "MediaReader.h"
#include "UiModelFixture.h"
#include "foundation/ImageLoader.h"
#include "foundation/Thumbnails.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

// Chooses the picker entry with this title as a user does (the `activated` path).
void choose(QComboBox *picker, const QString &entry)
{
    // findText returns -1 for an unknown title, and a fatal ASSERT inside a void helper only
    // returns from the helper, so the calling test records the failure and keeps running.
    const int index = picker->findText(entry);
    ASSERT_GE(index, 0) << entry.toStdString();
    // setCurrentIndex emits only currentIndexChanged, and activated is emitted only for user
    // input, so the test emits it by hand; code that reacts only to user choices then runs as it
    // would after a real click.
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
}

// Scope-picker fixture: the model comes from UiModelTest, and every photo has a distinct review
// status, so each status or rating filter narrows to a predictable file.
class NamingScopeControlsTest : public UiModelTest
{
protected:
    // Five photos, one per review status, rated 0 to 4; the keep photo is red.
    void SetUp() override
    {
        // The model must be started before openProject can hand it the assets.
        startModel();
        std::vector<Asset> assets;
        int index = 0;
        // The loop index gives the file name p<index>.jpg and is passed to asset(), so the file
        // names follow the order allCases yields the statuses; the cases below show that order
        // puts Unreviewed first and Reject last.
        for (ReviewStatus status : allCases<ReviewStatus>()) {
            Asset made = asset(writePhoto(u"p%1.jpg"_s.arg(index), 64, 48), MediaKind::Photo, index);
            made.annotation.status = status;
            if (status == ReviewStatus::Keep)
                made.annotation.color = ColorLabel::Red;
            assets.push_back(made);
            ++index;
        }
        // The project is opened only after the loop, once every asset exists, so the scope sees
        // all five together.
        openProject(assets);
    }

    // Returns the file names of model().namingAssets() in the model's order, which is the order
    // the cases below compare against.
    QStringList scopedNames() const
    {
        QStringList names;
        // model() is not a const member of the fixture, so the const helper casts constness away
        // just to read the scoped assets.
        for (const Asset &each : const_cast<NamingScopeControlsTest *>(this)->model().namingAssets())
            names << each.filename();
        return names;
    }
};

// Each case picks an entry and then checks three things the model stores: the optional status, the
// all flag, and the resulting file list. It also checks that the picker still shows the chosen
// text afterwards.
TEST_F(NamingScopeControlsTest, StatusPickerWritesTheThreeStates)
{
    NamingScopeControls controls(model());
    struct Case {
        QString entry;
        std::optional<ReviewStatus> status;
        bool all;
        QStringList names;
    };
    // The Reject entry pairs an exact status with all set, which leaves only p4. The pick-and-keep
    // entry has no status and all cleared, which leaves p1 and p2. The full entry has no status
    // and all set, so p0 to p4 appear.
    const Case cases[] = {
        { u"待淘汰"_s, ReviewStatus::Reject, true, { u"p4.jpg"_s } },
        { u"精选与保留"_s, std::nullopt, false, { u"p1.jpg"_s, u"p2.jpg"_s } },
        { u"全部素材（含待淘汰）"_s, std::nullopt, true,
            { u"p0.jpg"_s, u"p1.jpg"_s, u"p2.jpg"_s, u"p3.jpg"_s, u"p4.jpg"_s } },
        { u"未甄选"_s, ReviewStatus::Unreviewed, true, { u"p0.jpg"_s } },
    };
    for (const Case &each : cases) {
        choose(controls.statusPicker(), each.entry);
        EXPECT_EQ(model().namingStatus(), each.status) << each.entry.toStdString();
        EXPECT_EQ(model().namingAll(), each.all) << each.entry.toStdString();
        EXPECT_EQ(scopedNames(), each.names) << each.entry.toStdString();
        EXPECT_EQ(controls.statusPicker()->currentText(), each.entry);
    }
    // The model changed elsewhere: the picker follows without writing back.
    QSignalSpy writes(&model(), &AppModel::namingAllChanged);
    model().setNamingStatus(ReviewStatus::Pick);
    // Setting the status straight on the model must move the picker to the matching entry.
    EXPECT_EQ(controls.statusPicker()->currentText(), u"精选"_s);
    EXPECT_EQ(writes.count(), 0);
}

// The rating filter matches one rating exactly, not a minimum, and the clear button resets only
// rating and color, leaving the status range chosen before.
TEST_F(NamingScopeControlsTest, RatingIsExactAndClearLeavesTheStatusRange)
{
    NamingScopeControls controls(model());
    choose(controls.statusPicker(), u"全部素材（含待淘汰）"_s);
    // With only the all-assets status chosen, no rating or color filter is set, so the clear
    // button stays hidden.
    EXPECT_TRUE(controls.clearButton()->isHidden());
    // An exact 3-star match: among five photos rated 0 to 4, only p3 qualifies.
    choose(controls.ratingPicker(), u"3 星"_s);
    EXPECT_EQ(scopedNames(), QStringList { u"p3.jpg"_s });
    choose(controls.ratingPicker(), u"未评级（0 星）"_s);
    EXPECT_EQ(scopedNames(), QStringList { u"p0.jpg"_s });
    EXPECT_FALSE(controls.clearButton()->isHidden());

    choose(controls.ratingPicker(), u"全部星级"_s);
    // "No color" is a filter of its own, stored as ColorLabel::None rather than nullopt; four of
    // the five photos are uncolored, so four remain.
    choose(controls.colorPicker(), u"无色"_s);
    EXPECT_EQ(model().namingColor(), ColorLabel::None);
    EXPECT_EQ(scopedNames().size(), 4);
    EXPECT_FALSE(controls.clearButton()->isHidden());
    choose(controls.colorPicker(), u"红色"_s);
    // Red plus 1 star yields p1, so the red keep photo is p1.
    choose(controls.ratingPicker(), u"1 星"_s);
    EXPECT_EQ(scopedNames(), QStringList { u"p1.jpg"_s });

    // The clear button puts rating and color back to nullopt, and the pickers fall back to their
    // "all" entries without the test choosing them.
    QTest::mouseClick(controls.clearButton(), Qt::LeftButton);
    EXPECT_EQ(model().namingRating(), std::nullopt);
    EXPECT_EQ(model().namingColor(), std::nullopt);
    EXPECT_TRUE(model().namingAll());
    EXPECT_TRUE(controls.clearButton()->isHidden());
    EXPECT_EQ(controls.ratingPicker()->currentText(), u"全部星级"_s);
    EXPECT_EQ(controls.colorPicker()->currentText(), u"全部颜色"_s);

    // A chosen status alone shows no clear button.
    choose(controls.statusPicker(), u"保留"_s);
    EXPECT_TRUE(controls.clearButton()->isHidden());
}

// ---- The naming page ----

// A desktop whose folder panel answers with the folder the test chose (or is cancelled without one).
class FolderPlatform : public PlatformServices
{
public:
    // While empty, runOpenPanel behaves like a cancelled panel and returns nullopt; when set, the
    // panel answers with that one folder as a file URL.
    std::optional<QString> folder;
    // Every open-panel request is recorded, so tests can assert how many panels opened and with
    // which prompt, message and chooseFiles flag.
    std::vector<OpenPanelOptions> panels;
    // One shared window serves both mainWindow() and windows(), while keyWindow() returns none.
    std::shared_ptr<TestWindow> window = std::make_shared<TestWindow>();

    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override
    {
        panels.push_back(options);
        if (!folder)
            return std::nullopt;
        return QList<QUrl> { QUrl::fromLocalFile(*folder) };
    }
    std::optional<QUrl> runSavePanel(const SavePanelOptions &) override { return std::nullopt; }
    void revealInFileManager(const QString &) override { }
    void openFolder(const QString &) override { }
    std::shared_ptr<PlatformWindow> mainWindow() const override { return window; }
    std::shared_ptr<PlatformWindow> keyWindow() const override { return nullptr; }
    std::vector<std::shared_ptr<PlatformWindow>> windows() const override { return { window }; }
};

// Types text into a field key by key, as an input method commits it (QTest::keyClicks knows Latin keys only).
void typeText(QWidget *field, const QString &text)
{
    // Each QChar is sent as its own Key_unknown event carrying that text, so a character outside
    // the Basic Multilingual Plane arrives as two events, one per UTF-16 unit.
    for (const QChar character : text)
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(character), Qt::NoModifier);
}

// Page fixture over a temporary folder: it holds the settings, the model and a lazily built page,
// and provides helpers for real media files, projects, audit counts, menus and row clicks.
class NamingPageTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        // An INI file in the temporary folder lets layout and rules state survive dropPage and be
        // rewritten by hand in tests.
        m_settings = std::make_unique<QSettings>(path(u"settings.ini"_s), QSettings::IniFormat);
        // The model keeps its support data under "support" and receives the stub platform, so
        // folder panels never reach a real desktop.
        m_model = std::make_unique<AppModel>(path(u"support"_s), *m_settings, &platform);
    }
    void TearDown() override
    {
        // The page holds a reference to the model, so it must be destroyed before the model.
        m_page.reset();
        m_model.reset();
    }

    AppModel &model() { return *m_model; }
    NamingView &page()
    {
        // The page is built on first use, so tests usually open a project first and the view
        // starts from that state; the fixed size gives click offsets a stable layout.
        if (!m_page) {
            m_page = std::make_unique<NamingView>(model());
            m_page->resize(1180, 760);
        }
        return *m_page;
    }
    // The next page() call builds a new view from the same model and settings, which is how
    // persistence and an orphaned operation are tested.
    void dropPage() { m_page.reset(); }

    // A real JPEG read back by the media reader; with a date, ExifTool writes it into the file first.
    Asset photo(const QString &name, const std::optional<QString> &date = std::nullopt,
        ReviewStatus status = ReviewStatus::Pick, qint64 rating = 0)
    {
        QDir().mkpath(path(u"shoot"_s));
        const QString file = path(u"shoot/"_s + name);
        QImage image(96, 64, QImage::Format_RGB32);
        // The fill color depends on qHash of the name, so files with different names usually
        // differ in content as well as name.
        image.fill(QColor(40 + int(qHash(name) % 160), 120, 180));
        EXPECT_TRUE(image.save(file, "JPEG", 85));
        if (date) {
            QProcess exiftool;
            // -overwrite_original stops ExifTool from leaving a backup copy beside the photo, and
            // -q keeps its output quiet; only the capture date tag is written.
            exiftool.start(u"exiftool"_s, { u"-q"_s, u"-overwrite_original"_s, u"-DateTimeOriginal="_s + *date, file });
            // ExifTool gets up to 30000 ms; a nonzero exit code reports its standard error in the
            // failure message.
            EXPECT_TRUE(exiftool.waitForFinished(30000));
            EXPECT_EQ(exiftool.exitCode(), 0) << exiftool.readAllStandardError().toStdString();
        }
        // Reading the file back gives the asset the same fields a real import would; if reading
        // fails, the failure is recorded and a default Asset is used so the helper still returns.
        std::optional<Asset> read = MediaReader::read(file);
        EXPECT_TRUE(read.has_value());
        Asset made = read.value_or(Asset {});
        // Status and rating are set after reading, so they always come from the arguments (Pick
        // and 0 by default) rather than the file.
        made.annotation.status = status;
        made.annotation.rating = rating;
        return made;
    }

    // The scene text becomes the template's custom field, and the lightroom flag marks the project
    // as managed by Lightroom, which the move test depends on.
    void openProject(const std::vector<Asset> &assets, const QString &scene = u"海边"_s, bool lightroom = false)
    {
        Project project;
        project.name = u"婚礼"_s;
        project.assets = assets;
        project.template_.custom = scene;
        project.lightroomImported = lightroom;
        model().open(project);
        // The project is saved right away so the database exists and the audit table can be read
        // before any edit.
        ASSERT_TRUE(model().save(u"import"_s));
    }

    QStringList auditEvents() const
    {
        QStringList events;
        sqlite3 *db = nullptr;
        const QByteArray file = path(u"support/projects.sqlite"_s).toUtf8();
        // Opens read-only so counting cannot change the database; on failure the handle
        // sqlite3_open_v2 may still have allocated is closed.
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            ADD_FAILURE() << "cannot open the database";
            return events;
        }
        sqlite3_stmt *statement = nullptr;
        // Ordering by id returns events in the order they were written.
        sqlite3_prepare_v2(db, "SELECT event FROM audit ORDER BY id", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            events << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return events;
    }
    // Each template edit that reaches the database adds one naming_template event, so differences
    // in this count show how many saves an action caused.
    qint64 templateSaves() const { return auditEvents().count(u"naming_template"_s); }

    // Reads the fields from the page's current template, which shows whether an edit went through
    // the page.
    std::vector<NamingField> fields() { return page().currentTemplate().fields; }

    // Matches the exact action text, including any "&&" escape; a miss is recorded as a non-fatal
    // failure and returns nullptr.
    QAction *menuAction(QMenu *menu, const QString &text)
    {
        for (QAction *action : menu->actions())
            if (action->text() == text)
                return action;
        ADD_FAILURE() << "no menu item " << text.toStdString();
        return nullptr;
    }

    // Clicks the check box of the list row of this file.
    void clickRowCheck(const QString &name)
    {
        // Rows are found by their accessible text, the literal prefix plus the file name, so the
        // search does not depend on row order.
        QListView *list = page().previewList();
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            if (index.data(Qt::AccessibleTextRole).toString() == u"选择"_s + name) {
                const QRect rect = list->visualRect(index);
                // The click point is a fixed offset from the row's top-left corner, so it must
                // stay inside the check box as the row delegate draws it.
                QTest::mouseClick(
                    list->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 39 + 8, rect.top() + 13 + 8));
                return;
            }
        }
        ADD_FAILURE() << "no row " << name.toStdString();
    }

    // Public, so tests can set the folder the next panel returns and inspect the recorded panels.
    FolderPlatform platform;

private:
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<NamingView> m_page;
};

TEST_F(NamingPageTest, WithoutProjectOnlyTheHeaderAndHint)
{
    // The page is shown because isVisible is true only for widgets in a visible window.
    page().show();
    EXPECT_TRUE(page().noProjectHint()->isVisible());
    // With no project, only the hint and header remain, and the delivery button is disabled.
    EXPECT_EQ(page().noProjectHint()->text(), u"导入文件夹或单独素材，即可开始命名。"_s);
    EXPECT_FALSE(page().deliveryButton()->isEnabled());
    EXPECT_FALSE(page().rulesPanel()->isVisible());
    EXPECT_FALSE(page().previewStack()->isVisible());
    EXPECT_FALSE(page().countLabel()->isVisible());
}

TEST_F(NamingPageTest, CountsCoverAllRowsWhateverTheFilter)
{
    // a and c carry capture dates while b and d have none; the count of blocked rows depends on
    // that split.
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s), photo(u"b.jpg"_s),
        photo(u"c.jpg"_s, u"2024:03:16 08:00:00"_s), photo(u"d.jpg"_s) });
    page().show();
    // The label reports all rows and the blocking ones: 4 rows, and the 2 undated ones block
    // execution.
    EXPECT_EQ(page().countLabel()->text(), u"4 件 · 2 件阻止执行"_s);
    EXPECT_EQ(page().visibleRows().size(), 4u);
    EXPECT_TRUE(page().deliveryButton()->isEnabled());

    // Missing-only narrows the visible rows to the two undated ones, but the label still counts
    // all four.
    QTest::mouseClick(page().missingOnlyBox(), Qt::LeftButton);
    ASSERT_TRUE(page().missingOnly());
    EXPECT_EQ(page().visibleRows().size(), 2u);
    EXPECT_EQ(page().countLabel()->text(), u"4 件 · 2 件阻止执行"_s);
    // Undated rows under "skip": warnings only, still listed while missing-only is on, no longer blocking.
    choose(page().missingPicker(), u"跳过缺失字段"_s);
    // The skip policy turns the two undated rows from blocking into warnings, so the blocked count
    // drops from 2 to 0.
    EXPECT_EQ(page().countLabel()->text(), u"4 件 · 0 件阻止执行"_s);
    EXPECT_EQ(page().visibleRows().size(), 2u);
    // The new name starts with the scene text and the underscore separator, since the missing date
    // is skipped.
    EXPECT_EQ(page().visibleRows().front().newName.startsWith(u"海边_"_s), true);
    // The first visible row is b.jpg, and the row's accessible text is the prefix plus the file
    // name.
    EXPECT_EQ(page().previewList()->model()->index(0, 0).data(Qt::AccessibleTextRole).toString(), u"选择b.jpg"_s);
    // The tooltip shows the path as plain text, markup-looking characters escaped.
    const QString tooltip = page().previewList()->model()->index(0, 0).data(Qt::ToolTipRole).toString();
    // The tooltip holds the full source path.
    EXPECT_TRUE(tooltip.contains(path(u"shoot/b.jpg"_s))) << tooltip.toStdString();

    // "为编辑准备" switches to the delivery page even while busy.
    model().setBusy(true);
    // The delivery button switches pages even while the model is busy.
    QTest::mouseClick(page().deliveryButton(), Qt::LeftButton);
    EXPECT_EQ(model().page(), WorkspacePage::Delivery);
    model().setBusy(false);
}

TEST_F(NamingPageTest, FileNamesThatLookLikeMarkupStayPlainText)
{
    // A file name that contains markup characters.
    openProject({ photo(u"<i>x&y.jpg"_s, u"2024:03:15 10:20:30"_s) });
    page().show();
    const QModelIndex row = page().previewList()->model()->index(0, 0);
    // Accessible text keeps the raw name.
    EXPECT_EQ(row.data(Qt::AccessibleTextRole).toString(), u"选择<i>x&y.jpg"_s);
    const QString tooltip = row.data(Qt::ToolTipRole).toString();
    // The tooltip escapes the name, so Qt does not render it as rich text.
    EXPECT_TRUE(tooltip.contains(u"&lt;i&gt;x&amp;y.jpg"_s)) << tooltip.toStdString();
    EXPECT_FALSE(tooltip.contains(u"<i>"_s));
}

// Collapsing the rules and choosing the grid are stored in the settings and restored on a new
// page.
TEST_F(NamingPageTest, RulesCollapseAndLayoutSurviveANewPage)
{
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s) });
    page().show();
    EXPECT_EQ(page().rulesButton()->text(), u"收起命名规则"_s);
    QTest::mouseClick(page().rulesButton(), Qt::LeftButton);
    EXPECT_FALSE(page().rulesPanel()->isVisible());
    QTest::mouseClick(page().gridButton(), Qt::LeftButton);
    // Stack index 2 is the grid and index 1 is the list.
    EXPECT_EQ(page().previewStack()->currentIndex(), 2);
    // The page is dropped so the next page() reads the state back from the settings.
    dropPage();

    page().show();
    EXPECT_EQ(page().rulesButton()->text(), u"展开命名规则"_s);
    EXPECT_FALSE(page().rulesPanel()->isVisible());
    EXPECT_TRUE(page().gridButton()->isChecked());
    EXPECT_EQ(page().previewStack()->currentIndex(), 2);

    // Any other stored layout shows the list.
    dropPage();
    // The value is written both to a separate QSettings on the same INI file and through the
    // model's preferences, so the new page sees it whichever it reads.
    QSettings(path(u"settings.ini"_s), QSettings::IniFormat).setValue(NamingView::kLayoutKey, u"tiles"_s);
    model().preferences().setValue(NamingView::kLayoutKey, u"tiles"_s);
    page().show();
    // An unknown stored layout falls back to the list.
    EXPECT_EQ(page().previewStack()->currentIndex(), 1);
    EXPECT_TRUE(page().listButton()->isChecked());
}

TEST_F(NamingPageTest, EachUserEditIsOneSaveAndARedrawSavesNothing)
{
    // The scene starts empty, so the typed "abc" ends up as the whole custom field.
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s) }, QString());
    page().show();
    const qint64 before = templateSaves();
    page().sceneField()->setFocus();
    QTest::keyClicks(page().sceneField(), u"abc"_s);
    // Each keystroke counts as one edit: three letters make three saves.
    EXPECT_EQ(templateSaves(), before + 3);
    EXPECT_EQ(model().project()->template_.custom, u"abc"_s);

    choose(page().separatorPicker(), u"下划线 _"_s);
    // Three separator choices and one digits choice add four saves in total, taking the count from
    // +3 to +7.
    EXPECT_EQ(templateSaves(), before + 4);
    choose(page().separatorPicker(), u"无"_s);
    EXPECT_EQ(model().project()->template_.separator, QString());
    choose(page().separatorPicker(), u"空格"_s);
    EXPECT_EQ(model().project()->template_.separator, u" "_s);
    choose(page().digitsPicker(), u"8 位"_s);
    // The digits picker has 8 entries, and the stored digits follow the chosen entry.
    EXPECT_EQ(page().digitsPicker()->count(), 8);
    EXPECT_EQ(model().project()->template_.digits, 8);
    EXPECT_EQ(templateSaves(), before + 7);

    // Redraws from the model: scope changes and an edit made elsewhere save nothing.
    model().setNamingAll(true);
    model().editProject([](Project &project) { project.template_.custom = u"外部"_s; });
    EXPECT_EQ(page().sceneField()->text(), u"外部"_s);
    // Still +7: the scene field shows the external text, but no save was written.
    EXPECT_EQ(templateSaves(), before + 7);

    // The original-name button appends once, then reads as added.
    QTest::mouseClick(page().originalButton(), Qt::LeftButton);
    EXPECT_EQ(fields().back(), NamingField::Original);
    EXPECT_EQ(page().originalButton()->text(), u"已添加原文件名"_s);
    // The button and the field-menu entry are both disabled, so Original cannot be added a second
    // time.
    EXPECT_FALSE(page().originalButton()->isEnabled());
    EXPECT_FALSE(menuAction(page().fieldMenu(), u"原文件名"_s)->isEnabled());
    EXPECT_EQ(templateSaves(), before + 8);
}

// The start field commits only on Return; typing alone never saves, and invalid text restores the
// stored value.
TEST_F(NamingPageTest, StartFieldTakesAny64BitWholeNumberOnReturn)
{
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s) });
    page().show();
    const qint64 before = templateSaves();
    struct Case {
        QString typed;
        qint64 stored;
        qint64 saves;
    };
    // The cases cover a value below the 32-bit range, zero, and a large value typed with the
    // locale's group separators. "abc" must leave 9000000000000000000 in place and add no save.
    const Case cases[] = {
        { u"-5000000000"_s, -5000000000LL, 1 },
        { u"0"_s, 0, 1 },
        { QLocale().toString(9000000000000000000LL), 9000000000000000000LL, 1 },
        { u"abc"_s, 9000000000000000000LL, 0 },
    };
    qint64 saves = before;
    for (const Case &each : cases) {
        // Selecting all first makes the typed text replace the previous value.
        page().startField()->selectAll();
        QTest::keyClicks(page().startField(), each.typed);
        EXPECT_EQ(templateSaves(), saves) << "typing alone hands nothing over";
        QTest::keyClick(page().startField(), Qt::Key_Return);
        saves += each.saves;
        EXPECT_EQ(model().project()->template_.start, each.stored) << each.typed.toStdString();
        EXPECT_EQ(templateSaves(), saves) << each.typed.toStdString();
        // After Return the field shows the stored value formatted by the locale, including when
        // the input was rejected.
        EXPECT_EQ(page().startField()->text(), QLocale().toString(each.stored));
    }
}

TEST_F(NamingPageTest, PresetsChevronsAndDrops)
{
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s) });
    page().show();
    // Separator and digits are changed outside the page, to check that a preset does not touch
    // them.
    model().editProject([](Project &project) {
        project.template_.separator = u"-"_s;
        project.template_.digits = 3;
    });
    // A preset replaces only the field list; separator, digits and scene stay as they were.
    menuAction(page().presetMenu(), u"基础命名：原文件名 / 序号"_s)->trigger();
    EXPECT_EQ(fields(), (std::vector { NamingField::Original, NamingField::Sequence }));
    EXPECT_EQ(model().project()->template_.separator, u"-"_s);
    EXPECT_EQ(model().project()->template_.digits, 3);
    EXPECT_EQ(model().project()->template_.custom, u"海边"_s);

    using F = NamingField;
    // Every drop case starts from this order, which the travel preset sets up.
    const std::vector<F> abcd { F::CaptureDate, F::Custom, F::Camera, F::Sequence };
    struct Case {
        QStringList strings;
        F onto;
        bool taken;
        std::vector<F> after;
    };
    // A dropped field takes the target's former index. Date (0) onto Camera (2) gives Custom,
    // Camera, Date, Sequence. Sequence (3) onto Custom (1) gives Date, Sequence, Custom, Camera.
    // Rejected drops include a field onto itself, unknown text, an empty list, a field not in the
    // template, and a name with different case.
    const Case cases[] = {
        { { u"captureDate"_s }, F::Camera, true, { F::Custom, F::Camera, F::CaptureDate, F::Sequence } },
        { { u"sequence"_s }, F::Custom, true, { F::CaptureDate, F::Sequence, F::Custom, F::Camera } },
        { { u"custom"_s }, F::Camera, true, { F::CaptureDate, F::Camera, F::Custom, F::Sequence } },
        { { u"custom"_s }, F::Custom, false, abcd },
        { { u"hello"_s }, F::Custom, false, abcd },
        { {}, F::Custom, false, abcd },
        { { u"rating"_s }, F::Custom, false, abcd },
        { { u"Custom"_s }, F::Camera, false, abcd },
    };
    for (const Case &each : cases) {
        menuAction(page().presetMenu(), u"摄影旅拍：日期 / 场景 / 相机 / 序号"_s)->trigger();
        ASSERT_EQ(fields(), abcd);
        const qint64 before = templateSaves();
        EXPECT_EQ(page().dropField(each.strings, each.onto), each.taken) << each.strings.join(u',').toStdString();
        EXPECT_EQ(fields(), each.after) << each.strings.join(u',').toStdString();
        // A drop that is taken saves exactly once; a refused drop saves nothing.
        EXPECT_EQ(templateSaves(), before + (each.taken ? 1 : 0));
    }

    // A drop delivered to a chip widget takes the same road.
    menuAction(page().presetMenu(), u"摄影旅拍：日期 / 场景 / 相机 / 序号"_s)->trigger();
    // After the travel preset, chip 2 is Camera.
    QFrame *camera = page().chips().at(2);
    QMimeData data;
    data.setText(u"captureDate"_s);
    // Dropping captureDate on Camera should produce the same order as the first drop case.
    QDropEvent drop(QPointF(10, 10), Qt::MoveAction, &data, Qt::LeftButton, {});
    // Straight to the chip: the application routes drops only while a drag of its own runs.
    static_cast<QObject *>(camera)->event(&drop);
    // Called through a QObject pointer because QWidget::event is protected; the virtual call still
    // reaches the chip's handler.
    EXPECT_TRUE(drop.isAccepted());
    // QTRY_COMPARE allows the reorder to land after the event returns.
    QTRY_COMPARE(fields(), (std::vector { F::Custom, F::Camera, F::CaptureDate, F::Sequence }));

    // Chevrons: past either end nothing is saved; inside, a swap.
    const qint64 before = templateSaves();
    // Finds a chip's button by its tooltip and returns nullptr when none matches.
    auto chipButton = [this](int chip, const QString &help) {
        for (QToolButton *button : page().chips().at(chip)->findChildren<QToolButton *>())
            if (button->toolTip() == help)
                return button;
        return static_cast<QToolButton *>(nullptr);
    };
    // Moving the first chip earlier or the last chip later does nothing and saves nothing.
    QTest::mouseClick(chipButton(0, u"向前移动字段"_s), Qt::LeftButton);
    QTest::mouseClick(chipButton(3, u"向后移动字段"_s), Qt::LeftButton);
    EXPECT_EQ(templateSaves(), before);
    // Moving chip 0 later swaps Custom and Camera, which is one save.
    QTest::mouseClick(chipButton(0, u"向后移动字段"_s), Qt::LeftButton);
    EXPECT_EQ(fields(), (std::vector { F::Camera, F::Custom, F::CaptureDate, F::Sequence }));
    EXPECT_EQ(templateSaves(), before + 1);

    // Removing every chip leaves the hint and every field offered again.
    while (!page().chips().isEmpty())
        QTest::mouseClick(chipButton(0, u"移除字段"_s), Qt::LeftButton);
    // Removing chip 0 repeatedly empties the list, and then every field is offered again in the
    // menu.
    EXPECT_TRUE(fields().empty());
    EXPECT_TRUE(page().emptyFieldsHint()->isVisible());
    for (QAction *action : page().fieldMenu()->actions())
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
}

TEST_F(NamingPageTest, SaveSheetNamesTemplatesUniquelyAndReturnSavesNothing)
{
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s) });
    page().show();
    // An empty library shows a placeholder entry in the template menu.
    EXPECT_TRUE(menuAction(page().templateMenu(), u"暂无已保存模板"_s));

    // Opens the sheet, types a name, and checks that Return leaves the sheet open. It clicks Save
    // only when Save is enabled, and returns true when the sheet closed afterwards.
    const auto saveAs = [this](const QString &name) {
        menuAction(page().templateMenu(), u"保存当前规则…"_s)->trigger();
        QDialog *sheet = page().saveTemplateSheet();
        EXPECT_TRUE(sheet);
        if (!sheet)
            return false;
        auto *field = sheet->findChild<QLineEdit *>(u"templateName"_s);
        // Each new sheet starts with an empty name field.
        EXPECT_TRUE(field->text().isEmpty());
        typeText(field, name);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_TRUE(page().saveTemplateSheet() && page().saveTemplateSheet()->isVisible()) << "Return closed the sheet";
        auto *save = sheet->findChild<QPushButton *>(u"saveTemplate"_s);
        if (!save->isEnabled())
            return false;
        QTest::mouseClick(save, Qt::LeftButton);
        // Processing events lets the sheet finish closing before it is checked.
        QCoreApplication::processEvents();
        return !page().saveTemplateSheet() || !page().saveTemplateSheet()->isVisible();
    };
    const qint64 libraryBefore = 0;
    EXPECT_EQ(model().templateLibrary().size(), std::size_t(libraryBefore));
    EXPECT_TRUE(saveAs(u"wedding"_s));
    EXPECT_TRUE(saveAs(u"Wedding"_s));
    EXPECT_TRUE(saveAs(u"Wedding"_s));
    EXPECT_TRUE(saveAs(u"  旅拍  "_s));
    EXPECT_TRUE(saveAs(u"A&B"_s));
    QStringList names;
    for (const SavedNamingTemplate &entry : model().templateLibrary())
        names << entry.name;
    // Names are made unique without regard to case, so the later "Wedding" saves get " (2)" and "
    // (3)". Surrounding white space is trimmed, and "&" is stored as typed.
    EXPECT_EQ(names, (QStringList { u"wedding"_s, u"Wedding (2)"_s, u"Wedding (3)"_s, u"旅拍"_s, u"A&B"_s }));
    // Menu texts escape "&"; the stored name keeps it.
    EXPECT_TRUE(menuAction(page().templateMenu(), u"A&&B"_s));

    EXPECT_FALSE(saveAs(u"   "_s)) << "a name of white space leaves 保存 disabled";
    // The disabled 保存 is not filled like the one that saves (the fill above its text).
    auto *save = page().saveTemplateSheet()->findChild<QPushButton *>(u"saveTemplate"_s);
    // Samples a pixel three rows from the top, in the middle of the button, to compare the
    // disabled and enabled fills.
    const auto fill = [save] { return save->grab().toImage().pixelColor(save->width() / 2, 3); };
    const QColor disabledFill = fill();
    // Typing a visible character enables Save.
    typeText(page().saveTemplateSheet()->findChild<QLineEdit *>(u"templateName"_s), u"x"_s);
    ASSERT_TRUE(save->isEnabled());
    EXPECT_NE(fill(), disabledFill);
    page().saveTemplateSheet()->close();
    QCoreApplication::processEvents();
    // A 101-character name leaves Save enabled but is refused by the model. The error is set and
    // the sheet stays open with the typed name.
    EXPECT_FALSE(saveAs(QString(101, u'名')));
    EXPECT_EQ(model().error(), u"模板名称、字段、序号或分隔符无效。"_s);
    EXPECT_TRUE(page().saveTemplateSheet()->isVisible());
    EXPECT_EQ(page().templateName(), QString(101, u'名'));
    page().saveTemplateSheet()->close();
    QCoreApplication::processEvents();
    // The error is cleared so it does not leak into the steps below.
    model().setError(std::nullopt);

    // Applying a saved template replaces the whole rule with one save.
    model().editProject([](Project &project) {
        project.template_.custom = u"山谷"_s;
        project.template_.separator = u"-"_s;
        project.template_.start = 7;
    });
    // "wedding" was saved with scene 海边, separator "_" and start 1, so applying it overwrites the
    // values set just above in a single save.
    const qint64 before = templateSaves();
    menuAction(page().templateMenu(), u"wedding"_s)->trigger();
    EXPECT_EQ(model().project()->template_.custom, u"海边"_s);
    EXPECT_EQ(model().project()->template_.separator, u"_"_s);
    EXPECT_EQ(model().project()->template_.start, 1);
    EXPECT_EQ(templateSaves(), before + 1);
}

TEST_F(NamingPageTest, EmptyStateButtonsAndSelectionFollowTheScope)
{
    // All three photos are unreviewed, with ratings 1, 2 and 2, so the default scope that leaves
    // out unreviewed photos shows nothing.
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s, ReviewStatus::Unreviewed, 1),
        photo(u"b.jpg"_s, u"2024:03:15 10:20:31"_s, ReviewStatus::Unreviewed, 2),
        photo(u"c.jpg"_s, u"2024:03:15 10:20:32"_s, ReviewStatus::Unreviewed, 2) });
    page().show();
    EXPECT_EQ(page().previewStack()->currentWidget(), page().emptyState());
    EXPECT_EQ(page().countLabel()->text(), u"0 件 · 0 件阻止执行"_s);
    EXPECT_FALSE(page().deliveryButton()->isEnabled());
    // Clearing rating and color cannot help here because the status range is what excludes the
    // rows.
    QTest::mouseClick(page().clearRatingColorButton(), Qt::LeftButton);
    EXPECT_EQ(page().previewStack()->currentWidget(), page().emptyState());
    ASSERT_TRUE(page().widenScopeButton()->isVisible());
    // Widening sets the all flag, the status picker follows, and the list (index 1) appears.
    QTest::mouseClick(page().widenScopeButton(), Qt::LeftButton);
    EXPECT_TRUE(model().namingAll());
    EXPECT_EQ(page().scopeControls()->statusPicker()->currentText(), u"全部素材（含待淘汰）"_s);
    EXPECT_EQ(page().previewStack()->currentIndex(), 1);

    // Select all, untick one row, tick all again.
    EXPECT_FALSE(page().copyButton()->isEnabled());
    EXPECT_FALSE(page().clearSelectionButton()->isEnabled());
    QTest::mouseClick(page().selectAllBox(), Qt::LeftButton);
    EXPECT_EQ(page().selectionCount()->text(), u"已选 3 / 3"_s);
    // Unticking one row clears the select-all box and leaves 2 of 3 selected.
    clickRowCheck(u"b.jpg"_s);
    EXPECT_FALSE(page().selectAllBox()->isChecked());
    EXPECT_EQ(page().selectionCount()->text(), u"已选 2 / 3"_s);
    QTest::mouseClick(page().selectAllBox(), Qt::LeftButton);
    EXPECT_EQ(page().selectionCount()->text(), u"已选 3 / 3"_s);
    EXPECT_TRUE(page().copyButton()->isEnabled());

    // Narrow the scope to 2 stars, then widen again: a.jpg stays out of the selection.
    choose(page().scopeControls()->ratingPicker(), u"2 星"_s);
    // At 2 stars only b and c are in scope; a leaves the selection and is not restored when the
    // scope widens again, which gives 2 / 3.
    EXPECT_EQ(page().selectionCount()->text(), u"已选 2 / 2"_s);
    choose(page().scopeControls()->ratingPicker(), u"全部星级"_s);
    EXPECT_EQ(page().selectionCount()->text(), u"已选 2 / 3"_s);
    EXPECT_EQ(page().selectedIDs().size(), 2);

    // The rating filter set, the empty state's clear button gives the rows back.
    choose(page().scopeControls()->ratingPicker(), u"5 星"_s);
    EXPECT_EQ(page().previewStack()->currentWidget(), page().emptyState());
    // The widen button hides because the all flag is already set.
    EXPECT_FALSE(page().widenScopeButton()->isVisible());
    QTest::mouseClick(page().clearRatingColorButton(), Qt::LeftButton);
    EXPECT_EQ(model().namingRating(), std::nullopt);
    EXPECT_EQ(page().visibleRows().size(), 3u);
    // The 5-star scope had no rows, so the selection was emptied, and clearing the filter brings
    // rows back without selection.
    EXPECT_TRUE(page().selectedIDs().isEmpty());

    QTest::mouseClick(page().selectAllBox(), Qt::LeftButton);
    // Clearing the selection leaves the scope, and so the total, unchanged.
    QTest::mouseClick(page().clearSelectionButton(), Qt::LeftButton);
    EXPECT_EQ(page().selectionCount()->text(), u"已选 0 / 3"_s);

    // Ctrl+C copies the current row's new name.
    page().previewList()->setFocus();
    page().previewList()->setCurrentIndex(page().previewList()->model()->index(1, 0));
    QTest::keySequence(page().previewList(), QKeySequence::Copy);
    // The copy shortcut takes the current row's new name, not the selected rows.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page().visibleRows()[1].newName);

    // Another project empties the selection.
    QTest::mouseClick(page().selectAllBox(), Qt::LeftButton);
    Project other;
    other.name = u"另一个"_s;
    other.assets = { model().project()->assets.front() };
    // Opening another project empties the selection, even though it shares an asset with the
    // previous one.
    model().open(other);
    EXPECT_TRUE(page().selectedIDs().isEmpty());
}

TEST_F(NamingPageTest, DoubleClickOpensPhotosOnly)
{
    Asset video = photo(u"clip.jpg"_s, u"2024:03:15 10:20:30"_s);
    // Renaming a JPEG to .mp4 and marking its kind as Video gives a video row without a real video
    // file.
    QFile::rename(video.path, path(u"shoot/clip.mp4"_s));
    video.path = path(u"shoot/clip.mp4"_s);
    video.kind = MediaKind::Video;
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:31"_s), video });
    page().show();
    QTest::mouseClick(page().gridButton(), Qt::LeftButton);
    QListView *grid = page().previewGrid();
    // The window must be exposed before grid geometry and clicks mean anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page()));
    QTRY_VERIFY(grid->isVisible());
    const auto thumbAt = [grid](int row) {
        const QRect cell = grid->visualRect(grid->model()->index(row, 0));
        // A fixed offset below the cell top, kept in step with the card layout; the retry symbol
        // in the next test is found at the same point.
        return QPoint(cell.center().x(), cell.top() + 7 + 12 + 16 + 9 + 60);
    };
    // Rows go by path: a.jpg, then clip.mp4.
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, thumbAt(1));
    // Double-clicking the video does not open the fullscreen viewer; the photo does.
    EXPECT_FALSE(model().photoFullscreen());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, thumbAt(0));
    EXPECT_TRUE(model().photoFullscreen());
    // Both cards have asked for thumbnails by now.
    QTRY_VERIFY(page().thumbnailRequests() >= 2);
}

// The grid's cards ask for their thumbnails as the filmstrip's cells do: an audio file, a PDF and camera RAW files
// without image data settle once (the RAWs on the retry symbol), and repainting the grid starts nothing and
// changes nothing; a click on a failed thumbnail, or the grid shown again, asks once more.
TEST_F(NamingPageTest, GridThumbnailsSettleOnceAndRepaintingStartsNothing)
{
    // One photo that decodes, plus the fixture files without pictures, all marked Pick so they
    // fall in the default scope.
    std::vector<Asset> assets { photo(u"a.jpg"_s) };
    QDir().mkpath(path(u"plain"_s));
    for (const QString &file : Fixtures::writeFilesWithoutPictures(path(u"plain"_s))) {
        std::optional<Asset> read = MediaReader::read(file);
        ASSERT_TRUE(read.has_value()) << file.toStdString();
        read->annotation.status = ReviewStatus::Pick;
        assets.push_back(*read);
    }
    ASSERT_GE(assets.size(), 4U);
    openProject(assets);
    // Caches and counters are reset so the decode counts below start from zero.
    ImageLoader::Internal::clearCaches();
    ImageLoader::Internal::resetCounters();
    page().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page()));
    // The rules are collapsed before switching to the grid.
    QTest::mouseClick(page().rulesButton(), Qt::LeftButton);
    QTest::mouseClick(page().gridButton(), Qt::LeftButton);
    QListView *grid = page().previewGrid();
    ThumbnailStore &store = page().thumbnails();
    const auto settled = [&] { return thumbnailsSettled(store, assets); };
    // Every attempt at a RAW file without pictures asks ExifTool for its two previews, a third of a second of one
    // core each (and killed after 8 s at worst): a round of three attempts takes seconds of processor time, which
    // a loaded two-core machine stretches many times.
    constexpr int kRoundBound = 120000;
    // The bound is in milliseconds, and each wait polls until every asset's thumbnail has settled.
    ASSERT_TRUE(QTest::qWaitFor(settled, kRoundBound));
    std::vector<Asset> undecodable;
    for (const Asset &asset : assets) {
        // Generation 1 means each asset went through exactly one round.
        EXPECT_EQ(store.state(asset.id)->generation(), 1U) << asset.filename().toStdString();
        if (asset.kind == MediaKind::Photo && store.state(asset.id)->failed())
            undecodable.push_back(asset);
    }
    ASSERT_FALSE(undecodable.empty());
    const auto decodes = [] { return ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes; };
    // The photo decodes once, and each undecodable photo uses every attempt; for example, with 3
    // attempts and 2 failed RAWs, 1 + 3 × 2 = 7. The audio and PDF add no decodes.
    const qint64 settledDecodes = 1 + ThumbnailState::kAttempts * qint64(undecodable.size());
    EXPECT_EQ(decodes(), settledDecodes);

    int changes = 0;
    QObject::connect(&store, &ThumbnailStore::changed, &store, [&] { ++changes; });
    EventCounter paints(grid->viewport(), QEvent::Paint);
    // repaint() paints synchronously, so 50 calls give 50 paint events without waiting on the
    // event loop.
    for (int i = 0; i < 50; ++i)
        grid->viewport()->repaint();
    // Waiting four retry pauses gives any late retry time to show up in the counts.
    QTest::qWait(4 * ThumbnailState::kRetryPauseMilliseconds);
    EXPECT_EQ(decodes(), settledDecodes);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(paints.count, 50);

    // A click on the failed thumbnail of a card, which says how: one more round for it alone.
    const Asset &retried = undecodable.front();
    int row = 0;
    // The row of the failed asset is found by its ID in the preview model, because rows are
    // ordered by path.
    while (page().previewModel()->row(row).assetID != retried.id)
        ++row;
    const QRect cell = grid->visualRect(grid->model()->index(row, 0));
    const QPoint symbol(cell.center().x(), cell.top() + 7 + 12 + 16 + 9 + 60);
    // A tooltip event at the symbol shows the retry help, which confirms the point lies on the
    // failed thumbnail.
    QHelpEvent help(QEvent::ToolTip, symbol, grid->viewport()->mapToGlobal(symbol));
    QApplication::sendEvent(grid->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), QString::fromUtf16(kThumbnailRetryHelp));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, symbol);
    // The click starts a second round, generation 2, for that asset alone.
    EXPECT_EQ(store.state(retried.id)->generation(), 2U);
    ASSERT_TRUE(QTest::qWaitFor(settled, kRoundBound));
    // That asset alone adds one full set of attempts.
    EXPECT_EQ(decodes(), settledDecodes + ThumbnailState::kAttempts);

    // The list, then the grid again: each failure is tried once more, the loaded photo is not fetched again.
    QTest::mouseClick(page().listButton(), Qt::LeftButton);
    QTest::mouseClick(page().gridButton(), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor(settled, kRoundBound));
    // Showing the grid again retries every failure once. Together with the clicked retry, that
    // gives kAttempts × (1 + failures) beyond the settled count.
    EXPECT_EQ(decodes(), settledDecodes + ThumbnailState::kAttempts * (1 + qint64(undecodable.size())));
    // The loaded photo stays at generation 1 and is not fetched again.
    EXPECT_EQ(store.state(assets.front().id)->generation(), 1U);
}

class NamingFilesTest : public NamingPageTest
{
protected:
    // Waits up to 20000 ms for the model to be idle and the page to stop preparing an operation.
    void waitIdle() { QTRY_VERIFY_WITH_TIMEOUT(!model().busy() && !page().preparingOperation(), 20000); }
    // The cast assumes the page's confirmation sheet is an OrganizerConfirmation.
    OrganizerConfirmation *sheet() { return static_cast<OrganizerConfirmation *>(page().confirmationSheet()); }
};

TEST_F(NamingFilesTest, CopiesTheSelectedFilesThroughTheSheet)
{
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s), photo(u"b.jpg"_s, u"2024:03:15 10:20:31"_s),
        photo(u"c.jpg"_s, u"2024:03:15 10:20:32"_s) });
    page().show();
    QDir().mkpath(path(u"out"_s));
    platform.folder = path(u"out"_s);
    // Only a and c are ticked, so b must not be copied.
    clickRowCheck(u"a.jpg"_s);
    clickRowCheck(u"c.jpg"_s);
    QTest::mouseClick(page().copyButton(), Qt::LeftButton);
    ASSERT_EQ(platform.panels.size(), 1u);
    // One panel opened, asking for a folder (not files), with this prompt and message.
    EXPECT_EQ(platform.panels.back().prompt, u"选择复制目标"_s);
    EXPECT_EQ(platform.panels.back().message, u"保持原文件名；接下来逐项预检目标路径和关联文件。"_s);
    EXPECT_FALSE(platform.panels.back().chooseFiles);
    // The sheet appears only after the preflight has run, once preparation is over.
    QTRY_VERIFY_WITH_TIMEOUT(sheet() != nullptr, 20000);
    EXPECT_FALSE(page().preparingIndicator()->isVisible());
    ASSERT_TRUE(page().organizerPlan().has_value());

    // A worker takes busy while the sheet is open: confirm waits, the plan stays.
    model().setBusy(true);
    // While busy, confirm is disabled and a click neither runs the plan nor closes the sheet.
    EXPECT_FALSE(sheet()->confirmButton()->isEnabled());
    QTest::mouseClick(sheet()->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(page().organizerPlan().has_value());
    EXPECT_TRUE(sheet()->isVisible());
    model().setBusy(false);
    ASSERT_TRUE(sheet()->confirmButton()->isEnabled());
    QTest::mouseClick(sheet()->confirmButton(), Qt::LeftButton);
    // Confirming consumes the plan.
    EXPECT_FALSE(page().organizerPlan().has_value());
    waitIdle();
    // The message reports 2 of 2 copied and a saved log.
    EXPECT_EQ(model().message(), u"复制已完成 2 / 2 件文件；日志已保存。"_s);
    for (const QString &name : { u"a.jpg"_s, u"c.jpg"_s }) {
        QFile source(path(u"shoot/"_s + name));
        QFile copy(path(u"out/"_s + name));
        // Each copy must match its source byte for byte.
        ASSERT_TRUE(source.open(QIODevice::ReadOnly) && copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(source.readAll(), copy.readAll()) << name.toStdString();
    }
    EXPECT_FALSE(QFile::exists(path(u"out/b.jpg"_s)));
    // Copying leaves the sources in place.
    EXPECT_TRUE(QFile::exists(path(u"shoot/a.jpg"_s)));
}

TEST_F(NamingFilesTest, CancelledPanelAndLightroomMoveChangeNothing)
{
    // The project is marked as managed by Lightroom.
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s) }, u"海边"_s, true);
    page().show();
    clickRowCheck(u"a.jpg"_s);
    // With no folder set the panel is cancelled, so nothing is prepared.
    QTest::mouseClick(page().moveButton(), Qt::LeftButton);
    EXPECT_FALSE(page().preparingOperation());
    EXPECT_FALSE(page().preparingIndicator()->isVisible());

    QDir().mkpath(path(u"out"_s));
    platform.folder = path(u"out"_s);
    QTest::mouseClick(page().moveButton(), Qt::LeftButton);
    // Once a folder is chosen, the move is refused with an error and no sheet.
    QTRY_COMPARE_WITH_TIMEOUT(model().error(),
        std::optional(u"目前工作已标记纳入 Lightroom，禁止从外部移动。请使用复制，或在 Lightroom 内移动。"_s), 20000);
    waitIdle();
    EXPECT_EQ(page().confirmationSheet(), nullptr);
    EXPECT_FALSE(page().preparingIndicator()->isVisible());
    // The source file stays where it was.
    EXPECT_TRUE(QFile::exists(path(u"shoot/a.jpg"_s)));
}

TEST_F(NamingFilesTest, MovesAndRestoresTheLastMove)
{
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s), photo(u"b.jpg"_s, u"2024:03:15 10:20:31"_s) });
    page().show();
    // With no move log yet, the restore button is hidden.
    EXPECT_FALSE(page().restoreButton()->isVisible());
    QDir().mkpath(path(u"out"_s));
    platform.folder = path(u"out"_s);
    QTest::mouseClick(page().selectAllBox(), Qt::LeftButton);
    QTest::mouseClick(page().moveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(sheet() != nullptr, 20000);
    QTest::mouseClick(sheet()->confirmButton(), Qt::LeftButton);
    waitIdle();
    EXPECT_TRUE(QFile::exists(path(u"out/a.jpg"_s)));
    EXPECT_FALSE(QFile::exists(path(u"shoot/a.jpg"_s)));
    // A successful move records a log, which makes restore available.
    ASSERT_TRUE(model().lastMoveLog().has_value());
    QTRY_VERIFY(page().restoreButton()->isVisible());

    model().setBusy(true);
    // Busy disables restore as well.
    EXPECT_FALSE(page().restoreButton()->isEnabled());
    model().setBusy(false);
    QTest::mouseClick(page().restoreButton(), Qt::LeftButton);
    // Restore goes through the same sheet, carrying a Restore request.
    QTRY_VERIFY_WITH_TIMEOUT(sheet() != nullptr && sheet()->plan().request == OrganizerRequest::Restore, 20000);
    QTest::mouseClick(sheet()->confirmButton(), Qt::LeftButton);
    waitIdle();
    EXPECT_TRUE(QFile::exists(path(u"shoot/a.jpg"_s)));
    EXPECT_TRUE(QFile::exists(path(u"shoot/b.jpg"_s)));
    // Both files are back in the shoot folder, and the moved copy is gone.
    EXPECT_FALSE(QFile::exists(path(u"out/a.jpg"_s)));
}

TEST_F(NamingFilesTest, APlanForAPageThatIsGoneShowsNoSheet)
{
    openProject({ photo(u"a.jpg"_s, u"2024:03:15 10:20:30"_s) });
    page().show();
    // The folder does not exist, so preparing the copy fails.
    platform.folder = path(u"missing-folder"_s);
    clickRowCheck(u"a.jpg"_s);
    QTest::mouseClick(page().copyButton(), Qt::LeftButton);
    // The page is destroyed while the plan is still being prepared.
    dropPage();
    // The refusal of the folder still reaches the model.
    QTRY_VERIFY_WITH_TIMEOUT(model().error().has_value(), 20000);
}

// Pictures of the page for a person to look at: TALVEX_GRAB_DIR names the folder.
TEST_F(NamingPageTest, GrabsTheSmallestWindow)
{
    // Without the variable the test is skipped.
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "TALVEX_GRAB_DIR is not set";
    std::vector<Asset> assets;
    // The sample photos when they are there; the two made here in any case.
    const QString corpus = corpusDirectory();
    // Up to six sample photos are taken when a corpus folder is available.
    QStringList photos;
    const QFileInfoList found = corpus.isEmpty()
        ? QFileInfoList()
        : QDir(corpus + u"/photos"_s).entryInfoList({ u"*.jpg"_s, u"*.JPG"_s, u"*.jpeg"_s }, QDir::Files);
    for (const QFileInfo &info : found)
        if (photos.size() < 6)
            photos << info.absoluteFilePath();
    for (const QString &file : photos)
        if (std::optional<Asset> read = MediaReader::read(file)) {
            read->annotation.status = ReviewStatus::Pick;
            read->annotation.rating = 3;
            assets.push_back(*read);
        }
    // An undated keep photo and a dated 5-star pick are always added.
    assets.push_back(photo(u"无日期的照片.jpg"_s, std::nullopt, ReviewStatus::Keep, 0));
    assets.push_back(photo(u"sunset.jpg"_s, u"2024:03:15 10:20:30"_s, ReviewStatus::Pick, 5));
    openProject(assets, u"赛里木湖日出"_s);
    page().resize(1180, 760);
    page().show();
    QTest::mouseClick(page().selectAllBox(), Qt::LeftButton);
    QCoreApplication::processEvents();
    // The list is grabbed with every row selected.
    page().grab().save(folder + u"/naming-list.png"_s);
    QTest::mouseClick(page().gridButton(), Qt::LeftButton);
    // The waits give thumbnails and layout time to draw before each grab.
    QTest::qWait(1500);
    page().grab().save(folder + u"/naming-grid.png"_s);
    QTest::mouseClick(page().rulesButton(), Qt::LeftButton);
    QTest::qWait(300);
    page().grab().save(folder + u"/naming-grid-collapsed.png"_s);
    // The rules panel and the list layout are set back as they were when the page opened.
    QTest::mouseClick(page().rulesButton(), Qt::LeftButton);
    QTest::mouseClick(page().listButton(), Qt::LeftButton);
}

} // namespace
} // namespace Talvex::Test

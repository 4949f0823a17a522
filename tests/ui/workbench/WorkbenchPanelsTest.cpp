// The workbench's panels driven as a user drives them: clicks with modifiers in the filmstrip, typing into the
// note and segment editors (with the audit rows read back from the real database), the confirmation sheet's
// keys and buttons, and the screening panels' figures and stored settings.
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <sqlite3.h>
#include <unistd.h>

#include "AppModel.h"
#include "MediaFixtures.h"
#include "MediaReader.h"
#include "TestSupport.h"
#include "UiModelFixture.h"
#include "foundation/Glyphs.h"
#include "foundation/ImageLoader.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "naming/NamingView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Types text key by key, as a keyboard that sends characters beyond Latin-1 does.
void typeText(QWidget *widget, const QString &text)
{
    // Each character goes out as a press and release with Qt::Key_unknown and the character as the
    // event text, so the widget sees only the text. sendEvent delivers synchronously, so each edit
    // has reached the model before the next character.
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &release);
    }
}

// The desktop of these tests: an open panel that answers what the test prepared, and no windows.
class PanelPlatform : public PlatformServices
{
public:
    // Every open panel returns this value. std::nullopt stands for a dismissed panel, as in the
    // cancelled-preparation test.
    std::optional<QList<QUrl>> panelAnswer;
    // Holds the options of each open panel in call order, so tests can check its prompt, message
    // and chooseFiles.
    std::vector<OpenPanelOptions> panelsShown;

    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override
    {
        panelsShown.push_back(options);
        return panelAnswer;
    }
    // Save panels answer nothing, file-manager calls do nothing, and no windows exist.
    std::optional<QUrl> runSavePanel(const SavePanelOptions &) override { return std::nullopt; }
    void revealInFileManager(const QString &) override { }
    void openFolder(const QString &) override { }
    std::shared_ptr<PlatformWindow> mainWindow() const override { return nullptr; }
    std::shared_ptr<PlatformWindow> keyWindow() const override { return nullptr; }
    std::vector<std::shared_ptr<PlatformWindow>> windows() const override { return {}; }
};

// Sets only the path and the kind; every other field keeps Asset's defaults.
Asset makeAsset(const QString &file, MediaKind kind = MediaKind::Photo)
{
    Asset asset;
    asset.path = file;
    asset.kind = kind;
    return asset;
}

Project makeProject(const QString &name, std::vector<Asset> assets)
{
    Project project;
    project.name = name;
    project.assets = std::move(assets);
    // Makes the first asset current. An empty asset list leaves selectedID unset.
    if (!project.assets.empty())
        project.selectedID = project.assets.front().id;
    return project;
}

// This fixture builds everything inside the test's temporary directory. The settings file and the
// model are created on demand. startModel replaces the model, and the helpers below read the
// model's audit table straight from its SQLite file.
class PanelTest : public Test::TempDirTest
{
protected:
    PanelPlatform platform;

    QSettings &settings()
    {
        // Created on first use and then kept for the whole test, so a model restarted by
        // startModel reads what the earlier model stored.
        if (!m_settings)
            m_settings = std::make_unique<QSettings>(path(u"settings.ini"_s), QSettings::IniFormat);
        return *m_settings;
    }
    AppModel &startModel()
    {
        // The old model is destroyed before the new one is built on the same support folder, so
        // the two never exist together.
        m_model.reset();
        m_model = std::make_unique<AppModel>(path(u"support"_s), settings(), &platform);
        return *m_model;
    }
    // Requires startModel first, either directly or through openPhotos or openProject; before that
    // m_model is empty.
    AppModel &model() { return *m_model; }

    /// The audit events of the project database, oldest first, read with SQLite itself.
    QStringList auditEvents() const
    {
        QStringList events;
        sqlite3 *db = nullptr;
        // Opened read-only, so reading the rows never writes to the database the model keeps.
        if (sqlite3_open_v2(path(u"support/projects.sqlite"_s).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr)
            != SQLITE_OK) {
            // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed
            // before reporting.
            sqlite3_close(db);
            ADD_FAILURE() << "cannot open the database";
            return events;
        }
        sqlite3_stmt *statement = nullptr;
        // Ordering by id returns the rows in insertion order, which matches the "oldest first"
        // promise above.
        sqlite3_prepare_v2(db, "SELECT event FROM audit ORDER BY id", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            events << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return events;
    }
    // Each test starts in the light appearance, because the appearance and grab tests switch it.
    void SetUp() override { Theme::setAppearance(AppAppearance::Light); }

    QString writeJpeg(const QString &name, QColor color = QColor(90, 140, 200), QSize size = { 48, 32 })
    {
        // A flat-colour 48×32 image saved at quality 80. A failed save fails the test but still
        // returns the path.
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        const QString file = path(name);
        EXPECT_TRUE(image.save(file, "JPEG", 80));
        return file;
    }

    /// Photos "IMG_<n>.jpg" written to disk, in a project that is opened and stored.
    std::vector<Asset> openPhotos(int count, bool lightroom = false)
    {
        std::vector<Asset> assets;
        for (int i = 0; i < count; ++i) {
            // Names are padded to four digits, so i = 7 gives IMG_0007.jpg. The files then sort by
            // name in the order they were created.
            Asset asset = makeAsset(writeJpeg(u"IMG_%1.jpg"_s.arg(i, 4, 10, QChar(u'0'))));
            // A fixed size of 1000 is recorded whatever the file on disk actually holds.
            asset.size = 1000;
            assets.push_back(asset);
        }
        openProject(assets, lightroom);
        return assets;
    }

    void openProject(const std::vector<Asset> &assets, bool lightroom = false)
    {
        // Always starts a fresh model. Calling this twice, as the context-menu loop does, drops
        // the earlier model and its project.
        startModel();
        Project project = makeProject(u"测试项目"_s, assets);
        project.lightroomImported = lightroom;
        model().open(project);
        // The save under "import" stores the project, so the audit table and the database exist
        // before a test reads them.
        ASSERT_TRUE(model().save(u"import"_s));
    }

    // Counts rows whose event equals the name exactly. The database is new for each test, so the
    // counts cover this test alone.
    qint64 events(const QString &event) const { return auditEvents().count(event); }

private:
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<AppModel> m_model;

protected:
    // Maps row indexes to asset ids in the order given. The indexes are not checked against the
    // vector's size.
    static QStringList ids(const std::vector<Asset> &assets, std::initializer_list<int> rows)
    {
        QStringList result;
        for (const int row : rows)
            result << assets[static_cast<std::size_t>(row)].id;
        return result;
    }
    QSet<QString> selection() { return model().selectedIDs(); }
    // Gives an empty string when the project has no current asset; project() must not be null.
    QString current() { return model().project()->selectedID.value_or(QString()); }
};

// A window holding a filmstrip and a text field, so focus and clicks behave as in the application.
struct StripWindow {
    // The window owns the layout, the text field and the filmstrip. strip and field are plain
    // pointers into it.
    QWidget window;
    ThumbnailStore thumbnails;
    Filmstrip *strip;
    QLineEdit *field;

    explicit StripWindow(AppModel &model)
    {
        // Adding the widgets to the window's layout makes the window their parent, so they are
        // destroyed with it.
        auto *layout = new QVBoxLayout(&window);
        field = new QLineEdit;
        layout->addWidget(field);
        strip = new Filmstrip(model, thumbnails);
        layout->addWidget(strip);
        // The window is shown and waited for until exposed, so cellRect gives laid-out positions
        // and clicks land on real cells.
        window.resize(1180, 240);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
    }

    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Clicks the centre of the row's cell on the list viewport, where mouse events arrive,
        // with the given modifiers.
        QTest::mouseClick(strip->strip()->viewport(), Qt::LeftButton, modifiers, strip->cellRect(row).center());
        // Lets queued updates from the click reach the model before the test reads the selection.
        QApplication::processEvents();
    }
};

TEST_F(PanelTest, FilmstripClicksSelectWithTheEventsModifiers)
{
    const std::vector<Asset> assets = openPhotos(6);
    StripWindow strip(model());
    ASSERT_EQ(strip.strip->listModel()->rowCount(), 6);

    // A plain click selects one asset and makes it current. With a single selection, the cell
    // marks stay hidden.
    strip.click(2);
    EXPECT_EQ(selection(), QSet<QString>({ assets[2].id }));
    EXPECT_EQ(current(), assets[2].id);
    EXPECT_FALSE(strip.strip->marksShown());

    // Ctrl adds row 4 to row 2 and moves the current asset to 4. It also sets the anchor used by
    // the next Shift click.
    strip.click(4, Qt::ControlModifier);
    EXPECT_EQ(selection(), QSet<QString>({ assets[2].id, assets[4].id }));
    EXPECT_EQ(current(), assets[4].id);
    EXPECT_TRUE(strip.strip->marksShown()) << "two selected show every cell's mark";

    // The anchor is the last plain or Ctrl click: 4; Shift from there to 1 replaces the selection.
    strip.click(1, Qt::ShiftModifier);
    // Shift from anchor 4 to row 1 gives rows 1, 2, 3 and 4, replacing {2, 4}. The clicked row
    // becomes current.
    EXPECT_EQ(selection(), QSet<QString>({ assets[1].id, assets[2].id, assets[3].id, assets[4].id }));
    EXPECT_EQ(current(), assets[1].id);

    // Ctrl+Shift adds a range to the selection.
    strip.click(0, Qt::ControlModifier);
    // The Ctrl click on 0 adds it (making 0–4) and sets the anchor to 0. Ctrl+Shift to 5 then adds
    // rows 0 through 5, which is six assets.
    strip.click(5, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(selection().size(), 6);

    // "多选" on: a plain click toggles.
    QTest::mouseClick(strip.strip->multipleSelectionBox(), Qt::LeftButton, Qt::NoModifier,
        QPoint(8, strip.strip->multipleSelectionBox()->height() / 2));
    // The click near the box's left edge, at x = 8, has to turn multiple selection on before the
    // next steps mean anything.
    ASSERT_TRUE(strip.strip->multipleSelection());
    // In multiple-selection mode, a plain click on selected row 3 removes it but still makes it
    // current, so the header counts 5.
    strip.click(3);
    EXPECT_FALSE(selection().contains(assets[3].id));
    EXPECT_EQ(current(), assets[3].id);
    EXPECT_EQ(strip.strip->headerTexts().filter(u"已选"_s), QStringList { u"已选 5 件"_s });

    strip.strip->multipleSelectionBox()->setChecked(false);
    // With the mode off again, a plain click replaces the whole selection with the clicked asset.
    strip.click(3);
    EXPECT_EQ(selection(), QSet<QString>({ assets[3].id }));
}

TEST_F(PanelTest, AClickInTheStripTakesTheFocusFromATextField)
{
    openPhotos(3);
    StripWindow strip(model());
    // The window is activated and events are processed so the focus request actually lands; the
    // ASSERT guards that.
    strip.window.activateWindow();
    strip.field->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(strip.field->hasFocus());
    strip.click(1);
    // A click on a cell must take the focus away from the text field.
    EXPECT_FALSE(strip.field->hasFocus());
}

TEST_F(PanelTest, HeaderCountsAndButtons)
{
    const std::vector<Asset> assets = openPhotos(4);
    StripWindow strip(model());
    // The header texts appear in layout order: the count, the selected count, then the buttons and
    // the hint.
    EXPECT_EQ(strip.strip->headerTexts(),
        QStringList(
            { u"胶片 · 4 件"_s, u"已选 0 件"_s, u"多选"_s, u"全选"_s, u"取消选择"_s, WorkbenchText::kFilmstripHint }));
    // Clear Selection is disabled while nothing is selected.
    EXPECT_FALSE(strip.strip->clearSelectionButton()->isEnabled());
    QTest::mouseClick(strip.strip->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(selection().size(), 4);
    EXPECT_TRUE(strip.strip->clearSelectionButton()->isEnabled());
    // A busy model disables Select All.
    model().setBusy(true);
    EXPECT_FALSE(strip.strip->selectAllButton()->isEnabled());
    model().setBusy(false);
    QTest::mouseClick(strip.strip->clearSelectionButton(), Qt::LeftButton);
    EXPECT_TRUE(selection().isEmpty());
    // Clearing the selection keeps the current asset.
    EXPECT_EQ(current(), assets[0].id) << "the current asset stays";

    // None of the photos from openPhotos has a rating, so a minimum of 5 filters out every row.
    // The header then counts 0 and Select All is disabled.
    model().setMinimumRating(5);
    QApplication::processEvents();
    EXPECT_EQ(strip.strip->headerTexts().first(), u"胶片 · 0 件"_s);
    EXPECT_FALSE(strip.strip->selectAllButton()->isEnabled());
    EXPECT_EQ(strip.strip->listModel()->rowCount(), 0);
}

TEST_F(PanelTest, ContextMenuCountsTheContextSelectionAndRefusesMovesOfLightroomWork)
{
    struct Case {
        bool lightroom;
        bool moveEnabled;
    };
    // The same checks run for an ordinary project and for one imported from Lightroom. Only the
    // move entries should differ between them.
    for (const Case c : { Case { false, true }, Case { true, false } }) {
        SCOPED_TRACE(c.lightroom);
        // Each round reopens the photos with a new model and a new strip window.
        const std::vector<Asset> assets = openPhotos(6, c.lightroom);
        StripWindow strip(model());
        model().setSelectedIDs({ assets[0].id, assets[1].id, assets[2].id, assets[3].id, assets[4].id });
        // Maps each action's text to whether it is enabled, skipping separators. If two actions
        // shared a text, the later one would win.
        const auto texts = [](QMenu *menu) {
            QMap<QString, bool> enabled;
            for (QAction *action : menu->actions())
                if (!action->isSeparator())
                    enabled.insert(action->text(), action->isEnabled());
            return enabled;
        };
        // The menu belongs to the test and is deleted by the unique_ptr.
        std::unique_ptr<QMenu> onSelected(strip.strip->contextMenu(assets[1].id));
        const QMap<QString, bool> selected = texts(onSelected.get());
        // Right-clicking inside the five-asset selection makes the menu act on all five. Copy
        // stays enabled, while both move entries follow the Lightroom flag.
        EXPECT_TRUE(selected.contains(u"5 件素材"_s));
        EXPECT_TRUE(selected.value(u"复制到指定文件夹…"_s));
        EXPECT_EQ(selected.value(u"移动到指定文件夹…"_s), c.moveEnabled);
        EXPECT_EQ(selected.value(u"移动到废纸篓…"_s), c.moveEnabled);
        // Right-clicking outside the selection makes the menu act on that one asset.
        std::unique_ptr<QMenu> onOther(strip.strip->contextMenu(assets[5].id));
        EXPECT_TRUE(texts(onOther.get()).contains(u"1 件素材"_s));

        // A busy model disables copying in a newly built menu.
        model().setBusy(true);
        std::unique_ptr<QMenu> busy(strip.strip->contextMenu(assets[1].id));
        EXPECT_FALSE(texts(busy.get()).value(u"复制到指定文件夹…"_s));
        model().setBusy(false);
        // A pending preparation also disables copying, and the header shows the preparing text.
        // The next round builds a new strip, so the flag is never reset here.
        strip.strip->setPreparingOperation(true);
        std::unique_ptr<QMenu> preparing(strip.strip->contextMenu(assets[1].id));
        EXPECT_FALSE(texts(preparing.get()).value(u"复制到指定文件夹…"_s));
        EXPECT_TRUE(strip.strip->headerTexts().contains(WorkbenchText::kPreparing));
    }
}

TEST_F(PanelTest, SimilarStacksSortByCoverNumberAndCountOnlyVisibleMembers)
{
    std::vector<Asset> assets;
    // The names make numeric order differ from text order: IMG_2 sorts before IMG_10 by number but
    // after it by text.
    for (const QString &name :
        { u"IMG_10.jpg"_s, u"IMG_11.jpg"_s, u"IMG_2.jpg"_s, u"IMG_3.jpg"_s, u"Z_a.jpg"_s, u"Z_b.jpg"_s, u"Z_c.jpg"_s })
        assets.push_back(makeAsset(u"/photos/"_s + name));
    const auto group = [&](const QString &id, std::initializer_list<int> rows) {
        PhotoGroup made;
        made.id = id;
        made.kind = PhotoGroupKind::Similar;
        made.assetIDs = ids(assets, rows);
        return made;
    };
    const std::vector<PhotoGroup> groups { group(u"g10"_s, { 0, 1 }), group(u"g2"_s, { 2, 3 }),
        group(u"third"_s, { 4, 5, 6 }) };

    // Stacks are ordered by the number in the cover's name, so g2 (cover IMG_2) comes before g10
    // (cover IMG_10).
    std::vector<SimilarStack> stacks = collapsedSimilarGroups(assets, groups);
    ASSERT_EQ(stacks.size(), 3u);
    EXPECT_EQ(stacks[0].cover.filename(), u"IMG_2.jpg"_s);
    EXPECT_EQ(stacks[1].cover.filename(), u"IMG_10.jpg"_s);

    // Only the third member of a group is visible: one stack, that member as cover, count 1.
    const std::vector<Asset> visible { assets[6] };
    // With only assets[6] visible, just group "third" forms a stack, with that asset as its cover
    // and a count of 1.
    stacks = collapsedSimilarGroups(visible, groups);
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_EQ(stacks[0].cover.id, assets[6].id);
    EXPECT_EQ(stacks[0].visibleCount, 1);

    // Equal cover paths keep the project's group order.
    PhotoGroup first = group(u"first"_s, { 0 });
    PhotoGroup second = group(u"second"_s, { 0 });
    // Both groups have assets[0] as their cover, so the order depends on the sort keeping the
    // groups' own order.
    stacks = collapsedSimilarGroups(assets, { first, second });
    ASSERT_EQ(stacks.size(), 2u);
    EXPECT_EQ(stacks[0].group.id, u"first"_s);
}

TEST_F(PanelTest, StackModeShowsTheStacksAndAClickOpensTheGroup)
{
    std::vector<Asset> assets = openPhotos(4);
    PhotoGroup similar;
    similar.id = u"similar-1"_s;
    similar.kind = PhotoGroupKind::Similar;
    similar.assetIDs = ids(assets, { 2, 3 });
    // A single similar group holding rows 2 and 3 is stored in the project through editProject.
    model().editProject([&](Project &project) { project.photoGroups = std::vector<PhotoGroup> { similar }; });
    ScreeningHints hints;
    // Every asset gets an empty hint, so each one has findings but no cue is set.
    for (const Asset &asset : assets)
        hints.insert(asset.id, PhotoScreening::Hint {});
    model().setScreeningHints(hints);
    model().setScreeningDuplicateIDs({ assets[2].id, assets[3].id });
    // Matching the open project's id makes the hints and duplicate ids count as this project's
    // findings.
    model().setScreeningProjectID(model().project()->id);
    StripWindow strip(model());
    // The duplicates filter switches the strip to stack mode, which shows one row per group.
    model().setScreeningFilter(WorkbenchText::kDuplicates);
    QApplication::processEvents();
    ASSERT_TRUE(strip.strip->listModel()->stackMode());
    EXPECT_EQ(strip.strip->headerTexts(), QStringList({ u"相似照片 · 1 组"_s, u"点击展开同场景照片"_s }));
    // The stack's accessible text gives the group size and its cover, IMG_0002.jpg, which is row
    // 2.
    EXPECT_EQ(
        strip.strip->listModel()->index(0).data(Qt::AccessibleTextRole).toString(), u"相似组，2 张：IMG_0002.jpg"_s);

    // Clicking a stack opens its group: activeGroupID is set and the list leaves stack mode to
    // show the two members, along with a back button.
    strip.click(0);
    EXPECT_EQ(model().activeGroupID(), similar.id);
    QApplication::processEvents();
    EXPECT_FALSE(strip.strip->listModel()->stackMode());
    EXPECT_EQ(strip.strip->listModel()->rowCount(), 2);
    EXPECT_TRUE(strip.strip->headerTexts().contains(u"返回重复组"_s));
}

TEST_F(PanelTest, ARatingChangeUpdatesOneRowAndTheStripFollowsTheCurrentAsset)
{
    // With 300 rows, a full reset would be easy to tell apart from a single row update.
    const std::vector<Asset> assets = openPhotos(300);
    StripWindow strip(model());
    FilmstripModel *rows = strip.strip->listModel();
    // The reset count is taken after the strip is built, so only resets caused by the rating show
    // up.
    const qint64 resets = rows->resets();
    // Rating the current asset changes one row in place. The reset count stays the same, and
    // exactly one row update is recorded.
    model().rateSelected(4);
    QApplication::processEvents();
    EXPECT_EQ(rows->resets(), resets);
    EXPECT_EQ(rows->rowUpdates(), 1);

    // Sorted by rating, a star moves the asset: the list is taken again.
    model().setSort(ModelText::kSortRating);
    // Sorted by rating, assets[7] becomes the only five-star asset and moves to the front, ahead
    // of asset 0's four stars. The list is taken again.
    QApplication::processEvents();
    model().select(assets[7].id, false);
    model().rateSelected(5);
    QApplication::processEvents();
    EXPECT_EQ(rows->assets().front().id, assets[7].id);
    model().setSort(ModelText::kSortFileName);
    QApplication::processEvents();
    // A file moved away from the project drops out although no filter changed.
    model().editProject([](Project &project) { project.assets[3].trashedAt = now(); });
    QApplication::processEvents();
    EXPECT_EQ(rows->rowCount(), 299);
    EXPECT_EQ(rows->rowOf(assets[3].id), -1);

    QScrollBar *bar = strip.strip->strip()->horizontalScrollBar();
    model().select(assets[0].id, false);
    QApplication::processEvents();
    // The wait gives any scrolling started by the selection time to finish; the first asset needs
    // no scrolling.
    QTest::qWait(400);
    EXPECT_EQ(bar->value(), 0);
    model().select(assets[250].id, false);
    QApplication::processEvents();
    QTest::qWait(400);
    const QRect cell = strip.strip->cellRect(rows->rowOf(assets[250].id));
    // When asset 250 is selected, the strip scrolls so its cell centre lies within one cell width
    // of the viewport's middle.
    EXPECT_NEAR(cell.center().x(), strip.strip->strip()->viewport()->width() / 2, Filmstrip::kAssetCell.width());
    EXPECT_GT(bar->value(), 0);
}

// Files that give no picture (an audio file, a PDF, camera RAW files without image data) beside a photo that
// decodes: each cell asks once, a RAW's three attempts run once and it settles on the retry symbol, and from then
// on repainting the strip starts nothing and changes nothing. A click on the retry symbol, or the strip shown
// again, asks once more.
TEST_F(PanelTest, ThumbnailsSettleOnceAndRepaintingTheStripStartsNothing)
{
    std::vector<Asset> assets { makeAsset(writeJpeg(u"IMG_0001.jpg"_s)) };
    // The fixture files get their kind from detection. A file with no detected kind counts as a
    // photo.
    for (const QString &file : Talvex::Test::Fixtures::writeFilesWithoutPictures(root()))
        assets.push_back(makeAsset(file, detectMediaKind(file).value_or(MediaKind::Photo)));
    // At least the JPEG and three files without pictures are needed for the cases below.
    ASSERT_GE(assets.size(), 4U);
    openProject(assets);
    // Caches and counters are cleared so decodes from earlier tests in the process are neither
    // reused nor counted.
    ImageLoader::Internal::clearCaches();
    ImageLoader::Internal::resetCounters();
    StripWindow strip(model());
    ThumbnailStore &store = strip.thumbnails;
    const auto settled = [&] { return Talvex::Test::thumbnailsSettled(store, assets); };
    ASSERT_TRUE(QTest::qWaitFor(settled, 60000));
    std::vector<Asset> undecodable;
    for (const Asset &asset : assets) {
        SCOPED_TRACE(asset.filename().toStdString());
        const ThumbnailState *state = store.state(asset.id);
        // Generation 1 means each cell made exactly one request.
        EXPECT_EQ(state->generation(), 1U) << "asked once";
        // A file that is not a photo ends with its symbol: it never fails and never gets an image.
        if (asset.kind != MediaKind::Photo)
            EXPECT_FALSE(state->failed() || !state->image().isNull()) << "its symbol, nothing fetched";
        else if (state->failed())
            undecodable.push_back(asset);
    }
    // Every photo except the one real JPEG fails to decode. An undecodable photo is counted as
    // failed.
    ASSERT_EQ(undecodable.size(), std::size_t(std::count_if(assets.begin(), assets.end(), [](const Asset &asset) {
        return asset.kind == MediaKind::Photo;
    })) - 1);
    const auto decodes = [] { return ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes; };
    // The JPEG decodes once and each failing photo makes kAttempts tries. For instance, with
    // kAttempts = 3 and two failing photos, that is 1 + 3 × 2 = 7.
    const qint64 settledDecodes = 1 + ThumbnailState::kAttempts * qint64(undecodable.size());
    EXPECT_EQ(decodes(), settledDecodes);

    // Settled: fifty repaints, and the time of a whole retry round after them, start and change nothing.
    int changes = 0;
    QObject::connect(&store, &ThumbnailStore::changed, &store, [&] { ++changes; });
    QWidget *viewport = strip.strip->strip()->viewport();
    // Counts paint events on the viewport, so the check below shows that a paint never schedules
    // further repaints.
    Talvex::Test::EventCounter paints(viewport, QEvent::Paint);
    for (int i = 0; i < 50; ++i)
        viewport->repaint();
    // The wait lasts four retry pauses, long enough for a whole retry round to have started if a
    // repaint had triggered one.
    QTest::qWait(4 * ThumbnailState::kRetryPauseMilliseconds);
    EXPECT_EQ(decodes(), settledDecodes);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(paints.count, 50);
    for (const Asset &asset : assets)
        EXPECT_EQ(store.state(asset.id)->generation(), 1U) << asset.filename().toStdString();

    // The user retries one failed cell, which says how: one more round for it alone, which fails again.
    const Asset &retried = undecodable.front();
    const int row = strip.strip->listModel()->rowOf(retried.id);
    // This point is taken as the retry symbol; the tooltip check that follows confirms it lies on
    // the symbol.
    const QPoint symbol = strip.strip->cellRect(row).topLeft() + QPoint(50, 40);
    // The ToolTip help event is sent directly, so the tooltip text can be read without waiting for
    // the hover delay.
    QHelpEvent help(QEvent::ToolTip, symbol, viewport->mapToGlobal(symbol));
    QApplication::sendEvent(viewport, &help);
    EXPECT_EQ(QToolTip::text(), QString::fromUtf16(kThumbnailRetryHelp));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, symbol);
    // The click raises the generation to 2 at once, before any decode runs.
    EXPECT_EQ(store.state(retried.id)->generation(), 2U);
    ASSERT_TRUE(QTest::qWaitFor(settled, 30000));
    EXPECT_TRUE(store.state(retried.id)->failed());
    // The retry makes exactly one more round of kAttempts and fails again.
    EXPECT_EQ(decodes(), settledDecodes + ThumbnailState::kAttempts);

    // Hidden and shown again, each failure is tried once more; the loaded photo is not fetched again.
    strip.strip->hide();
    strip.strip->show();
    QApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor(settled, 60000));
    // Showing the strip again retries each failed photo once. The extra 1 counts the round from
    // the click above.
    EXPECT_EQ(decodes(), settledDecodes + ThumbnailState::kAttempts * (1 + qint64(undecodable.size())));
    EXPECT_FALSE(store.state(assets.front().id)->image().isNull());
    // The JPEG that already loaded keeps its image and stays at generation 1.
    EXPECT_EQ(store.state(assets.front().id)->generation(), 1U);
}

// A fresh card of camera JPEGs: while no thumbnail can decode, every cell in view shows the thumbnail its camera
// stored, before and after a jump to the end of the strip; once decodes run, each is replaced by its decoded
// thumbnail, every cell having asked once.
TEST_F(PanelTest, StripShowsTheCamerasThumbnailsWhileTheDecodesWait)
{
    QImage photo(1200, 800, QImage::Format_RGB32);
    photo.fill(QColor(60, 120, 180));
    const QString original = path(u"original.jpg"_s);
    // The file holds a 1200×800 photo along with a camera-stored thumbnail made from the same
    // picture.
    ASSERT_TRUE(
        Talvex::Test::Fixtures::writeCameraJpeg(original, photo, Talvex::Test::Fixtures::cameraThumbnail(photo)));
    std::vector<Asset> assets;
    for (int i = 0; i < 60; ++i) {
        const QString name = path(u"IMG_%1.JPG"_s.arg(i, 4, 10, QChar(u'0')));
        // Sixty hard links to one file give sixty assets that share the same content without
        // writing sixty JPEGs. ::link returns 0 on success.
        ASSERT_EQ(::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()), 0);
        assets.push_back(makeAsset(name));
    }
    openProject(assets);
    ImageLoader::Internal::clearCaches();
    ImageLoader::Internal::resetCounters();
    QSemaphore &gate = ImageLoader::Internal::gate(ImageLoader::Kind::Thumbnail);
    // Holding two permits of the thumbnail gate keeps decodes from running until the permits are
    // released below. decodedMeanwhile confirms that none ran.
    gate.acquire(2);
    StripWindow strip(model());
    ThumbnailStore &store = strip.thumbnails;
    QListView *view = strip.strip->strip();
    // Collects the assets whose cell rectangle overlaps the viewport, meaning the cells in view.
    const auto inView = [&] {
        std::vector<Asset> shown;
        for (int row = 0; row < strip.strip->listModel()->rowCount(); ++row)
            if (strip.strip->cellRect(row).intersects(view->viewport()->rect()))
                shown.push_back(strip.strip->listModel()->assets()[std::size_t(row)]);
        return shown;
    };
    // True only when at least one cell is in view and every cell in view has an image.
    const auto allShowAPicture = [&] {
        const std::vector<Asset> shown = inView();
        return !shown.empty() && std::all_of(shown.begin(), shown.end(), [&](const Asset &asset) {
            return !store.state(asset.id)->image().isNull();
        });
    };
    // The results are stored and checked only after gate.release, so the permits are returned
    // whatever the waits find.
    const bool early = QTest::qWaitFor(allShowAPicture, 10000);
    // Jumping to the maximum scroll value brings the end of the strip into view.
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum());
    const bool afterJump = QTest::qWaitFor(allShowAPicture, 10000);
    const std::vector<Asset> atEnd = inView();
    const qint64 decodedMeanwhile = ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes;
    gate.release(2);
    EXPECT_TRUE(early);
    EXPECT_TRUE(afterJump);
    EXPECT_EQ(decodedMeanwhile, 0);
    EXPECT_GE(atEnd.size(), 5U);
    EXPECT_EQ(atEnd.back().id, assets.back().id);
    for (const Asset &asset : atEnd) {
        EXPECT_EQ(store.state(asset.id)->phase(), ThumbnailState::Phase::Loading);
        // While still loading, each cell shows the camera's thumbnail. 160 wide for a 3:2 photo
        // gives 160 × 800 / 1200 ≈ 106.7, shown as 107 high.
        EXPECT_EQ(store.state(asset.id)->image().size(), QSize(160, 107));
    }

    const auto allDecoded = [&] {
        return std::all_of(atEnd.begin(), atEnd.end(),
            [&](const Asset &asset) { return store.state(asset.id)->phase() == ThumbnailState::Phase::Loaded; });
    };
    ASSERT_TRUE(QTest::qWaitFor(allDecoded, 60000));
    for (const Asset &asset : atEnd) {
        // Once loaded, the decoded 300×200 thumbnail replaces the stored one. Generation 1 shows
        // that this replacement was not a second request.
        EXPECT_EQ(store.state(asset.id)->image().size(), QSize(300, 200));
        EXPECT_EQ(store.state(asset.id)->generation(), 1U);
    }
    // Both pools are drained so no thumbnail work is still running when the test's store and files
    // go away.
    ImageLoader::Internal::pool(ImageLoader::Kind::Thumbnail).waitForDone();
    ImageLoader::Internal::embeddedPool().waitForDone();
}

// ---- Note and segment editors --------------------------------------------------------------------------

struct InspectorWindow {
    // The inspector lives inside the window's layout, so the window owns it and destroys it.
    InspectorView *inspector;
    QWidget window;

    explicit InspectorWindow(AppModel &model)
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        inspector = new InspectorView(model);
        layout->addWidget(inspector);
        window.resize(280, 900);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The window is activated so the editors' focus requests take effect.
        window.activateWindow();
        QApplication::processEvents();
    }
};

TEST_F(PanelTest, TypingANoteWritesOneAuditRowPerChangeAndKeepsTheFocus)
{
    std::vector<Asset> assets = openPhotos(2);
    // The second asset gets a saved note, so switching to it later shows a different text.
    model().editProject([](Project &project) { project.assets[1].annotation.note = u"abc"_s; });
    ASSERT_TRUE(model().save(u"import"_s));
    InspectorWindow view(model());
    NoteEditor *note = view.inspector->noteEditor();
    EXPECT_EQ(note->toPlainText(), QString());
    // The baseline includes the rows already written, so only this test's typing is counted.
    const qint64 before = events(u"human_annotation"_s);

    note->setFocus();
    // Three keystrokes write three audit rows, one per change.
    QTest::keyClicks(note, u"ok!"_s);
    EXPECT_EQ(events(u"human_annotation"_s), before + 3);
    EXPECT_TRUE(note->hasFocus());
    // The same editor pointer after the updates shows the inspector refills the editor instead of
    // replacing it, which would lose the focus.
    EXPECT_EQ(view.inspector->noteEditor(), note) << "the editor is refilled, never rebuilt";
    EXPECT_EQ(model().selected()->annotation.note, u"ok!"_s);
    // Backspace is one more change, making four rows, and leaves the note as "ok".
    QTest::keyClick(note, Qt::Key_Backspace);
    EXPECT_EQ(events(u"human_annotation"_s), before + 4);
    EXPECT_EQ(model().selected()->annotation.note, u"ok"_s);

    // Switching to another asset shows its note and writes nothing.
    model().select(assets[1].id, false);
    // Selecting another asset refills the editor with that asset's note; only selection changed,
    // so no note row is written.
    EXPECT_EQ(note->toPlainText(), u"abc"_s);
    model().select(assets[0].id, false);
    EXPECT_EQ(note->toPlainText(), u"ok"_s);
    EXPECT_EQ(events(u"human_annotation"_s), before + 4);

    // Undo and redo bring the field along without a write of their own.
    model().undo();
    // Undo reverses the last change, the backspace, so the field shows "ok!" again. Redo removes
    // the "!".
    EXPECT_EQ(note->toPlainText(), u"ok!"_s);
    model().redo();
    EXPECT_EQ(note->toPlainText(), u"ok"_s);
    EXPECT_EQ(events(u"human_annotation"_s), before + 4);
    // Undo and redo each write their own single row but no human_annotation row.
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

    // Preedit strings without a commit are only an input method's composition.
    for (const QString &preedit : { u"n"_s, u"ni"_s, u"nih"_s }) {
        QInputMethodEvent composing(preedit, {});
        QApplication::sendEvent(note, &composing);
    }
    // While composing, nothing is written and the note stays empty.
    EXPECT_EQ(events(u"human_annotation"_s), before);
    EXPECT_EQ(model().selected()->annotation.note, QString());

    QInputMethodEvent commit;
    commit.setCommitString(u"你好"_s);
    QApplication::sendEvent(note, &commit);
    // The commit writes one row carrying the committed text only.
    EXPECT_EQ(events(u"human_annotation"_s), before + 1);
    EXPECT_EQ(model().selected()->annotation.note, u"你好"_s);
}

TEST_F(PanelTest, ANoteTypedWithSeveralSelectedGoesToEveryOne)
{
    const std::vector<Asset> assets = openPhotos(3);
    model().setSelectedIDs({ assets[0].id, assets[1].id, assets[2].id });
    InspectorWindow view(model());
    view.inspector->noteEditor()->setFocus();
    // A single character typed while three assets are selected gives each of them the same note.
    typeText(view.inspector->noteEditor(), u"留"_s);
    for (const Asset &asset : model().assets())
        EXPECT_EQ(asset.annotation.note, u"留"_s);
}

TEST_F(PanelTest, SegmentEditorsEditAndRemoveInPlace)
{
    Asset video = makeAsset(path(u"clip.mov"_s), MediaKind::Video);
    // The duration metadata is 120 seconds.
    video.metadata.insert(u"duration"_s, u"120.000"_s);
    VideoSegment first;
    first.title = u"选段 1"_s;
    first.startTicks = 90500 * 60;
    // 90 500 × 60 ticks displays as 00:01:30.500, which is 60 000 ticks per second under the
    // default time scale.
    first.endTicks = 92000 * 60;
    VideoSegment broken;
    broken.title = u"选段 2"_s;
    // A time scale of 0 gives times that cannot be converted, so the label shows dashes.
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
    // Deleting the whole title stores the empty title at once.
    EXPECT_EQ(model().selected()->segments[0].title, QString()) << "an empty title is stored";
    typeText(title, u"开场"_s);
    // Three rows: one for the deletion and one for each of the two typed characters.
    EXPECT_EQ(events(u"segment_annotation"_s), 3);
    EXPECT_EQ(model().selected()->segments[0].title, u"开场"_s);
    EXPECT_TRUE(title->hasFocus());
    // The first editor is the same object after the edits, so it keeps its focus.
    EXPECT_EQ(view.inspector->segmentEditors()[0], editors[0]);

    QTest::keyClicks(editors[1]->noteField(), u"ok"_s);
    EXPECT_EQ(model().selected()->segments[1].note, u"ok"_s);
    // Editing the note of the broken segment leaves its start time at 0.
    EXPECT_EQ(model().selected()->segments[1].startTicks, 0);

    QComboBox *rating = editors[0]->ratingPicker();
    // The picker offers six ratings, from 0 to 5 stars.
    ASSERT_EQ(rating->count(), 6);
    EXPECT_EQ(rating->itemText(0), u"0 星"_s);
    rating->setFocus();
    QTest::keyClick(rating, Qt::Key_Down);
    QTest::keyClick(rating, Qt::Key_Down);
    // Two Down presses from 0 stars choose 2.
    EXPECT_EQ(model().selected()->segments[0].rating, 2);

    QTest::mouseClick(editors[1]->removeButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(model().selected()->segments.size(), 1u);
    // Removing a segment writes one remove_segment row and rebuilds the editor list, so one editor
    // and the count 1 remain.
    EXPECT_EQ(events(u"remove_segment"_s), 1);
    EXPECT_EQ(view.inspector->segmentEditors().size(), 1u);
    EXPECT_TRUE(view.inspector->visibleTexts().contains(u"视频选段 · 1"_s));
}

TEST_F(PanelTest, InspectorShowsTheFactsOfTheCurrentAsset)
{
    Asset photo = makeAsset(writeJpeg(u"DSC_0001.jpg"_s));
    // A size of 0 displays as "0 B".
    photo.size = 0;
    // The camera value is empty, so the inspector shows no camera row at all.
    photo.metadata.insert(u"camera"_s, QString());
    photo.metadata.insert(u"lens"_s, u"50 mm f/1.8"_s);
    photo.metadata.insert(u"iso"_s, u"400"_s);
    photo.issue = u"元数据读取不完整"_s;
    Asset bare = makeAsset(path(u"gone/README"_s), MediaKind::Document);
    // 1 234 567 bytes displays as 1.2 MB in decimal units.
    bare.size = 1'234'567;
    openProject({ photo, bare });
    InspectorWindow view(model());
    QStringList texts = view.inspector->visibleTexts();
    EXPECT_TRUE(texts.contains(u"文件大小: 0 B"_s));
    EXPECT_TRUE(texts.contains(u"文件类型: JPG"_s));
    EXPECT_TRUE(texts.contains(u"镜头: 50 mm f/1.8"_s));
    EXPECT_TRUE(texts.contains(u"ISO: 400"_s));
    EXPECT_FALSE(texts.join(u'|').contains(u"相机型号"_s)) << "an empty value shows no row";
    EXPECT_TRUE(texts.contains(u"元数据读取不完整"_s));
    EXPECT_TRUE(texts.contains(WorkbenchText::kNoFindings));
    EXPECT_FALSE(texts.join(u'|').contains(u"视频选段"_s));
    EXPECT_TRUE(texts.contains(u"颜色标签 · Finder 同步"_s));
    // With no colour label, the first (grey) button is checked.
    EXPECT_TRUE(view.inspector->colorButtons()[0]->isChecked()) << "no label rings the grey circle";
    // Availability is determined asynchronously, so the test waits for it; this file exists on
    // disk.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.inspector->availability() == WorkbenchText::kLocalFile; }, 2000));

    model().select(bare.id, false);
    texts = view.inspector->visibleTexts();
    EXPECT_TRUE(texts.contains(u"文件大小: 1.2 MB"_s));
    // README has no extension, so the type text is either empty or absent; it must not be taken
    // from the name's first letter.
    EXPECT_TRUE(texts.contains(u"文件类型: "_s) || !texts.join(u'|').contains(u"文件类型: R"_s));
    // The file's folder does not exist, so its availability becomes offline.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.inspector->availability() == WorkbenchText::kOffline; }, 2000));

    model().setSelectedIDs({});
    // With nothing selected and a current id that matches no asset, the inspector shows its
    // no-asset text.
    model().editProject([](Project &project) { project.selectedID = u"nothing"_s; });
    EXPECT_TRUE(view.inspector->visibleTexts().contains(WorkbenchText::kNoAsset));
}

TEST_F(PanelTest, ColourButtonsSetTheLabelOfTheTargets)
{
    openPhotos(1);
    InspectorWindow view(model());
    // colorButtons is indexed by the ColorLabel value, so Green's button sits at Green's index.
    QTest::mouseClick(view.inspector->colorButtons()[static_cast<std::size_t>(ColorLabel::Green)], Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.color, ColorLabel::Green);
    EXPECT_TRUE(view.inspector->colorButtons()[static_cast<std::size_t>(ColorLabel::Green)]->isChecked());
    // Setting a label moves the check away from the grey button.
    EXPECT_FALSE(view.inspector->colorButtons()[0]->isChecked());
}

TEST_F(PanelTest, ScreeningFindingsOfTheOpenProjectOnly)
{
    const std::vector<Asset> assets = openPhotos(2);
    PhotoScreening::Hint hint;
    hint.overHint = true;
    hint.brightFraction = 0.42;
    ScreeningHints hints;
    hints.insert(assets[0].id, hint);
    model().setScreeningHints(hints);
    model().setScreeningDuplicateIDs({ assets[0].id });
    // Findings stored under another project's id are not shown, so the inspector shows its
    // no-findings text.
    model().setScreeningProjectID(u"another project"_s);
    InspectorWindow view(model());
    EXPECT_TRUE(view.inspector->visibleTexts().contains(WorkbenchText::kNoFindings));
    model().setScreeningProjectID(model().project()->id);
    const QStringList texts = view.inspector->visibleTexts();
    // brightFraction 0.42 is shown as a 42% highlight area on the over-exposure line.
    const qsizetype summary = texts.indexOf(u"疑似过曝：高亮区域 42%"_s);
    ASSERT_GE(summary, 0);
    // The duplicate finding and the caution follow the summary line in that order.
    EXPECT_EQ(texts.value(summary + 1), WorkbenchText::kDuplicateFinding);
    EXPECT_EQ(texts.value(summary + 2), WorkbenchText::kFindingsCaution);
}

// A closed panel takes every widget it made along: a hidden label without a parent once stayed behind as a window.
TEST_F(PanelTest, AClosedScreeningPanelLeavesNoWidgetBehind)
{
    startModel();
    // The count is taken after the model exists, so only widgets made by the panel can change it.
    const qsizetype before = QApplication::allWidgets().size();
    {
        ScreeningProgressPanel panel(model());
        panel.refresh();
    }
    // Widgets waiting on deleteLater are destroyed here, before the count.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(QApplication::allWidgets().size(), before);
}

TEST_F(PanelTest, PanelTextsFollowAChangeOfAppearance)
{
    openPhotos(1);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Returns the colour of the first inspector label with that exact text, or an invalid QColor
    // when there is none.
    const auto colourOf = [&](const QString &text) {
        for (const QLabel *label : page.inspector()->findChildren<QLabel *>())
            if (label->text() == text)
                return label->palette().color(QPalette::WindowText);
        return QColor();
    };
    // The panel behind those texts turns with them, or dark texts would stand on a light panel.
    const auto backdrop = [&] { return page.inspector()->widget()->grab().toImage().pixelColor(4, 4).name(); };
    // In light mode the label has the muted colour and the pixel at (4, 4) has the panel colour.
    EXPECT_EQ(colourOf(u"文件大小"_s), Theme::color(Theme::Token::Muted, false));
    EXPECT_EQ(backdrop(), Theme::color(Theme::Token::Panel, false).name());
    // After switching to dark and processing events, the labels and the backdrop must all use the
    // dark tokens.
    Theme::setAppearance(AppAppearance::Dark);
    QApplication::processEvents();
    EXPECT_EQ(colourOf(u"文件大小"_s), Theme::color(Theme::Token::Muted, true));
    EXPECT_EQ(colourOf(u"素材信息"_s), Theme::color(Theme::Token::Text, true));
    EXPECT_EQ(backdrop(), Theme::color(Theme::Token::Panel, true).name());
    // Switching back to light restores the light colours.
    Theme::setAppearance(AppAppearance::Light);
    QApplication::processEvents();
    EXPECT_EQ(colourOf(u"文件大小"_s), Theme::color(Theme::Token::Muted, false));
    EXPECT_EQ(backdrop(), Theme::color(Theme::Token::Panel, false).name());
}

TEST_F(PanelTest, AWrappedPathWithChineseFoldersShowsEveryLine)
{
    // Chinese folder names are drawn in a CJK face whose lines are taller than the interface font's.
    ASSERT_TRUE(QDir().mkpath(path(u"青岛外景/晚宴现场"_s)));
    // The photo is written into the Chinese folders created above, so the stored path contains
    // them.
    Asset asset = makeAsset(writeJpeg(u"青岛外景/晚宴现场/IMG_0001.jpg"_s));
    openProject({ asset });
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QApplication::processEvents();

    const QPlainTextEdit *shown = nullptr;
    // Finds the text edit that shows the full path. If several matched, the last one would be
    // used.
    for (const QPlainTextEdit *edit : page.inspector()->findChildren<QPlainTextEdit *>())
        if (edit->toPlainText() == asset.path)
            shown = edit;
    ASSERT_NE(shown, nullptr);
    const QTextBlock block = shown->document()->firstBlock();
    // The path has to wrap to two or three lines, otherwise the height check would not test
    // wrapping.
    ASSERT_GE(block.layout()->lineCount(), 2) << "the path should wrap in the inspector";
    ASSERT_LE(block.layout()->lineCount(), 3);
    const qreal needed = shown->document()->documentLayout()->blockBoundingRect(block).height();
    // The edit's contents must be at least as tall as the laid-out block, rounded up, so no line
    // is cut off.
    EXPECT_GE(shown->contentsRect().height(), int(std::ceil(needed)));
}

// ---- Confirmation sheet ------------------------------------------------------------------------------------

OrganizerPlan plan(OrganizerRequest request, std::vector<std::pair<OrganizerAction, bool>> items)
{
    OrganizerPlan made;
    made.projectID = u"p"_s;
    made.request = request;
    // selectedCount is always 1, whatever the number of items, so the header below says "1 asset,
    // 2 files".
    made.selectedCount = 1;
    // A restore has no single target folder; the other requests share one fixed folder.
    made.destination = request == OrganizerRequest::Restore ? u"原始目录（逐项见下方）"_s : u"/目标/文件夹"_s;
    int n = 0;
    for (const auto &[action, linked] : items) {
        OrganizerItem item;
        item.source = u"/照片/IMG_%1.CR3"_s.arg(n);
        // n increases after the target is named, so each source and target share a number:
        // IMG_0.CR3, IMG_1.CR3, and so on.
        item.target = u"/目标/文件夹/IMG_%1.CR3"_s.arg(n++);
        item.action = action;
        item.linked = linked;
        made.items.push_back(item);
    }
    return made;
}

TEST_F(PanelTest, SheetTextsForCopyMoveAndRestorePlans)
{
    startModel();
    // The four notes are compared exactly. Each case lists which of them must appear and which
    // must not.
    const QString linkedNote = u"另含同基础名照片与 XMP/ACR 关联文件；请逐项复核下面的清单。"_s;
    const QString crossNote = u"跨磁盘项仅执行复制及SHA-256校验，源文件保留。"_s;
    const QString moveNote = u"同磁盘项会移至目标位置，原路径不再保留。操作会记录日志，可从预览页恢复上次移动。"_s;
    const QString restoreNote = u"将按日志恢复到以下原始路径。原位置被占用或内容发生变化时停止，不覆盖现有文件。"_s;
    struct Case {
        OrganizerPlan plan;
        QStringList present;
        QStringList absent;
    };
    // Each case pins one rule. A linked item brings the linked note. Move items bring the move
    // note. Cross-volume items bring the cross-disk note. A mix shows both. A restore shows only
    // its own note, even though its item is a Move.
    const Case cases[] {
        { plan(OrganizerRequest::Copy, { { OrganizerAction::Copy, false }, { OrganizerAction::Copy, true } }),
            { u"确认复制所选素材"_s, u"已选 1 件素材，共处理 2 件文件"_s, u"目标：/目标/文件夹"_s, linkedNote },
            { crossNote, moveNote, restoreNote } },
        { plan(OrganizerRequest::Move, { { OrganizerAction::Move, false } }), { u"确认移动所选素材"_s, moveNote },
            { crossNote, linkedNote, restoreNote } },
        { plan(OrganizerRequest::Move, { { OrganizerAction::CrossVolumeCopy, false } }), { crossNote }, { moveNote } },
        { plan(OrganizerRequest::Move,
              { { OrganizerAction::Move, false }, { OrganizerAction::CrossVolumeCopy, false } }),
            { crossNote, moveNote }, {} },
        { plan(OrganizerRequest::Restore, { { OrganizerAction::Move, false } }),
            { u"确认恢复原位置所选素材"_s, u"目标：原始目录（逐项见下方）"_s, restoreNote }, { moveNote } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plan.items.size());
        // The callbacks are empty because these cases only read texts.
        OrganizerConfirmation sheet(c.plan, model(), {}, {});
        const QStringList texts = sheet.texts();
        for (const QString &text : c.present)
            EXPECT_TRUE(texts.contains(text)) << text.toStdString();
        for (const QString &text : c.absent)
            EXPECT_FALSE(texts.contains(text)) << text.toStdString();
        // The confirm button's text must always equal confirmTitle for the same plan.
        EXPECT_EQ(sheet.confirmButton()->text(), OrganizerConfirmation::confirmTitle(c.plan));
        EXPECT_EQ(sheet.itemList()->model()->rowCount(), static_cast<int>(c.plan.items.size()));
    }
    // Two items give "confirm copying 2 files", while selectedCount stays 1.
    EXPECT_EQ(OrganizerConfirmation::confirmTitle(cases[0].plan), u"确认复制 2 件文件"_s);
    EXPECT_TRUE(cases[0].plan.items[1].linked);
    // The linked second item's row starts with the verified-copy and linked-file wording.
    EXPECT_TRUE(
        OrganizerItemListModel(cases[0].plan.items).index(1).data().toString().startsWith(u"校验复制 关联文件"_s));
}

TEST_F(PanelTest, ReturnConfirmsNothingEscCancelsAndBusyHoldsTheConfirmation)
{
    startModel();
    int confirmed = 0;
    int cancelled = 0;
    QWidget parent;
    parent.resize(1180, 760);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    // The sheet is parented to the window and deletes itself on close. The QPointer tells whether
    // it still exists.
    auto *sheet = new OrganizerConfirmation(
        plan(OrganizerRequest::Copy, { { OrganizerAction::Copy, false } }), model(), [&] { ++confirmed; },
        [&] { ++cancelled; }, &parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QPointer<OrganizerConfirmation> alive(sheet);
    // Return and Enter on the sheet and on each of its buttons confirm and cancel nothing, so no
    // key alone can carry out the plan.
    for (QWidget *focus : { static_cast<QWidget *>(sheet), static_cast<QWidget *>(sheet->confirmButton()),
             static_cast<QWidget *>(sheet->cancelButton()) }) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Return);
        QTest::keyClick(focus, Qt::Key_Enter);
    }
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(cancelled, 0);
    ASSERT_TRUE(alive);

    model().setBusy(true);
    // While busy, the confirm button is disabled and a click on it does nothing; the sheet stays
    // open with its plan.
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(confirmed, 0);
    EXPECT_TRUE(sheet->isVisible()) << "the sheet stays open with its plan while busy";
    model().setBusy(false);
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());

    // Escape cancels exactly once. The sheet is then hidden or already deleted.
    QTest::keyClick(sheet, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(confirmed, 0);
    EXPECT_TRUE(!alive || !alive->isVisible());
}

TEST_F(PanelTest, PreparationFromTheStripCancelledPanelSelectsTheClickedAssetOnly)
{
    const std::vector<Asset> assets = openPhotos(3);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // The panel answers nothing, as when the user dismisses it.
    platform.panelAnswer = std::nullopt;
    // Preparing a copy from asset 2 shows one folder panel (chooseFiles off) with the copy prompt
    // and a message for one asset.
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[2].id);
    ASSERT_EQ(platform.panelsShown.size(), 1u);
    EXPECT_EQ(platform.panelsShown[0].prompt, u"选择复制目标"_s);
    EXPECT_EQ(platform.panelsShown[0].message, u"将复制 1 件所选素材，保留原文件名；接下来预检并确认。"_s);
    EXPECT_FALSE(platform.panelsShown[0].chooseFiles);
    EXPECT_EQ(current(), assets[2].id);
    // Even though the panel was dismissed, the clicked asset becomes current and the only selected
    // asset.
    EXPECT_EQ(selection(), QSet<QString>({ assets[2].id }));
    // Nothing is left pending: no preparation and no plan.
    EXPECT_FALSE(page.state().preparingOperation());
    EXPECT_FALSE(page.state().organizerPlan());
}

TEST_F(PanelTest, PreparationShowsTheSheetOrPutsTheRefusalIntoTheError)
{
    const std::vector<Asset> assets = openPhotos(3);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    model().setSelectedIDs({ assets[0].id, assets[1].id });

    // A symbolic link as the target folder is refused by the organizer; the message reaches the model's error.
    QDir().mkpath(path(u"out"_s));
    // A symbolic link to a real folder is chosen as the target.
    ASSERT_TRUE(QFile::link(path(u"out"_s), path(u"link"_s)));
    platform.panelAnswer = QList<QUrl> { QUrl::fromLocalFile(path(u"link"_s)) };
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[0].id);
    // Preparation runs asynchronously; it is still pending right after the call, so the test waits
    // for it to end.
    EXPECT_TRUE(page.state().preparingOperation());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.state().preparingOperation(); }, 5000));
    ASSERT_TRUE(model().error());
    // The refusal reaches the model's error with the unwritable, offline or symbolic-link message.
    EXPECT_TRUE(model().error()->startsWith(u"目标目录不可写、离线或为符号链接："_s)) << model().error()->toStdString();
    EXPECT_FALSE(page.state().organizerPlan());

    platform.panelAnswer = QList<QUrl> { QUrl::fromLocalFile(path(u"out"_s)) };
    // The clicked asset is in the two-asset selection, so the plan covers both photos.
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[1].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.state().organizerPlan().has_value(); }, 5000));
    EXPECT_EQ(page.state().organizerPlan()->items.size(), 2u) << "both selected photos";
    ASSERT_TRUE(page.organizerPreparation()->sheet());
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.organizerPreparation()->sheet()->isVisible(); }, 2000));
    // Cancelling the sheet clears the plan and copies nothing into the folder.
    QTest::mouseClick(page.organizerPreparation()->sheet()->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(page.state().organizerPlan());
    EXPECT_EQ(QDir(path(u"out"_s)).entryList(QDir::Files).size(), 0);
}

TEST_F(PanelTest, AConfirmedCopyArrivesVerifiedAndTheSheetCloses)
{
    const std::vector<Asset> assets = openPhotos(3);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QDir().mkpath(path(u"out"_s));
    platform.panelAnswer = QList<QUrl> { QUrl::fromLocalFile(path(u"out"_s)) };
    // Rows 0 and 2 are selected and row 2 is clicked, so both are copied and row 1 is not.
    model().setSelectedIDs({ assets[0].id, assets[2].id });
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[2].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.organizerPreparation()->sheet() != nullptr; }, 5000));
    OrganizerConfirmation *sheet = page.organizerPreparation()->sheet();
    EXPECT_EQ(sheet->confirmButton()->text(), u"确认复制 2 件文件"_s);
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    // Confirming clears the plan at once; the copy then runs while the model is busy.
    EXPECT_FALSE(page.state().organizerPlan());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().busy(); }, 10000));
    EXPECT_FALSE(model().error()) << model().error().value_or(QString()).toStdString();
    // SHA-256 of the whole file compares each copy's content with its source.
    const auto sha256 = [](const QString &file) {
        QFile in(file);
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        return QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256).toHex();
    };
    for (const int row : { 0, 2 }) {
        const Asset &asset = assets[static_cast<std::size_t>(row)];
        const QString copy = path(u"out/"_s + asset.filename());
        ASSERT_TRUE(QFile::exists(copy)) << copy.toStdString();
        EXPECT_EQ(sha256(copy), sha256(asset.path));
    }
    EXPECT_FALSE(QFile::exists(path(u"out/"_s + assets[1].filename())));
    // One confirmation row and one result row are written for the copy.
    EXPECT_EQ(events(u"file_operation_confirmed_copy"_s), 1);
    EXPECT_EQ(events(u"file_operation_result_copy"_s), 1);
}

TEST_F(PanelTest, TrashFromTheContextMenuTakesTheContextSelection)
{
    const std::vector<Asset> assets = openPhotos(6);
    StripWindow strip(model());
    // Triggers the trash entry of the menu built for that asset, then waits until the model is
    // idle and holds a pending trash.
    const auto trashFrom = [&](const QString &id) {
        std::unique_ptr<QMenu> menu(strip.strip->contextMenu(id));
        for (QAction *action : menu->actions())
            if (action->text() == u"移动到废纸篓…"_s)
                action->trigger();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model().busy() && model().pendingTrash().has_value(); }, 5000));
    };
    model().setSelectedIDs({ assets[0].id, assets[1].id, assets[2].id, assets[3].id, assets[4].id });
    // Asset 1 is inside the five-asset selection, so all five are offered for the trash and the
    // selection stays as it was.
    trashFrom(assets[1].id);
    ASSERT_TRUE(model().pendingTrash());
    EXPECT_EQ(model().pendingTrash()->items.size(), 5u);
    EXPECT_EQ(selection().size(), 5) << "the selection is unchanged";
    // The pending trash is cleared so the next wait sees only the new one.
    model().setPendingTrash(std::nullopt);

    // Asset 5 is outside the selection, so only it is offered, and it becomes the selection and
    // the current asset.
    trashFrom(assets[5].id);
    ASSERT_TRUE(model().pendingTrash());
    EXPECT_EQ(model().pendingTrash()->items.size(), 1u);
    EXPECT_EQ(selection(), QSet<QString>({ assets[5].id }));
    EXPECT_EQ(current(), assets[5].id);
}

TEST_F(PanelTest, ColourButtonTooltipsAreTheModelsShortcutHints)
{
    openPhotos(1);
    InspectorWindow view(model());
    // Each label's button tooltip must equal the model's shortcut hint for that label.
    for (const ColorLabel label : allCases<ColorLabel>())
        EXPECT_EQ(view.inspector->colorButtons()[static_cast<std::size_t>(label)]->toolTip(),
            model().finderShortcutHint(label));
}

TEST_F(PanelTest, BackToStacksClosesTheOpenGroup)
{
    std::vector<Asset> assets = openPhotos(4);
    PhotoGroup similar;
    similar.id = u"similar-1"_s;
    similar.kind = PhotoGroupKind::Similar;
    similar.assetIDs = ids(assets, { 1, 2 });
    model().editProject([&](Project &project) { project.photoGroups = std::vector<PhotoGroup> { similar }; });
    ScreeningHints hints;
    for (const Asset &asset : assets)
        hints.insert(asset.id, PhotoScreening::Hint {});
    model().setScreeningHints(hints);
    model().setScreeningDuplicateIDs({ assets[1].id, assets[2].id });
    model().setScreeningProjectID(model().project()->id);
    model().setScreeningFilter(WorkbenchText::kDuplicates);
    // Opening the group before the strip exists makes the strip start outside stack mode.
    model().setActiveGroupID(similar.id);
    StripWindow strip(model());
    ASSERT_FALSE(strip.strip->listModel()->stackMode());
    // The back button clears the active group, and the list returns to stacks.
    QTest::mouseClick(strip.strip->backToStacksButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(model().activeGroupID());
    EXPECT_TRUE(strip.strip->listModel()->stackMode());
}

// ---- Screening panels ------------------------------------------------------------------------------------

TEST_F(PanelTest, ProgressPanelFigures)
{
    openPhotos(1);
    ScreeningProgressPanel panel(model());
    panel.resize(280, 300);
    panel.show();
    // Busy with a status set, the panel shows the running title, the cancel button and that
    // status.
    model().setScreeningBusy(true);
    model().setScreeningStatus(u"准备照片预览…"_s);
    QStringList texts = panel.visibleTexts();
    EXPECT_TRUE(texts.contains(u"本地初筛进行中"_s));
    EXPECT_TRUE(texts.contains(u"取消"_s));
    EXPECT_TRUE(texts.contains(u"准备照片预览…"_s));

    struct Case {
        qint64 completed;
        qint64 total;
        double elapsed;
        QString rate;
        QString left;
    };
    // For example, 3 done in 6.0 s gives 0.5 a second and 7 / 0.5 = 14 s left. With only 2 done
    // there is no time-left line. A rate appears at 0.4 s but not at 0.3 s. A finished count of 10
    // of 10 has nothing left to estimate.
    const Case cases[] {
        { 3, 10, 6.0, u"0.5 张 / 秒"_s, u"约剩 14 秒"_s },
        { 2, 10, 6.0, u"0.3 张 / 秒"_s, QString() },
        { 2, 10, 0.3, QString(), QString() },
        { 2, 10, 0.4, u"5.0 张 / 秒"_s, QString() },
        { 10, 10, 4.0, u"2.5 张 / 秒"_s, QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.completed);
        PhotoScreening::Progress progress;
        progress.completed = c.completed;
        progress.total = c.total;
        model().setScreeningProgress(progress);
        model().setScreeningElapsed(c.elapsed);
        texts = panel.visibleTexts();
        EXPECT_TRUE(texts.contains(QString::number(c.completed) + u" / "_s + QString::number(c.total)));
        // Elapsed time is shown with one decimal followed by the seconds unit.
        EXPECT_TRUE(texts.contains(QString::asprintf("%.1f", c.elapsed) + u" 秒"_s));
        // filter must return exactly the expected line, or none, so a stale rate or estimate would
        // fail here.
        EXPECT_EQ(texts.filter(u"张 / 秒"_s), c.rate.isEmpty() ? QStringList() : QStringList { c.rate });
        EXPECT_EQ(texts.filter(u"约剩"_s), c.left.isEmpty() ? QStringList() : QStringList { c.left });
    }
    EXPECT_TRUE(texts.contains(u"重复  整理中"_s));

    model().setScreeningStatus(u"正在停止，等待当前照片处理完成…"_s);
    // With the stopping status, cancel is disabled.
    EXPECT_FALSE(panel.cancelButton()->isEnabled());

    // Finished: the cue cells follow the settings the shown run used.
    PhotoScreening::Settings used;
    used.blur = false;
    // The shown run used blur off; its cell keeps the dash even after the current settings turn
    // blur on.
    model().setScreeningUsedSettings(used);
    PhotoScreening::Progress done;
    done.completed = 3;
    done.total = 10;
    done.bright = 1;
    done.failed = 2;
    model().setScreeningProgress(done);
    // Two duplicate ids under the open project's id give the duplicate cell a count of 2 and
    // enable the duplicates button.
    model().setScreeningDuplicateIDs({ u"x"_s, u"y"_s });
    model().setScreeningProjectID(model().project()->id);
    // When busy ends, the title returns to the idle text, the estimate goes away and the cancel
    // button is hidden.
    model().setScreeningBusy(false);
    texts = panel.visibleTexts();
    EXPECT_TRUE(texts.contains(u"本地初筛"_s));
    EXPECT_TRUE(texts.contains(u"过曝  1"_s));
    EXPECT_TRUE(texts.contains(u"模糊  —"_s));
    EXPECT_TRUE(texts.contains(u"重复  2"_s));
    EXPECT_TRUE(texts.contains(u"解码失败  2"_s));
    EXPECT_TRUE(texts.filter(u"约剩"_s).isEmpty());
    EXPECT_FALSE(panel.cancelButton()->isVisible());
    PhotoScreening::Settings next;
    next.blur = true;
    model().setScreeningSettings(next);
    EXPECT_TRUE(panel.visibleTexts().contains(u"模糊  —"_s)) << "editing the settings does not change a finished run";

    ASSERT_TRUE(panel.duplicatesButton()->isEnabled());
    model().setSelectedIDs({ u"x"_s });
    // The click switches the filter to duplicates and empties the selection.
    QTest::mouseClick(panel.duplicatesButton(), Qt::LeftButton);
    EXPECT_EQ(model().screeningFilter(), WorkbenchText::kDuplicates);
    EXPECT_TRUE(model().selectedIDs().isEmpty());
    // Findings moved to another project's id disable the button.
    model().setScreeningProjectID(u"other"_s);
    EXPECT_FALSE(panel.duplicatesButton()->isEnabled());

    QTest::mouseClick(panel.closeButton(), Qt::LeftButton);
    // The close button clears showScreeningProgress.
    EXPECT_FALSE(model().showScreeningProgress());
}

TEST_F(PanelTest, SettingsSlidersStoreValuesRoundedToTheirStep)
{
    openPhotos(1);
    // The stored key is removed first, so showing the panel can be checked to write nothing.
    settings().remove(u"screeningSettings"_s);
    ScreeningSettingsPanel panel(model());
    panel.show();
    EXPECT_FALSE(settings().contains(u"screeningSettings"_s)) << "showing the values writes nothing back";
    EXPECT_EQ(panel.valueText(u"高亮面积阈值"_s)->text(), u"35%"_s);
    EXPECT_EQ(panel.valueText(u"眼部开合阈值"_s)->text(), u"0.12"_s);

    QSlider *bright = panel.slider(u"高亮面积阈值"_s);
    // The maximum position stores exactly 0.8 and its label reads 80%.
    bright->setValue(bright->maximum());
    EXPECT_EQ(model().screeningSettings().brightArea, 0.8);
    EXPECT_EQ(panel.valueText(u"高亮面积阈值"_s)->text(), u"80%"_s);
    bright->setValue(6);
    // The exact comparison and the JSON check together require position 6 to give a clean 0.35.
    EXPECT_EQ(model().screeningSettings().brightArea, 0.35);
    EXPECT_TRUE(settings().value(u"screeningSettings"_s).toString().contains(u"\"brightArea\":0.35,"_s))
        << settings().value(u"screeningSettings"_s).toString().toStdString();
    QSlider *eye = panel.slider(u"眼部开合阈值"_s);
    EXPECT_EQ(eye->maximum(), 20);
    // Position 3 stores exactly 0.08 and its label shows two decimals.
    eye->setValue(3);
    EXPECT_EQ(model().screeningSettings().eyeThreshold, 0.08);
    EXPECT_EQ(panel.valueText(u"眼部开合阈值"_s)->text(), u"0.08"_s);
    QSlider *blur = panel.slider(u"低细节阈值"_s);
    blur->setValue(blur->minimum());
    // The lowest position of the blur slider stores 2.
    EXPECT_EQ(model().screeningSettings().blurThreshold, 2);
    EXPECT_EQ(panel.slider(u"相似距离"_s)->maximum(), 8);

    struct Snap {
        double value, minimum, maximum, step, expected;
    };
    // 0.35000000000000003 snaps to 0.35. 0.9 is clamped to 0.8. 0.071 with step 0.01 rounds to
    // 0.07. 7.6 with step 1 rounds to 8. 1 below the minimum 2 is raised to 2.
    for (const Snap s : { Snap { 0.35000000000000003, 0.05, 0.8, 0.05, 0.35 }, Snap { 0.9, 0.05, 0.8, 0.05, 0.8 },
             Snap { 0.071, 0.05, 0.25, 0.01, 0.07 }, Snap { 7.6, 0, 8, 1, 8 }, Snap { 1, 2, 60, 1, 2 } })
        EXPECT_EQ(ScreeningSettingsPanel::snapped(s.value, s.minimum, s.maximum, s.step), s.expected) << s.value;

    // Turning grouping off stores duplicates = false and hides the distance slider.
    panel.toggle(u"相似照片分组"_s)->setChecked(false);
    EXPECT_FALSE(model().screeningSettings().duplicates);
    EXPECT_FALSE(panel.slider(u"相似距离"_s)->isVisibleTo(&panel));

    // Restore brings back the default Settings, stored with alphabetically ordered keys, and shows
    // the distance slider again.
    QTest::mouseClick(panel.restoreButton(), Qt::LeftButton);
    EXPECT_EQ(model().screeningSettings(), PhotoScreening::Settings {});
    EXPECT_EQ(settings().value(u"screeningSettings"_s).toString(),
        u"{\"blink\":true,\"blur\":true,\"blurThreshold\":12.0,\"brightArea\":0.35,\"darkArea\":0.5,"
        "\"duplicateDistance\":3.0,\"duplicates\":true,\"exposure\":true,\"eyeThreshold\":0.12}"_s);
    EXPECT_TRUE(panel.slider(u"相似距离"_s)->isVisibleTo(&panel));

    // A running screening disables restore, the sliders and the toggles.
    model().setScreeningBusy(true);
    EXPECT_FALSE(panel.restoreButton()->isEnabled());
    EXPECT_FALSE(panel.slider(u"相似距离"_s)->isEnabled());
    EXPECT_FALSE(panel.toggle(u"曝光线索"_s)->isEnabled());
}

TEST_F(PanelTest, ScreeningControlsFollowTheFindingsAndTheRun)
{
    openPhotos(2);
    ScreeningControlsPanel controls(model());
    controls.resize(280, 44);
    controls.show();
    // Before any findings belong to the project, the cue picker shows "all" and is disabled, while
    // start is enabled.
    EXPECT_EQ(controls.cuePicker()->currentText(), u"初筛：全部"_s);
    EXPECT_FALSE(controls.cuePicker()->isEnabled());
    EXPECT_TRUE(controls.startButton()->isEnabled());
    EXPECT_EQ(controls.startButton()->text(), u"本地初筛"_s);
    // Findings that belong to the open project enable the picker; its item 6 is the duplicate cue.
    model().setScreeningProjectID(model().project()->id);
    EXPECT_TRUE(controls.cuePicker()->isEnabled());
    EXPECT_EQ(controls.cuePicker()->itemText(6), u"重复"_s);
    controls.cuePicker()->setFocus();
    // One Down from the first item sets the model's screening filter to the next cue.
    QTest::keyClick(controls.cuePicker(), Qt::Key_Down);
    EXPECT_EQ(model().screeningFilter(), u"正常"_s);

    // The settings button opens a popover that holds a settings panel; setShowSettings(false)
    // closes it.
    QTest::mouseClick(controls.settingsButton(), Qt::LeftButton);
    ASSERT_TRUE(controls.settingsPopover());
    EXPECT_TRUE(controls.settingsPopover()->findChild<ScreeningSettingsPanel *>());
    controls.setShowSettings(false);
    QApplication::processEvents();
    EXPECT_FALSE(controls.showSettings());

    // A real run over the two photos: the start button starts it and the panel shows its end.
    ScreeningProgressPanel progress(model());
    // Start begins a real run: the model turns busy, the button shows the running text and the
    // progress panel is requested.
    QTest::mouseClick(controls.startButton(), Qt::LeftButton);
    EXPECT_TRUE(model().screeningBusy());
    EXPECT_EQ(controls.startButton()->text(), u"初筛中…"_s);
    EXPECT_TRUE(model().showScreeningProgress());
    // Waits up to 30 s for the run over the two photos to finish. The status then starts with the
    // completion text and the panel shows 2 / 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().screeningBusy(); }, 30000));
    EXPECT_TRUE(model().screeningStatus().startsWith(u"初筛完成"_s)) << model().screeningStatus().toStdString();
    EXPECT_TRUE(progress.visibleTexts().contains(u"2 / 2"_s));
    EXPECT_TRUE(controls.cuePicker()->isEnabled());

    // While busy, start shows the running text, and both start and settings are disabled.
    model().setScreeningBusy(true);
    EXPECT_EQ(controls.startButton()->text(), u"初筛中…"_s);
    EXPECT_FALSE(controls.startButton()->isEnabled());
    EXPECT_FALSE(controls.settingsButton()->isEnabled());
    model().setScreeningBusy(false);
    // With every asset trashed there is nothing left to screen, so start is disabled.
    model().editProject([](Project &project) {
        for (Asset &asset : project.assets)
            asset.trashedAt = now();
    });
    EXPECT_FALSE(controls.startButton()->isEnabled());
}

TEST(PanelFormatTest, ByteCountsInDecimalUnits)
{
    // Decimal units, 1000 per step: 1000 is "1 KB", 12 345 is "12 KB", 3 400 000 is "3.4 MB" and 1
    // 250 000 000 is "1.25 GB". 999 999 rounds up to "1 MB", not "1000 KB".
    const std::pair<qint64, QString> cases[] { { 0, u"0 B"_s }, { 999, u"999 B"_s }, { 1000, u"1 KB"_s },
        { 12'345, u"12 KB"_s }, { 3'400'000, u"3.4 MB"_s }, { 1'250'000'000, u"1.25 GB"_s }, { 999'999, u"1 MB"_s } };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

} // namespace
} // namespace Talvex

namespace Talvex
{
namespace
{

// Pictures of the workbench with its panels at the smallest window content size, the confirmation sheet and the
// settings popover, light and dark, written into TALVEX_GRAB_DIR for a person to look at.
TEST_F(PanelTest, WritesGrabsWhenAsked)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    // Without the folder variable the test is skipped, so ordinary runs write nothing.
    if (folder.isEmpty())
        GTEST_SKIP() << "set TALVEX_GRAB_DIR to write the pictures";
    QDir().mkpath(folder);
    std::vector<Asset> assets;
    // The sample photos when they are there, then photos made here.
    if (const QString corpus = Talvex::Test::corpusDirectory(); !corpus.isEmpty()) {
        const QDir photos(corpus + u"/photos"_s);
        // Each corpus photo MediaReader can read is added; files it cannot read are skipped.
        for (const QString &name : photos.entryList({ u"*.jpg"_s }, QDir::Files, QDir::Name))
            if (std::optional<Asset> read = MediaReader::read(photos.filePath(name)))
                assets.push_back(*read);
    }
    for (int i = 0; i < 24; ++i) {
        // Hues step by 15°, giving 24 different colours from 0 to 345. Ratings take i % 6, colour
        // labels i % 8 and review statuses i % 5.
        Asset asset = makeAsset(writeJpeg(
            u"DSC_%1.jpg"_s.arg(i + 1, 4, 10, QChar(u'0')), QColor::fromHsv(i * 15 % 360, 120, 200), QSize(600, 400)));
        asset.size = 4'200'000 + i * 1000;
        asset.annotation.rating = i % 6;
        asset.annotation.color = static_cast<ColorLabel>(i % 8);
        asset.annotation.status = static_cast<ReviewStatus>(i % 5);
        assets.push_back(asset);
    }
    assets.front().annotation.note = u"构图好，保留；第二张对焦更准。"_s;
    Asset video = makeAsset(path(u"采访片段.mov"_s), MediaKind::Video);
    video.metadata.insert(u"duration"_s, u"95.500"_s);
    video.metadata.insert(u"fps"_s, u"25.000"_s);
    VideoSegment opening;
    opening.title = u"开场白"_s;
    opening.startTicks = 90'500 * 60;
    // The first segment runs from 90.5 s to 95 s at 60 000 ticks per second.
    opening.endTicks = 95'000 * 60;
    opening.rating = 4;
    opening.note = u"可用于片头"_s;
    VideoSegment second;
    second.title = u"选段 2"_s;
    // The second segment ends at 12 s.
    second.endTicks = 12 * 60'000;
    video.segments = { opening, second };
    assets.push_back(video);
    openProject(assets);
    model().setSelectedIDs({ assets[0].id, assets[2].id });
    PhotoScreening::Hint hint;
    hint.underHint = true;
    hint.darkFraction = 0.57;
    // The first asset gets an under-exposure hint with a 57% dark area, and its findings are tied
    // to the open project.
    model().setScreeningHints({ { assets[0].id, hint } });
    model().setScreeningDuplicateIDs({ assets[0].id });
    model().setScreeningProjectID(model().project()->id);
    model().setShowScreeningProgress(true);
    // The panels show a run in progress at 3 of 10 after 6 s, with one bright and two dark cues
    // counted.
    model().setScreeningBusy(true);
    PhotoScreening::Progress progress;
    progress.completed = 3;
    progress.total = 10;
    progress.bright = 1;
    progress.dark = 2;
    model().setScreeningProgress(progress);
    model().setScreeningElapsed(6.0);
    model().setScreeningStatus(u"分析预览：DSC_0003.jpg"_s);

    for (const AppAppearance appearance : { AppAppearance::Light, AppAppearance::Dark }) {
        Theme::setAppearance(appearance);
        // rawValue of the appearance names each picture's light or dark variant.
        const QString suffix = rawValue(appearance);
        WorkbenchView page(model());
        page.resize(1180, 760);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        // The pause before grabbing lets work queued by showing the page finish.
        QTest::qWait(1500);
        page.grab().save(folder + u"/panels-workbench-"_s + suffix + u".png"_s);
        page.inspector()->widget()->grab().save(folder + u"/panels-inspector-"_s + suffix + u".png"_s);
        // The current photo is remembered, the video is shown for its own inspector picture, and
        // then the photo is selected again.
        const QString photoID = *model().project()->selectedID;
        model().select(video.id, false);
        QTest::qWait(200);
        page.inspector()->widget()->grab().save(folder + u"/panels-inspector-video-"_s + suffix + u".png"_s);
        model().select(photoID, false);
        // The two-photo selection is set again so the next appearance's pictures show the same
        // state.
        model().setSelectedIDs({ assets[0].id, assets[2].id });

        ScreeningSettingsPanel settingsPanel(model());
        settingsPanel.show();
        QApplication::processEvents();
        settingsPanel.grab().save(folder + u"/panels-settings-"_s + suffix + u".png"_s);

        // The plan mixes moves and cross-disk copies, with and without linked files, so every note
        // of the sheet appears in the picture.
        OrganizerPlan shown = plan(OrganizerRequest::Move,
            { { OrganizerAction::Move, false }, { OrganizerAction::Move, true },
                { OrganizerAction::CrossVolumeCopy, false }, { OrganizerAction::CrossVolumeCopy, true },
                { OrganizerAction::Move, false } });
        OrganizerConfirmation sheet(shown, model(), {}, {});
        sheet.show();
        QApplication::processEvents();
        sheet.grab().save(folder + u"/panels-sheet-"_s + suffix + u".png"_s);
    }
    // The appearance goes back to light, the state every other test starts from.
    Theme::setAppearance(AppAppearance::Light);
}

} // namespace
} // namespace Talvex

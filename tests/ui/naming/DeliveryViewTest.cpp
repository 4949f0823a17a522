// The delivery page on the real model, naming engine and file system: counts and enabling rules, the
// preparation through the folder panel, the confirmation sheet and the verified copies on disk.
#include "naming/DeliveryView.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "AppModel.h"
#include "UiModelFixture.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

// A desktop whose folder panel answers with the folder the test chose.
class FolderPlatform : public TestPlatform
{
public:
    std::optional<QList<QUrl>> folder;
    std::vector<OpenPanelOptions> shown;
    // Records the options before answering, then returns the same folder on every call until the
    // test changes it; an empty optional stands for a cancelled panel.
    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override
    {
        shown.push_back(options);
        return folder;
    }
};

// Hashes the whole file read into memory; a file that cannot be opened yields an empty array.
QByteArray sha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

class DeliveryViewTest : public TempDirTest
{
protected:
    // The settings must exist before the model, which is handed a reference to them and a pointer
    // to m_platform.
    void SetUp() override
    {
        m_settings = std::make_unique<QSettings>(path(u"settings.ini"_s), QSettings::IniFormat);
        m_model = std::make_unique<AppModel>(path(u"support"_s), *m_settings, &m_platform);
    }
    // A failing assertion can leave a modal sheet open, so visible modal top-level windows are
    // closed before the page and model are destroyed.
    void TearDown() override
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowModality() != Qt::NonModal)
                widget->close();
        // The page is built on the model, so it goes first.
        m_view.reset();
        m_model.reset();
    }

    AppModel &model() { return *m_model; }

    // A solid 64×48 JPEG; the two colours used by openShoot give the two photos different bytes,
    // so the hash comparisons can tell the copies apart.
    QString writePhoto(const QString &name, QColor colour)
    {
        QDir().mkpath(path(u"shoot"_s));
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(colour);
        const QString file = path(u"shoot/"_s + name);
        EXPECT_TRUE(image.save(file, "JPEG"));
        return file;
    }

    // Two kept photos, the first with an XMP sidecar, named "交付_0001.jpg" and "交付_0002.jpg".
    void openShoot(std::vector<NamingField> fields = { NamingField::Custom, NamingField::Sequence })
    {
        Project project;
        project.name = u"交付测试"_s;
        for (const auto &[name, colour] : { std::pair { u"IMG_0001.jpg"_s, QColor(200, 40, 40) },
                 std::pair { u"IMG_0002.jpg"_s, QColor(40, 200, 40) } }) {
            Asset asset;
            asset.path = writePhoto(name, colour);
            asset.kind = MediaKind::Photo;
            // The size is read from disk, after the save above.
            asset.size = QFileInfo(asset.path).size();
            asset.annotation.status = ReviewStatus::Keep;
            project.assets.push_back(asset);
        }
        // The sidecar shares the first photo's stem, which makes it the one related sidecar
        // counted on the sheet (2 assets + 1 sidecar = 3 entries).
        QFile sidecar(path(u"shoot/IMG_0001.xmp"_s));
        ASSERT_TRUE(sidecar.open(QIODevice::WriteOnly));
        sidecar.write("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
        sidecar.close();
        // With the default Custom + Sequence fields and custom text "交付", the rows are named
        // 交付_0001.jpg and 交付_0002.jpg; a CaptureDate field blocks both rows, since these generated
        // JPEGs carry no capture date.
        project.template_.fields = fields;
        project.template_.custom = u"交付"_s;
        project.selectedID = project.assets.front().id;
        model().open(project);
        ASSERT_TRUE(model().save(u"import"_s));
    }

    // Built lazily on first use, so a test sees the page either with no project or after
    // openShoot; the wait for exposure lets clicks and grab() work.
    DeliveryView &view()
    {
        if (!m_view) {
            m_view = std::make_unique<DeliveryView>(model());
            m_view->resize(954, 760);
            m_view->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
        }
        return *m_view;
    }

    // The sheet once it is shown; null when the preparation ended without one.
    DeliveryConfirmation *waitForSheet()
    {
        const auto shown = [this] { return view().confirmation() && view().confirmation()->isVisible(); };
        // Waits up to 10 s for either a visible sheet or the end of preparation, and returns null
        // on timeout.
        if (!QTest::qWaitFor([&] { return shown() || !view().preparing(); }, 10000))
            return nullptr;
        (void)QTest::qWaitFor(shown, 200);
        return shown() ? view().confirmation() : nullptr;
    }

    // Protected so tests can set folder and read shown; declared before the private members, so it
    // is destroyed after the model that points to it.
    FolderPlatform m_platform;

private:
    // Members are destroyed in reverse order: page, then model, then settings, each after what
    // depends on it.
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<DeliveryView> m_view;
};

TEST_F(DeliveryViewTest, DeliversVerifiedCopiesThroughThePanelAndTheSheet)
{
    openShoot();
    const QString target = path(u"交付目录"_s);
    QDir().mkpath(target);
    m_platform.folder = QList<QUrl> { QUrl::fromLocalFile(target) };
    // Two rows; the last value is the blocked-row count, which is 2 once a capture date is
    // required.
    EXPECT_EQ(view().statValues(), (QStringList { u"2"_s, u"0"_s, u"0"_s }));
    ASSERT_TRUE(view().prepareButton()->isEnabled());
    QTest::mouseClick(view().prepareButton(), Qt::LeftButton);
    // The panel has already run when the click returns, so it is counted right away.
    ASSERT_EQ(m_platform.shown.size(), 1u);
    // A single-folder picker: no files and no multiple selection.
    EXPECT_FALSE(m_platform.shown[0].chooseFiles);
    EXPECT_FALSE(m_platform.shown[0].multipleSelection);
    EXPECT_EQ(m_platform.shown[0].prompt, u"预检交付目录"_s);

    DeliveryConfirmation *sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->texts().contains(u"2 件素材 + 1 件关联侧车"_s));
    // Three copies: the two photos plus the sidecar, matching the three rows of the entry list.
    EXPECT_EQ(sheet->confirmButton()->text(), u"确认生成 3 件校验副本"_s);
    EXPECT_EQ(sheet->entryList()->model()->rowCount(), 3);
    // Return confirms nothing.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(view().plan().has_value());

    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    // Confirming takes the plan at once; the copy then runs while the model is busy, waited on for
    // up to 20 s.
    EXPECT_FALSE(view().plan().has_value());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, 20000));
    EXPECT_EQ(model().message(), u"已完成校验副本交付，衡匣原片保持原位。"_s);
    // Delivery creates exactly one subfolder in the target; its name is not fixed here, so it is
    // read from the listing.
    const QStringList folders = QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(folders.size(), 1);
    const QDir delivered(QDir(target).filePath(folders.first()));
    EXPECT_EQ(sha256(delivered.filePath(u"交付_0001.jpg"_s)), sha256(path(u"shoot/IMG_0001.jpg"_s)));
    EXPECT_EQ(sha256(delivered.filePath(u"交付_0002.jpg"_s)), sha256(path(u"shoot/IMG_0002.jpg"_s)));
    // The originals and the sidecar stay at their source paths.
    EXPECT_TRUE(QFile::exists(path(u"shoot/IMG_0001.jpg"_s)));
    EXPECT_TRUE(QFile::exists(path(u"shoot/IMG_0002.jpg"_s)));
    EXPECT_TRUE(QFile::exists(path(u"shoot/IMG_0001.xmp"_s)));
}

TEST_F(DeliveryViewTest, ANameTakenInTheTargetIsRefusedWithoutASheet)
{
    openShoot();
    const QString target = path(u"已有"_s);
    QDir().mkpath(target);
    // A file already holding the second planned name makes preparation refuse.
    QFile taken(target + u"/交付_0002.jpg"_s);
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("mine");
    taken.close();
    m_platform.folder = QList<QUrl> { QUrl::fromLocalFile(target) };
    QTest::mouseClick(view().prepareButton(), Qt::LeftButton);
    EXPECT_EQ(waitForSheet(), nullptr);
    EXPECT_FALSE(view().preparing());
    EXPECT_TRUE(model().error().value_or(QString()).startsWith(u"目标重名或名称无效："_s))
        << model().error().value_or(QString()).toStdString();
    // After a refusal the page can prepare again.
    EXPECT_TRUE(view().prepareButton()->isEnabled());
    QFile kept(target + u"/交付_0002.jpg"_s);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The existing file keeps its contents.
    EXPECT_EQ(kept.readAll(), QByteArray("mine"));

    // A cancelled panel changes nothing.
    model().setError(std::nullopt);
    m_platform.folder.reset();
    QTest::mouseClick(view().prepareButton(), Qt::LeftButton);
    // No preparation starts when the panel returns no folder.
    EXPECT_FALSE(view().preparing());
    EXPECT_EQ(view().confirmation(), nullptr);
    EXPECT_FALSE(model().error().has_value());
}

TEST_F(DeliveryViewTest, ButtonsFollowRowsBlockingRowsAndBusy)
{
    // No project: nothing to deliver.
    EXPECT_EQ(view().statValues(), (QStringList { u"0"_s, u"0"_s, u"0"_s }));
    // With no project, both exports and preparation are off, while going back stays possible.
    EXPECT_FALSE(view().csvButton()->isEnabled());
    EXPECT_FALSE(view().jsonButton()->isEnabled());
    EXPECT_FALSE(view().prepareButton()->isEnabled());
    // Visibility relative to the page, independent of whether the window is shown.
    EXPECT_FALSE(view().blockingWarning()->isVisibleTo(&view()));
    EXPECT_FALSE(view().lightroomLine()->isVisibleTo(&view()));
    EXPECT_TRUE(view().backButton()->isEnabled());

    // A capture date the photos lack blocks every row: exports stay, the preparation does not.
    openShoot({ NamingField::CaptureDate, NamingField::Sequence });
    EXPECT_EQ(view().statValues(), (QStringList { u"2"_s, u"0"_s, u"2"_s }));
    // Exports stay available even though every row is blocked.
    EXPECT_TRUE(view().csvButton()->isEnabled());
    EXPECT_FALSE(view().prepareButton()->isEnabled());
    EXPECT_TRUE(view().blockingWarning()->isVisibleTo(&view()));
    // The fill above the button's text.
    const auto fill = [this] {
        // x is the middle of the button and y = 3 lies near its top edge, so the sample reads the
        // fill and not the glyphs.
        return view().prepareButton()->grab().toImage().pixelColor(view().prepareButton()->width() / 2, 3);
    };
    const QColor blockedFill = fill();

    // A copy is edited and set back through setProject, which is what the page reacts to.
    std::optional<Project> project = model().project();
    project->template_.fields = { NamingField::Custom, NamingField::Sequence };
    // Marks the project as imported, which brings the lightroom line into view.
    project->lightroomImported = true;
    model().setProject(project);
    EXPECT_TRUE(view().prepareButton()->isEnabled());
    // The prominent button that would do nothing was not filled like the one that prepares.
    EXPECT_NE(fill(), blockedFill);
    EXPECT_FALSE(view().blockingWarning()->isVisibleTo(&view()));
    EXPECT_TRUE(view().lightroomLine()->isVisibleTo(&view()));

    // Busy disables all three actions; the back button is not checked here.
    model().setBusy(true);
    EXPECT_FALSE(view().csvButton()->isEnabled());
    EXPECT_FALSE(view().jsonButton()->isEnabled());
    EXPECT_FALSE(view().prepareButton()->isEnabled());
    model().setBusy(false);
    QTest::mouseClick(view().backButton(), Qt::LeftButton);
    // Back returns to the naming page.
    EXPECT_EQ(model().page(), WorkspacePage::Naming);
}

TEST_F(DeliveryViewTest, AConfirmWhileBusyWaitsWithItsPlan)
{
    openShoot();
    const QString target = path(u"稍后"_s);
    QDir().mkpath(target);
    m_platform.folder = QList<QUrl> { QUrl::fromLocalFile(target) };
    QTest::mouseClick(view().prepareButton(), Qt::LeftButton);
    DeliveryConfirmation *sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);

    // A worker holds the model: the confirm button waits, the sheet keeps its plan.
    model().setBusy(true);
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // A click on the disabled button has no effect.
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(view().plan().has_value());
    // Nothing was written to the target.
    EXPECT_TRUE(QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    model().setBusy(false);
    // The same sheet re-enables itself when the model is free again.
    ASSERT_TRUE(sheet->confirmButton()->isEnabled());
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, 20000));
    EXPECT_EQ(QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

TEST_F(DeliveryViewTest, ThePlanHoldsTheRowsOfTheMomentTheFolderWasChosen)
{
    // The rows are made in the background, after the click has returned: what changes then must not reach them.
    openShoot();
    const QString target = path(u"快照"_s);
    QDir().mkpath(target);
    m_platform.folder = QList<QUrl> { QUrl::fromLocalFile(target) };
    // The rows as they are at the moment of the click.
    const std::vector<NamingRow> before = model().namingRows();
    QTest::mouseClick(view().prepareButton(), Qt::LeftButton);
    // Preparation is still running when the click returns, so the edits below land while the rows
    // are being made.
    ASSERT_TRUE(view().preparing());
    EXPECT_EQ(view().prepareButton()->text(), u"预检中…"_s);
    EXPECT_FALSE(view().prepareButton()->isEnabled());

    std::optional<Project> project = model().project();
    project->template_.custom = u"改后"_s;
    project->assets.pop_back();
    model().setProject(project);
    // The project loses its second photo and gets new custom text after the click.
    model().setNamingAll(true);
    // The page's own counts follow at once (1 row), while the pending plan must not.
    EXPECT_EQ(view().statValues().first(), u"1"_s);

    DeliveryConfirmation *sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(view().plan().has_value());
    // The plan keeps the old two rows and their "交付" names, not "改后".
    EXPECT_EQ(view().plan()->rows, before);
    ASSERT_EQ(view().plan()->entries.size(), 3u);
    EXPECT_EQ(view().plan()->entries[0].name, u"交付_0001.jpg"_s);
    EXPECT_EQ(view().plan()->entries[1].name, u"交付_0002.jpg"_s);
    EXPECT_TRUE(sheet->texts().contains(u"2 件素材 + 1 件关联侧车"_s));
    // Once the sheet is up, the button's busy state and text are restored.
    EXPECT_FALSE(view().preparing());
    EXPECT_EQ(view().prepareButton()->text(), u"选择交付目录并预检…"_s);

    // "取消" drops the plan and delivers nothing.
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(view().plan().has_value());
    EXPECT_TRUE(QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(DeliveryViewTest, LeavingThePageTakesItsSheetAlong)
{
    openShoot();
    const QString target = path(u"离开"_s);
    QDir().mkpath(target);
    m_platform.folder = QList<QUrl> { QUrl::fromLocalFile(target) };
    // As in the workspace, the page lives inside the window, and its sheet belongs to that window.
    QWidget window;
    window.resize(954, 760);
    auto *page = new DeliveryView(model(), &window);
    page->resize(954, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(page->prepareButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([page] { return page->confirmation() && page->confirmation()->isVisible(); }, 10000));
    // QPointer becomes null when the sheet is deleted, so the test can observe its removal safely.
    QPointer<DeliveryConfirmation> sheet = page->confirmation();
    ASSERT_EQ(sheet->parentWidget(), &window);

    // Another page replaces this one: the sheet must not stay behind with buttons acting on a page that is gone.
    delete page;
    // Right after the page is deleted, the sheet is already hidden or gone.
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    // Delivering pending deferred deletions must destroy the sheet, so the guarded pointer ends up
    // null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(sheet);
    // Leaving the page delivered nothing.
    EXPECT_TRUE(QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
} // namespace Talvex::Test

// The fixture the workbench panel tests share: a model on a temporary folder, a desktop that answers the open
// panel, and windows holding a filmstrip or an inspector.
#pragma once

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
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "naming/NamingView.h"
#include "workbench/Filmstrip.h"
#include "workbench/InspectorView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// Types text key by key, as a keyboard that sends characters beyond Latin-1 does.
void typeText(QWidget *widget, const QString &text);

// The desktop of these tests: an open panel that answers what the test prepared, and no windows.
class PanelPlatform : public PlatformServices
{
public:
    // Every open panel returns this answer; with no value the panel behaves as cancelled.
    std::optional<QList<QUrl>> panelAnswer;
    // The options of every panel, in order, so tests can check the prompt, message and chooseFiles
    // that were shown.
    std::vector<OpenPanelOptions> panelsShown;

    // Each call records its options first and then returns the same prepared answer, however many
    // panels are opened.
    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override
    {
        panelsShown.push_back(options);
        return panelAnswer;
    }
    // Save panels always come back empty, revealing and opening folders do nothing, and there are
    // no windows.
    std::optional<QUrl> runSavePanel(const SavePanelOptions &) override { return std::nullopt; }
    void revealInFileManager(const QString &) override { }
    void openFolder(const QString &) override { }
    std::shared_ptr<PlatformWindow> mainWindow() const override { return nullptr; }
    std::shared_ptr<PlatformWindow> keyWindow() const override { return nullptr; }
    std::vector<std::shared_ptr<PlatformWindow>> windows() const override { return {}; }
};

Asset makeAsset(const QString &file, MediaKind kind = MediaKind::Photo);

Project makeProject(const QString &name, std::vector<Asset> assets);

class PanelTest : public Test::TempDirTest
{
protected:
    // Declared before the model, so it is destroyed after the model that holds its address.
    PanelPlatform platform;

    // Created once in the temporary folder as an INI file and kept for the whole test, so a
    // restarted model reads the same settings.
    QSettings &settings()
    {
        if (!m_settings)
            m_settings = std::make_unique<QSettings>(path(u"settings.ini"_s), QSettings::IniFormat);
        return *m_settings;
    }
    // The previous model is destroyed before the next one is built on the same support folder and
    // settings.
    AppModel &startModel()
    {
        m_model.reset();
        m_model = std::make_unique<AppModel>(path(u"support"_s), settings(), &platform);
        return *m_model;
    }
    // Only valid after startModel or openProject, since it dereferences the model pointer.
    AppModel &model() { return *m_model; }

    /// The audit events of the project database, oldest first, read with SQLite itself.
    QStringList auditEvents() const
    {
        QStringList events;
        sqlite3 *db = nullptr;
        // The database is opened read-only; a failed open can still allocate a handle, so it is
        // closed before returning the empty list.
        if (sqlite3_open_v2(path(u"support/projects.sqlite"_s).toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr)
            != SQLITE_OK) {
            sqlite3_close(db);
            ADD_FAILURE() << "cannot open the database";
            return events;
        }
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT event FROM audit ORDER BY id", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            events << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return events;
    }
    // Every test starts in the light appearance, which the appearance test switches away from and
    // back.
    void SetUp() override { Theme::setAppearance(AppAppearance::Light); }

    // A solid 48×32 image saved at quality 80; a failed save records a failure but still returns
    // the path.
    QString writeJpeg(const QString &name, QColor color = QColor(90, 140, 200), QSize size = { 48, 32 })
    {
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
            Asset asset = makeAsset(writeJpeg(u"IMG_%1.jpg"_s.arg(i, 4, 10, QChar(u'0'))));
            asset.size = 1000;
            assets.push_back(asset);
        }
        openProject(assets, lightroom);
        return assets;
    }

    // Starts a new model, opens the project and stores it as an import; a failed save ends the
    // calling helper through its assertion.
    void openProject(const std::vector<Asset> &assets, bool lightroom = false)
    {
        startModel();
        Project project = makeProject(u"测试项目"_s, assets);
        project.lightroomImported = lightroom;
        model().open(project);
        ASSERT_TRUE(model().save(u"import"_s));
    }

    // Counts audit rows whose event matches exactly.
    qint64 events(const QString &event) const { return auditEvents().count(event); }

private:
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<AppModel> m_model;

protected:
    // The ids of the given rows, in the order given: ids(assets, {2, 0}) returns row 2 first.
    static QStringList ids(const std::vector<Asset> &assets, std::initializer_list<int> rows)
    {
        QStringList result;
        for (const int row : rows)
            result << assets[static_cast<std::size_t>(row)].id;
        return result;
    }
    QSet<QString> selection() { return model().selectedIDs(); }
    // An empty string when no asset is current.
    QString current() { return model().project()->selectedID.value_or(QString()); }
};

// A window holding a filmstrip and a text field, so focus and clicks behave as in the application.
struct StripWindow {
    QWidget window;
    ThumbnailStore thumbnails;
    Filmstrip *strip;
    // The text field sits above the strip, giving focus somewhere else to go.
    QLineEdit *field;

    explicit StripWindow(AppModel &model)
    {
        auto *layout = new QVBoxLayout(&window);
        field = new QLineEdit;
        layout->addWidget(field);
        strip = new Filmstrip(model, thumbnails);
        layout->addWidget(strip);
        window.resize(1180, 240);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
    }

    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // The click lands on the cell's centre in viewport coordinates, and the events it triggers
        // are handled before returning.
        QTest::mouseClick(strip->strip()->viewport(), Qt::LeftButton, modifiers, strip->cellRect(row).center());
        QApplication::processEvents();
    }
};

struct InspectorWindow {
    // The window's layout owns the inspector, so it is deleted with the window.
    InspectorView *inspector;
    QWidget window;

    explicit InspectorWindow(AppModel &model)
    {
        auto *layout = new QVBoxLayout(&window);
        // With no margins and a tall, narrow window, the inspector fills the window. The window is
        // activated so that focus and keys behave as they do in the application.
        layout->setContentsMargins(0, 0, 0, 0);
        inspector = new InspectorView(model);
        layout->addWidget(inspector);
        window.resize(280, 900);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        QApplication::processEvents();
    }
};

OrganizerPlan plan(OrganizerRequest request, std::vector<std::pair<OrganizerAction, bool>> items);

} // namespace Talvex

// The open panel the model asks for, on the real non-native file dialog, and the stored appearance.
#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include "ShellTestSupport.h"
#include "foundation/Theme.h"
#include "shell/App.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

// TempDirTest supplies root() and path(), which every test here uses for its files and settings.
class ImportPanelTest : public TempDirTest
{
protected:
    // Selects the named entries of the panel's visible list and presses its confirm button.
    static void chooseAndConfirm(ImportPanel &panel, const QStringList &names)
    {
        // The non-native dialog holds both a list view and a tree view, and only the one matching
        // the current view mode is visible. If both were visible, the last one found would win.
        QAbstractItemView *view = nullptr;
        for (QAbstractItemView *candidate : panel.findChildren<QAbstractItemView *>())
            if ((candidate->objectName() == u"listView"_s || candidate->objectName() == u"treeView"_s)
                && candidate->isVisible())
                view = candidate;
        ASSERT_NE(view, nullptr);
        // The folder is listed in the background; wait until every name is there.
        QElapsedTimer clock;
        clock.start();
        QModelIndexList found;
        // The list is polled every 20 ms for up to 5 s. A missing name lets the loop run out and
        // the following assertion fail.
        while (clock.elapsed() < 5000) {
            found.clear();
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
                // The display text of column 0 under the root index is the entry's file name.
                if (names.contains(index.data().toString()))
                    found << index;
            }
            if (found.size() == names.size())
                break;
            QTest::qWait(20);
        }
        ASSERT_EQ(found.size(), names.size());
        // Clearing first keeps any preselected entry out of the chosen set, and whole rows are
        // selected as a click would select them.
        view->selectionModel()->clearSelection();
        for (const QModelIndex &index : found)
            view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // Processing events lets the dialog react to the new selection, which is what the enabled
        // check on the next lines relies on.
        QCoreApplication::processEvents();
        auto *buttons = panel.findChild<QDialogButtonBox *>();
        ASSERT_NE(buttons, nullptr);
        QPushButton *confirm = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(confirm, nullptr);
        ASSERT_TRUE(confirm->isEnabled());
        confirm->click();
    }
};

TEST_F(ImportPanelTest, FoldersAndFilesAreChosenTogetherWithThePromptAndMessage)
{
    QDir(root()).mkpath(u"Shoot 2026"_s);
    writeJpeg(path(u"loose.jpg"_s));
    // According to the assertions below, the fourth field becomes the accept label and the fifth
    // the window title.
    const OpenPanelOptions options { true, true, true, u"开始甄选"_s, u"直接导入即可开始"_s };
    ImportPanel panel(options);
    panel.setDirectory(root());
    // The panel must be non-native so that its child views and buttons exist to be found and
    // driven.
    EXPECT_TRUE(panel.testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(panel.labelText(QFileDialog::Accept), u"开始甄选"_s);
    EXPECT_EQ(panel.windowTitle(), u"直接导入即可开始"_s);
    panel.show();
    chooseAndConfirm(panel, { u"Shoot 2026"_s, u"loose.jpg"_s });
    EXPECT_EQ(panel.result(), QDialog::Accepted);
    QStringList chosen;
    for (const QUrl &url : panel.chosen())
        chosen << url.toLocalFile();
    chosen.sort();
    // The order of the chosen URLs is not fixed, so both lists are compared sorted; 'S' sorts
    // before 'l' by code point.
    EXPECT_EQ(chosen, (QStringList { path(u"Shoot 2026"_s), path(u"loose.jpg"_s) }));
}

TEST_F(ImportPanelTest, FoldersOnlyAndFilesOnlyPanels)
{
    // Only the first flag set gives Directory mode with ShowDirsOnly, while first clear with the
    // others set gives ExistingFiles.
    const OpenPanelOptions folders { true, false, false, u"选择"_s, {} };
    ImportPanel folderPanel(folders);
    EXPECT_EQ(folderPanel.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(folderPanel.testOption(QFileDialog::ShowDirsOnly));
    const OpenPanelOptions files { false, true, true, u"选择"_s, {} };
    ImportPanel filePanel(files);
    EXPECT_EQ(filePanel.fileMode(), QFileDialog::ExistingFiles);
}

TEST_F(ImportPanelTest, TheModelsImportCommandOpensThePanelOverTheWindowAndACancelChangesNothing)
{
    QSettings settings(path(u"settings.ini"_s), QSettings::IniFormat);
    App app(AppOptions { path(u"support"_s), &settings });
    ASSERT_EQ(app.start(), App::StartResult::Started);
    QString title;
    bool windowModal = false;
    // chooseImport returns only after the modal panel closes, so the check is queued beforehand
    // and fires inside the modal loop. If no ImportPanel is active, title stays empty and the
    // expectations below fail.
    QTimer::singleShot(200, [&] {
        if (auto *panel = dynamic_cast<ImportPanel *>(QApplication::activeModalWidget())) {
            title = panel->labelText(QFileDialog::Accept);
            windowModal = panel->windowModality() == Qt::WindowModal && panel->parentWidget() == app.window();
            panel->reject();
        }
    });
    app.model().chooseImport(AppModel::ImportKind::Any, true);
    EXPECT_EQ(title, u"追加素材"_s);
    EXPECT_TRUE(windowModal);
    // After a cancel there is still no project and nothing is left busy.
    EXPECT_EQ(app.model().project(), std::nullopt);
    EXPECT_FALSE(app.model().busy());
}

TEST_F(ImportPanelTest, OnlyTheExactLightAndDarkForceTheirPalette)
{
    QSettings settings(path(u"settings.ini"_s), QSettings::IniFormat);
    AppearanceSetting appearance(settings);
    // With nothing stored yet, the setting reads system.
    EXPECT_EQ(appearance.value(), u"system"_s);
    const struct {
        const char16_t *stored;
        AppAppearance applied;
    } cases[] = { { u"dark", AppAppearance::Dark }, { u"light", AppAppearance::Light },
        { u"Dark", AppAppearance::System }, { u"", AppAppearance::System }, { u"system", AppAppearance::System } };
    for (const auto &entry : cases) {
        const QString stored = QString::fromUtf16(entry.stored);
        SCOPED_TRACE(stored.toStdString());
        appearance.setValue(stored);
        EXPECT_EQ(settings.value(u"appAppearance"_s).toString(), stored);
        EXPECT_EQ(Theme::appearance(), entry.applied);
    }
    appearance.setValue(u"dark"_s);
    EXPECT_TRUE(Theme::isDark());
    appearance.setValue(u"light"_s);
    EXPECT_FALSE(Theme::isDark());
}

} // namespace
} // namespace Talvex::Test

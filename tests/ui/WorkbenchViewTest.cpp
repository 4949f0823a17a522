// The workbench page over a real model on a temporary support folder, with photos written by the tests.
#include "WorkbenchView.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "AppModel.h"
#include "MediaViews.h"
#include "UiModelFixture.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

class WorkbenchViewTest : public Test::UiModelTest
{
};

TEST_F(WorkbenchViewTest, GrabsTheWorkbench)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP();
    startModel();
    std::vector<Asset> assets;
    for (int i = 0; i < 5; ++i)
        assets.push_back(asset(
            writePhoto(u"照片"_s + QString::number(i) + u".jpg"_s, 1200, 800, QColor(40 * i, 120, 200 - 30 * i))));
    openProject(assets);
    WorkbenchView view(model());
    view.resize(1180, 760);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    model().setComparison(2);
    QTest::qWait(1500);
    view.grab().save(folder + u"/workbench.png"_s);
}

} // namespace
} // namespace Talvex

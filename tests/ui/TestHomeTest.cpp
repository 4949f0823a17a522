// The view tests' own surroundings: with a QApplication on the offscreen platform as well, Qt's per-user folders
// stay inside the temporary home.
#include <QDir>
#include <QStandardPaths>

#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

TEST(UiTestHome, QtKeepsItsRuntimeFolderInsideTheTemporaryHome)
{
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
        QDir(QDir::homePath()).filePath(u"runtime"_s));
}

} // namespace
} // namespace Talvex::Test

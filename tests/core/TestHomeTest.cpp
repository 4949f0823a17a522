// The test programs' own surroundings (the core and the model tests share their main): nothing of Qt's per-user
// folders may end up outside the temporary home, where it would outlive the run.
#include <QDir>
#include <QStandardPaths>

#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

TEST(TestHome, QtKeepsItsRuntimeFolderInsideTheTemporaryHome)
{
    // A runtime folder that is missing or that others may enter makes Qt fall back to one under /tmp.
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
        QDir(QDir::homePath()).filePath(u"runtime"_s));
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
        QDir(QDir::homePath()).filePath(u"data"_s));
}

} // namespace
} // namespace Talvex::Test

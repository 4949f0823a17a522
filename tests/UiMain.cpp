// Runs the view tests with HOME and the XDG folders inside a temporary folder, on the offscreen platform, with a
// QApplication so that real widgets can be made, shown and driven.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FailingFolder.h"
#include "TestSupport.h"
#include "foundation/Theme.h"
#include "foundation/VideoSurface.h"

namespace
{

// No view may ask for a symbol the theme's table does not know: the user would see a plain frame in its place.
class NoUnknownSymbols : public ::testing::Environment
{
public:
    void TearDown() override
    {
        const QStringList unknown = Talvex::Theme::unknownSymbolsDrawn();
        EXPECT_TRUE(unknown.isEmpty()) << "symbols drawn as a plain frame: "
                                       << unknown.join(QLatin1String(", ")).toStdString();
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Run anew to serve the file system a test mounts (see FailingFolder), in the test program's mount namespace.
    if (Talvex::Test::isFailingFolderServer(argc, argv))
        return Talvex::Test::serveFailingFolder(argc, argv);
    // What the tests mount (a file system of their own whose reads fail on demand) is seen by nobody else and goes
    // with this program however it ends; done first, while this is the only thread. Where it cannot be done, that
    // file system unmounts itself (see FailingFolder).
    Talvex::Test::enterMountNamespaceOfItsOwn();
    // The child of a death test runs in the home its parent made, and removes, with the parent's screen: it may
    // end at once (as the application's own quit does), which would leave a home of its own behind.
    const bool deathTestChild = std::any_of(argv, argv + argc,
        [](const char *argument) { return std::string_view(argument).starts_with("--gtest_internal_run_death_test"); });
    QTemporaryDir home;
    if (deathTestChild)
        home.remove();
    else if (!home.isValid() || !Talvex::Test::useTemporaryHome(home.path()))
        return 2;
    // A screen of a given size (a child run for one screen) is kept; otherwise the offscreen screen is a large
    // desktop's, so that the window opens at its default size as it does there (offscreen's own is 800 × 600).
    if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("offscreen:"))) {
        const QString config = home.filePath(QStringLiteral("screen.json"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        file.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 2560, "height": 1600,
            "logicalDpi": 96}]})");
        file.close();
        setenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=" + QFile::encodeName(config)).constData(), 1);
    }

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NoUnknownSymbols);
    const int result = RUN_ALL_TESTS();
    // No video player may still be loading plugins while the process unloads its libraries.
    Talvex::VideoSurface::finishRetiredPlayers();
    return result;
}

// Runs every test with HOME and the XDG folders inside a temporary folder, so nothing touches the real
// user's data, and with the offscreen platform.
#include <cstdlib>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSupport.h"

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid() || !Talvex::Test::useTemporaryHome(home.path()))
        return 2;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

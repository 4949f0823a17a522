// Runs the view tests with HOME and the XDG folders inside a temporary folder, on the offscreen platform, with a
// QApplication so that real widgets can be made, shown and driven.
#include <cstdlib>

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TestSupport.h"

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid() || !Talvex::Test::useTemporaryHome(home.path()))
        return 2;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The application tests run with a Qt application on the offscreen platform, in UTC.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "Platform/Dispatch.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("TZ", "UTC", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "testsupport/qv_services.h"

// The window tests run on a private X server, so focus, placement and painting go through a real
// X server and never reach the desktop of whoever runs them. Without Xvfb they fall back to Qt's
// offscreen platform, unless services are required (CI), where that is a broken machine.
int main(int argc, char** argv) {
    qv::testing::XServer x;
    if (x.start()) {
        setenv("DISPLAY", x.display().c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else if (qv::testing::servicesRequired()) {
        std::fprintf(stderr, "Xvfb could not be started (QV_REQUIRE_SERVICES is set)\n");
        return 1;
    } else {
        std::fprintf(stderr, "Xvfb could not be started: the window tests run offscreen\n");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

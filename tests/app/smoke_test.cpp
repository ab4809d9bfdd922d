/*
 * Boots the viewer on the simulated device and checks that its window stays hidden until a camera
 * is plugged in and its picture locks.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"
#include "resources/string_table.h"

namespace {

TEST(Smoke, ConnectionShowsWindow) {
    sim::Device device;
    device.Boot({&WinMain, &FindStringResource});
    ASSERT_TRUE(device.Settle());
    EXPECT_FALSE(device.MainWindowView().visible);
    // Start-up hides the taskbar although the window is still hidden too.
    EXPECT_FALSE(device.TaskbarVisible());
    device.Driver().PlugIn();
    ASSERT_TRUE(device.Settle());
    device.Driver().PictureLocked();
    ASSERT_TRUE(device.Settle());
    EXPECT_TRUE(device.MainWindowView().visible);
    EXPECT_TRUE(device.MainWindowView().topmost);
    for (auto& line : sim::DebugLines(device.Trace())) {
        // Passed as an argument, so a percent sign in the line is not read as a format.
        printf("%s", line.c_str());
    }
}

}  // namespace

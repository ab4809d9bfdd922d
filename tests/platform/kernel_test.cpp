#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/sim/harness.h"

namespace {

TEST(Smoke, EventWait) {
    sim::Device device;
    os::Handle e = os::CreateEventW(os::FALSE, os::TRUE, L"x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(os::WaitForMultipleObjects(1, &e, os::FALSE, 0), os::WAIT_OBJECT_0);
    EXPECT_EQ(os::WaitForMultipleObjects(1, &e, os::FALSE, 10), os::WAIT_TIMEOUT);
    EXPECT_EQ(device.NowMs(), 10u);
}

}  // namespace

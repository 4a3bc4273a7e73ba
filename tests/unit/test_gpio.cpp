// The GPIO layer against the device stand-in. The device descriptor is opened
// once per process and never closed, so the absent-device test comes first.
#include "gpio/gpio.h"

#include "sim_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

TEST(Gpio, AbsentDeviceIsRetriedOnEveryCallUntilItOpens)
{
    sim_device dev;
    dev.present(false);
    EXPECT_EQ(led_set(1), -1);
    EXPECT_EQ(gpio_ioctl(GPIO_GET_OUT0, 0), -1);
    EXPECT_EQ(led_set(0), -1);
    ASSERT_EQ(dev.events("open").size(), 3u);
    for (const gpio_event& e : dev.events("open"))
        EXPECT_EQ(e.arg, "0");
    EXPECT_TRUE(dev.events("led").empty());

    dev.present(true);
    EXPECT_EQ(led_set(1), 0);
    EXPECT_EQ(led_set(0), 0);
    const auto opens = dev.events("open");
    ASSERT_EQ(opens.size(), 4u) << "opened once, then kept open";
    EXPECT_EQ(opens.back().arg, "1");
    EXPECT_EQ(dev.led_levels(), (std::vector<int>{1, 0}));

    dev.present(false);
    EXPECT_EQ(led_set(1), 0) << "the open device stays in use";
}

TEST(Gpio, LedLevelReachesTheDeviceUnchanged)
{
    sim_device dev;
    for (int level : {0, 1, 2, 255})
        EXPECT_EQ(led_set(level), 0);
    EXPECT_EQ(dev.led_levels(), (std::vector<int>{0, 1, 2, 255}));
}

TEST(Gpio, PinReadCommandsReturnTheDeviceResult)
{
    sim_device dev;
    dev.set_pin("out0", "1");
    dev.set_pin("out1", "7");
    dev.set_pin("bin0", "0");
    dev.set_pin("bin1", "err");
    EXPECT_EQ(gpio_ioctl(GPIO_GET_OUT0, 0), 1);
    EXPECT_EQ(gpio_ioctl(GPIO_GET_OUT1, 0), 7);
    EXPECT_EQ(gpio_ioctl(GPIO_GET_BIN0, 0), 0);
    EXPECT_EQ(gpio_ioctl(GPIO_GET_BIN1, 0), -1) << "an ioctl error is returned as is";
}

TEST(Gpio, BlinkIsEightWritesAt125msStepsEndingOn)
{
    sim_device dev;
    const double start = monotonic_seconds();
    blink_activity();
    const double took = monotonic_seconds() - start;

    EXPECT_EQ(dev.led_levels(), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
    const auto writes = dev.events("led");
    ASSERT_EQ(writes.size(), 8u);
    // A step never ends early; load wakes some late, a 150 ms step makes
    // every one late: the quickest is within a late wake-up of 125 ms.
    double quickest = 1e9;
    for (size_t i = 1; i < writes.size(); ++i) {
        quickest = std::min(quickest, writes[i].t - writes[i - 1].t);
        EXPECT_GE(writes[i].t - writes[i - 1].t, 0.1249) << "write " << i;
    }
    std::printf("the quickest step %.1f ms, the blink %.3f s\n", quickest * 1000, took);
    EXPECT_LT(quickest, 0.140);
    EXPECT_GE(took, 0.995) << "eight 125 ms sleeps";
}

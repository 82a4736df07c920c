#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "power/qv_nosleep.h"

namespace {

TEST(NoSleep, ReplacesAndStopsWithoutWaitingOutThePeriod) {
    StopPreventSleep();  // none running: nothing happens
    EXPECT_EQ(PreventSleepThread(), nullptr);
    StartPreventSleep(1);
    TNoSleepThread* first = PreventSleepThread();
    ASSERT_NE(first, nullptr);
    QElapsedTimer t;
    t.start();
    StartPreventSleep(1);  // the old one ends before the new one starts
    EXPECT_NE(PreventSleepThread(), nullptr);
    StopPreventSleep();
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(PreventSleepThread(), nullptr);
}

}  // namespace

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "power/qv_nosleep.h"

namespace {

TEST(NoSleep, ReplacesAndStopsWithoutWaitingOutThePeriod) {
    TSleepBlocker blocker;
    blocker.Stop();  // none running: nothing happens
    EXPECT_EQ(blocker.Thread(), nullptr);
    blocker.Start(1);
    TNoSleepThread* first = blocker.Thread();
    ASSERT_NE(first, nullptr);
    QElapsedTimer t;
    t.start();
    blocker.Start(1);  // the old one ends before the new one starts
    EXPECT_NE(blocker.Thread(), nullptr);
    blocker.Stop();
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(blocker.Thread(), nullptr);
}

}  // namespace

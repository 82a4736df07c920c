#pragma once
// Waiting in the Qt test programs: the main thread keeps handling its queued calls (hand-overs
// from worker threads, timers) while it waits. Main thread only.

#include <QCoreApplication>

#include "testsupport/qv_wait.h"

namespace qv::testing {

inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    return waitUntil(
        done, limit, [] { QCoreApplication::processEvents(); }, step);
}

// Lets `time` pass with the queue running: for tests that mean "nothing must happen meanwhile".
inline void pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
}

}  // namespace qv::testing

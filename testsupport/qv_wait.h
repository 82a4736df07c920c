#pragma once
// Waiting in tests: poll a condition instead of sleeping a fixed time, so a test is as fast as
// the code under test and fails with a bounded wait when it never gets there.

#include <chrono>
#include <functional>

namespace qv::testing {

// Polls `done` every `step` until it holds or `limit` has passed; true when it held. `between`
// runs before each poll (qv_wait_qt.h passes one that handles the main thread's queued calls).
// `done` is asked once more after the limit, so a slow last step still counts. Blocks.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::function<void()>& between = {},
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace qv::testing

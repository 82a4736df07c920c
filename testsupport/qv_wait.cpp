/*
 * Polls a condition, running an optional step first each time, until it holds or a deadline
 * passes.
 */
#include "qv_wait.h"

#include <thread>

namespace qv::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, const std::function<void()>& between,
               std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (between) between();
        if (done()) return true;
        // Checked after done(), so a last poll made past the deadline still counts.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace qv::testing

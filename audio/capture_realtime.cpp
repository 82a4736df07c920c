#include <pthread.h>
#include <sched.h>

#include "capture_common.h"

namespace qv::audio {

bool raiseToCaptureRealtime() noexcept {
    sched_param p{};
    p.sched_priority = kCaptureRealtimePriority;
    // EPERM without the right: the thread keeps its ordinary policy.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

}  // namespace qv::audio

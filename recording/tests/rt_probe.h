#pragma once
// Counts what a thread does that a real-time thread must not: heap calls and lock acquisitions,
// telling apart those that had to wait. The test binary interposes the allocator and the pthread
// lock calls (rt_probe.cpp); only threads that switched probing on are counted, on their own
// thread-local counters, so the interposers cost other threads one flag test.
//
// Under AddressSanitizer or ThreadSanitizer the allocator belongs to the sanitizer: then only
// operator new/delete are counted, not malloc/free called directly.

#include <cstdint>

namespace qv::recording::test {

struct ProbeCounts {
    uint64_t allocations = 0;  // malloc, calloc, realloc, aligned allocations, operator new
    uint64_t frees = 0;        // free, operator delete (of a non-null pointer)
    uint64_t locks = 0;        // mutex and reader/writer lock acquisitions, try-locks included
    uint64_t blocked = 0;      // acquisitions that found the lock taken and waited for it
};

// Starts or stops counting on the calling thread. Any thread.
void probeThisThread(bool On);
// The calling thread's counts so far. Any thread.
ProbeCounts probeCounts();

}  // namespace qv::recording::test

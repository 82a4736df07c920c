// Interposers for rt_probe.h. Each forwards to the C library (malloc) or to the next definition
// of the symbol (locks) and counts on the calling thread when it probes. The lock interposers
// try the lock first, so a wait shows as a failed try followed by the real call.

#include "rt_probe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local bool tProbing = false;
thread_local qv::recording::test::ProbeCounts tCounts;

void countAllocation() {
    if (tProbing) ++tCounts.allocations;
}
void countFree(const void* P) {
    if (tProbing && P != nullptr) ++tCounts.frees;
}

// The next definition of a symbol, looked up once. No function-local static: its guard would
// take a lock, and the first caller may be a lock interposer.
template <typename Fn>
Fn nextSymbol(std::atomic<Fn>& Slot, const char* Name) {
    Fn f = Slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, Name));
        Slot.store(f, std::memory_order_release);
    }
    return f;
}

template <typename Lock, typename Fn>
int probedLock(Lock* L, Fn Try, Fn Wait) {
    if (!tProbing) return Wait(L);
    ++tCounts.locks;
    const int r = Try(L);
    if (r != EBUSY) return r;
    ++tCounts.blocked;
    return Wait(L);
}

using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
std::atomic<MutexFn> gMutexLock{nullptr};
std::atomic<MutexFn> gMutexTryLock{nullptr};
std::atomic<RwFn> gRdLock{nullptr};
std::atomic<RwFn> gTryRdLock{nullptr};
std::atomic<RwFn> gWrLock{nullptr};
std::atomic<RwFn> gTryWrLock{nullptr};

}  // namespace

namespace qv::recording::test {

void probeThisThread(bool On) { tProbing = On; }

ProbeCounts probeCounts() { return tCounts; }

}  // namespace qv::recording::test

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* M) noexcept {
    return probedLock(M, nextSymbol(gMutexTryLock, "pthread_mutex_trylock"),
                      nextSymbol(gMutexLock, "pthread_mutex_lock"));
}

int pthread_mutex_trylock(pthread_mutex_t* M) noexcept {
    if (tProbing) ++tCounts.locks;
    return nextSymbol(gMutexTryLock, "pthread_mutex_trylock")(M);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* L) noexcept {
    return probedLock(L, nextSymbol(gTryRdLock, "pthread_rwlock_tryrdlock"),
                      nextSymbol(gRdLock, "pthread_rwlock_rdlock"));
}

int pthread_rwlock_wrlock(pthread_rwlock_t* L) noexcept {
    return probedLock(L, nextSymbol(gTryWrLock, "pthread_rwlock_trywrlock"),
                      nextSymbol(gWrLock, "pthread_rwlock_wrlock"));
}

}  // extern "C"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_PROBE_OPERATOR_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_PROBE_OPERATOR_NEW 1
#endif
#endif

#ifndef QV_PROBE_OPERATOR_NEW
// glibc's allocator under its internal names: replacing malloc is supported, and operator new
// of the C++ library comes through here as well.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t N) noexcept {
    countAllocation();
    return __libc_malloc(N);
}
void* calloc(size_t N, size_t S) noexcept {
    countAllocation();
    return __libc_calloc(N, S);
}
void* realloc(void* P, size_t N) noexcept {
    countAllocation();
    return __libc_realloc(P, N);
}
void free(void* P) noexcept {
    countFree(P);
    __libc_free(P);
}
void* memalign(size_t A, size_t N) noexcept {
    countAllocation();
    return __libc_memalign(A, N);
}
void* aligned_alloc(size_t A, size_t N) noexcept {
    countAllocation();
    return __libc_memalign(A, N);
}
int posix_memalign(void** Out, size_t A, size_t N) noexcept {
    if (A < sizeof(void*) || (A & (A - 1)) != 0) return EINVAL;
    countAllocation();
    void* p = __libc_memalign(A, N);
    if (p == nullptr) return ENOMEM;
    *Out = p;
    return 0;
}
}  // extern "C"
#else
void* operator new(std::size_t N) {
    countAllocation();
    if (void* p = std::malloc(N != 0 ? N : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t N) { return operator new(N); }
void* operator new(std::size_t N, const std::nothrow_t&) noexcept {
    countAllocation();
    return std::malloc(N != 0 ? N : 1);
}
void* operator new[](std::size_t N, const std::nothrow_t& T) noexcept { return operator new(N, T); }
void operator delete(void* P) noexcept {
    countFree(P);
    std::free(P);
}
void operator delete[](void* P) noexcept { operator delete(P); }
void operator delete(void* P, std::size_t) noexcept { operator delete(P); }
void operator delete[](void* P, std::size_t) noexcept { operator delete(P); }
#endif

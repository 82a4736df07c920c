#include "encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

extern char** environ;

namespace qv::audio {

static_assert(std::endian::native == std::endian::little, "PCM is handed on in host order");

namespace {

constexpr size_t kBlockTarget = 64 * 1024;
constexpr size_t kInitialBlocks = 32;  // 2 MiB ready before the first pull
// The writer keeps at least this many free (1 MiB, 6 s of 44.1 kHz stereo) and tops up to twice
// that. Free blocks are taken in turn, so every block of the free ring ends up resident: a larger
// reserve costs its whole size in memory for each encoder. A writer that falls behind further is
// covered by the producer's own allocation (up to the queue limit).
constexpr size_t kLowWaterBlocks = 16;
constexpr int64_t kPublishAfterMs = 100;
constexpr int kPollMs = 200;
constexpr int kFullPipeNapMs = 10;
constexpr int64_t kProgressSampleMs = 1000;
constexpr int64_t kDropLogIntervalMs = 10000;

// The encoder whose notification runs on this thread, so a notification may stop its own encoder.
thread_local const Encoder* tlNotifying = nullptr;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// A program's signs of life in /proc: bytes it read and wrote (files, pipes, sockets) and its CPU
// time. Any change between two samples is progress.
struct ProcActivity {
    uint64_t rchar = 0;
    uint64_t wchar = 0;
    uint64_t cpuTicks = 0;
    bool operator==(const ProcActivity&) const = default;
};

bool readSmallFile(const char* path, char* buf, size_t size) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, size - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

// Nothing when neither file can be read (the program is gone).
std::optional<ProcActivity> sampleActivity(pid_t pid) {
    ProcActivity a;
    bool any = false;
    char path[48];
    char buf[512];
    std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
    if (readSmallFile(path, buf, sizeof buf)) {
        if (const char* p = std::strstr(buf, "rchar:")) a.rchar = std::strtoull(p + 6, nullptr, 10);
        if (const char* p = std::strstr(buf, "wchar:")) a.wchar = std::strtoull(p + 6, nullptr, 10);
        any = true;
    }
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (readSmallFile(path, buf, sizeof buf)) {
        // The command name (field 2) may hold blanks and parentheses: count fields from the last ')'.
        if (const char* p = std::strrchr(buf, ')')) {
            ++p;
            for (int field = 3; field <= 15 && *p; ++field) {
                while (*p == ' ') ++p;
                if (field >= 14) a.cpuTicks += std::strtoull(p, nullptr, 10);  // utime, stime
                while (*p && *p != ' ') ++p;
            }
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return a;
}

struct SpawnFileActions {
    posix_spawn_file_actions_t fa;
    SpawnFileActions() { posix_spawn_file_actions_init(&fa); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

Encoder::Encoder(int chans, int rate, int64_t queueLimit)
    : Object(Kind::Encoder),
      chans_(chans),
      rate_(rate),
      frameBytes_(static_cast<size_t>(chans) * 2),
      blockBytes_(std::max<size_t>(1, kBlockTarget / frameBytes_) * frameBytes_),
      maxBlocks_(std::max<size_t>(kInitialBlocks, static_cast<size_t>(std::max<int64_t>(queueLimit, 0)) / blockBytes_)),
      freeRing_(maxBlocks_ + 1),
      filledRing_(maxBlocks_ + 1) {
    for (size_t i = 0; i < kInitialBlocks; ++i) {
        if (Block* b = allocBlock()) freeRing_.pushOne(b);
    }
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Encoder::~Encoder() {
    Block* b = nullptr;
    while (freeRing_.popOne(b)) freeBlock(b);
    while (filledRing_.popOne(b)) freeBlock(b);
    if (current_) freeBlock(current_);
    if (pid_ > 0 && !reaped_) {
        // Only reached when the writer never ran (start failed half-way): never leave a zombie.
        pipe_.reset();
        ::waitpid(pid_, nullptr, 0);
    }
}

Encoder::Block* Encoder::allocBlock() {
    void* p = std::malloc(offsetof(Block, data) + blockBytes_);
    if (!p) return nullptr;
    auto* b = new (p) Block;
    allocatedBlocks_.fetch_add(1, std::memory_order_relaxed);
    return b;
}

void Encoder::freeBlock(Block* b) { std::free(b); }

bool Encoder::spawn(const std::vector<std::string>& argv, const std::string& logPath, const std::string& label) {
    label_ = label.empty() ? argv.front() : label;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        errorSet(kErrMem);
        return false;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // Keep the child's stdin source away from 0..2 so the dup2 below always copies it.
    if (readEnd.get() <= 2) readEnd.reset(::fcntl(readEnd.get(), F_DUPFD_CLOEXEC, 3));
    ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; the limit may refuse it

    SpawnFileActions fa;
    posix_spawn_file_actions_adddup2(&fa.fa, readEnd.get(), 0);
    const char* out = logPath.empty() ? "/dev/null" : logPath.c_str();
    posix_spawn_file_actions_addopen(&fa.fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa.fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

    SpawnAttr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    // Own process group: a terminal's Ctrl+C must not end the program before it has its input.
    posix_spawnattr_setpgroup(&attr.attr, 0);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ);
    if (rc != 0) {
        errorSet(rc == ENOMEM ? kErrMem : kErrFileOpen);
        return false;
    }
    pid_ = pid;
    pipe_ = std::move(writeEnd);
    pidFd_.reset(openPidFd(pid));
    return true;
}

// Writer thread, its program gone: an encoder that ended by itself (its program died, or its end
// position was reached) may still be attached, with nobody left to detach it. It leaves its channel
// (no pull reaches it afterwards) and gives its stock of free blocks back; the thread's own
// reference keeps it alive meanwhile, so the channel never drops the last one.
void Encoder::detachFromChannel() {
    Engine& eng = Engine::get();
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard graph(eng.graphMutex_);
        ch = channel_.lock();
        if (ch) {
            std::lock_guard lock(ch->pullMutex_);
            auto& v = ch->encoders_;
            v.erase(std::remove_if(v.begin(), v.end(),
                                   [this](const std::shared_ptr<Encoder>& e) { return e.get() == this; }),
                    v.end());
            if (current_) {
                freeBlock(current_);
                current_ = nullptr;
            }
        }
        channel_.reset();
    }
    // No puller takes free blocks any more.
    Block* b = nullptr;
    while (freeRing_.popOne(b)) freeBlock(b);
}

void Encoder::startWriter(std::shared_ptr<Encoder> self) {
    // Detached: the thread holds the last reference it needs and ends by itself after the stop.
    std::thread([self = std::move(self)] { self->run(); }).detach();
}

void Encoder::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_.get(), &one, sizeof one);
}

void Encoder::publish() {
    if (!current_ || current_->size == 0) return;
    const int64_t bytes = current_->size;
    if (filledRing_.pushOne(current_)) {
        queuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
        current_ = nullptr;
    }
    wake();
}

std::string Encoder::secondsText(int64_t bytes) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f",
                  static_cast<double>(bytes) / (static_cast<double>(rate_) * static_cast<double>(frameBytes_)));
    return buf;
}

void Encoder::feed(const float* buf, size_t frames) {
    if (dead_.load(std::memory_order_relaxed) || stopRequested_.load(std::memory_order_relaxed)) return;
    const auto ch = static_cast<size_t>(chans_);
    bool published = false;
    bool lost = false;
    while (frames > 0) {
        if (!current_) {
            if (!freeRing_.popOne(current_)) {
                // The writer has not kept up with topping up (it did not get the CPU for a while). An
                // allocation here is the lesser evil than losing audio while the queue is below its limit.
                current_ = allocatedBlocks_.load(std::memory_order_relaxed) < maxBlocks_ ? allocBlock() : nullptr;
                if (!current_) {
                    droppedBytes_.fetch_add(static_cast<int64_t>(frames * frameBytes_), std::memory_order_relaxed);
                    lost = true;
                    break;
                }
            }
            current_->size = 0;
            currentSince_ = nowMs();
        }
        const size_t room = (blockBytes_ - current_->size) / frameBytes_;
        const size_t k = std::min(room, frames);
        auto* dst = reinterpret_cast<int16_t*>(current_->data + current_->size);
        floatToS16(buf, dst, k * ch);  // the host is little-endian, as the program expects
        current_->size += static_cast<uint32_t>(k * frameBytes_);
        buf += k * ch;
        frames -= k;
        if (current_->size + frameBytes_ > blockBytes_) {
            publish();
            published = true;
        }
    }
    // A block that is not full yet still goes out after a while, so a slow source is not held back.
    if (current_ && current_->size > 0 && nowMs() - currentSince_ >= kPublishAfterMs)
        publish();
    else if (!published && lost)
        wake();  // let the writer report
}

void Encoder::feedAt(const float* buf, uint64_t pos, size_t frames) {
    if (stopRequested_.load(std::memory_order_relaxed)) return;
    const uint64_t lo = std::max(pos, from_);
    const uint64_t hi = std::min(pos + frames, to_);
    if (lo < hi) feed(buf + (lo - pos) * static_cast<size_t>(chans_), static_cast<size_t>(hi - lo));
    if (pos + frames >= to_) {
        // The stop position is reached: what is queued goes to the program, then end of input.
        publish();
        requestStop(true);
    }
}

void Encoder::flushPartial() { publish(); }

void Encoder::requestStop(bool queue) {
    stopQueue_.store(queue, std::memory_order_relaxed);
    stopRequested_.store(true, std::memory_order_release);
    wake();
}

bool Encoder::setNotify(NotifyProc proc, void* user) {
    std::lock_guard lock(notifyMutex_);
    notify_ = proc;
    notifyUser_ = user;
    if (proc && deathPending_) wake();
    return true;
}

void Encoder::fenceNotify() {
    if (tlNotifying == this) return;
    // The writer tests stopRequested_ under this lock before it calls out, so after one round
    // through it a notification that was running has returned and none can begin.
    std::lock_guard lock(notifyMutex_);
}

void Encoder::deliverDeath() {
    std::lock_guard lock(notifyMutex_);
    if (!deathPending_ || !notify_ || stopRequested_.load(std::memory_order_acquire)) return;
    deathPending_ = false;
    tlNotifying = this;
    notify_(handle, kNotifyEncoder, notifyUser_);
    tlNotifying = nullptr;
}

bool Encoder::wait(int timeoutMs) {
    std::unique_lock lock(doneMutex_);
    return doneCv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return done(); });
}

void Encoder::closePipe() { pipe_.reset(); }

void Encoder::reapIfExited(bool block) {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD: someone else reaped it (a process-wide reaper); it is gone either way.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        pidFd_.reset();
    }
}

// What the writer carries from one turn of its loop to the next.
struct Encoder::WriterState {
    sigset_t pipeSet;      // SIGPIPE, blocked on the writer thread
    Block* cur = nullptr;  // block being written into the pipe
    size_t off = 0;        // bytes of cur already written
    bool waitWritable = false;
    int64_t closedAt = -1;           // when stdin was closed; the program's grace runs from there anew
    int64_t lastProgress = nowMs();  // last write into the pipe or change in the program's activity
    int64_t lastSample = -1;
    std::optional<ProcActivity> activity;
    int64_t droppedReported = 0;
    int64_t dropLoggedAt = -1;
};

void Encoder::recycle(Block* b) {
    queuedBytes_.fetch_sub(b->size, std::memory_order_relaxed);
    b->size = 0;
    if (!freeRing_.pushOne(b)) freeBlock(b);
}

void Encoder::dropQueue(WriterState& w) {
    if (w.cur) {
        recycle(w.cur);
        w.cur = nullptr;
        w.off = 0;
    }
    Block* b = nullptr;
    while (filledRing_.popOne(b)) recycle(b);
}

void Encoder::closeInput(WriterState& w) {
    closePipe();
    w.closedAt = nowMs();
}

// Keeps the producer supplied with free blocks, within the queue limit.
void Encoder::topUpFreeBlocks() {
    if (freeRing_.readAvailable() >= kLowWaterBlocks) return;
    while (freeRing_.readAvailable() < 2 * kLowWaterBlocks &&
           allocatedBlocks_.load(std::memory_order_relaxed) < maxBlocks_) {
        Block* b = allocBlock();
        if (!b || !freeRing_.pushOne(b)) {
            if (b) freeBlock(b);
            break;
        }
    }
}

// A disk stalled for minutes drops audio on every pull: one line when it starts, then one per
// interval with what was lost since, so the log stays readable and still adds up.
void Encoder::reportDrops(WriterState& w) {
    const int64_t dropped = droppedBytes_.load(std::memory_order_relaxed);
    if (dropped != w.droppedReported && (w.dropLoggedAt < 0 || nowMs() - w.dropLoggedAt >= kDropLogIntervalMs)) {
        Engine::get().log("Encoder queue full (" + label_ + "): " + secondsText(dropped - w.droppedReported) +
                          " s of audio dropped (" + secondsText(dropped) + " s in all)");
        w.droppedReported = dropped;
        w.dropLoggedAt = nowMs();
    }
}

// Stopped without queue: discard, but finish the block being written so the program only ever
// sees whole frames.
void Encoder::discardOnStop(bool stopping) {
    if (!stopping || stopQueue_.load(std::memory_order_relaxed) || !pipe_) return;
    Block* b = nullptr;
    while (filledRing_.popOne(b)) recycle(b);
}

// Writes queued blocks into the pipe until it is full or the queue is empty.
void Encoder::feedProgram(WriterState& w) {
    w.waitWritable = false;
    if (!pipe_) {
        dropQueue(w);
        return;
    }
    if (!w.cur && filledRing_.popOne(w.cur)) w.off = 0;
    while (w.cur) {
        const ssize_t n = ::write(pipe_.get(), w.cur->data + w.off, w.cur->size - w.off);
        if (n > 0) {
            w.off += static_cast<size_t>(n);
            writtenBytes_.fetch_add(n, std::memory_order_relaxed);
            w.lastProgress = nowMs();
            if (w.off == w.cur->size) {
                recycle(w.cur);
                w.cur = nullptr;
                w.off = 0;
                if (!filledRing_.popOne(w.cur)) w.cur = nullptr;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            w.waitWritable = true;
            break;
        }
        // EPIPE or worse: the program no longer reads. Clear the SIGPIPE this write raised.
        const timespec zero{0, 0};
        sigtimedwait(&w.pipeSet, nullptr, &zero);
        closeInput(w);
        dropQueue(w);
        break;
    }
}

// Stopped with queue and all of it written: end of input, the program finishes its file.
void Encoder::endInputWhenDrained(WriterState& w, bool stopping) {
    if (pipe_ && stopping && !w.cur && filledRing_.readAvailable() == 0) closeInput(w);
}

// A program on a stalled network disk may not take input for minutes and still finish its file
// afterwards; only one that shows no sign of life at all is given up. Waiting for input we do not
// have is no stall. /proc costs a few syscalls: at most one sample a second.
void Encoder::trackProgress(WriterState& w, bool stopping, int64_t now) {
    if (!stopping && !w.cur && filledRing_.readAvailable() == 0) {
        w.lastProgress = now;
    } else if (!reaped_ && now - w.lastProgress >= kProgressSampleMs && now - w.lastSample >= kProgressSampleMs) {
        w.lastSample = now;
        const auto a = sampleActivity(pid_);
        if (a && w.activity && *a != *w.activity) w.lastProgress = now;
        w.activity = a;
    }
}

// First stage of the no-progress rule: a stopped program that took nothing for the grace time
// loses the rest of its queue and gets end of input.
void Encoder::cutOffIfStalled(WriterState& w, bool stopping, int64_t now, int64_t graceMs) {
    const int64_t stalledMs = now - std::max(w.lastProgress, w.closedAt);
    if (!(pipe_ && stopping && w.cur && stalledMs > graceMs)) return;
    const int64_t lost = queuedBytes_.load(std::memory_order_relaxed) - static_cast<int64_t>(w.off);
    Engine::get().log("Encoder " + label_ + " was stopped and made no progress for " +
                      std::to_string((now - w.lastProgress) / 1000) + " s: its input is closed, " + secondsText(lost) +
                      " s of queued audio dropped");
    dropQueue(w);
    closeInput(w);
}

// Has the program ended? A death while still running is remembered for the notification. True
// when the writer is done: the program is reaped and the encoder stopped.
bool Encoder::reap(WriterState& w) {
    const bool wasReaped = reaped_;
    reapIfExited(false);
    if (reaped_ && !wasReaped && !stopRequested_.load(std::memory_order_acquire)) {
        dead_.store(true, std::memory_order_release);
        closePipe();
        dropQueue(w);
        std::lock_guard lock(notifyMutex_);
        deathPending_ = true;
    }
    // Also after the death: a program that fails at once is often reaped before its owner got to
    // set the notification, and the loop keeps turning until the stop.
    deliverDeath();
    return reaped_ && stopRequested_.load(std::memory_order_acquire);
}

// Second stage of the no-progress rule. The grace runs anew from a cut-off: end of input may be
// what lets the program finish. True when the program was killed (and reaped).
bool Encoder::killIfStalled(WriterState& w, bool stopping, int64_t now, int64_t graceMs) {
    if (reaped_ || pipe_ || !stopping || nowMs() - std::max(w.lastProgress, w.closedAt) <= graceMs) return false;
    ::kill(pid_, SIGKILL);
    Engine::get().log("Encoder " + label_ + " (pid " + std::to_string(pid_) +
                      ") was stopped and made no progress for " + std::to_string((now - w.lastProgress) / 1000) +
                      " s; killed");
    reapIfExited(true);
    return true;
}

// Sleeps until there is something to do: data or a stop (eventfd), the program's end (pidfd),
// room in a full pipe, or the poll period for the progress checks.
void Encoder::waitForWork(const WriterState& w) {
    if (w.waitWritable) {
        // The program is slower than the queue fills: let its pipe drain a while instead of waking
        // for every page it reads. The pipe holds seconds of audio, so the program never starves.
        std::this_thread::sleep_for(std::chrono::milliseconds(kFullPipeNapMs));
    }
    pollfd pfds[3];
    nfds_t n = 0;
    pfds[n++] = {wakeFd_.get(), POLLIN, 0};
    if (pidFd_ && !reaped_) pfds[n++] = {pidFd_.get(), POLLIN, 0};
    if (pipe_ && w.waitWritable) pfds[n++] = {pipe_.get(), POLLOUT, 0};
    ::poll(pfds, n, kPollMs);
    if (pfds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_.get(), &v, sizeof v);
    }
}

void Encoder::run() {
    WriterState w;
    // A write into a pipe whose reader is gone must come back as EPIPE, not end the process.
    sigemptyset(&w.pipeSet);
    sigaddset(&w.pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &w.pipeSet, nullptr);

    Engine& eng = Engine::get();
    for (;;) {
        topUpFreeBlocks();
        reportDrops(w);
        const bool stopping = stopRequested_.load(std::memory_order_acquire);
        discardOnStop(stopping);
        feedProgram(w);
        endInputWhenDrained(w, stopping);
        const int64_t now = nowMs();
        trackProgress(w, stopping, now);
        const int64_t graceMs = eng.graceMs_.load(std::memory_order_relaxed);
        cutOffIfStalled(w, stopping, now, graceMs);
        if (reap(w)) break;
        if (killIfStalled(w, stopping, now, graceMs)) break;
        waitForWork(w);
    }

    dropQueue(w);
    closePipe();
    detachFromChannel();
    if (const int64_t dropped = droppedBytes_.load(std::memory_order_relaxed); dropped > 0) {
        eng.log("Encoder queue full (" + label_ + "): " + secondsText(dropped) +
                " s of audio dropped in all; the encoder has ended");
    }
    {
        std::lock_guard lock(doneMutex_);
        done_.store(true, std::memory_order_release);
    }
    doneCv_.notify_all();
    eng.erase(handle);
}

}  // namespace qv::audio

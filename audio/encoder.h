#pragma once
// Internal: an encoder process fed from a block queue by its own writer thread.
//
// Data path: the pulling thread converts each block to 16-bit PCM into fixed-size queue blocks
// taken from a free ring and publishes them on a filled ring (both SPSC rings of block pointers;
// the producer side is serialised by the channel's pull lock). The writer thread writes filled
// blocks to the program's stdin (a non-blocking pipe it polls), returns them to the free ring and
// tops the free ring up from the heap while the queue is below its limit, so the pulling thread
// never allocates. No free block -> the audio is dropped, counted and reported by the writer.

#include <sys/types.h>

#include "engine_internal.h"
#include "support/unique_fd.h"

namespace qv::audio {

class Encoder final : public Object {
public:
    struct Block {
        uint32_t size = 0;  // bytes of PCM in data
        uint8_t data[1];    // really blockBytes_
    };

    // rate: the channel's sample rate, to put dropped audio in seconds.
    Encoder(int chans, int rate, int64_t queueLimit);
    ~Encoder() override;

    // Starts the program; false with the error code set when it cannot be started. label names the
    // encoder in log lines (the file it writes); empty: the program's name.
    bool spawn(const std::vector<std::string>& argv, const std::string& logPath, const std::string& label);
    void startWriter(std::shared_ptr<Encoder> self);

    // Pulling thread, under the channel's pull lock: queue n frames of float samples.
    void feed(const float* buf, size_t frames);
    // The same for the frames [pos, pos + frames) of the channel: only those in [from_, to_) are
    // queued; once the channel has handed on to_, the input ends as with requestStop(true).
    void feedAt(const float* buf, uint64_t pos, size_t frames);

    // Channel positions this encoder records: from from_ (set before it is attached) up to to_
    // (exclusive; the end of time until a stop position is set). Under the channel's pull lock.
    uint64_t from_ = 0;
    uint64_t to_ = UINT64_MAX;
    // Under the channel's pull lock (the encoder is being detached): publish the partial block.
    void flushPartial();
    // Any thread: ends feeding and lets the writer drain (queue) or discard.
    void requestStop(bool queue);

    bool active() const {
        return !stopRequested_.load(std::memory_order_acquire) && !dead_.load(std::memory_order_acquire);
    }
    // A death the writer saw while no notification was set is delivered on the writer thread once
    // one is set; never from inside this call, whose caller may be in the middle of its own setup.
    bool setNotify(NotifyProc proc, void* user);
    // Any thread, after requestStop: returns once no notification is running or can still start.
    // A no-op on the writer thread inside the notification, which may stop its own encoder.
    void fenceNotify();
    int64_t queued() const { return queuedBytes_.load(std::memory_order_relaxed); }
    // Bytes written into the program's pipe so far. Any thread.
    int64_t written() const { return writtenBytes_.load(std::memory_order_relaxed); }
    size_t frameBytes() const { return frameBytes_; }
    int64_t dropped() const { return droppedBytes_.load(std::memory_order_relaxed); }
    bool wait(int timeoutMs);
    bool done() const { return done_.load(std::memory_order_acquire); }

    std::weak_ptr<Channel> channel_;  // guarded by graphMutex_

private:
    Block* allocBlock();
    void freeBlock(Block* b);
    void wake();

    // The writer thread: run() turns a loop of the steps below, which share a WriterState.
    struct WriterState;
    void run();
    void recycle(Block* b);
    void dropQueue(WriterState& w);
    void closeInput(WriterState& w);
    void topUpFreeBlocks();
    void reportDrops(WriterState& w);
    void discardOnStop(bool stopping);
    void feedProgram(WriterState& w);
    void endInputWhenDrained(WriterState& w, bool stopping);
    void trackProgress(WriterState& w, bool stopping, int64_t now);
    void cutOffIfStalled(WriterState& w, bool stopping, int64_t now, int64_t graceMs);
    bool reap(WriterState& w);
    bool killIfStalled(WriterState& w, bool stopping, int64_t now, int64_t graceMs);
    void waitForWork(const WriterState& w);
    void publish();
    void detachFromChannel();
    void reapIfExited(bool block);
    void closePipe();
    void deliverDeath();
    std::string secondsText(int64_t bytes) const;  // PCM bytes as seconds, one decimal

    const int chans_;
    const int rate_;
    const size_t frameBytes_;
    const size_t blockBytes_;  // whole frames
    const size_t maxBlocks_;
    SpscRing<Block*> freeRing_;
    SpscRing<Block*> filledRing_;
    std::atomic<size_t> allocatedBlocks_{0};  // writer thread and constructor only
    Block* current_ = nullptr;                // producer's partly filled block
    int64_t currentSince_ = 0;                // steady ms when current_ got its first frame

    UniqueFd pipe_;    // write end of the program's stdin
    UniqueFd wakeFd_;  // eventfd: data published or stop requested
    UniqueFd pidFd_;   // pidfd of the program, when the kernel has it
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string label_;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> stopQueue_{true};
    std::atomic<bool> dead_{false};
    std::atomic<bool> done_{false};
    std::atomic<int64_t> queuedBytes_{0};
    std::atomic<int64_t> writtenBytes_{0};
    std::atomic<int64_t> droppedBytes_{0};

    std::mutex notifyMutex_;
    NotifyProc notify_ = nullptr;  // guarded by notifyMutex_
    void* notifyUser_ = nullptr;   // guarded by notifyMutex_
    bool deathPending_ = false;    // guarded by notifyMutex_: ended by itself, not yet told

    std::mutex doneMutex_;
    std::condition_variable doneCv_;
};

}  // namespace qv::audio

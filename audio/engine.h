#pragma once
// Quorvel's audio engine: decoding channels that deliver audio only when pulled, push streams,
// resampling/down-mixing mixers, DSP procedures and command-line encoders fed through a queue.
//
// Everything is addressed by handles. A handle that was freed (or never existed) is rejected with
// error kErrHandle; no call ever touches a freed object. Every call sets the calling thread's last
// error (errorGetCode), 0 on success, so a caller can check the call it just made.
//
// Threads: see README.md beside this file. In short, the pulling thread runs the whole chain
// (sources, resampling, DSPs, encoder hand-off); each encoder owns one writer thread; one
// housekeeping thread reports counters and releases freed objects.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::audio {

class Channel;

using Handle = uint32_t;  // 0 = none

// ---- error codes (numbers as the error text table uses them) -----------------------------------
inline constexpr int kOk = 0;
inline constexpr int kErrMem = 1;       // out of memory; also: a push stream's buffer was full
inline constexpr int kErrFileOpen = 2;  // cannot open; an encoder program that cannot be started
inline constexpr int kErrDriver = 3;
inline constexpr int kErrHandle = 5;  // invalid or freed handle
inline constexpr int kErrFormat = 6;  // unsupported sample format (rate/channel count)
inline constexpr int kErrInit = 8;
inline constexpr int kErrAlready = 14;  // already initialised / already in a mixer
inline constexpr int kErrIllParam = 20;
inline constexpr int kErrDevice = 23;
inline constexpr int kErrIllRate = 25;
inline constexpr int kErrNotAvail = 37;
inline constexpr int kErrTimeout = 40;
inline constexpr int kErrFileForm = 41;
inline constexpr int kErrCodec = 44;
inline constexpr int kErrEnded = 45;  // the channel has ended and holds no more data
inline constexpr int kErrBusy = 46;
inline constexpr int kErrUnknown = -1;

// Last error of the calling thread. Any thread, never blocks.
int errorGetCode();
// Sets the calling thread's last error; for back-ends (capture) that report through the same
// per-thread code. Any thread, never blocks, never allocates.
void errorSet(int code);
// Text of an error code from the fixed table; "No description" for codes it does not list.
// Any thread, never blocks. The returned text is static.
const char* errorText(int code);

// ---- flags (values chosen so the numbers callers were given keep their meaning) -----------------
inline constexpr unsigned kSampleFloat = 0x100;          // 32-bit float samples, else 16-bit signed
inline constexpr unsigned kStreamAutoFree = 0x40000;     // source freed by its mixer when it ends
inline constexpr unsigned kStreamDecode = 0x200000;      // accepted; every channel here is decoding
inline constexpr unsigned kMixerChanLimit = 0x4000;      // mixer produces no more than this source
inline constexpr unsigned kMixerChanDownmix = 0x400000;  // map source channels to the mixer's

// StreamProc result flag: the stream has ended after the bytes returned with it.
inline constexpr uint32_t kStreamProcEnd = 0x80000000u;
// streamPutData length flag: no more data will follow (the stream ends once drained).
inline constexpr uint32_t kStreamEnd = 0x80000000u;

// channelIsActive results.
inline constexpr int kActiveStopped = 0;  // freed, or ended and drained
inline constexpr int kActivePlaying = 1;
inline constexpr int kActiveStalled = 2;  // the last pull found no data but the channel has not ended

// Encoder notification status: the encoder process ended by itself while it was still running.
inline constexpr int kNotifyEncoder = 1;

struct ChannelInfo {
    int freq = 0;
    int chans = 0;
    unsigned flags = 0;  // kSampleFloat and the creation flags
};

// ---- logging ------------------------------------------------------------------------------------
// Receives the engine's own reports (dropped audio, encoder killed after its grace time, ...).
// Called on engine threads (housekeeping, encoder writers), never on a pulling thread, one call
// at a time. Set it from any thread; an empty function discards the reports (the default).
void setLogSink(std::function<void(const std::string&)> sink);

// ---- channels -----------------------------------------------------------------------------------
// Push stream: the producer appends with streamPutData, a consumer pulls (channelGetData or a
// mixer). The buffer is a fixed single-producer/single-consumer ring sized at creation
// (bufferSeconds of audio; <= 0 means kDefaultPushSeconds); putting never allocates or waits.
// When the ring is full the part that does not fit is dropped in whole frames, counted, reported
// through the log sink by the housekeeping thread, and the put returns -1 with kErrMem.
// flags: kSampleFloat (else 16-bit), kStreamDecode, kStreamAutoFree.
// Any thread except a real-time callback (allocates the ring), never blocks long.
inline constexpr double kDefaultPushSeconds = 10.0;
Handle streamCreatePush(int freq, int chans, unsigned flags, double bufferSeconds = 0);

// Appends len bytes (whole frames; a trailing partial frame is ignored) and returns the bytes
// queued afterwards, or -1 (kErrHandle, kErrMem when the ring was full, kErrEnded after an end
// mark). buf = nullptr with len = 0 only returns the queued bytes. len | kStreamEnd marks the end.
// One producer thread at a time; real-time safe: never allocates, never waits (a short lookup lock).
int64_t streamPutData(Handle stream, const void* buf, uint32_t len);

// Bytes dropped so far because the push stream's ring was full. Any thread, never blocks long.
int64_t streamGetDropped(Handle stream);

// Decoding stream fed by a procedure on the pulling thread, for decoders (files, network).
// proc fills up to len bytes (whole frames) and returns the byte count, or'ed with
// kStreamProcEnd when the stream has ended; returning 0 without the end flag means "no data yet"
// (the stream is stalled and a mixer produces nothing from it). Any thread except real-time.
using StreamProc = uint32_t (*)(Handle stream, void* buf, uint32_t len, void* user);
Handle streamCreate(int freq, int chans, unsigned flags, StreamProc proc, void* user);

// Frees a push stream, procedure stream or mixer: it leaves its mixer, a mixer's sources are
// detached (those added with kStreamAutoFree are freed too), and its encoders are stopped as with
// encodeStop(queue = true). A pull running on another thread either completes or returns -1 with
// kErrHandle; memory is released later on the housekeeping thread. Any thread except a real-time
// callback; waits for a pull of this channel (or of its mixer) that is in flight. Do not call it
// from a DSP or StreamProc of the same chain.
bool streamFree(Handle ch);

// Pulls up to len bytes (whole frames, the channel's sample format) into buf, running the
// channel's DSPs and feeding its encoders. Returns the bytes delivered (0 = no data now), or -1
// (kErrHandle; kErrEnded when the channel has ended and is drained). Any thread; serialised per
// channel by the channel's pull lock, which a concurrent configuration call holds only briefly.
// Real-time safe in the steady state: buffers grow only when a larger pull than ever before
// arrives.
int64_t channelGetData(Handle ch, void* buf, uint32_t len);

bool channelGetInfo(Handle ch, ChannelInfo* info);  // any thread, never blocks long

// Positions of a channel, in frames since it was created: produced counts what was pulled out of
// it, handedOn what its encoders were offered (produced less what the encoder delay holds back).
// Encoders record ranges of these positions (encodeStartAt, encodeStopAt). Any thread, never
// blocks.
bool channelGetPosition(Handle ch, uint64_t* produced, uint64_t* handedOn);

// Holds back the last `frames` frames pulled from ch before its encoders get them, so that a file
// can be started or ended at a position pulled up to that long before the call (a cut placed by
// capture time after the moment has passed). What the delay holds still reaches the encoders when
// one is stopped with queue = true or the channel is freed. Beyond the delay, `historyFrames`
// frames already handed on are kept, so that an encoder started that far in the past (a file
// resumed after its encoder died) still gets them. 0 turns either off; each at most one minute.
// What the delay held before is handed on first. Any thread except real-time; waits for a pull in
// flight; allocates.
bool channelSetEncoderDelay(Handle ch, uint32_t frames, uint32_t historyFrames = 0);
int channelIsActive(Handle ch);                    // any thread, kActive*; freed = stopped
double bytes2Seconds(Handle ch, int64_t bytes);    // -1 on error (any thread)
int64_t seconds2Bytes(Handle ch, double seconds);  // whole frames; -1 on error (any thread)

// A channel resolved once, for a real-time thread: the handle calls above look the handle up
// under the engine's table lock, which threads that allocate hold too; a ChannelRef is bound on
// an ordinary thread and then used without any lookup. It keeps the channel's memory (not the
// channel) alive: once the channel is freed its calls fail with kErrHandle as the handle calls
// would, and the memory goes when the last ChannelRef does. Bind, copy and destroy it on an
// ordinary thread; the calls below are for the thread that owns the real-time work.
class ChannelRef {
public:
    ChannelRef() = default;
    // Resolves ch; an empty reference with kErrHandle when it is not a channel. Any thread except
    // a real-time one.
    static ChannelRef bind(Handle ch);
    explicit operator bool() const { return ch_ != nullptr; }
    Handle handle() const;

    // streamPutData on a push stream. Never allocates, never waits.
    int64_t putData(const void* buf, uint32_t len) const;
    // channelGetData, except that it never waits for the channel's pull lock: while a
    // configuration call holds it, it returns 0 with kErrBusy and the audio stays for the next
    // pull. Never allocates in the steady state (as channelGetData).
    int64_t getData(void* buf, uint32_t len) const;
    // bytes2Seconds / seconds2Bytes. Never block.
    double bytes2Seconds(int64_t bytes) const;
    int64_t seconds2Bytes(double seconds) const;
    // Frames pulled out of the channel so far (channelGetPosition's produced). Never blocks.
    uint64_t position() const;

private:
    std::shared_ptr<Channel> ch_;
};

// ---- mixer --------------------------------------------------------------------------------------
// Decoding mixer with float output (kSampleFloat is implied). Sources of any rate and channel
// count are resampled with libsoxr (high quality, streaming) and mapped to the mixer's channel
// count. A mixer never inserts silence: one pull produces at most what its fullest source can
// deliver now, and with a kMixerChanLimit source at most what that source can deliver; anything a
// source delivered beyond that stays buffered for the next pull. A mixer may be a source of
// another mixer. Any thread except a real-time callback (allocates).
Handle mixerCreate(int freq, int chans, unsigned flags);

// Adds src to mixer. flags: kMixerChanDownmix, kMixerChanLimit, kStreamAutoFree. A channel is in
// at most one mixer (kErrAlready otherwise); adding a mixer to itself or to its own source tree
// is refused (kErrIllParam). Any thread except real-time; waits for a pull in flight.
bool mixerAddChannel(Handle mixer, Handle src, unsigned flags);
// Takes src out of the mixer it is in (its buffered audio is dropped). Same threads as add.
bool mixerRemoveChannel(Handle src);

// ---- DSP ----------------------------------------------------------------------------------------
// Called on the pulling thread with every pulled block of the channel, as float samples
// (interleaved, the channel's channel count); it may modify the block. Must not block.
using DspProc = void (*)(Handle dsp, Handle ch, float* buf, uint32_t bytes, void* user);
// Higher priority runs first; equal priorities run in the order they were set. Returns the DSP
// handle. Any thread except from inside a DSP of the same channel; waits for a pull in flight.
Handle channelSetDsp(Handle ch, DspProc proc, void* user, int priority);
bool channelRemoveDsp(Handle ch, Handle dsp);

// ---- encoder ------------------------------------------------------------------------------------
// Starts argv[0] (a path, or a name looked up on PATH) with argv, without a shell, stdin a pipe,
// stdout and stderr to /dev/null (or appended to logPath when given), in its own process group and
// with no other inherited descriptors, and attaches it to ch: every block pulled from ch (after
// its DSPs) is converted to 16-bit little-endian PCM (clipped), whole frames, and queued; the
// encoder's writer thread feeds the queue to the program. The puller never waits for the program;
// when the queue reaches its limit (setEncoderQueueLimit) the excess is dropped, counted and
// reported. Returns 0 with kErrFileOpen when the program cannot be started (not found, not
// executable), kErrHandle for a bad channel, kErrIllParam for an empty argv.
// label names the encoder in the engine's log lines (give the file it writes); empty: argv[0].
// flags are reserved (pass 0). Any thread except real-time; does not wait for the program.
Handle encodeStart(Handle ch, const std::vector<std::string>& argv, unsigned flags, const std::string& logPath = {},
                   const std::string& label = {});

// encodeStart for the channel positions from fromFrame on (see channelGetPosition): the program
// gets only frames at or after it. A position already handed on gets the frames kept since (see
// channelSetEncoderDelay) at once; one older than those kept is raised to the oldest kept frame.
// The position used goes to *actualFrom (when given).
Handle encodeStartAt(Handle ch, const std::vector<std::string>& argv, unsigned flags, const std::string& logPath,
                     const std::string& label, uint64_t fromFrame, uint64_t* actualFrom);

// Ends the encoder's input at channel position toFrame (exclusive): it keeps getting frames up to
// there, then its queue drains and its input ends as with encodeStop(queue = true), and it no
// longer counts as active. A position already handed on (or before the encoder's start) is
// raised to the first one not handed on; the position used goes to *actualTo. The encoder stays
// attached until encodeStop, which gives it nothing more once its end is reached. Together with
// encodeStartAt at the same position, consecutive files share no frame and miss none. Any thread
// except real-time; waits for a pull in flight.
bool encodeStopAt(Handle enc, uint64_t toFrame, uint64_t* actualTo);

// Detaches the encoder from its channel (no block pulled after this returns reaches it; a pull in
// flight finishes first; with queue = true it still gets what the encoder delay holds back up to
// its end position). queue = true: the program gets everything queued, then end of input;
// queue = false: the queue is discarded after the block being written. Either way the caller does
// not wait for the program. A slow program (a stalled network disk) is given all the time it
// needs as long as it makes progress: it takes input, or /proc shows it reading, writing or using
// CPU (sampled about once a second). Only after the grace time (setEncoderGraceMs) without any
// progress is the rest of its queue dropped and its input closed, and after another grace time
// without progress it is killed with SIGKILL; the log sink says so, naming the label.
// No notification is sent for a stopped encoder; this call waits for one that is in flight (it
// may itself be called from inside the notification). Any thread except real-time.
bool encodeStop(Handle enc, bool queue);

// True while the encoder is attached and its program runs. Any thread, never blocks long.
bool encodeIsActive(Handle enc);

// Notification: proc(enc, kNotifyEncoder, user) on the encoder's writer thread when the program
// ended by itself while the encoder was running, at most once per encoder. A program that ended
// before any notification was set (one that fails at once may end before encodeStart's caller
// gets to this call) is reported as soon as one is set: shortly afterwards, on the writer thread,
// never from inside this call. Passing nullptr removes it; once that call returns no notification
// is running or will start. Never after encodeStop: once it returns (called from anywhere but the
// notification itself) no notification is running or will start. Any thread except from inside
// the notification itself; waits for a notification in flight.
using NotifyProc = void (*)(Handle enc, int status, void* user);
bool encodeSetNotify(Handle enc, NotifyProc proc, void* user);

// The channel position up to which the program has taken its input: its start position plus the
// frames written into its pipe (audio the queue had to drop is not counted, so after drops this
// lies before the real end). What a program that died had not taken is not in its file. Any
// thread, never blocks long.
bool encodeGetTaken(Handle enc, uint64_t* position);

// Bytes of 16-bit PCM queued for the program and not yet written to it. Any thread.
int64_t encodeGetQueued(Handle enc);
// Bytes dropped because the queue was at its limit. Any thread. The log sink hears of drops in
// seconds of audio, per label: once when they start, then at most every 10 s while they go on,
// and the total when the encoder ends.
int64_t encodeGetDropped(Handle enc);
// Limit of each encoder's queue in bytes (default kDefaultEncoderQueueBytes); new encoders only.
inline constexpr int64_t kDefaultEncoderQueueBytes = 64ll << 20;
void setEncoderQueueLimit(int64_t bytes);

// Time a stopped encoder's program may go without any progress (see encodeStop) before its input
// is cut off, and again before it is killed; default 5 minutes. Takes effect at once for running
// encoders too; <= 0 restores the default. Any thread.
inline constexpr int kDefaultEncoderGraceMs = 300000;
void setEncoderGraceMs(int ms);

// Waits until the encoder's program has ended and been reaped and its writer thread is done
// (true), or timeoutMs passed (false). A handle that no longer exists counts as done. Blocks:
// not for real-time or UI threads in normal operation (tests, shutdown).
bool encodeWait(Handle enc, int timeoutMs);
// The same for every encoder that still has a program or writer thread (shutdown, tests).
bool encodeWaitAll(int timeoutMs);

}  // namespace qv::audio

#pragma once
// The recorder: turns the source channel into a continuous series of encoded files.
//
// One decoding float mixer, RecMixer, has the source channel as its only input (down-mixed and
// limited, so a pull never inserts silence). A level DSP runs on it, and while a file is being
// recorded a command-line encoder is attached to it. Whoever delivers audio pulls the mixer: the
// capture callbacks through the recorder's feed procedure, the stream reader by itself.
//
// A new file is started by stopping the current encoder (it drains what it was handed) and
// starting the next one on the same mixer. Meanwhile the capture callbacks leave the mixer alone
// (SwitchPause) and their audio waits in the source channel, so the next file starts exactly where
// the previous one ended.
//
// Threads: control functions are main-thread only; they may block for small file operations
// (archive index, settings file) and spin briefly until a capture feed in flight has finished.
// The feed procedure and the level DSP run on the capture thread and never allocate, do I/O, look
// a handle up or take a lock that an ordinary thread takes: the feed uses the source and mixer
// bound once on the main thread (bindCapture), tests SwitchPause without waiting, and the level
// DSP publishes through latest-value slots.

#include <QDateTime>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

#include "archive/qv_archive.h"
#include "audio/engine.h"

namespace qv::recording {

// A latest-value slot: one side stores, others load, nobody waits. Relaxed: each slot stands for
// itself, and a reader that sees a new LastUpd with an older Level only shows the level a block
// late. Copying takes the current value, so that TRecState can be reset as a whole.
template <typename T>
class LatestValue {
public:
    LatestValue(T V = T{}) noexcept : v_(V) {}
    LatestValue(const LatestValue& O) noexcept : v_(O.load()) {}
    LatestValue& operator=(const LatestValue& O) noexcept {
        store(O.load());
        return *this;
    }
    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T V) noexcept { v_.store(V, std::memory_order_relaxed); }
    T exchange(T V) noexcept { return v_.exchange(V, std::memory_order_relaxed); }
    void add(T D) noexcept { v_.fetch_add(D, std::memory_order_relaxed); }
    // Stores Desired only if the slot still holds Expected (nobody stored meanwhile).
    bool replace(T Expected, T Desired) noexcept {
        return v_.compare_exchange_strong(Expected, Desired, std::memory_order_relaxed);
    }

private:
    static_assert(std::atomic<T>::is_always_lock_free);
    std::atomic<T> v_;
};

}  // namespace qv::recording

// The recorder's state. Encoder and ArchiveData are main-thread only. RecordedBytes, Level and
// LastUpd are latest-value slots: the level DSP stores them on the pulling thread, the main
// thread (and the stall watchdog for Level) reads and resets them. At a file switch the main
// thread sets RecordedBytes inside the split pause, when no pull runs, to what was pulled beyond
// the new file's start (negative while the start lies ahead of the pulls).
struct TRecState {
    TArchiveItem ArchiveData;                           // entry of the file being recorded
    qv::recording::LatestValue<int64_t> RecordedBytes;  // float bytes pulled from RecMixer since the file's start
    uint32_t Encoder = 0;                               // engine encoder handle, 0 when none
    qv::recording::LatestValue<uint32_t> Level;         // peak of the last block: low 16 bits left, high 16 right
    qv::recording::LatestValue<int64_t> LastUpd;        // tick of the last Level update, 0 before the first
    bool FExpectedRecording = false;

    // An encoder is attached and its program runs. Main thread; never blocks long.
    bool Recording() const;
    // Whole seconds of RecordedBytes at the mixer's format, never negative. Main thread.
    int64_t GetRecordedSec();
    // The packed level; once the level has not been updated for more than kLevelStaleMs it is
    // returned one more time and then reads 0. Main thread (any thread is safe).
    uint32_t GetLevel();
    // A recording is wanted: from a start attempt, successful or not, until the next stop.
    bool ExpectedRecording() const { return FExpectedRecording; }
    // Level := 0 (the stall watchdog, when the input stops delivering). Any thread, never blocks.
    void ResetLevel();
};
extern TRecState RecState;

// While true the capture callbacks do not pull RecMixer (a file switch is in progress); their
// audio stays in the source channel. Set and cleared by StartRecordingEx on the main thread, which
// after setting it waits until no capture feed is in flight; the capture thread only loads it.
extern std::atomic<bool> SwitchPause;

// Builds the chain for the current settings without starting a recording: stops the encoder,
// closes the input, creates RecMixer (1 channel for mono AAC+/FLAC, else 2) at SampleRate, opens
// the input, sets the level DSP and adds SourceChan to the mixer. Installs the recorder's feed
// procedure as the capture callbacks' FeedCapture. On an audio failure logs
// "Source channel init error: [step] text (code=n)." and returns false. A recording that runs is
// cut without being finished: callers stop it first. Main thread; blocks while devices open.
bool InitSourceChannel();

// Starts a recording, or the next file when one runs (a split). Refuses with
// "Low disk space. Recording not started." (returning true, the current file going on) when less
// than kMinFreeBytes are free in SaveFolder. Without an open input no encoder is started: the
// recording is kept as wanted (ExpectedRecording, StartPending), the wait is logged once, and
// true is returned; the controller starts it once the input is back. On success logs Message; on
// failure gives the serial number back and returns false (a running file then goes on).
// The file starts at an instant: now, or the whole minute when now is less than two seconds past it
// (the split and hour timers fire just after the minute); after an encoder died, where its program
// stopped taking audio, as long as the encoder delay still holds it. Its name, its index start and
// its first sample all belong to that instant: the first sample is the one captured then (by the
// back-end's capture time stamps), and the previous file ends right before it.
// The split pause covers only the encoder switch; the next file's name and command are made
// before it, the index entries, cue sheets and index save after it. Main thread; blocks for file
// operations and, the first time an ffmpeg is used, for its probe.
bool StartRecordingEx(const QString& Message);

// A new format (rate, channel count or encoder line) without closing the input: the file being
// recorded ends with everything pulled so far, RecMixer is made anew for the new format on the
// same SourceChan (which keeps buffering the capture meanwhile), and when a file was running the
// next one starts with the first frame after the last one of the finished file, logging Message:
// consecutive files miss no audio. False, with nothing changed, when the input is not open, the
// source is a stream, or the new mixer cannot be made: the caller then builds the chain anew.
// Main thread.
bool ChangeFormat(const QString& Message);

// Finishes the current file (its index entry gets its length), writes its cue sheet and lets the
// encoder drain and end (without waiting for it). The file ends with the audio captured now, as
// far as it was pulled. The mixer keeps being pulled. Main thread.
void StopFile();

// Adds a cue-sheet track at the current recorded second while a stream recording runs. Main thread.
void StreamTitleHandler(const QString& Title);

// The recorder's name for the event sink (qv::events::report): Message reaches the event log on
// the main thread, at once there, queued from other threads. Any thread, never blocks.
void ReportError(const QString& Message);

// The last line given to ReportError and when (UTC); empty text and an invalid time before the
// first. Any thread; takes a small lock briefly.
struct TRecorderError {
    QString Text;
    QDateTime Time;
};
TRecorderError LastRecorderError();

// Bytes available to the user on the file system of SaveFolder (or its nearest existing parent);
// 0 when SaveFolder is empty or the query fails. Main thread.
int64_t SaveFolderFreeBytes();

// Replaces the free-space query used by SaveFolderFreeBytes (tests); it gets SaveFolder and is
// called only when SaveFolder is not empty. An empty function restores the file-system query.
// Main thread.
void SetFreeSpaceQuery(std::function<int64_t(const QString& Folder)> Query);

// What to do when an encoder program ended by itself: the handler is queued to the main thread
// with that encoder's handle after "Encoder exited with an error. Please check recording format."
// was reported. The controller acts only when it is still the current encoder (RecState.Encoder).
// Main thread; the handler runs there.
void SetStopRecordingRequest(std::function<void(qv::audio::Handle Encoder)> Handler);

// The level DSP on RecMixer; User is the mixer's channel count. Pulling thread; never allocates,
// never blocks (stores into the latest-value slots of RecState).
void LevelDsp(qv::audio::Handle Dsp, qv::audio::Handle Channel, float* Buffer, uint32_t Length, void* User);

// The encoder's notification (engine writer thread). Never blocks long.
void EncoderNotification(qv::audio::Handle Handle, int Status, void* User);

namespace qv::recording {

inline constexpr int64_t kMinFreeBytes = 1073741824;  // 1 GiB
inline constexpr int64_t kLevelStaleMs = 15000;
// The largest value of one level half: full scale. Louder float peaks are held here so that the
// left value never runs into the right half.
inline constexpr uint32_t kLevelFullScale = 32768;

// The recorder's capture feed, installed by InitSourceChannel as the procedure behind the input's
// FeedCapture: appends the block to SourceChan and, unless SwitchPause, pulls RecMixer by 5 % more
// than is queued (which drains it); once drained, it notes the mixer position reached with the
// capture time of the block's end (StampNs + the block's length, or now when StampNs is 0), which
// is what places file starts at their instants. Both channels are used as bound by bindCapture, without a
// handle lookup; while the input was opened anew and not bound yet, the block only goes into
// SourceChan (through the handle call) and waits there. Capture thread, one at a time; never
// allocates, never does I/O, never waits: the mixer's pull lock is only tried (see
// qv::audio::ChannelRef). Marks itself in flight for the main thread's waits.
void feedCapture(const void* Buffer, uint32_t Length, int64_t StampNs);

// For a source that pulls RecMixer itself (the stream reader), instead of the capture feed: after
// a pull that took everything there was, the mixer position reached (channelGetPosition's
// produced) and when the audio just before it was received by that source's own clock
// (CLOCK_MONOTONIC ns; 0: now). File starts are placed by these pairs. One thread at a time, and
// never while the capture feed runs (one input is open). Never blocks, never allocates.
void noteCapturePosition(uint64_t MixerPosition, int64_t CapturedNs);

// Binds the capture feed to the current SourceChan and RecMixer (none when either is 0), and
// waits until no feed uses the previous binding before releasing it. InitSourceChannel calls it;
// whoever else replaces SourceChan or RecMixer calls it afterwards (the input's re-open).
// Main thread; spins briefly for a feed in flight.
void bindCapture();

// The two levels packed as Level holds them (each half truncated and held at kLevelFullScale).
// Any thread.
uint32_t packLevel(float Left, float Right);

// Tick source of the level stamps (tests); nullptr restores GetTickCount64. Must be real-time
// safe. Any thread.
using TickProc = uint64_t (*)();
void setLevelTickSource(TickProc Proc);

// How InitSourceChannel opens and closes the input (tests replace the capture devices); empty
// functions restore OpenInput / CloseInput. Main thread.
void setInputOpener(std::function<void()> Open, std::function<void(bool KeepMixer)> Close);

// The stream source's side, until it is built in: stopping its reader when the chain is rebuilt,
// the current title (Default when no reader runs) and whether a stream is playing. Unset
// functions do nothing / return Default / false. Main thread.
struct StreamSourceHooks {
    std::function<void()> stopNetReader;
    std::function<QString(const QString& Default)> streamCaption;
    std::function<bool()> isStreamActive;
};
void setStreamSourceHooks(StreamSourceHooks Hooks);

// The input is open: the chain was built and the source channel exists (the stall watchdog
// closes it while it re-opens a source that stopped). Main thread.
bool InputReady();
// The last InitSourceChannel succeeded; false until then and after a failed one. Main thread.
bool ChainBuilt();
// The event-log text of the last failed InitSourceChannel, empty after a successful one. Main thread.
QString SourceInitError();
// What to do when the source cannot be opened: logged after the failure; the main window's hint.
inline constexpr const char16_t* kSourceInitHint =
    u"Choose the source in Settings \u2192 Source, or start the sound server.";
// A start was asked for while the input was not open and waits for it. Main thread.
bool StartPending();
// How long the last StartRecordingEx held the capture's pulls back (the split pause), in
// microseconds. Main thread (benchmarks, tests).
int64_t lastSwitchPauseUs();
// Where the last file started, in RecMixer positions: wanted is the position captured at its
// start instant (when the capture timing told it: timed), position where it really starts (later
// than wanted when that audio had already gone to the encoders), pulled how far the mixer had been
// pulled then. Main thread (benchmarks, tests).
struct CutReport {
    bool timed = false;
    int64_t instantNs = 0;  // the start instant on CLOCK_MONOTONIC (when timed)
    uint64_t wanted = 0;
    uint64_t position = 0;
    uint64_t pulled = 0;
};
CutReport lastCut();
// Whether an encoder that ended by itself is logged (on by default; the controller turns it off
// while an encoder keeps dying right after its start). Any thread.
void setEncoderExitReports(bool On);
// Called before every index save of the recorder (tests make the save slow). Main thread.
void setIndexSaveHook(std::function<void()> Hook);

}  // namespace qv::recording

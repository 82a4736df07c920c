#pragma once
// The recorder: turns the source channel into a continuous series of encoded files.
//
// TRecorder is the object; its owner (the controller) implements IRecorderHost, through which the
// recorder opens and closes the input, reports an encoder that ended by itself and asks for free
// space. The recorder owns its input (TCaptureInput: the source channel, RecMixer and the sink the
// captured blocks go to) and the input's stall watchdog. One decoding float mixer, RecMixer, has
// the source channel as its only input (down-mixed and
// limited, so a pull never inserts silence). A level DSP runs on it, and while a file is being
// recorded a command-line encoder is attached to it. Whoever delivers audio pulls the mixer: the
// capture callbacks through the recorder's feed procedure, the stream reader by itself.
//
// A new file is started by stopping the current encoder (it drains what it was handed) and
// starting the next one on the same mixer. Meanwhile the capture callbacks leave the mixer alone
// (the split pause) and their audio waits in the source channel, so the next file starts exactly where
// the previous one ended.
//
// Threads: control functions are main-thread only; they may block for small file operations
// (archive index, settings file) and spin briefly until a capture feed in flight has finished.
// The feed procedure and the level DSP run on the capture thread and never allocate, do I/O, look
// a handle up or take a lock that an ordinary thread takes: the feed uses the source and mixer
// bound once on the main thread (bindCapture), tests the split pause without waiting, and the level
// DSP publishes through latest-value slots.
//
// The capture feed and the stream reader's position note reach the recorder through its input,
// which holds the recorder as its sink (bound by InitSourceChannel, unbound by the destructor,
// which waits for a feed in flight).

#include <QDateTime>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/qv_archive.h"
#include "audio/engine.h"
#include "input/audio_input.h"
#include "qv_inputmonitor.h"
#include "recording/qv_filenames.h"

class TCueSheet;
class TLoggerIni;
class TLoggerSettings;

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
    // Tick source of the level stamps (GetTickCount64 when null); set by the recorder.
    uint64_t (*Tick)() = nullptr;
    // The recorder's RecMixer, by which RecordedBytes are counted; set by the recorder.
    const std::atomic<qv::audio::Handle>* Mixer = nullptr;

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
    // The tick the level stamps are taken by. Any thread; real-time safe.
    int64_t levelTick() const;
};

// The last line given to the recorder's ReportError and when (UTC); empty text and an invalid time
// before the first.
struct TRecorderError {
    QString Text;
    QDateTime Time;
};

namespace qv::recording {

inline constexpr int64_t kMinFreeBytes = 1073741824;  // 1 GiB
inline constexpr int64_t kLevelStaleMs = 15000;
// The largest value of one level half: full scale. Louder float peaks are held here so that the
// left value never runs into the right half.
inline constexpr uint32_t kLevelFullScale = 32768;

// What to do when the source cannot be opened: logged after the failure; the main window's hint.
inline constexpr const char16_t* kSourceInitHint =
    u"Choose the source in Settings \u2192 Source, or start the sound server.";

// The two levels packed as Level holds them (each half truncated and held at kLevelFullScale).
// Any thread.
uint32_t packLevel(float Left, float Right);

// Tick source of the level stamps; must be real-time safe. Any thread.
using TickProc = uint64_t (*)();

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

// What the recorder needs of whoever owns it (the controller; tests put their own in). Every call
// comes on the main thread.
class IRecorderHost {
public:
    virtual ~IRecorderHost() = default;
    // An encoder program ended by itself: called (queued to the main thread) with that encoder's
    // handle after "Encoder exited with an error. Please check recording format." was reported.
    // The host acts only when it is still the current encoder (State().Encoder).
    virtual void encoderEnded(qv::audio::Handle Encoder) = 0;
    // Opens and closes the recorder's input for InitSourceChannel (tests replace the capture
    // devices); by default Input.Open() / Input.Close(KeepMixer).
    virtual void openInput(TCaptureInput& Input);
    virtual void closeInput(TCaptureInput& Input, bool KeepMixer);
    // The stream source's side: starting its reader when the input opens a stream source (Input's
    // SourceChan is the reader's mixer; its titles go to Titles on the main thread), stopping it
    // when the chain is rebuilt or the input goes, the current title (Default when no reader runs)
    // and whether a stream is playing. By default nothing / nothing / Default / false.
    virtual void startStreamReader(TCaptureInput& Input, std::function<void(const QString&)> Titles) {
        (void)Input;
        (void)Titles;
    }
    virtual void stopStreamReader() {}
    virtual QString streamCaption(const QString& Default) { return Default; }
    virtual bool isStreamActive() { return false; }
    // Bytes available to the user in Folder (SaveFolder, not empty); by default the file system's
    // answer for it or its nearest existing parent, 0 when the query fails.
    virtual int64_t freeBytes(const QString& Folder);
    // Called before every index save of the recorder (tests make the save slow).
    virtual void beforeIndexSave() {}
};

// The recorder. Control methods are main-thread only; the capture feed and the position note run
// on the audio threads and reach the recorder through its input, to which InitSourceChannel binds it.
class TRecorder : private qv::input::ICaptureSink {
public:
    // Host, Settings and Archive outlive the recorder; Settings give the format, the source (the
    // input opens what they name, the stall watchdog re-opens it), the file names and the data
    // folder of the index; the recorder enters its files in Archive and saves it (main thread).
    // LevelTick: the tick source of the level stamps (tests); null is GetTickCount64. Closing: the
    // process's "application is closing" flag, which the stall watchdog reads (outlives the
    // recorder); null: the watchdog's own flag. WallClock: the local clock that file names and
    // start instants are read from (tests); empty is the system's.
    TRecorder(IRecorderHost& Host, TLoggerSettings& Settings, qv::archive::TArchive& Archive,
              TickProc LevelTick = nullptr, const std::atomic<bool>* Closing = nullptr,
              qv::recording::Clock WallClock = {});
    // Unbinds the capture feed (waiting for a feed in flight), stops the encoders of the chain and
    // takes the level DSP off RecMixer; then the input closes (its stream reader stopped) and the
    // watchdog's pending re-openings are cancelled. Main thread.
    ~TRecorder();
    TRecorder(const TRecorder&) = delete;
    TRecorder& operator=(const TRecorder&) = delete;

    // The state: the file being recorded, its encoder and the level slots. Main thread (the slots:
    // any thread).
    // The settings the recorder was made with.
    TLoggerSettings& Settings() const { return settings_; }
    TRecState& State() { return state_; }
    const TRecState& State() const { return state_; }

    // Builds the chain for the current settings without starting a recording: stops the encoder,
    // closes the input, creates RecMixer (1 channel for mono AAC+/FLAC, else 2) at SampleRate,
    // opens the input, sets the level DSP and adds SourceChan to the mixer. Binds the recorder as
    // its input's sink (the capture feed and the position note). On an audio failure logs
    // "Source channel init error: [step] text (code=n)." and returns false. A recording that runs
    // is cut without being finished: callers stop it first. Main thread; blocks while devices open.
    bool InitSourceChannel();

    // Starts a recording, or the next file when one runs (a split). Refuses with
    // "Low disk space. Recording not started." (returning true, the current file going on) when
    // less than kMinFreeBytes are free in SaveFolder. Without an open input no encoder is started:
    // the recording is kept as wanted (ExpectedRecording, StartPending), the wait is logged once,
    // and true is returned; the controller starts it once the input is back. On success logs
    // Message; on failure gives the serial number back and returns false (a running file then
    // goes on).
    // The file starts at an instant: now, or the whole minute when now is less than two seconds
    // past it (the split and hour timers fire just after the minute); after an encoder died, where
    // its program stopped taking audio, as long as the encoder delay still holds it. Its name, its
    // index start and its first sample all belong to that instant: the first sample is the one
    // captured then (by the back-end's capture time stamps), and the previous file ends right
    // before it.
    // The split pause covers only the encoder switch; the next file's name and command are made
    // before it, the index entries, cue sheets and index save after it. Main thread; blocks for
    // file operations and, the first time an ffmpeg is used, for its probe.
    bool StartRecordingEx(const QString& Message);

    // A new format (rate, channel count or encoder line) without closing the input: the file being
    // recorded ends with everything pulled so far, RecMixer is made anew for the new format on the
    // same SourceChan (which keeps buffering the capture meanwhile), and when a file was running
    // the next one starts with the first frame after the last one of the finished file, logging
    // Message: consecutive files miss no audio. False, with nothing changed, when the input is not
    // open, the source is a stream, or the new mixer cannot be made: the caller then builds the
    // chain anew. Main thread.
    bool ChangeFormat(const QString& Message);

    // Finishes the current file (its index entry gets its length), writes its cue sheet and lets
    // the encoder drain and end (without waiting for it). The file ends with the audio captured
    // now, as far as it was pulled. The mixer keeps being pulled. Main thread.
    void StopFile();

    // Adds a cue-sheet track at the current recorded second while a stream recording runs. Main
    // thread.
    void StreamTitleHandler(const QString& Title);

    // The recorder's name for the event sink (qv::events::report): Message reaches the event log
    // on the main thread, at once there, queued from other threads. Any thread, never blocks
    // (takes a small lock briefly).
    void ReportError(const QString& Message);
    // The last line given to ReportError and when. Any thread; takes a small lock briefly.
    TRecorderError LastError() const;

    // Bytes available to the user on the file system of SaveFolder (or its nearest existing
    // parent), by the host's freeBytes; 0 when SaveFolder is empty or the query fails. Main thread.
    int64_t SaveFolderFreeBytes() const;

    // Binds the capture feed to the current SourceChan and RecMixer (none when either is 0), and
    // waits until no feed uses the previous binding before releasing it. InitSourceChannel calls
    // it; whoever else replaces SourceChan or RecMixer calls it afterwards (the watchdog's
    // re-open). Main thread; spins briefly for a feed in flight.
    void bindCapture();

    // The recorder's input and its stall watchdog. Main thread (the input's handles: any thread).
    TCaptureInput& Input() { return input_; }
    const TCaptureInput& Input() const { return input_; }
    TInputWatchdog& Watchdog() { return watchdog_; }

    // The input is open: the chain was built and the source channel exists (the stall watchdog
    // closes it while it re-opens a source that stopped). Main thread.
    bool InputReady() const;
    // The last InitSourceChannel succeeded; false until then and after a failed one. Main thread.
    bool ChainBuilt() const { return chainBuilt_; }
    // The event-log text of the last failed InitSourceChannel, empty after a successful one. Main
    // thread.
    QString SourceInitError() const { return lastInitError_; }
    // A start was asked for while the input was not open and waits for it. Main thread.
    bool StartPending() const { return startPending_; }
    // The split pause is on: the capture feed leaves RecMixer alone. Any thread.
    bool SwitchPaused() const { return switchPause_.load(std::memory_order_seq_cst); }
    // How long the last StartRecordingEx held the capture's pulls back (the split pause), in
    // microseconds. Main thread (benchmarks, tests).
    int64_t lastSwitchPauseUs() const { return lastPauseUs_; }
    // Where the last file started. Main thread (benchmarks, tests).
    CutReport lastCut() const { return lastCut_; }
    // Whether an encoder that ended by itself is logged (on by default; the controller turns it
    // off while an encoder keeps dying right after its start). Any thread.
    void setEncoderExitReports(bool On) { exitReports_.store(On, std::memory_order_relaxed); }

    // The level DSP on RecMixer; User is levelDspUser(channel count of the mixer). Pulling
    // thread; never allocates, never blocks (stores into the latest-value slots of State()).
    static void LevelDsp(qv::audio::Handle Dsp, qv::audio::Handle Channel, float* Buffer, uint32_t Length, void* User);
    // The User of LevelDsp for a mixer of Chans channels. Any thread.
    void* levelDspUser(int Chans);

    // The encoder's notification (engine writer thread); User is the recorder. Never blocks long.
    static void EncoderNotification(qv::audio::Handle Handle, int Status, void* User);

private:
    // ICaptureSink, bound to the input by InitSourceChannel.
    //
    // The capture feed: appends the block to SourceChan and, unless the split pause is on, pulls
    // RecMixer by 5 % more than is queued (which drains it); once drained, it notes the mixer
    // position reached with the capture time of the block's end (StampNs + the block's length, or
    // now when StampNs is 0), which is what places file starts at their instants. Both channels
    // are used as bound by bindCapture, without a handle lookup; while the input was opened anew
    // and not bound yet, the block only goes into SourceChan (through the handle call) and waits
    // there. Capture thread, one at a time; never allocates, never does I/O, never waits: the
    // mixer's pull lock is only tried (see qv::audio::ChannelRef). The input marks it in flight
    // for the main thread's waits.
    void feedCapture(const void* Buffer, uint32_t Length, int64_t StampNs) noexcept override;
    // For a source that pulls RecMixer itself (the stream reader), instead of the capture feed:
    // after a pull that took everything there was, the mixer position reached (channelGetPosition's
    // produced) and when the audio just before it was received by that source's own clock
    // (CLOCK_MONOTONIC ns; 0: now). File starts are placed by these pairs. One thread at a time,
    // and never while the capture feed runs (one source delivers). Never blocks, never allocates.
    void notePosition(uint64_t MixerPosition, int64_t CapturedNs) noexcept override;

    struct CaptureRoute;
    struct PreparedFile;
    struct Retiring {
        qv::audio::Handle enc;
        uint64_t end;
    };
    // Position and capture time, written by one thread at a time (the capture thread, or the main
    // thread while no feed runs) and read by the main thread without a lock (a seqlock).
    class CaptureAnchor {
    public:
        void publish(uint64_t Pos, int64_t Ns) noexcept;
        bool read(uint64_t& Pos, int64_t& Ns) const noexcept;

    private:
        std::atomic<uint32_t> seq_{0};
        std::atomic<uint64_t> pos_{0};
        std::atomic<int64_t> ns_{0};
    };
    // What the level DSP of one mixer gets as User: the recorder and the mixer's channel count.
    struct LevelTap {
        TRecorder* recorder;
        int chans;
    };
    class PauseGuard;

    void setSwitchPause(bool Value);
    uint64_t producedFrames() const;
    QDateTime cutInstant() const;
    uint64_t cutPosition(const QDateTime& At);
    QDateTime instantOfPosition(uint64_t Pos) const;
    uint64_t takenEnd(qv::audio::Handle Enc) const;
    int64_t fileBytesBetween(uint64_t From, uint64_t To, qv::audio::Handle Enc) const;
    void detachRetired(bool Everything);
    int64_t endCurrentFile(uint64_t At);
    void stopEncoder();
    void reportStartError(const QString& Text);
    bool prepareFile(PreparedFile& Next, const QDateTime& At);
    qv::audio::Handle launchEncoder(const PreparedFile& Next, uint64_t At, uint64_t& From, int& Code);
    void setFileLength(TArchiveItem& Item, int64_t Bytes) const;
    void enterFinishedFile(TArchiveItem Item);
    void saveArchiveReporting();
    void openCueSheet();
    void finishFile();
    void settleStartInstant();
    void resetPositions(int Rate, int Chans);

    IRecorderHost& host_;
    const qv::recording::Clock wallClock_;
    QDateTime wallNow() const { return qv::recording::readClock(wallClock_); }
    TLoggerSettings& settings_;
    qv::archive::TArchive& archive_;
    TRecState state_;
    // While true the capture feed does not pull RecMixer (a file switch is in progress); its audio
    // stays in the source channel. Set and cleared on the main thread, which after setting it waits
    // until no capture feed is in flight; the capture thread only loads it.
    std::atomic<bool> switchPause_{false};
    std::atomic<CaptureRoute*> route_{nullptr};
    std::atomic<bool> exitReports_{true};
    LevelTap monoTap_;
    LevelTap stereoTap_;
    // Whether the level DSP was set on a mixer (the destructor takes it off again).
    qv::audio::Handle dspMixer_ = 0;
    qv::audio::Handle dsp_ = 0;

    std::unique_ptr<TCueSheet> cueSheet_;
    // The chain was built by the last InitSourceChannel (the input may still lose its source
    // channel later, while the stall watchdog re-opens it).
    bool chainBuilt_ = false;
    // A start was asked for while the input was not open: the recording begins once it is.
    bool startPending_ = false;
    bool waitLogged_ = false;
    // The last failure texts, so that a failure repeated by every retry is logged once.
    QString lastInitError_;
    QString lastStartError_;
    int64_t lastPauseUs_ = 0;

    CaptureAnchor anchor_;
    int mixerRate_ = 0;            // RecMixer's rate and frame size, set when the chain is built
    int mixerFrameBytes_ = 0;      // (float samples)
    uint64_t fileFrom_ = 0;        // mixer position where the current file starts
    bool startUnsettled_ = false;  // the current file's index instant waits for the capture timing
    uint64_t lastEnd_ = 0;         // where the last finished file ends: no file starts before it
    // Encoders given an end position and not detached yet, with that position: one whose end was
    // pulled is detached at once (it gets the rest from the encoder delay), one whose end lies
    // ahead of the pulls once they reach it.
    std::vector<Retiring> retiring_;
    CutReport lastCut_;
    // Where the next file must start while the encoder delay still holds that audio: the end of
    // the file of the last encoder whose program died, or the start of a mixer made for a new
    // format.
    std::optional<uint64_t> diedAt_;

    mutable std::mutex lastErrorLock_;
    TRecorderError lastError_;
    // Lives as long as the recorder: a stop request queued to the main thread checks it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    // Last, so that they go first: the input (its capture callbacks end) before the watchdog it
    // reports to.
    TInputWatchdog watchdog_;
    TCaptureInput input_;
};

}  // namespace qv::recording

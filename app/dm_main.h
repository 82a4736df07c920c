#pragma once
// TdmMain: the logger's clockwork. Owns the timers of the main thread, decides when recording
// happens (hour schedule, split clock) and is the one place recording is started and stopped.
// The process object (qv_process.h) owns it; the session and the windows are handed a reference.
// It drives the archive index the process object hands it (loaded at the session's start, saved at
// its close, cleaned up by ArchiveChecker) and hands the same archive to its recorder.
//
// Main thread only.

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>

#include "alerts/qv_silencedet.h"
#include "archive/qv_archive.h"
#include "input/audio_netstreamprocess.h"
#include "recording/qv_recording.h"

class TLoggerSettings;
class TQvLog;

// What the controller needs of the recorder and its input. The controller's own TRecorderLink
// drives the recorder it owns; tests put their own in (TdmMain::SetRecorderOps). Main thread.
class IRecorderOps {
public:
    virtual ~IRecorderOps() = default;
    virtual bool StartRecordingEx(const QString& Message) = 0;
    virtual void StopFile() = 0;
    virtual bool Recording() = 0;
    // The input: open (chain built and source present), chain built at all, and building it
    // again (InitSourceChannel).
    virtual bool InputReady() = 0;
    virtual bool ChainBuilt() = 0;
    virtual bool ReopenInput() = 0;
    // A start that waits for the input; keeping a recording wanted after its encoder died.
    virtual bool StartPending() = 0;
    virtual void KeepExpected() = 0;
    // The encoder of the current file (0 = none), and whether its deaths are logged.
    virtual uint32_t CurrentEncoder() = 0;
    virtual void EncoderExitReports(bool On) = 0;
    // Status for the windows: seconds in the current file, and whether a recording is wanted
    // (from a start attempt until the next stop).
    virtual int64_t RecordedSec() = 0;
    virtual bool ExpectedRecording() = 0;
    // The start-up builds the chain once (InitSourceChannel), the close shuts the input
    // (CloseInput); the session's description of the source.
    virtual bool InitInput() = 0;
    virtual void CloseInput() = 0;
    virtual QString SourceDescription() = 0;
    // The text of the last failure to open the source, empty once it opened (the advice that
    // goes with it: TdmMain::SourceInitHint).
    virtual QString SourceError() = 0;
    // A new format on the open input (ChangeFormat of the recorder): false when the chain must
    // be built anew instead.
    virtual bool ChangeFormat(const QString& Message) = 0;
};

// The controller's recorder and the input it records from, as IRecorderOps.
class TRecorderLink : public IRecorderOps {
public:
    TRecorderLink(qv::recording::TRecorder& Recorder, TStreamSource& Stream) : rec_(Recorder), stream_(Stream) {}
    bool StartRecordingEx(const QString& Message) override;
    void StopFile() override;
    bool Recording() override;
    bool InputReady() override;
    bool ChainBuilt() override;
    bool ReopenInput() override;
    bool StartPending() override;
    void KeepExpected() override;
    uint32_t CurrentEncoder() override;
    void EncoderExitReports(bool On) override;
    int64_t RecordedSec() override;
    bool ExpectedRecording() override;
    bool InitInput() override;
    void CloseInput() override;
    QString SourceDescription() override;
    QString SourceError() override;
    bool ChangeFormat(const QString& Message) override;

private:
    qv::recording::TRecorder& rec_;
    TStreamSource& stream_;
};

// The controller owns the recorder (a member, built with the controller) and is its host.
class TdmMain : public QObject, public qv::recording::IRecorderHost {
    Q_OBJECT
public:
    using TStatusCallback = std::function<void()>;

    // Settings and Archive outlive the controller; the recorder and the silence detector read the
    // settings too, the recorder enters its files in the archive.
    TdmMain(TLoggerSettings& Settings, qv::archive::TArchive& Archive, QObject* parent = nullptr);
    ~TdmMain() override;

    // The session begins (CurrentSlot := -1, DayOfWeekFirst from the locale).
    void Init();
    // The session's start-up, with the event log just opened (Log, which outlives the run):
    // "Quorvel started" and the settings' read report logged, archive index loaded; files a logger
    // that did not close in order left without a length get it kUnfinishedDelayMs later.
    void Start(TQvLog& Log);
    static constexpr int kUnfinishedDelayMs = 5000;
    // The session's close: archive index saved.
    void Stop();

    // "Recording started"; a running recording continues in a new file. Returns false when no
    // file could be started.
    bool StartRecording();
    void StopRecording();
    // The settings name a new format: the input stays open and, when a file is being recorded,
    // the next one starts in the new format with the audio right after the finished one. False
    // when the chain must be built anew instead (ReopenInput).
    bool ChangeFormat();
    // A new source, or a format the open input cannot take: the input is built anew
    // (Recorder().InitInput), and a file being recorded ends and the next one starts on the new
    // input at once. True when the recording went on. When it did not, the hour check looks at
    // the current hour afresh (CurrentSlot := -1), so automatic recording starts on the new input;
    // when it did, the new file serves the slot (looked at afresh, the hour check would start a
    // second file at once and leave a stub of the first). Without automatic recording no slot is
    // kept.
    bool ReopenSource();

    // Automatic recording on (hour and split checks run, CurrentSlot := -1 so the current hour
    // is looked at afresh) or off (both checks stop; a running file goes on).
    void SetAutoRecord(bool Value);
    // SilenceChecker (SilenceDetector's step) runs exactly while UseNotifications is on: at
    // start-up and after the settings were changed.
    void UpdateSilenceChecker();
    bool AutoRecord() const { return FAutoRecord; }
    // Stops every checker: the end of the session, nothing starts or restarts after it.
    void Shutdown();

    // Status for the windows, read by their timers.
    bool Recording() const;
    int64_t RecordedSeconds() const;
    bool ExpectedRecording() const;
    // The packed input level (as TRecState::GetLevel: a stale level reads 0 after one more time).
    uint32_t Level();
    // The mixer the recording is made from (prelisten taps it); 0 while the chain is not built.
    qv::audio::Handle RecordingMixer() const;
    // What to do when the source cannot be opened (the advice the recorder logs after the failure).
    static QString SourceInitHint() { return QString::fromUtf16(qv::recording::kSourceInitHint); }
    // Bytes free for the recordings in SaveFolder (0 when unknown).
    int64_t SaveFolderFreeBytes() const;

    // The settings of the run.
    TLoggerSettings& Settings() const { return settings_; }
    // The archive index the recorder writes and the archive window shows.
    qv::archive::TArchive& Archive() { return archive_; }
    const qv::archive::TArchive& Archive() const { return archive_; }

    // The application is closing: set once by the session's close (main thread); from then on no
    // worker re-opens the input and the recovery check does nothing. Read on any thread.
    void SetClosing(bool Value) { closing_.store(Value); }
    bool Closing() const { return closing_.load(); }

    // The recorder this controller owns and drives.
    qv::recording::TRecorder& Rec() { return rec_; }
    const qv::recording::TRecorder& Rec() const { return rec_; }
    // What the controller drives: its own recorder link, or what SetRecorderOps put in.
    IRecorderOps& Recorder() const { return *ops_; }
    // Replaces the recorder operations (tests; Ops outlives its use); nullptr restores the link.
    void SetRecorderOps(IRecorderOps* Ops) { ops_ = Ops != nullptr ? Ops : &link_; }

    // IRecorderHost: an encoder that ended by itself goes to EncoderEnded; the stream source's
    // reader and title; free space by FreeSpaceQuery when set.
    void encoderEnded(qv::audio::Handle Encoder) override { EncoderEnded(Encoder); }
    void startStreamReader(TCaptureInput& Input, std::function<void(const QString&)> Titles) override;
    void stopStreamReader() override;
    QString streamCaption(const QString& Default) override;
    bool isStreamActive() override;
    int64_t freeBytes(const QString& Folder) override;

    // Timer bodies (public so tests can tick them).
    void ArchiveCheckerTimer();
    void HourCheckerTimer();
    void SplitCheckerTimer();
    // Every second from Start until the main window closes: re-opens an input that could not be
    // opened (every kInputRetryMs), starts a recording that waited for the input, and restarts
    // one whose encoder died during automatic recording (after a delay that grows while the
    // encoder keeps dying within kQuickDeathMs of its start).
    void RecoveryCheckerTimer();
    // The recorder's stop request: the encoder Encoder ended by itself. Ignored unless it is
    // still the current encoder. A manual recording stops; during automatic recording the file
    // is finished and a new one follows (RecoveryCheckerTimer).
    void EncoderEnded(uint32_t Encoder);

    static constexpr uint64_t kInputRetryMs = 10000;
    static constexpr uint64_t kQuickDeathMs = 60000;
    // Consecutive quick deaths after which the delays grow and the deaths are no longer logged.
    static constexpr int kEncoderBackoffAt = 3;
    // Delay before the next start after Failures failed starts (hour check) or encoder deaths.
    static uint64_t StartRetryDelayMs(int Failures);
    static uint64_t EncoderRestartDelayMs(int Failures);

    TStatusCallback StatusCallback;

private:
    // StartRecordingEx with the controller's bookkeeping of when the current encoder started.
    bool StartFileNamed(const QString& Message);

    bool FAutoRecord = false;
    TLoggerSettings& settings_;
    qv::archive::TArchive& archive_;
    // The process's "application is closing" flag: set by the session's close, read by the
    // recovery check and by the recorder's stall watchdog (other threads). Before the recorder,
    // which keeps a pointer to it.
    std::atomic<bool> closing_{false};
    qv::recording::TRecorder rec_{*this, settings_, archive_, nullptr, &closing_};
    // The stream reader of the recorder's input (a stream source). After the recorder: it pulls
    // the input's mixer, so it stops before the recorder and its input go.
    TStreamSource stream_;
    TRecorderLink link_{rec_, stream_};
    IRecorderOps* ops_ = &link_;

public:
    // The schedule slot (1-168) automatic recording serves, -1 for none.
    int CurrentSlot = -1;
    // The locale starts the week on Monday (LocaleWeekStartsOnMonday, taken by Init): the
    // scheduler window's column order. The hour check does not depend on it.
    bool DayOfWeekFirst = false;

    QTimer ArchiveChecker;
    QTimer SilenceChecker;
    QTimer HourChecker;
    QTimer SplitChecker;
    QTimer RecoveryChecker;

    // Fed the recorder's level; its alerts go to the notifiers of the channels the settings turn
    // on (qv::alerts::MakeNotifiers), built when an alert is sent.
    qv::alerts::TSilenceDetector SilenceDetector;

    bool InArchiveCheckerTimer = false;
    bool InHourCheckerTimer = false;
    bool InSplitCheckerTimer = false;
    bool InRecoveryCheckerTimer = false;
    uint64_t LastStartRecordAttempt = 0;
    int LastSplitMinute = 0;
    int StartFailures = 0;          // failed starts of the hour check in a row
    uint64_t LastInputAttempt = 0;  // tick of the last re-open attempt, 0 before the first
    bool InputMissing = false;      // the input was found closed; its return is logged once
    uint64_t RestartAt = 0;         // tick when a recording whose encoder died starts again; 0 none
    int EncoderFailures = 0;        // quick encoder deaths in a row
    uint64_t LastEncoderStart = 0;  // tick of the last file start
    uint64_t RecordingSince = 0;    // tick since which recording has gone on without a death; 0 none

    // Seams: the wall clock and the tick counter.
    std::function<QDateTime()> Now;
    std::function<uint64_t()> Tick;
    // The free-space query of the save folder (tests); empty: the file system's.
    std::function<int64_t(const QString& Folder)> FreeSpaceQuery;
};

#pragma once
// TdmMain: the logger's clockwork. Owns the four timers of the main thread, creates the event log
// when the main window starts it, decides when recording happens (hour schedule, split clock)
// and is the one place recording is started and stopped.
//
// Main thread only.

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

class TLogListControl;

// The schedule slot (1-168) automatic recording serves, -1 for none.
extern int CurrentSlot;

// What the controller needs of the recorder; tests put their own in.
struct TRecorderOps {
    std::function<bool(const QString& Message)> StartRecordingEx;
    std::function<void()> StopFile;
    std::function<bool()> Recording;
};

class TdmMain : public QObject {
    Q_OBJECT
public:
    using TStatusCallback = std::function<void()>;

    explicit TdmMain(QObject* parent = nullptr);
    ~TdmMain() override;

    // Main window created.
    void Init();
    // Main window shown for the first time: archive index loaded, event log live.
    void Start(TLogListControl* ALogCtrl);
    // Main window closing: archive index saved.
    void Stop();

    // "Recording started"; a running recording continues in a new file. Returns false when no
    // file could be started.
    bool StartRecording();
    void StopRecording();

    // Timer bodies (public so tests can tick them).
    void ArchiveCheckerTimer();
    void HourCheckerTimer();
    void SplitCheckerTimer();

    TStatusCallback StatusCallback;

    QTimer ArchiveChecker;
    QTimer SilenceChecker;
    QTimer HourChecker;
    QTimer SplitChecker;

    bool InArchiveCheckerTimer = false;
    bool InHourCheckerTimer = false;
    bool InSplitCheckerTimer = false;
    uint64_t LastStartRecordAttempt = 0;
    int LastSplitMinute = 0;

    // Seams: the recorder, the wall clock and the tick counter.
    TRecorderOps Recorder;
    std::function<QDateTime()> Now;
    std::function<uint64_t()> Tick;
};

extern TdmMain* dmMain;

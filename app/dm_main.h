#pragma once
// TdmMain: the logger's clockwork. Owns the four timers of the main thread, creates the event log
// when the main window starts it, and is the one place recording is started and stopped.
//
// Main thread only.

#include <QObject>
#include <QTimer>

#include <functional>

class TLogListControl;

// The schedule slot (1-168) automatic recording serves, -1 for none.
extern int CurrentSlot;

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

    TStatusCallback StatusCallback;

    QTimer ArchiveChecker;
    QTimer SilenceChecker;
    QTimer HourChecker;
    QTimer SplitChecker;

    bool InArchiveCheckerTimer = false;
    bool InHourCheckerTimer = false;
    bool InSplitCheckerTimer = false;
    int64_t LastStartRecordAttempt = 0;
    int LastSplitMinute = 0;
};

extern TdmMain* dmMain;

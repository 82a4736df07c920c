#include "dm_main.h"

#include "archive/qv_archive.h"
#include "archive/qv_retention.h"
#include "qv_log.h"
#include "recording/qv_recording.h"
#include "scheduler/qv_schedule.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"

int CurrentSlot = -1;
TdmMain* dmMain = nullptr;


TdmMain::TdmMain(QObject* parent) : QObject(parent) {
    Recorder.StartRecordingEx = [](const QString& m) { return StartRecordingEx(m); };
    Recorder.StopFile = [] { StopFile(); };
    Recorder.Recording = [] { return RecState.Recording(); };
    Now = [] { return QDateTime::currentDateTime(); };
    Tick = [] { return GetTickCount64(); };

    ArchiveChecker.setInterval(qv::archive::kArchiveCheckerFirstInterval);
    SilenceChecker.setInterval(1000);
    HourChecker.setInterval(100);
    SplitChecker.setInterval(300);
    SplitChecker.setTimerType(Qt::PreciseTimer);
    HourChecker.setTimerType(Qt::PreciseTimer);
    connect(&ArchiveChecker, &QTimer::timeout, this, &TdmMain::ArchiveCheckerTimer);
    connect(&HourChecker, &QTimer::timeout, this, &TdmMain::HourCheckerTimer);
    connect(&SplitChecker, &QTimer::timeout, this, &TdmMain::SplitCheckerTimer);
    ArchiveChecker.start();
}

TdmMain::~TdmMain() = default;

void TdmMain::Init() {
    CurrentSlot = -1;
    DayOfWeekFirst = LocaleWeekStartsOnMonday();
}

void TdmMain::Start(TLogListControl* ALogCtrl) {
    LoadArchive();
    delete EventLog;
    EventLog = new TQvLog(ALogCtrl);
    EventLog->Add(QStringLiteral("Quorvel started"));
    // The settings were read before there was a log to tell.
    if (LoggerIni) {
        for (const QString& line : std::as_const(LoggerIni->ReadReport)) EventLog->Add(line);
        LoggerIni->ReadReport.clear();
    }
}

void TdmMain::Stop() {
    try {
        SaveArchive();
    } catch (const std::exception& e) {
        if (EventLog) EventLog->Add(QStringLiteral("Error saving the archive index: %1").arg(QString::fromUtf8(e.what())));
    }
}

bool TdmMain::StartRecording() {
    const bool ok = Recorder.StartRecordingEx(QStringLiteral("Recording started"));
    if (StatusCallback) StatusCallback();
    return ok;
}

void TdmMain::StopRecording() {
    Recorder.StopFile();
    if (StatusCallback) StatusCallback();
}

void TdmMain::ArchiveCheckerTimer() { qv::archive::archiveCheckerTick(ArchiveChecker, InArchiveCheckerTimer); }

void TdmMain::HourCheckerTimer() {
    if (InHourCheckerTimer || !LoggerIni) return;
    TReentranceGuard guard(InHourCheckerTimer);
    const QDateTime now = Now();
    const int hour = now.time().hour();
    const int slot = ScheduleSlotAt(now);
    if (slot == CurrentSlot) return;
    if (ScheduleSlotMarked(LoggerIni->Schedule, slot)) {
        if (Tick() - LastStartRecordAttempt <= 10000 && LastStartRecordAttempt != 0) return;
        if (EventLog) EventLog->AddF("Recording hour %.2d:00-%.2d:00", hour, (hour + 1) % 24);
        LastStartRecordAttempt = Tick();
        bool started = false;
        if (Recorder.Recording() && !LoggerIni->SplitRecords)
            started = true;  // the running file simply goes on into this hour
        else
            started = StartRecording();
        if (started) {
            CurrentSlot = slot;
            LastSplitMinute = now.time().minute();
        }
    } else if (CurrentSlot != -1) {
        CurrentSlot = -1;
        if (EventLog) EventLog->Add(QStringLiteral("Recording stopped (scheduler)"));
        StopRecording();
    }
}

void TdmMain::SplitCheckerTimer() {
    // The tick that follows lands just after the next minute begins rather than up to 300 ms
    // into it, so a split file starts as close to its clock minute as the timer allows.
    const QTime t = Now().time();
    const int toNextMinute = 60000 - (t.second() * 1000 + t.msec());
    SplitChecker.setInterval(toNextMinute < 300 ? toNextMinute + 5 : 300);
    if (InSplitCheckerTimer || CurrentSlot == -1 || !LoggerIni || !LoggerIni->SplitRecords) return;
    TReentranceGuard guard(InSplitCheckerTimer);
    const int m = Now().time().minute();
    // A hand-edited interval of 0 or less would divide by zero: the hour is the split then.
    const int interval = LoggerIni->iSplitMin > 0 ? LoggerIni->iSplitMin : 60;
    if (m != 0 && m != LastSplitMinute && m % interval == 0) {
        Recorder.StartRecordingEx(QStringLiteral("Recording started (split)"));
        if (StatusCallback) StatusCallback();
        LastSplitMinute = m;
    }
}

#include "dm_main.h"

#include <algorithm>
#include <iterator>

#include "alerts/qv_silencedet.h"
#include "archive/qv_archive.h"
#include "archive/qv_retention.h"
#include "eventlog/qv_log.h"
#include "input/audio_input.h"
#include "input/audio_netstreamprocess.h"
#include "qv_init.h"
#include "recording/qv_recording.h"
#include "recording/qv_unfinished.h"
#include "scheduler/qv_schedule.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

bool TRecorderLink::StartRecordingEx(const QString& Message) { return rec_.StartRecordingEx(Message); }
void TRecorderLink::StopFile() { rec_.StopFile(); }
bool TRecorderLink::Recording() { return rec_.State().Recording(); }
bool TRecorderLink::InputReady() { return rec_.InputReady(); }
bool TRecorderLink::ChainBuilt() { return rec_.ChainBuilt(); }
bool TRecorderLink::ReopenInput() {
    // A loop-back of the default output that could not be resolved at start (no sound server yet)
    // is resolved now.
    ResolveDefaultLoopback(rec_.Settings().Ini());
    return rec_.InitSourceChannel();
}
bool TRecorderLink::StartPending() { return rec_.StartPending(); }
void TRecorderLink::KeepExpected() { rec_.State().FExpectedRecording = true; }
uint32_t TRecorderLink::CurrentEncoder() { return rec_.State().Encoder; }
void TRecorderLink::EncoderExitReports(bool On) { rec_.setEncoderExitReports(On); }
int64_t TRecorderLink::RecordedSec() { return rec_.State().GetRecordedSec(); }
bool TRecorderLink::ExpectedRecording() { return rec_.State().ExpectedRecording(); }
bool TRecorderLink::InitInput() { return rec_.InitSourceChannel(); }
void TRecorderLink::CloseInput() {
    // The stream reader pulls the recording mixer: it ends before the mixer goes.
    stream_.Stop();
    rec_.Input().Close(false);
}
QString TRecorderLink::SourceDescription() { return rec_.Input().SourceDescription(); }
QString TRecorderLink::SourceError() { return rec_.SourceInitError(); }
bool TRecorderLink::ChangeFormat(const QString& Message) { return rec_.ChangeFormat(Message); }

TdmMain::TdmMain(TLoggerSettings& Settings, qv::archive::TArchive& Archive, QObject* parent)
    : QObject(parent),
      settings_(Settings),
      archive_(Archive),
      SilenceDetector(
          Settings.Ini(),
          {.GetLevel = [this] { return rec_.State().GetLevel(); },
           .ExpectedRecording = [this] { return rec_.State().ExpectedRecording(); },
           .Tick = [this] { return Tick(); },
           .Notifiers = [this] { return qv::alerts::MakeNotifiers(settings_.Ini(), settings_.System()); }}) {
    Now = [] { return QDateTime::currentDateTime(); };
    Tick = [] { return GetTickCount64(); };

    ArchiveChecker.setInterval(qv::archive::kArchiveCheckerFirstInterval);
    SilenceChecker.setInterval(1000);
    HourChecker.setInterval(100);   // the first tick; then just after each hour (HourCheckerTimer)
    SplitChecker.setInterval(300);  // the first tick; then just after each minute (SplitCheckerTimer)
    SplitChecker.setTimerType(Qt::PreciseTimer);
    HourChecker.setTimerType(Qt::PreciseTimer);
    connect(&ArchiveChecker, &QTimer::timeout, this, &TdmMain::ArchiveCheckerTimer);
    connect(&HourChecker, &QTimer::timeout, this, &TdmMain::HourCheckerTimer);
    connect(&SplitChecker, &QTimer::timeout, this, &TdmMain::SplitCheckerTimer);
    connect(&SilenceChecker, &QTimer::timeout, this, [this] { SilenceDetector.DoCheckSilence(); });
    RecoveryChecker.setInterval(1000);
    connect(&RecoveryChecker, &QTimer::timeout, this, &TdmMain::RecoveryCheckerTimer);
    ArchiveChecker.start();
}

TdmMain::~TdmMain() = default;

uint32_t TdmMain::Level() { return rec_.State().GetLevel(); }

qv::audio::Handle TdmMain::RecordingMixer() const { return rec_.Input().RecMixer.load(); }

int64_t TdmMain::SaveFolderFreeBytes() const { return rec_.SaveFolderFreeBytes(); }

void TdmMain::startStreamReader(TCaptureInput& Input, std::function<void(const QString&)> Titles) {
    const TLoggerIni& ini = settings_.Ini();
    TNetReaderConfig config;
    config.SourceURL = ini.SourceURL;
    config.PlayerSettings = PlayerSettings();
    config.PlayerSettings.UserAgent = settings_.System().StreamUserAgent;
    config.LimitToRealTime = ini.LimitStreamRate;
    stream_.Start(Input, std::move(config), std::move(Titles));
}

void TdmMain::stopStreamReader() { stream_.Stop(); }

QString TdmMain::streamCaption(const QString& Default) { return stream_.Caption(Default); }

bool TdmMain::isStreamActive() { return stream_.Active(); }

int64_t TdmMain::freeBytes(const QString& Folder) {
    return FreeSpaceQuery ? FreeSpaceQuery(Folder) : IRecorderHost::freeBytes(Folder);
}

void TdmMain::Init() {
    CurrentSlot = -1;
    DayOfWeekFirst = LocaleWeekStartsOnMonday();
}

void TdmMain::Start(TQvLog& Log) {
    Log.Add(QStringLiteral("Quorvel started"));
    // The settings were read before there was a log to tell.
    for (const QString& line : std::as_const(settings_.Ini().ReadReport)) Log.Add(line);
    settings_.Ini().ReadReport.clear();
    archive_.Load(settings_.DataDir());
    // A logger that ended without closing (killed by the guard, crashed) left its last file listed
    // with length 0. Its encoder finishes that file once the old logger's end closed its input;
    // measured a few seconds on, when the encoder has surely written the file's header.
    const QStringList unfinished = qv::recording::UnfinishedRecordings(archive_);
    if (!unfinished.isEmpty())
        QTimer::singleShot(kUnfinishedDelayMs, this, [this, unfinished] {
            qv::recording::CompleteUnfinishedRecordingsLater(archive_, this, unfinished, settings_.ProgramDir(),
                                                             settings_.DataDir());
        });
    RecoveryChecker.start();
}

void TdmMain::Stop() {
    RecoveryChecker.stop();
    try {
        archive_.Save(settings_.DataDir());
    } catch (const std::exception& e) {
        qv::events::report(QStringLiteral("Error saving the archive index: %1").arg(QString::fromUtf8(e.what())));
    }
}

bool TdmMain::StartFileNamed(const QString& Message) {
    const bool ok = Recorder().StartRecordingEx(Message);
    if (Recorder().Recording() && Recorder().CurrentEncoder() != 0) LastEncoderStart = Tick();
    return ok;
}

bool TdmMain::StartRecording() {
    const bool ok = StartFileNamed(QStringLiteral("Recording started"));
    if (StatusCallback) StatusCallback();
    return ok;
}

bool TdmMain::ChangeFormat() {
    if (!Recorder().ChangeFormat(QStringLiteral("Recording started"))) return false;
    if (Recording() && Recorder().CurrentEncoder() != 0) LastEncoderStart = Tick();
    if (StatusCallback) StatusCallback();
    return true;
}

bool TdmMain::ReopenSource() {
    const bool recording = Recording();
    StopRecording();
    Recorder().InitInput();
    const bool goesOn = recording && StartRecording();
    // Without automatic recording no slot is served: a stale one would make the death of this
    // file's encoder look like one of automatic recording.
    if (!goesOn || !FAutoRecord) CurrentSlot = -1;
    return goesOn;
}

void TdmMain::StopRecording() {
    RestartAt = 0;
    Recorder().StopFile();
    if (StatusCallback) StatusCallback();
}

void TdmMain::UpdateSilenceChecker() {
    if (settings_.Ini().UseNotifications) {
        if (!SilenceChecker.isActive()) SilenceChecker.start();
    } else {
        SilenceChecker.stop();
    }
}

void TdmMain::SetAutoRecord(bool Value) {
    FAutoRecord = Value;
    if (Value) {
        HourChecker.start();
        SplitChecker.start();
        CurrentSlot = -1;
    } else {
        HourChecker.stop();
        SplitChecker.stop();
    }
}

void TdmMain::Shutdown() {
    ArchiveChecker.stop();
    SilenceChecker.stop();
    HourChecker.stop();
    SplitChecker.stop();
    RecoveryChecker.stop();
}

bool TdmMain::Recording() const { return Recorder().Recording(); }

int64_t TdmMain::RecordedSeconds() const { return Recorder().RecordedSec(); }

bool TdmMain::ExpectedRecording() const { return Recorder().ExpectedRecording(); }

uint64_t TdmMain::StartRetryDelayMs(int Failures) {
    // The first retries come as quickly as before; a start that keeps failing (a missing or
    // broken encoder program) is tried less and less often, at least every 5 minutes.
    static constexpr uint64_t kDelays[] = {10000, 10000, 30000, 60000, 300000};
    const int i = std::clamp(Failures, 1, static_cast<int>(std::size(kDelays))) - 1;
    return kDelays[i];
}

uint64_t TdmMain::EncoderRestartDelayMs(int Failures) {
    static constexpr uint64_t kDelays[] = {3000, 10000, 30000, 60000, 300000};
    const int i = std::clamp(Failures, 1, static_cast<int>(std::size(kDelays))) - 1;
    return kDelays[i];
}

void TdmMain::EncoderEnded(uint32_t Encoder) {
    // A request that arrives after a split started the next file is about a file already done.
    if (Encoder == 0 || Recorder().CurrentEncoder() != Encoder) return;
    const bool automatic = CurrentSlot != -1;
    RecordingSince = 0;
    StopRecording();
    if (!automatic) return;
    // The slot is still to be recorded: a new file follows within seconds, not at the next split.
    Recorder().KeepExpected();
    const uint64_t now = Tick();
    EncoderFailures = LastEncoderStart != 0 && now - LastEncoderStart < kQuickDeathMs ? EncoderFailures + 1 : 1;
    RestartAt = now + EncoderRestartDelayMs(EncoderFailures);
    if (EncoderFailures == kEncoderBackoffAt) {
        qv::events::report(
            QStringLiteral("Error: the encoder keeps ending right after its start; further attempts "
                           "follow at growing intervals (up to 5 minutes). Please check recording format."));
        Recorder().EncoderExitReports(false);
    }
}

void TdmMain::RecoveryCheckerTimer() {
    if (InRecoveryCheckerTimer || closing_.load()) return;
    TReentranceGuard guard(InRecoveryCheckerTimer);
    const uint64_t now = Tick();
    if (!Recorder().ChainBuilt()) {
        // The input could not be opened (no sound server yet, an unplugged interface): try again
        // every kInputRetryMs. The recorder logs the first failure of a series only.
        if (!InputMissing) {
            InputMissing = true;
            LastInputAttempt = now;
            return;
        }
        if (now - LastInputAttempt < kInputRetryMs) return;
        LastInputAttempt = now;
        if (!Recorder().ReopenInput()) return;
        InputMissing = false;
        qv::events::report(QStringLiteral("Input restarted successfully."));
        if (StatusCallback) StatusCallback();
    }
    InputMissing = false;
    if (Recorder().Recording()) {
        // Recording without a death for a while (splits included) ends a series of quick deaths.
        if (RecordingSince == 0) RecordingSince = now;
        if (EncoderFailures > 0 && now - RecordingSince >= kQuickDeathMs) {
            EncoderFailures = 0;
            Recorder().EncoderExitReports(true);
        }
        return;
    }
    RecordingSince = 0;
    if (!Recorder().InputReady()) return;
    const bool pending = Recorder().StartPending();
    const bool restartDue = RestartAt != 0 && now >= RestartAt;
    if (!pending && !restartDue) return;
    RestartAt = 0;
    const bool ok = StartFileNamed(QStringLiteral("Recording started"));
    if (!ok) {
        // The encoder could not even be started (also when the input has just come back): the
        // recording is still wanted, so keep trying, less and less often.
        Recorder().KeepExpected();
        ++EncoderFailures;
        RestartAt = now + EncoderRestartDelayMs(EncoderFailures);
    }
    if (StatusCallback) StatusCallback();
}

void TdmMain::ArchiveCheckerTimer() {
    qv::archive::archiveCheckerTick(archive_, settings_.Ini(), ArchiveChecker, InArchiveCheckerTimer);
}

void TdmMain::HourCheckerTimer() {
    // Just after each hour begins, else once a second (a start that waits for its retry, a clock
    // that was set): the next hour is computed, not polled for.
    const QTime t = Now().time();
    const int toNextHour = 3600000 - ((t.minute() * 60 + t.second()) * 1000 + t.msec());
    HourChecker.setInterval(toNextHour < 1000 ? toNextHour + 5 : 1000);
    if (InHourCheckerTimer) return;
    TReentranceGuard guard(InHourCheckerTimer);
    const QDateTime now = Now();
    const int hour = now.time().hour();
    const int slot = ScheduleSlotAt(now);
    if (slot == CurrentSlot) return;
    if (ScheduleSlotMarked(settings_.Ini().Schedule, slot)) {
        // Only a start that failed waits before the next attempt; after one that worked, a new
        // hour's file starts at the hour.
        if (StartFailures > 0 && LastStartRecordAttempt != 0 &&
            Tick() - LastStartRecordAttempt <= StartRetryDelayMs(StartFailures))
            return;
        // A start that keeps failing is announced once, not at every retry.
        if (StartFailures == 0)
            qv::events::report(QString::asprintf("Recording hour %.2d:00-%.2d:00", hour, (hour + 1) % 24));
        LastStartRecordAttempt = Tick();
        bool started = false;
        if (Recorder().Recording() && !settings_.Ini().SplitRecords)
            started = true;  // the running file simply goes on into this hour
        else
            started = StartRecording();
        if (started) {
            CurrentSlot = slot;
            LastSplitMinute = now.time().minute();
            StartFailures = 0;
        } else {
            ++StartFailures;
        }
    } else if (CurrentSlot != -1) {
        CurrentSlot = -1;
        qv::events::report(QStringLiteral("Recording stopped (scheduler)"));
        StopRecording();
    }
}

void TdmMain::SplitCheckerTimer() {
    // The tick that follows lands just after the next minute begins rather than up to a second
    // into it, so a split file starts as close to its clock minute as the timer allows; between
    // minutes it ticks once a second (a clock that was set is noticed within it).
    const QTime t = Now().time();
    const int toNextMinute = 60000 - (t.second() * 1000 + t.msec());
    SplitChecker.setInterval(toNextMinute < 1000 ? toNextMinute + 5 : 1000);
    if (InSplitCheckerTimer || CurrentSlot == -1 || !settings_.Ini().SplitRecords) return;
    TReentranceGuard guard(InSplitCheckerTimer);
    const int m = Now().time().minute();
    // A hand-edited interval of 0 or less would divide by zero: the hour is the split then.
    const int interval = settings_.Ini().iSplitMin > 0 ? settings_.Ini().iSplitMin : 60;
    if (m != 0 && m != LastSplitMinute && m % interval == 0) {
        // While a dead encoder waits for its restart the restart owns the next start, so an
        // encoder that dies at once does not get a new file at every split minute as well.
        if (!(RestartAt != 0 && !Recorder().Recording())) {
            StartFileNamed(QStringLiteral("Recording started (split)"));
            if (StatusCallback) StatusCallback();
        }
        LastSplitMinute = m;
    }
}

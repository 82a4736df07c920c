// The controller's clockwork with a recorder stand-in: which files start when, as the clock runs
// through scheduled hours, split minutes, a failing start and midnight into Sunday.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <functional>
#include <optional>

#include "app/dm_main.h"
#include "eventlog/qv_log.h"
#include "recorder_ops_stub.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"

namespace {

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        DataDir = tmp_.path() + QLatin1Char('/');
        settings_ = std::make_unique<TLoggerSettings>(TLoggerFolders{QString(), QString(), DataDir});
        LoggerIni = &settings_->Ini();
        log_.emplace(DataDir, nullptr);
        dm_ = std::make_unique<TdmMain>(*settings_, archive_);
        dm_->ArchiveChecker.stop();
        dm_->Init();
        ops_ = std::make_unique<TRecorderOpsStub>(*dm_);
        ops_->fn.StartRecordingEx = [this](const QString& m) {
            events_ << now_.toString(QStringLiteral("ddd HH:mm:ss ")) + m;
            if (!chainBuilt_) {  // no input: the start waits for it
                pending_ = true;
                return true;
            }
            pending_ = false;  // a start with the input there no longer waits, failed or not
            if (failStarts_ > 0) {
                --failStarts_;
                return false;
            }
            recording_ = true;
            pending_ = false;
            ++encoder_;
            return true;
        };
        ops_->fn.StopFile = [this] {
            events_ << now_.toString(QStringLiteral("ddd HH:mm:ss ")) + QStringLiteral("stop");
            recording_ = false;
            pending_ = false;
        };
        ops_->fn.Recording = [this] { return recording_; };
        ops_->fn.InputReady = [this] { return chainBuilt_; };
        ops_->fn.ChainBuilt = [this] { return chainBuilt_; };
        ops_->fn.ReopenInput = [this] {
            ++reopens_;
            chainBuilt_ = inputComesBack_;
            return chainBuilt_;
        };
        ops_->fn.StartPending = [this] { return pending_; };
        ops_->fn.KeepExpected = [] {};
        ops_->fn.CurrentEncoder = [this] { return recording_ ? encoder_ : 0u; };
        ops_->fn.EncoderExitReports = [this](bool On) { exitReports_ = On; };
        dm_->Now = [this] { return now_; };
        dm_->Tick = [this] { return tick_; };
    }
    void TearDown() override {
        dm_.reset();
        log_.reset();
        LoggerIni = nullptr;
        settings_.reset();
    }

    void mark(int dayOfWeek, int fromHour, int toHour) {  // day 0 = Sunday
        for (int h = fromHour; h < toHour; ++h) LoggerIni->Schedule[h * 7 + dayOfWeek] = QLatin1Char('1');
    }
    // Runs the timers at their intervals of clock time from `from` for `seconds`; Each is called
    // every 100 ms of it (a test's way to act in the middle of a run).
    void run(const QDateTime& from, int seconds, const std::function<void()>& Each = {}) {
        now_ = from;
        for (int i = 0; i < seconds * 10; ++i) {
            dm_->HourCheckerTimer();
            if (i % 3 == 0) dm_->SplitCheckerTimer();
            if (i % 10 == 0) dm_->RecoveryCheckerTimer();
            if (Each) Each();
            now_ = now_.addMSecs(100);
            tick_ += 100;
        }
    }
    void go(int seconds, const std::function<void()>& Each = {}) { run(now_, seconds, Each); }
    QString logText() {
        log_.reset();
        QFile f(DataDir + QStringLiteral("Log.txt"));
        return f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
    }

    QTemporaryDir tmp_;
    QString DataDir;
    std::unique_ptr<TLoggerSettings> settings_;
    TLoggerIni* LoggerIni = nullptr;
    qv::archive::TArchive archive_;
    std::optional<TQvLog> log_;
    std::unique_ptr<TdmMain> dm_;
    std::unique_ptr<TRecorderOpsStub> ops_;
    QDateTime now_;
    uint64_t tick_ = 1000000;
    bool recording_ = false;
    int failStarts_ = 0;
    bool chainBuilt_ = true;
    bool inputComesBack_ = false;
    bool pending_ = false;
    int reopens_ = 0;
    uint32_t encoder_ = 0;
    bool exitReports_ = true;
    QStringList events_;
};

const QDate kWednesday(2026, 12, 16);

TEST_F(Controller, SplitsAtIntervalMinutesAndHoursThenStopsWhenTheScheduleEnds) {
    mark(3, 10, 12);
    LoggerIni->iSplitMin = 30;
    run(QDateTime(kWednesday, QTime(9, 59, 0)), 2 * 3600 + 120);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:00:00 Recording started"),
                                    QStringLiteral("Wed 10:30:00 Recording started (split)"),
                                    QStringLiteral("Wed 11:00:00 Recording started"),
                                    QStringLiteral("Wed 11:30:00 Recording started (split)"),
                                    QStringLiteral("Wed 12:00:00 stop")}));
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("] Recording hour 10:00-11:00\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("] Recording hour 11:00-12:00\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("] Recording stopped (scheduler)\r\n")));
}

TEST_F(Controller, WithoutSplittingOneFileRunsThroughTheHours) {
    mark(3, 10, 12);
    LoggerIni->SplitRecords = false;
    LoggerIni->iSplitMin = 30;
    run(QDateTime(kWednesday, QTime(9, 59, 30)), 2 * 3600 + 60);
    EXPECT_EQ(events_,
              (QStringList{QStringLiteral("Wed 10:00:00 Recording started"), QStringLiteral("Wed 12:00:00 stop")}));
}

TEST_F(Controller, SwitchedOnWithinAnHourStartsAtOnceAndSplitsAtTheNextInterval) {
    mark(3, 10, 11);
    LoggerIni->iSplitMin = 20;
    run(QDateTime(kWednesday, QTime(10, 20, 5)), 30 * 60);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:20:05 Recording started"),
                                    QStringLiteral("Wed 10:40:00 Recording started (split)")}));
    EXPECT_EQ(dm_->LastSplitMinute, 40);
}

TEST_F(Controller, FailedStartIsRetriedEveryTenSeconds) {
    mark(3, 10, 11);
    failStarts_ = 2;
    run(QDateTime(kWednesday, QTime(10, 0, 0)), 35);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:00:00 Recording started"),
                                    QStringLiteral("Wed 10:00:10 Recording started"),
                                    QStringLiteral("Wed 10:00:20 Recording started")}));
    EXPECT_NE(dm_->CurrentSlot, -1);
}

// The pause between start attempts is for starts that failed: a logger switched on a few seconds
// before an hour still starts the hour's file at the hour, not when the pause has run out.
TEST_F(Controller, StartedJustBeforeAnHourSplitsAtTheHour) {
    mark(3, 9, 11);
    run(QDateTime(kWednesday, QTime(9, 59, 57)), 10);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 09:59:57 Recording started"),
                                    QStringLiteral("Wed 10:00:00 Recording started")}));
}

TEST_F(Controller, MidnightFromSaturdayToSundayStartsTheNextFile) {
    mark(6, 23, 24);  // Saturday 23:00
    mark(0, 0, 1);    // Sunday 00:00
    run(QDateTime(QDate(2026, 12, 19), QTime(23, 59, 40)), 40);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Sat 23:59:40 Recording started"),
                                    QStringLiteral("Sun 00:00:00 Recording started")}));
    EXPECT_EQ(dm_->CurrentSlot, 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("] Recording hour 23:00-00:00\r\n")));
}

TEST_F(Controller, HandEditedSplitIntervalDoesNotStopTheClock) {
    mark(3, 10, 12);
    for (int bad : {0, -5}) {
        events_.clear();
        dm_->CurrentSlot = -1;
        recording_ = false;
        LoggerIni->iSplitMin = bad;
        run(QDateTime(kWednesday, QTime(10, 0, 0)), 3600 + 10);
        EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:00:00 Recording started"),
                                        QStringLiteral("Wed 11:00:00 Recording started")}));
    }
}

TEST_F(Controller, NoSplitWithoutAServedSlot) {
    LoggerIni->iSplitMin = 1;
    run(QDateTime(kWednesday, QTime(10, 0, 0)), 5 * 60);
    EXPECT_TRUE(events_.isEmpty());
}

// An input that is missing at start-up is tried again every 10 s; the slot stays wanted, and
// the recording starts with the first attempt that finds the input.
TEST_F(Controller, MissingInputIsReopenedEveryTenSecondsAndTheWaitingRecordingStarts) {
    mark(3, 10, 11);
    chainBuilt_ = false;
    run(QDateTime(kWednesday, QTime(10, 0, 0)), 35);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:00:00 Recording started")}));
    EXPECT_FALSE(recording_);
    EXPECT_NE(dm_->CurrentSlot, -1) << "the slot is served once the input returns, not forgotten";
    EXPECT_EQ(reopens_, 3);
    inputComesBack_ = true;
    go(11);
    EXPECT_EQ(reopens_, 4);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:00:00 Recording started"),
                                    QStringLiteral("Wed 10:00:40 Recording started")}));
    EXPECT_TRUE(recording_);
    go(30);
    EXPECT_EQ(reopens_, 4);
    EXPECT_EQ(logText().count(QStringLiteral("] Input restarted successfully.\r\n")), 1);
}

// The waiting recording's first start fails when the input returns (an encoder that cannot run
// yet): it is tried again, not left until the next hour.
TEST_F(Controller, WaitingRecordingWhoseStartFailsIsTriedAgain) {
    mark(3, 10, 11);
    chainBuilt_ = false;
    inputComesBack_ = true;
    failStarts_ = 1;
    run(QDateTime(kWednesday, QTime(10, 0, 0)), 25);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:00:00 Recording started"),
                                    QStringLiteral("Wed 10:00:10 Recording started"),
                                    QStringLiteral("Wed 10:00:13 Recording started")}));
    EXPECT_TRUE(recording_);
}

// An encoder that dies in the middle of an hour with one file per hour is replaced within
// seconds; a late request about an encoder that was already replaced changes nothing.
TEST_F(Controller, DeadEncoderIsReplacedWithinSecondsInTheSameSlot) {
    mark(3, 10, 11);
    LoggerIni->iSplitMin = 60;
    run(QDateTime(kWednesday, QTime(10, 4, 59)), 2);
    const uint32_t first = encoder_;
    dm_->EncoderEnded(first);
    go(5);
    EXPECT_EQ(events_,
              (QStringList{QStringLiteral("Wed 10:04:59 Recording started"), QStringLiteral("Wed 10:05:01 stop"),
                           QStringLiteral("Wed 10:05:04 Recording started")}));
    EXPECT_TRUE(recording_);
    dm_->EncoderEnded(first);  // queued before the new file began
    go(60);
    EXPECT_EQ(events_.size(), 3);
    EXPECT_TRUE(recording_);
}

// An encoder that dies right after every start is restarted less and less often, and said once;
// once one runs for a while the deaths are reported again.
TEST_F(Controller, EncoderThatKeepsDyingBacksOffAndIsReportedOnce) {
    mark(3, 10, 12);
    LoggerIni->iSplitMin = 1;
    bool dying = true;
    QList<uint64_t> starts;
    run(QDateTime(kWednesday, QTime(10, 0, 0)), 8 * 60, [&] {
        if (recording_ && dying) {
            starts << tick_;
            dm_->EncoderEnded(encoder_);
        }
    });
    ASSERT_GE(starts.size(), 6);
    QList<uint64_t> gaps;
    for (qsizetype i = 1; i < starts.size(); ++i) gaps << (starts[i] - starts[i - 1]) / 1000;
    EXPECT_EQ(gaps.mid(0, 5), (QList<uint64_t>{3, 10, 30, 60, 300})) << "no file at every split minute either";
    EXPECT_FALSE(exitReports_);
    const QString log = logText();
    EXPECT_EQ(log.count(QStringLiteral("the encoder keeps ending right after its start")), 1);
    log_.emplace(DataDir, nullptr);
    dying = false;
    go(5 * 60);
    ASSERT_TRUE(recording_) << events_.join(QLatin1Char('\n')).toStdString();
    go(61);
    EXPECT_TRUE(exitReports_);
}

// Without automatic recording a dying encoder ends the recording, as the user started it.
TEST_F(Controller, DeadEncoderOfAManualRecordingStopsIt) {
    tick_ += 5000;
    now_ = QDateTime(kWednesday, QTime(10, 0, 0));
    ASSERT_TRUE(dm_->StartRecording());
    dm_->EncoderEnded(encoder_);
    go(30);
    EXPECT_EQ(events_,
              (QStringList{QStringLiteral("Wed 10:00:00 Recording started"), QStringLiteral("Wed 10:00:00 stop")}));
}

// A new source while automatic recording serves a slot: the file ends and one file follows on the
// new input, and the hour check goes on serving the slot rather than starting another file. When
// the file on the new input cannot start, the hour check looks at the hour afresh and tries again.
TEST_F(Controller, NewSourceDuringAutomaticRecordingStartsOneFileOnIt) {
    struct Case {
        const char* name;
        int failStarts;
        bool goesOn;
        QStringList after;  // the events from the change on
    };
    const Case cases[] = {
        {"restarted", 0, true, {QStringLiteral("Wed 10:20:15 stop"), QStringLiteral("Wed 10:20:15 Recording started")}},
        {"restart failed",
         1,
         false,
         {QStringLiteral("Wed 10:20:15 stop"), QStringLiteral("Wed 10:20:15 Recording started"),
          QStringLiteral("Wed 10:20:15 Recording started")}},
    };
    int inits = 0;  // outlives the loop: the hand-started case below calls the same stub
    ops_->fn.InitInput = [&inits] {
        ++inits;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inits = 0;
        events_.clear();
        dm_->CurrentSlot = -1;
        recording_ = false;
        dm_->LastStartRecordAttempt = 0;
        dm_->SetAutoRecord(true);
        mark(3, 10, 11);
        LoggerIni->iSplitMin = 30;
        run(QDateTime(kWednesday, QTime(10, 20, 0)), 15);
        ASSERT_EQ(events_, QStringList{QStringLiteral("Wed 10:20:00 Recording started")});
        failStarts_ = c.failStarts;
        EXPECT_EQ(dm_->ReopenSource(), c.goesOn);
        EXPECT_EQ(inits, 1);
        go(60);
        EXPECT_EQ(events_, QStringList{QStringLiteral("Wed 10:20:00 Recording started")} + c.after);
        EXPECT_TRUE(recording_);
        EXPECT_NE(dm_->CurrentSlot, -1);
    }
    // A recording started by hand goes on in a new file, and no slot is left behind for it.
    dm_->SetAutoRecord(false);
    dm_->CurrentSlot = 5;
    EXPECT_TRUE(dm_->ReopenSource());
    EXPECT_TRUE(recording_);
    EXPECT_EQ(dm_->CurrentSlot, -1);
}

// The controller's silence check sends through the channels of the settings as they are when the
// alert goes out: a silence with the web mail service chosen (and no address for it) fails there,
// and after the settings turn to an SMTP server, the next one fails on that server's connection.
TEST_F(Controller, SilenceAlertsTakeTheMailTransportOfTheSettingsAtThatMoment) {
    QStringList lines;
    qv::events::connectReceiver(&lines, [&](const QString& l) { lines << l; });
    auto waitFor = [&](qsizetype Count) {
        QElapsedTimer t;
        t.start();
        while (lines.size() < Count && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return lines.size() >= Count;
    };
    settings_->SetSystem({.IniPath = "/srv/station/system.ini"});
    LoggerIni->UseNotifications = true;
    LoggerIni->NotificationsRecordingOnly = false;
    LoggerIni->SilenceSec = 0;
    LoggerIni->EmailService = esZelm;
    LoggerIni->EmailTo = QStringLiteral("station@test.invalid");
    dm_->SilenceDetector.DoCheckSilence();  // no recorder: the level is 0
    ASSERT_TRUE(waitFor(2)) << lines.join(u'\n').toStdString();

    LoggerIni->EmailService = esSMTP;
    LoggerIni->SMTPServer = QStringLiteral("127.0.0.1");
    LoggerIni->SMTPPort = 9;  // discard: nothing listens here
    LoggerIni->SMTPTLS = false;
    LoggerIni->SMTPUsername = QStringLiteral("logger");
    dm_->SilenceDetector.SilenceStartTick = dm_->SilenceDetector.SilenceNotifiedTick = 0;  // a new silence
    tick_ += 1000;
    dm_->SilenceDetector.DoCheckSilence();
    ASSERT_TRUE(waitFor(4)) << lines.join(u'\n').toStdString();
    qv::events::disconnectReceiver(&lines);

    ASSERT_EQ(lines.size(), 4) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Detected silence"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Error sending notification: The web mail service has no address")))
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("Detected silence"));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Error sending notification: "))) << lines[3].toStdString();
    EXPECT_FALSE(lines[3].contains(QStringLiteral("MailServiceURL"))) << lines[3].toStdString();
    EXPECT_GT(lines[3].size(), QStringLiteral("Error sending notification: ").size() + 5);
}

}  // namespace

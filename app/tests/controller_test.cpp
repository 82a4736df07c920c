// The controller's clockwork with a recorder stand-in: which files start when, as the clock runs
// through scheduled hours, split minutes, a failing start and midnight into Sunday.
#include "app/dm_main.h"
#include "app/qv_log.h"
#include "settings/qv_settings.h"

#include <QStringDecoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        DataDir = tmp_.path() + QLatin1Char('/');
        LoggerIni = new TLoggerIni;
        EventLog = new TQvLog(nullptr);
        dm_ = std::make_unique<TdmMain>();
        dm_->ArchiveChecker.stop();
        dm_->Init();
        dm_->Recorder.StartRecordingEx = [this](const QString& m) {
            events_ << now_.toString(QStringLiteral("ddd HH:mm:ss ")) + m;
            if (failStarts_ > 0) {
                --failStarts_;
                return false;
            }
            recording_ = true;
            return true;
        };
        dm_->Recorder.StopFile = [this] {
            events_ << now_.toString(QStringLiteral("ddd HH:mm:ss ")) + QStringLiteral("stop");
            recording_ = false;
        };
        dm_->Recorder.Recording = [this] { return recording_; };
        dm_->Now = [this] { return now_; };
        dm_->Tick = [this] { return tick_; };
    }
    void TearDown() override {
        dm_.reset();
        delete EventLog;
        EventLog = nullptr;
        delete LoggerIni;
        LoggerIni = nullptr;
        CurrentSlot = -1;
    }

    void mark(int dayOfWeek, int fromHour, int toHour) {  // day 0 = Sunday
        for (int h = fromHour; h < toHour; ++h) LoggerIni->Schedule[h * 7 + dayOfWeek] = QLatin1Char('1');
    }
    // Runs both timers every 100 ms of clock time from `from` for `seconds`.
    void run(const QDateTime& from, int seconds) {
        now_ = from;
        for (int i = 0; i < seconds * 10; ++i) {
            dm_->HourCheckerTimer();
            if (i % 3 == 0) dm_->SplitCheckerTimer();
            now_ = now_.addMSecs(100);
            tick_ += 100;
        }
    }
    QString logText() {
        delete EventLog;
        EventLog = nullptr;
        QFile f(DataDir + QStringLiteral("Log.txt"));
        return f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
    }

    QTemporaryDir tmp_;
    std::unique_ptr<TdmMain> dm_;
    QDateTime now_;
    uint64_t tick_ = 1000000;
    bool recording_ = false;
    int failStarts_ = 0;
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
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Wed 10:00:00 Recording started"), QStringLiteral("Wed 12:00:00 stop")}));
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
    EXPECT_NE(CurrentSlot, -1);
}

TEST_F(Controller, MidnightFromSaturdayToSundayStartsTheNextFile) {
    mark(6, 23, 24);  // Saturday 23:00
    mark(0, 0, 1);    // Sunday 00:00
    run(QDateTime(QDate(2026, 12, 19), QTime(23, 59, 40)), 40);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("Sat 23:59:40 Recording started"),
                                    QStringLiteral("Sun 00:00:00 Recording started")}));
    EXPECT_EQ(CurrentSlot, 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("] Recording hour 23:00-00:00\r\n")));
}

TEST_F(Controller, HandEditedSplitIntervalDoesNotStopTheClock) {
    mark(3, 10, 12);
    for (int bad : {0, -5}) {
        events_.clear();
        CurrentSlot = -1;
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

}  // namespace

// A run of the logger without any window: the session's start-up and close on the core
// application alone, against a recorder stand-in. What matters is the order of the effects the
// station sees afterwards: the log, the input, the saved settings.
#include <gtest/gtest.h>

#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/dm_main.h"
#include "app/qv_guard_link.h"
#include "app/qv_init.h"
#include "app/qv_session.h"
#include "archive/qv_archive.h"
#include "eventlog/qv_log.h"
#include "power/qv_nosleep.h"
#include "recorder_ops_stub.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"

namespace {

// The event list of the session, writing into the same record as the recorder stand-in, so
// one list shows the order of everything.
class EffectList : public TLogListControl {
public:
    explicit EffectList(QStringList& Effects) : effects_(Effects) {}
    void BeginUpdate() override {}
    void EndUpdate() override {}
    void AppendEntry(const QString& Text) override {
        effects_ << QStringLiteral("log ") + Text.mid(Text.indexOf(QLatin1Char(']')) + 2);
    }
    int Count() const override { return 0; }
    void DeleteFirst() override {}

private:
    QStringList& effects_;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        DataDir = tmp_.path() + QLatin1Char('/');
        settings_ = std::make_unique<TLoggerSettings>(TLoggerFolders{QString(), QString(), DataDir});
        LoggerIni = &settings_->Ini();
        LoggerIni->SchedulerEnabled = true;
        LoggerIni->PreventSleep = true;
        dm_ = std::make_unique<TdmMain>(*settings_, archive_);
        dm_->ArchiveChecker.stop();
        ops_ = std::make_unique<TRecorderOpsStub>(*dm_);
        TRecorderOpsStub::Fns& r = ops_->fn;
        r.StartRecordingEx = [this](const QString& m) {
            effects_ << QStringLiteral("start file");
            recording_ = true;
            if (log_) log_->Add(m);
            return true;
        };
        r.StopFile = [this] {
            effects_ << QStringLiteral("stop file");
            recording_ = false;
        };
        r.Recording = [this] { return recording_; };
        r.InitInput = [this] {
            effects_ << QStringLiteral("open input");
            return true;
        };
        r.CloseInput = [this] {
            effects_ << QStringLiteral("close input") +
                            (settingsFileExists() ? QStringLiteral(" after the settings") : QString());
            if (closeFails_) throw std::runtime_error("device gone");
        };
        r.SourceDescription = [] { return QStringLiteral("Monitor of Studio A"); };
        r.RecordedSec = [] { return int64_t{42}; };
    }
    void TearDown() override {
        session_.reset();
        log_.reset();
        dm_.reset();
        LoggerIni = nullptr;
        settings_.reset();
    }

    bool settingsFileExists() const { return QFile::exists(DataDir + QStringLiteral("logger.xml")); }
    TLoggerIni savedSettings() const {
        TLoggerIni saved(DataDir);
        saved.Read(QString());
        return saved;
    }
    QString logFile() const {
        QFile f(DataDir + QStringLiteral("Log.txt"));
        return f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
    }

    QTemporaryDir tmp_;
    QString DataDir;
    std::unique_ptr<TLoggerSettings> settings_;
    TLoggerIni* LoggerIni = nullptr;
    qv::archive::TArchive archive_;
    std::unique_ptr<TdmMain> dm_;
    // The event log's slot, as the process object holds it for its session.
    std::optional<TQvLog> log_;
    TGuardLink guard_;
    std::unique_ptr<TRecorderOpsStub> ops_;
    std::unique_ptr<TLoggerSession> session_;
    QStringList effects_;
    bool recording_ = false;
    bool closeFails_ = false;
};

TEST_F(Session, StartsAndClosesInOrderWithoutAWindow) {
    EffectList list(effects_);
    session_ = std::make_unique<TLoggerSession>(*settings_, *dm_, log_, guard_);
    ASSERT_TRUE(session_->Start(&list));
    EXPECT_FALSE(session_->Start(&list)) << "the start-up runs once";
    EXPECT_EQ(effects_, (QStringList{QStringLiteral("log Quorvel started"), QStringLiteral("open input")}));
    EXPECT_EQ(session_->SourceDescription(), QStringLiteral("Monitor of Studio A"));
    EXPECT_TRUE(dm_->AutoRecord());
    EXPECT_TRUE(dm_->HourChecker.isActive());
    EXPECT_TRUE(dm_->SplitChecker.isActive());
    EXPECT_TRUE(dm_->RecoveryChecker.isActive());
    EXPECT_FALSE(dm_->SilenceChecker.isActive()) << "notifications are off";
    EXPECT_FALSE(LoggerIni->FirstRun);
    EXPECT_NE(session_->SleepBlocker().Thread(), nullptr);

    ASSERT_TRUE(dm_->StartRecording());
    EXPECT_TRUE(dm_->Recording());
    EXPECT_EQ(dm_->RecordedSeconds(), 42);
    dm_->SetAutoRecord(false);
    EXPECT_FALSE(dm_->HourChecker.isActive());
    // The silence clock follows the notifications switch whenever the settings change.
    LoggerIni->UseNotifications = true;
    dm_->UpdateSilenceChecker();
    EXPECT_TRUE(dm_->SilenceChecker.isActive());
    EXPECT_EQ(dm_->SilenceChecker.interval(), 1000);
    LoggerIni->UseNotifications = false;
    dm_->UpdateSilenceChecker();
    EXPECT_FALSE(dm_->SilenceChecker.isActive());
    LoggerIni->UseNotifications = true;
    dm_->UpdateSilenceChecker();
    effects_.clear();

    session_->Close(nullptr);
    EXPECT_EQ(effects_,
              (QStringList{QStringLiteral("log Exit"), QStringLiteral("stop file"), QStringLiteral("close input")}));
    EXPECT_TRUE(dm_->Closing());
    for (const QTimer* t :
         {&dm_->ArchiveChecker, &dm_->HourChecker, &dm_->SplitChecker, &dm_->RecoveryChecker, &dm_->SilenceChecker})
        EXPECT_FALSE(t->isActive());
    EXPECT_EQ(session_->SleepBlocker().Thread(), nullptr);
    ASSERT_TRUE(settingsFileExists());
    const TLoggerIni saved = savedSettings();
    EXPECT_FALSE(saved.SchedulerEnabled) << "the switch as it was at the close";
    EXPECT_FALSE(saved.FirstRun);
    EXPECT_EQ(saved.State2, -1) << "no window, no placement";

    session_->Close(nullptr);
    EXPECT_EQ(effects_.size(), 3) << "the close runs once";
    session_.reset();
    log_.reset();  // the event log goes after the session and writes what it holds
    const QString log = logFile();
    EXPECT_LT(log.indexOf(QStringLiteral("] Quorvel started")), log.indexOf(QStringLiteral("] Recording started")));
    EXPECT_LT(log.indexOf(QStringLiteral("] Recording started")), log.indexOf(QStringLiteral("] Exit")));
}

TEST_F(Session, WindowPlacementIsSavedAndAFailingInputDoesNotStopTheSaves) {
    session_ = std::make_unique<TLoggerSession>(*settings_, *dm_, log_, guard_);
    session_->Start(nullptr);
    closeFails_ = true;
    TWindowPlacement placement;
    placement.Geometry = QRect(12, 34, 560, 240);
    EXPECT_THROW(session_->Close(&placement), std::runtime_error);
    ASSERT_TRUE(settingsFileExists());
    const TLoggerIni saved = savedSettings();
    EXPECT_EQ(saved.State2, 0);
    EXPECT_EQ(QRect(saved.X, saved.Y, saved.W2, saved.H2), placement.Geometry);
    EXPECT_TRUE(QFile::exists(ArchiveFileName(DataDir))) << "the index is saved all the same";
    EXPECT_EQ(session_->SleepBlocker().Thread(), nullptr);

    // A maximized window keeps its last normal geometry.
    session_.reset();
    TLoggerSession again(*settings_, *dm_, log_, guard_);
    again.Start(nullptr);
    closeFails_ = false;
    placement.Maximized = true;
    placement.Geometry = QRect(0, 0, 1920, 1080);
    again.Close(&placement);
    const TLoggerIni maximized = savedSettings();
    EXPECT_EQ(maximized.State2, 1);
    EXPECT_EQ(QRect(maximized.X, maximized.Y, maximized.W2, maximized.H2), QRect(12, 34, 560, 240));
}

// Alerts on with a transport that cannot send (the web mail service without its address, as a
// fresh installation has it): the start-up says so once, as an error line (red in the window's
// log); nothing when the transport has what it needs or alerts are off.
TEST_F(Session, AlertsThatCannotBeSentAreAnErrorOnceAtStart) {
    struct Case {
        const char* name;
        bool alerts;
        const char* serviceUrl;
        bool reported;
    };
    const Case cases[] = {
        {"no service address", true, "", true},
        {"service address", true, "https://mail.test.invalid", false},
        {"alerts off", false, "", false},
    };
    LoggerIni->PreventSleep = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        effects_.clear();
        LoggerIni->UseNotifications = c.alerts;
        LoggerIni->EmailService = esZelm;
        LoggerIni->EmailTo = QStringLiteral("desk@test.invalid");
        settings_->SetSystem({.MailServiceUrl = c.serviceUrl, .IniPath = "/srv/station/system.ini"});
        EffectList list(effects_);
        {
            // The list goes at the end of this case: so does the log that shows in it.
            std::optional<TQvLog> log;
            TLoggerSession session(*settings_, *dm_, log, guard_);
            ASSERT_TRUE(session.Start(&list));
            dm_->SilenceChecker.stop();
            dm_->SetAutoRecord(false);
        }
        const QStringList errors = effects_.filter(QStringLiteral("error"), Qt::CaseInsensitive);
        if (!c.reported) {
            EXPECT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
            continue;
        }
        ASSERT_EQ(errors.size(), 1) << effects_.join(u'\n').toStdString();
        for (const char* part : {"MailServiceURL", "/srv/station/system.ini", "SMTP"})
            EXPECT_TRUE(errors[0].contains(QString::fromUtf8(part))) << errors[0].toStdString();
        // The settings as they were: the stored transport is not changed behind the user's back.
        EXPECT_EQ(LoggerIni->EmailService, esZelm);
    }
}

}  // namespace

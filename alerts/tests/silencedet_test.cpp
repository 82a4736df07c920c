// The silence detector driven tick by tick with its own clock and levels; its alerts going to every
// notifier of its list, one failing notifier stopping no other, and the mail channel of the
// settings reporting a mail server that is not there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "alerts/mail_notifier.h"
#include "alerts/notifier.h"
#include "alerts/nq_email.h"
#include "alerts/qv_silencedet.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"

using namespace qv::alerts;

namespace {

// One tick of input, a second after the previous one:
//   A  both channels at -6 dB          S  both channels at -80 dB (silent below -60)
//   L  left silent, right at -6 dB     Z  both channels exactly 0
//   q  both at the smallest level (1/32768, -90.3 dB)
//   g  both silent, and no recording meant to run
// Expected per tick: '.' nothing, 's' a silence notification, 'a' an audio notification.
struct Case {
    const char* name;
    int silenceSec;
    int threshold;
    bool recordingOnly;
    std::string ticks;
    std::string expected;
};

uint32_t levelOf(char c) {
    const uint32_t loud = 16384, quiet = 3;  // -6 dB and -80.8 dB of 32768
    switch (c) {
        case 'A':
            return loud | loud << 16;
        case 'L':
            return 0 | loud << 16;
        case 'Z':
            return 0;
        case 'q':
            return 1 | 1u << 16;
        default:
            return quiet | quiet << 16;
    }
}

// A channel that keeps what it was handed, at once and on the main thread; or throws like a
// channel that cannot even take the alert.
class RecordingNotifier : public TNotifier {
public:
    explicit RecordingNotifier(std::function<void(const TAlert&)> Got) : got_(std::move(Got)) {}
    void Notify(const TAlert& Alert) override { got_(Alert); }
    QString SetupProblem() const override { return {}; }

private:
    std::function<void(const TAlert&)> got_;
};

class ThrowingNotifier : public TNotifier {
public:
    void Notify(const TAlert&) override { throw std::runtime_error("channel refused the alert"); }
    QString SetupProblem() const override { return {}; }
};

std::function<TNotifierList()> Only(std::function<void(const TAlert&)> Got) {
    return [Got] { return TNotifierList{std::make_shared<RecordingNotifier>(Got)}; };
}

// The event sink's lines of a test, read on the main thread.
class EventLines {
public:
    EventLines() {
        qv::events::reset();
        qv::events::connectReceiver(&lines_, [this](const QString& l) { lines_ << l; });
    }
    ~EventLines() { qv::events::disconnectReceiver(&lines_); }
    // Runs the event loop until Count lines are there or 20 s have passed.
    const QStringList& WaitFor(qsizetype Count) {
        QElapsedTimer t;
        t.start();
        while (lines_.size() < Count && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return lines_;
    }
    const QStringList& Lines() const { return lines_; }

private:
    QStringList lines_;
};

class SilenceDetectorTable : public ::testing::TestWithParam<Case> {
protected:
    TLoggerIni ini_;
    TLoggerIni* const LoggerIni = &ini_;
};

TEST_P(SilenceDetectorTable, NotifiesOnceForEachSilenceAndEachReturnOfAudio) {
    const Case& c = GetParam();
    LoggerIni->UseNotifications = true;
    LoggerIni->SilenceSec = c.silenceSec;
    LoggerIni->SilenceThreshold = c.threshold;
    LoggerIni->NotificationsRecordingOnly = c.recordingOnly;
    uint64_t now = 5000;
    char input = 'A';
    std::string got;
    TSilenceDetector d(*LoggerIni, {[&] { return levelOf(input); }, [&] { return input != 'g'; }, [&] { return now; },
                                    Only([&](const TAlert& a) { got.back() = a.Type == ntSilence ? 's' : 'a'; })});
    for (char t : c.ticks) {
        input = t;
        got += '.';
        d.DoCheckSilence();
        now += 1000;
    }
    EXPECT_EQ(got, c.expected) << c.ticks;
}

std::string n(size_t count, char c) { return std::string(count, c); }

INSTANTIATE_TEST_SUITE_P(
    Ticks, SilenceDetectorTable,
    ::testing::Values(
        // Silent ticks from 1 to 10 span 9 s: nothing; the eleventh (10 s) notifies once.
        Case{"NineSecondsAreNotYetSilence", 10, -60, true, "A" + n(10, 'S') + "A", n(12, '.')},
        Case{"TenSecondsThenAudioThenTheNextSilence", 10, -60, true, "A" + n(11, 'S') + "A" + n(31, 'S'),
             n(11, '.') + "sa" + n(10, '.') + "s" + n(20, '.')},
        Case{"OneSilentChannelIsNotSilence", 1, -60, true, n(20, 'L'), n(20, '.')},
        Case{"ZeroSecondsNotifiesOnTheFirstSilentTick", 0, -60, true, "ASSA", ".s.a"},
        Case{"ThresholdMinus100CountsOnlyZero", 1, -100, true, n(5, 'q') + "ZZZq", n(6, '.') + "s.a"},
        Case{"StoredMinus101IsMinus100", 1, -101, true, n(5, 'q') + "ZZZq", n(6, '.') + "s.a"},
        Case{"ThresholdAboveTheLevelMakesAudioSilent", 1, 0, true, "AAA", ".s."},
        // Not recording with RecordingOnly: nothing is looked at, the state waits.
        Case{"ClosedGateSeesNothing", 1, -60, true, n(10, 'g') + "S", n(11, '.')},
        Case{"PendingSilenceIsNotifiedWhenTheGateReopens", 3, -60, true, "SS" + n(5, 'g') + "S", n(7, '.') + "s"},
        Case{"NotifiedSilenceGetsItsAudioAfterTheGate", 3, -60, true, "SSSS" + n(4, 'g') + "A",
             "...s" + n(4, '.') + "a"},
        Case{"WithoutRecordingOnlyTheIdleLoggerIsWatched", 2, -60, false, n(4, 'g') + "A", "..s.a"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SilenceDetector, OffMeansNothingAndFreezesTheState) {
    TLoggerIni ini;
    TLoggerIni* const LoggerIni = &ini;
    LoggerIni->UseNotifications = true;
    LoggerIni->SilenceSec = 1;
    uint64_t now = 1000;
    int sent = 0;
    TSilenceDetector d(*LoggerIni, {[] { return 0u; }, [] { return true; }, [&] { return now; },
                                    Only([&](const TAlert&) { ++sent; })});
    d.DoCheckSilence();
    const uint64_t start = d.SilenceStartTick;
    LoggerIni->UseNotifications = false;
    for (int i = 0; i < 5; ++i, now += 1000) d.DoCheckSilence();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(d.SilenceStartTick, start);
    LoggerIni->UseNotifications = true;
    d.DoCheckSilence();
    EXPECT_EQ(sent, 1);
}

TEST(SilenceNotification, BodyHasTheRegionalDateAndTimeButNoTimeAtMidnight) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    const QDateTime at(QDate(2026, 12, 13), QTime(14, 5, 9));
    const QLocale l = QLocale::system();
    EXPECT_EQ(NotificationBody(ntSilence, at), QStringLiteral("Silence detected at ") +
                                                   l.toString(at.date(), QLocale::ShortFormat) + u' ' +
                                                   l.toString(at.time(), QLocale::LongFormat));
    EXPECT_EQ(NotificationBody(ntAudio, QDateTime(QDate(2026, 12, 13), QTime(0, 0))),
              QStringLiteral("Audio detected at ") + l.toString(QDate(2026, 12, 13), QLocale::ShortFormat));
}

// Silence and then audio, with a list of four: a channel that throws when handed the alert, two
// that take it, and the mail channel whose SMTP server refuses the connection. Both takers get
// both alerts with their text, in order; each failure is one event-log line of its own.
TEST(AlertChannels, EveryNotifierGetsEachAlertAndAFailingOneStopsNoOther) {
    EventLines events;
    TMailSettings unreachable;
    unreachable.Service = esSMTP;
    unreachable.Server = QStringLiteral("127.0.0.1");
    unreachable.Port = 9;  // discard: nothing listens here
    unreachable.UseTLS = false;
    unreachable.Username = QStringLiteral("logger");
    unreachable.ToList = QStringLiteral("station@test.invalid");
    std::vector<TAlert> first, second;
    const TNotifierList list = {
        std::make_shared<ThrowingNotifier>(),
        std::make_shared<RecordingNotifier>([&](const TAlert& a) { first.push_back(a); }),
        MakeMailNotifier(unreachable),
        std::make_shared<RecordingNotifier>([&](const TAlert& a) { second.push_back(a); }),
    };
    TLoggerIni ini;
    TLoggerIni* const LoggerIni = &ini;
    LoggerIni->UseNotifications = true;
    LoggerIni->SilenceSec = 0;
    uint32_t level = 0;
    uint64_t now = 1000;
    int asked = 0;
    TSilenceDetector d(*LoggerIni, {[&] { return level; }, [] { return true; }, [&] { return now; },
                                    [&] {
                                        ++asked;
                                        return list;
                                    }});
    const QDateTime before = QDateTime::currentDateTime();
    d.DoCheckSilence();
    level = 16384 | 16384u << 16;
    now += 1000;
    d.DoCheckSilence();
    const QStringList& lines = events.WaitFor(6);

    EXPECT_EQ(asked, 2) << "the list is asked for at each alert";
    for (const std::vector<TAlert>* got : {&first, &second}) {
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[0].Type, ntSilence);
        EXPECT_EQ((*got)[1].Type, ntAudio);
        for (const TAlert& a : *got) {
            EXPECT_GE(a.At, before);
            EXPECT_EQ(a.Text, NotificationBody(a.Type, a.At));
        }
    }
    ASSERT_EQ(lines.size(), 6) << lines.join(u'\n').toStdString();
    // The detector's lines and the thrown failure come at once, the mail's failures later.
    EXPECT_EQ(lines.mid(0, 4), (QStringList{QStringLiteral("Detected silence"),
                                            QStringLiteral("Error sending notification: channel refused the alert"),
                                            QStringLiteral("Detected audio"),
                                            QStringLiteral("Error sending notification: channel refused the alert")}));
    for (const QString& l : lines.mid(4)) {
        EXPECT_TRUE(l.startsWith(QStringLiteral("Error sending notification: "))) << l.toStdString();
        EXPECT_FALSE(l.contains(QStringLiteral("channel refused"))) << l.toStdString();
    }
}

// The program's way: the notifiers built from the settings when the alert is sent. A mail
// server that refuses the connection ends in the event log after the detection, and the worker
// thread does not hold up the main thread.
TEST(SilenceNotification, AnUnreachableServerIsReportedInTheEventLog) {
    EventLines events;
    TLoggerIni ini;
    TLoggerIni* const LoggerIni = &ini;
    LoggerIni->UseNotifications = true;
    LoggerIni->SilenceSec = 0;
    LoggerIni->EmailService = esSMTP;
    LoggerIni->SMTPServer = QStringLiteral("127.0.0.1");
    LoggerIni->SMTPPort = 9;  // discard: nothing listens here
    LoggerIni->SMTPTLS = false;
    LoggerIni->SMTPUsername = QStringLiteral("logger");
    LoggerIni->EmailTo = QStringLiteral("station@test.invalid");
    TSilenceDetector d(
        *LoggerIni,
        {[] { return 0u; }, [] { return true; }, {}, [&] { return MakeNotifiers(*LoggerIni, TSystemSettings{}); }});
    d.DoCheckSilence();
    const QStringList lines = events.WaitFor(2);
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Detected silence"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Error sending notification: "))) << lines[1].toStdString();
    EXPECT_GT(lines[1].size(), QStringLiteral("Error sending notification: ").size() + 5);
}

// What keeps alert mails from ever being sent, found from the settings before any silence: the
// transport's missing parts first, then the recipients. Nothing while alerts are off.
TEST(AlertSetup, NamesWhatKeepsTheMailsFromBeingSent) {
    struct SetupCase {
        const char* name;
        std::function<void(TLoggerIni&)> change;
        bool serviceAddress;
        const char* problem;  // a part of the text; null: no problem
    };
    const std::vector<SetupCase> cases = {
        {"SMTP complete", [](TLoggerIni&) {}, false, nullptr},
        {"alerts off",
         [](TLoggerIni& i) {
             i.UseNotifications = false;
             i.EmailService = esZelm;
         },
         false, nullptr},
        {"service without address", [](TLoggerIni& i) { i.EmailService = esZelm; }, false, "MailServiceURL"},
        {"service with address", [](TLoggerIni& i) { i.EmailService = esZelm; }, true, nullptr},
        {"no SMTP server", [](TLoggerIni& i) { i.SMTPServer = QStringLiteral("  "); }, false, "SMTP server"},
        {"no SMTP user", [](TLoggerIni& i) { i.SMTPUsername.clear(); }, false, "SMTP user name"},
        {"no recipient", [](TLoggerIni& i) { i.EmailTo = QStringLiteral(" , "); }, false, "e-mail address"},
        {"service without address and no recipient",
         [](TLoggerIni& i) {
             i.EmailService = esZelm;
             i.EmailTo.clear();
         },
         false, "MailServiceURL"},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        TLoggerIni ini;
        ini.UseNotifications = true;
        ini.EmailService = esSMTP;
        ini.SMTPServer = QStringLiteral("mail.test.invalid");
        ini.SMTPUsername = QStringLiteral("logger");
        ini.EmailTo = QStringLiteral("desk@test.invalid");
        c.change(ini);
        TSystemSettings system;
        system.MailServiceUrl = c.serviceAddress ? "https://mail.test.invalid" : "";
        system.IniPath = "/etc/station/system.ini";
        const QString problem = AlertSetupProblem(ini, system);
        if (!c.problem) {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
            continue;
        }
        EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << problem.toStdString();
        if (ini.EmailService == esZelm) {
            EXPECT_TRUE(problem.contains(QStringLiteral("/etc/station/system.ini"))) << problem.toStdString();
        }
    }
}

}  // namespace

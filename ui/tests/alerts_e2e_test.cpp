// Silence alerts end to end: a sample-counter signal plays into a private PulseAudio null sink,
// quorvel records the sink's monitor with notifications on (SilenceSec 5) and mails through a
// local SMTP server with STARTTLS and a login, the server's certificate trusted through the
// system settings file. The player pauses for 8 s: one silence mail and "Detected silence"; it
// plays again: one audio mail and "Detected audio". With the mail server gone, the next silence
// gives "Error sending notification: …". All the while one file is recorded, and every piece of
// audio in it lies where its play time puts it: nothing was lost while mails were sent or failed.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "archive/qv_archive.h"
#include "audio/tests/capture_services.h"
#include "input/capture_backend.h"
#include "logger_program.h"
#include "mail_servers.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_counter_player.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::LoggerProgram;
using qv::testing::PulseCounterPlayer;
using qv::testing::PulseDaemon;
namespace mail = qv::alerts::testing;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kPhaseSpan = kRate * 1000;  // counter values of player k start at 1 + k × this

uint32_t frameValue(const int16_t* lr) {
    return static_cast<uint32_t>(static_cast<uint16_t>(lr[0])) |
           (static_cast<uint32_t>(static_cast<uint16_t>(lr[1])) << 16);
}

class AlertsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available() && mail::mailServersAvailable(),
                           "pulseaudio, /usr/bin/python3 with aiosmtpd or openssl missing");
        ASSERT_TRUE(pulse_.start());
        ASSERT_TRUE(logger_.ok());
        ASSERT_TRUE(cert_.make());
        ASSERT_TRUE(smtp_.start("logger", "secret", &cert_));
    }
    void TearDown() override {
        logger_.kill();
        players_.clear();
    }

    // Player k plays counter values from 1 + k × kPhaseSpan.
    void play() {
        const auto k = static_cast<uint32_t>(players_.size());
        players_.push_back(std::make_unique<PulseCounterPlayer>("rec_sink", kRate, 1 + k * kPhaseSpan, 500));
        ASSERT_TRUE(players_.back()->ok()) << players_.back()->error();
        ASSERT_TRUE(qv::testing::waitUntil([&] { return players_.back()->timed(); }, 10s));
    }
    void pause() { players_.back()->stop(); }

    bool waitForLog(const QString& What, int Count, int MaxMs) const { return logger_.waitForLog(What, Count, MaxMs); }
    bool waitForMails(size_t Count, std::chrono::milliseconds Limit) const {
        return qv::testing::waitUntil([&] { return smtp_.messages().size() >= Count; }, Limit);
    }

    PulseDaemon pulse_;
    QTemporaryDir tmp_;
    qv::archive::TArchive archive_;
    LoggerProgram logger_{tmp_.path()};
    mail::TestCertificate cert_;
    mail::SmtpServer smtp_;
    std::vector<std::unique_ptr<PulseCounterPlayer>> players_;
};

TEST_F(AlertsEndToEnd, OneMailPerSilenceAndPerReturnAndAFailedMailLosesNoAudio) {
    TLoggerIni ini(logger_.dataDir());
    ini.DevType = dtWasapi;
    ini.DevID = QStringLiteral(":defloopback");
    ini.DevName = ini.DevID;
    ini.SampleRate = kRate;
    ini.curencprs = BuildEncoderCommandLine(fmtFLAC, 0, 2);
    ini.SaveFolder = logger_.dataDir() + QStringLiteral("rec/");
    ini.SplitRecords = false;
    ini.Schedule = QString(168, QLatin1Char('1'));
    ini.SchedulerEnabled = true;
    ini.PreventSleep = false;
    ini.RecDeleteOld = false;
    ini.UseNotifications = true;
    ini.SilenceSec = 5;
    ini.EmailService = esSMTP;
    ini.SMTPServer = QStringLiteral("127.0.0.1");
    ini.SMTPPort = smtp_.port();
    ini.SMTPTLS = true;
    ini.SMTPUsername = QStringLiteral("logger");
    ini.SMTPPassword = QStringLiteral("secret");
    ini.EmailTo = QStringLiteral("station@test.invalid");
    ini.EmailFrom = QStringLiteral("logger@test.invalid");
    ASSERT_TRUE(ini.Save(true));
    // The test server's certificate is trusted through the system settings file.
    QDir().mkpath(QFileInfo(logger_.systemIni()).path());
    QFile system(logger_.systemIni());
    ASSERT_TRUE(system.open(QIODevice::WriteOnly));
    system.write("[System]\nMailCAFile=" + QByteArray::fromStdString(cert_.cert().string()) + "\n");
    system.close();

    play();
    QProcessEnvironment env;
    env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(pulse_.server()));
    ASSERT_TRUE(logger_.start({}, env));
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started\r\n"), 1, 20000)) << logger_.log().toStdString();
    std::this_thread::sleep_for(4s);

    // 8 s of silence: one mail after 5 s, none after.
    pause();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Detected silence\r\n"), 1, 9000)) << logger_.log().toStdString();
    ASSERT_TRUE(waitForMails(1, 5s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(smtp_.messages().size(), 1u);
    play();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Detected audio\r\n"), 1, 5000)) << logger_.log().toStdString();
    ASSERT_TRUE(waitForMails(2, 5s));
    std::this_thread::sleep_for(3s);

    // The mail server goes away; the next silence is still detected, its mail fails.
    smtp_.stop();
    pause();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Detected silence\r\n"), 2, 9000)) << logger_.log().toStdString();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Error sending notification: "), 1, 30000)) << logger_.log().toStdString();
    play();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Detected audio\r\n"), 2, 5000)) << logger_.log().toStdString();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(logger_.stop());

    const QString log = logger_.log();
    EXPECT_EQ(log.count(QStringLiteral("] Detected silence\r\n")), 2) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("] Detected audio\r\n")), 2) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("] Recording started")), 1) << log.toStdString();

    const std::vector<mail::fs::path> mails = smtp_.messages();
    ASSERT_EQ(mails.size(), 2u);
    const mail::ParsedMail silence = mail::parseMail(mails[0]), audio = mail::parseMail(mails[1]);
    ASSERT_TRUE(silence.ok && audio.ok) << silence.error << audio.error;
    EXPECT_EQ(silence.header(QStringLiteral("Subject")), QStringList{QStringLiteral("Quorvel - Silence")});
    EXPECT_EQ(audio.header(QStringLiteral("Subject")), QStringList{QStringLiteral("Quorvel - Silence")});
    EXPECT_TRUE(silence.body().startsWith(QStringLiteral("Silence detected at "))) << silence.body().toStdString();
    EXPECT_TRUE(audio.body().startsWith(QStringLiteral("Audio detected at "))) << audio.body().toStdString();
    EXPECT_EQ(silence.header(QStringLiteral("X-Test-TLS")), QStringList{QStringLiteral("True")});

    // One file; each stretch of audio in it lies where its play time puts it: the file's start
    // worked out from every stretch is the same moment.
    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_EQ(archive_.Items().size(), 1);
    const std::vector<int16_t> pcm = qv::testing::decodeFlacSamples(archive_.Items()[0].Filename);
    const size_t frames = pcm.size() / 2;
    std::vector<double> starts(players_.size(), std::nan(""));
    std::vector<size_t> audioFrames(players_.size(), 0);
    for (size_t f = 0; f < frames; ++f) {
        const uint32_t v = frameValue(&pcm[2 * f]);
        if (v == 0) continue;
        const size_t k = (v - 1) / kPhaseSpan;
        ASSERT_LT(k, players_.size()) << "frame " << f << " value " << v;
        // The middle of each stretch: away from the edges where a stream starts or stops.
        if (++audioFrames[k] == 2 * kRate)
            starts[k] = static_cast<double>(players_[k]->playedAtNs(v)) / 1e6 - static_cast<double>(f) * 1000.0 / kRate;
    }
    for (size_t k = 1; k < players_.size(); ++k) {
        std::printf("stretch %zu: %.1f s of audio, file start %+.2f ms from the first stretch's\n", k,
                    static_cast<double>(audioFrames[k]) / kRate, starts[k] - starts[0]);
        EXPECT_NEAR(starts[k], starts[0], 8.0) << "stretch " << k;
    }
}

}  // namespace

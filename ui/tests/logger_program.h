#pragma once
// A quorvel process for the end-to-end tests. It gets a program folder of its own (a copy of the
// built program beside a uid.ini, so its data folder is private), its data folder under a private
// XDG home (dataDir(), so TLoggerIni::Save(true) and TArchive::Load in the test use the same
// files), the offscreen platform, and optionally a clock that starts at a chosen
// UTC moment and then runs with the real one (libfaketime with a relative offset the test knows).

#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "input/capture_backend.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_wait.h"

namespace qv::testing {

inline const char* const kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

inline bool faketimeAvailable() { return QFileInfo::exists(QString::fromLatin1(kFaketimeLib)); }

// The event log file as text (it is written in UTF-16).
inline QString readEventLog(const QString& File) {
    QFile f(File);
    return f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
}

// A FLAC recording decoded to interleaved 16-bit samples (empty when flac fails).
inline std::vector<int16_t> decodeFlacSamples(const QString& File) {
    QProcess p;
    p.start(QStringLiteral("flac"),
            {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-c"), QStringLiteral("--force-raw-format"),
             QStringLiteral("--endian=little"), QStringLiteral("--sign=signed"), File});
    p.waitForFinished(60000);
    const QByteArray pcm = p.readAllStandardOutput();
    std::vector<int16_t> out(static_cast<size_t>(pcm.size()) / 2);
    if (!out.empty()) memcpy(out.data(), pcm.constData(), out.size() * 2);
    return out;
}

class LoggerProgram {
public:
    // Root: a private temporary folder that outlives this object.
    explicit LoggerProgram(const QString& Root) : root_(Root) {
        prog_ = root_ + QStringLiteral("/prog/");
        QDir().mkpath(prog_);
        // The launcher, both modules it may load and the stream decoder module.
        ok_ = true;
        for (const char* file : {"quorvel", "libquorvel_desktop.so", "libquorvel_headless.so", "libqv_ffmpeg.so"})
            ok_ = ok_ && QFile::copy(QStringLiteral(QV_BIN_DIR "/") + QLatin1String(file), prog_ + QLatin1String(file));
        QFile uid(prog_ + QStringLiteral("uid.ini"));
        ok_ = ok_ && uid.open(QIODevice::WriteOnly) && uid.write("[Settings]\r\nUID=e2e\r\n") > 0;
        dataDir_ = root_ + QStringLiteral("/xdg/Brindlework/Quorvel_e2e/");
        QDir().mkpath(dataDir_ + QStringLiteral("Log"));
    }
    ~LoggerProgram() { kill(); }
    LoggerProgram(const LoggerProgram&) = delete;
    LoggerProgram& operator=(const LoggerProgram&) = delete;

    bool ok() const { return ok_; }
    QString dataDir() const { return dataDir_; }
    // The program folder (ProgramDir of the program), ending in "/".
    QString programDir() const { return prog_; }
    // Puts the guard program beside the logger, where the logger looks for it.
    bool installGuard() {
        return QFile::copy(QStringLiteral(QV_BIN_DIR "/quorvel_guard"), prog_ + QStringLiteral("quorvel_guard"));
    }
    // Where the program's system settings file goes (XDG_CONFIG_HOME/Brindlework/system.ini).
    QString systemIni() const { return root_ + QStringLiteral("/config/Brindlework/system.ini"); }
    qint64 fakeOffsetSec() const { return fakeOffsetSec_; }
    QProcess& process() { return process_; }

    // The program runs without windows (`--headless`) and without any display variable.
    void setHeadless(bool On) { headless_ = On; }
    QString programPath() const { return prog_ + QStringLiteral("quorvel"); }
    // The environment start() gives the program (before its Extra).
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), root_ + QStringLiteral("/xdg"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root_ + QStringLiteral("/config"));
        if (headless_) {
            for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
                env.remove(QLatin1String(name));
        } else {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        return env;
    }

    // FakeStart: "yyyy-MM-dd HH:mm:ss" in UTC, or empty for the real clock. Extra: variables added
    // to (or replacing) the test's own environment. Args: the program's command line (after
    // "--headless" for a headless program).
    bool start(const QString& FakeStart = {}, const QProcessEnvironment& Extra = {}, const QStringList& Args = {}) {
        QProcessEnvironment env = environment();
        if (!FakeStart.isEmpty()) {
            const QDateTime start = QDateTime::fromString(FakeStart, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            const QDateTime target(start.date(), start.time(), Qt::UTC);
            fakeOffsetSec_ = QDateTime::currentDateTimeUtc().secsTo(target);
            env.insert(QStringLiteral("LD_PRELOAD"), QString::fromLatin1(kFaketimeLib));
            env.insert(QStringLiteral("FAKETIME"), QString::asprintf("%+lld", static_cast<long long>(fakeOffsetSec_)));
            env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
            env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        }
        env.insert(Extra);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(programPath(), (headless_ ? QStringList{QStringLiteral("--headless")} : QStringList{}) + Args);
        return process_.waitForStarted();
    }

    // The orderly close a station's shutdown sends: SIGTERM. True when the program ended normally
    // with status 0 within MaxMs.
    bool stop(int MaxMs = 60000) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        return process_.waitForFinished(MaxMs) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }
    void kill() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished();
    }

    QString log() const { return readEventLog(dataDir_ + QStringLiteral("Log.txt")); }
    // `quorvel --status` (with --json unless told) of this installation, started with Extra on top
    // of its environment: its exit status (-1: it did not end normally); what it printed goes to *Out.
    int runStatus(const QProcessEnvironment& Extra, QByteArray* Out, bool Json = true) const {
        QProcess p;
        QProcessEnvironment env = environment();
        env.insert(Extra);
        p.setProcessEnvironment(env);
        p.start(programPath(), Json ? QStringList{QStringLiteral("--status"), QStringLiteral("--json")}
                                    : QStringList{QStringLiteral("--status")});
        if (!p.waitForFinished(20000)) return -1;
        *Out = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    bool waitForLog(const QString& What, int Count, int MaxMs) const {
        return waitUntil([&] { return log().count(What) >= Count; }, std::chrono::milliseconds(MaxMs), {},
                         std::chrono::milliseconds(200));
    }
    // Seconds past the minute on the program's clock.
    int second() const { return QDateTime::currentDateTimeUtc().addSecs(fakeOffsetSec_).time().second(); }

private:
    QString root_;
    QString prog_;
    QString dataDir_;
    bool ok_ = false;
    bool headless_ = false;
    qint64 fakeOffsetSec_ = 0;
    QProcess process_;
};

// The FLAC recordings of a data folder (in its rec/ folder and below), oldest first: their names
// start with the time.
inline QStringList recordingsOf(const QString& DataDir) {
    QStringList files;
    QDirIterator it(DataDir + QStringLiteral("rec"), {QStringLiteral("*.flac")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    std::sort(files.begin(), files.end(),
              [](const QString& a, const QString& b) { return QFileInfo(a).fileName() < QFileInfo(b).fileName(); });
    return files;
}

// Settings that record the default output's monitor into FLAC (44.1 kHz stereo) in DataDir's rec/
// folder, a file every minute, every hour marked, nothing deleted, no sleep lock.
inline TLoggerIni minuteFilesSettings(const QString& DataDir) {
    TLoggerIni ini(DataDir);
    ini.DevType = dtWasapi;
    ini.DevID = QStringLiteral(":defloopback");
    ini.DevName = ini.DevID;
    ini.SampleRate = 44100;
    ini.curencprs = BuildEncoderCommandLine(fmtFLAC, 0, 2);
    ini.SaveFolder = DataDir + QStringLiteral("rec/");
    ini.SplitRecords = true;
    ini.iSplitMin = 1;
    ini.Schedule = QString(168, QLatin1Char('1'));
    ini.SchedulerEnabled = true;
    ini.PreventSleep = false;
    ini.RecDeleteOld = false;
    return ini;
}

// What a program started with Env needs to use the private PulseAudio daemon at Server as a
// service's user would: a runtime folder of its own (0700, under Root) and a client
// configuration that never starts a daemon of its own.
inline void usePrivatePulse(QProcessEnvironment& Env, const QString& Root, const std::string& Server) {
    QDir().mkpath(Root + QStringLiteral("/run"));
    QFile::setPermissions(Root + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Root + QStringLiteral("/run"));
    Env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(Server));
    QFile conf(Root + QStringLiteral("/client.conf"));
    if (conf.open(QIODevice::WriteOnly)) conf.write("autospawn = no\n");
    Env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), conf.fileName());
}

}  // namespace qv::testing

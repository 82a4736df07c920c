// `quorvel --export` run as a person runs it, on an installation of its own (a copy of the program
// beside a uid.ini, its data folder under a private XDG home, recordings and index in it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "export_fixture.h"

using namespace qv::exporting::testing;

namespace {

// Runs the built program's --export command as a user would, on a private installation in a
// temporary folder holding 8000 Hz counter recordings and their index. Installation copies the
// binaries beside a uid.ini and points the fixture's data folder under a private XDG home. It then
// spawns the copy with a trimmed environment, collects standard output and error in one file, and
// reads the child's peak memory from wait4. Each ProgramCase is one parameterized run checked for
// exit code, message and, when a file is written, every exported frame; a second test compares
// peak memory for a short and a long range.
struct ProgramCase {
    const char* name;
    QStringList args;  // after --export; OUT stands for the output file
    bool deleteMiddle;
    int exitCode;
    const char* says;  // on standard error (or standard output for exit code 0)
};

// A copy of the program beside a uid.ini, its data folder under a private XDG home (the instance
// rule: XDG_DATA_HOME/Brindlework/Quorvel_<uid>/), with counter recordings and their index there.
class Installation {
public:
    // At 8000 frames a second one minute is 480000 frames, so three minutes of counter stay within
    // its low 16 bits plus a few high ones.
    static constexpr int kRate = 8000;

    explicit Installation(const QString& root) : root_(root), prog_(root + QStringLiteral("/prog/")), rec_(root) {
        QDir().mkpath(prog_);
        for (const char* file : {"quorvel", "libquorvel_headless.so", "libqv_ffmpeg.so"})
            ok_ = ok_ && QFile::copy(QStringLiteral(QV_BIN_DIR "/") + QLatin1String(file), prog_ + QLatin1String(file));
        QFile uid(prog_ + QStringLiteral("uid.ini"));
        ok_ = ok_ && uid.open(QIODevice::WriteOnly) && uid.write("[Settings]\r\nUID=export\r\n") > 0;
        // The folder name follows the instance rule with the UID "export" written into uid.ini
        // just above.
        rec_.useDataDir(root_ + QStringLiteral("/xdg/Brindlework/Quorvel_export/"));
    }
    bool ok() const { return ok_; }
    Recordings& recordings() { return rec_; }

    struct Run {
        int exitCode = -1;  // -1: did not end normally
        QString said;       // standard output and standard error
        long peakKb = 0;    // the process's peak resident memory
    };
    // Runs `quorvel args…` to its end (wait4 gives its own peak memory).
    Run run(const QStringList& args) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), root_ + QStringLiteral("/xdg"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root_ + QStringLiteral("/config"));
        // Display variables and QUORVEL_UID are dropped from the inherited environment, so the run
        // sees only the installation set up here and needs no display.
        env.remove(QStringLiteral("QUORVEL_UID"));
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(QLatin1String(name));
        std::vector<std::string> words{QString(prog_ + QStringLiteral("quorvel")).toStdString()}, vars;
        for (const QString& a : args) words.push_back(a.toStdString());
        for (const QString& v : env.toStringList()) vars.push_back(v.toStdString());
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        for (auto& v : vars) envp.push_back(v.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const std::string log = QString(root_ + QStringLiteral("/said.txt")).toStdString();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard output is opened on the log first and standard error is then duplicated from
        // it; this order puts both streams in one file, in the order they were written.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        Run r;
        pid_t pid = -1;
        // posix_spawn is used instead of QProcess so that the pid can be passed to wait4, which
        // returns the child's own resource usage. If the spawn fails, exitCode stays -1.
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return r;
        int status = 0;
        rusage ru{};
        // wait4 is retried when a signal interrupts it; otherwise status and ru would be read
        // before the child had ended.
        while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        // On Linux ru_maxrss is reported in kilobytes, which is the unit of peakKb.
        r.peakKb = ru.ru_maxrss;
        QFile f(QString::fromStdString(log));
        if (f.open(QIODevice::ReadOnly)) r.said = QString::fromUtf8(f.readAll());
        return r;
    }

private:
    QString root_;
    QString prog_;
    Recordings rec_;
    bool ok_ = true;
};

class ExportProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ExportProgram, ExitsWithItsCodeAndSaysWhy) {
    const ProgramCase c = GetParam();
    QTemporaryDir root;
    Installation inst(root.path());
    ASSERT_TRUE(inst.ok());
    Recordings& rec = inst.recordings();
    constexpr int rate = Installation::kRate;
    ASSERT_TRUE(rec.record(at("14:22:00"), 3, rate));
    ASSERT_TRUE(rec.saveIndex());
    if (c.deleteMiddle) {
        ASSERT_TRUE(QFile::remove(rec.items()[1].Filename));
    }

    const QString out = root.path() + QStringLiteral("/out dir/range.wav");
    QDir().mkpath(QFileInfo(out).absolutePath());
    QStringList args{QStringLiteral("--export")};
    // The output path contains a space ("out dir"), and it still reaches the program as a single
    // argv word.
    for (const QString& a : c.args) args << (a == QStringLiteral("OUT") ? out : a);
    const Installation::Run p = inst.run(args);
    EXPECT_EQ(p.exitCode, c.exitCode) << p.said.toStdString();
    EXPECT_TRUE(p.said.contains(QLatin1String(c.says))) << p.said.toStdString();
    // The deleted_file case exits with 2 but still writes an export, so its samples are checked
    // like those of a successful run.
    if (c.exitCode == 0 || c.deleteMiddle) {
        // From 14:22:30.5 to 14:24:10: the recorded frames, the missing minute left out.
        const std::vector<int16_t> s = readWav(out);
        // The recordings start at 14:22:00, so 14:22:30.5 is frame 30·8000+4000 = 244000. The
        // range runs to 14:24:10, which is 99.5 s or 796000 frames.
        const int64_t first = 30 * rate + rate / 2;
        const int64_t count = 100 * rate - rate / 2;
        if (c.deleteMiddle) {
            ASSERT_EQ(static_cast<int64_t>(s.size()), 2 * (count - 60 * rate));
            for (int64_t i = 0; i < count - 60 * rate; ++i) {
                // The first 236000 output frames run up to 14:23:00 (frame 480000). From there the
                // missing minute's 480000 frames are skipped, so output frame 236000 holds frame
                // 960000, and 316000 frames are written in all.
                const int64_t n = i < 30 * rate - rate / 2 ? first + i : first + i + 60 * rate;
                ASSERT_EQ(counterOf(s[static_cast<size_t>(2 * i)], s[static_cast<size_t>(2 * i + 1)]), n) << i;
            }
        } else {
            ASSERT_EQ(static_cast<int64_t>(s.size()), 2 * count);
            for (int64_t i = 0; i < count; ++i)
                ASSERT_EQ(counterOf(s[static_cast<size_t>(2 * i)], s[static_cast<size_t>(2 * i + 1)]), first + i) << i;
        }
        EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral(".txt")));
    } else {
        // Every other failing case must leave no output file behind.
        EXPECT_FALSE(QFileInfo::exists(out));
    }
}

// The 99.5 s between these instants is the figure the "done" case expects in "Exported 99.500 s".
const QString kFrom = QStringLiteral("2026-03-03 14:22:30.5");
const QString kTo = QStringLiteral("2026-03-03 14:24:10");

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportProgram,
    ::testing::Values(
        ProgramCase{"done", {kFrom, kTo, QStringLiteral("OUT")}, false, 0, "Exported 99.500 s"},
        ProgramCase{"deleted_file", {kFrom, kTo, QStringLiteral("OUT")}, true, 2, "missing"},
        ProgramCase{"reversed", {kTo, kFrom, QStringLiteral("OUT")}, false, 1, "not after its start"},
        ProgramCase{
            "no_audio",
            {QStringLiteral("2026-03-04 10:00:00"), QStringLiteral("2026-03-04 10:01:00"), QStringLiteral("OUT")},
            false,
            1,
            "Nothing was recorded"},
        ProgramCase{
            "unwritable", {kFrom, kTo, QStringLiteral("/nonexistent-folder/range.wav")}, false, 4, "cannot be written"},
        ProgramCase{"not_a_time", {QStringLiteral("yesterday"), kTo, QStringLiteral("OUT")}, false, 1, "Not a time"},
        ProgramCase{"bad_format",
                    {kFrom, kTo, QStringLiteral("OUT"), QStringLiteral("--format"), QStringLiteral("xyz")},
                    false,
                    1,
                    "Unknown export format"}),
    [](const auto& param) { return std::string(param.param.name); });

// The export streams: forty minutes take no more memory than two (a held range would add 76 MB).
TEST(ExportProgramMemory, DoesNotGrowWithTheRange) {
    QTemporaryDir root;
    Installation inst(root.path());
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.recordings().record(at("14:00:00"), 40, Installation::kRate));
    ASSERT_TRUE(inst.recordings().saveIndex());
    const auto peak = [&](const char* to) {
        const Installation::Run r =
            inst.run({QStringLiteral("--export"), QStringLiteral("2026-03-03 14:00:00"),
                      QStringLiteral("2026-03-03 ") + QLatin1String(to), root.path() + QStringLiteral("/out.wav")});
        EXPECT_EQ(r.exitCode, 0) << r.said.toStdString();
        return r.peakKb;
    };
    const long shortRange = peak("14:02:00");
    const long longRange = peak("14:40:00");
    std::printf("peak memory: 2 minutes %ld kB, 40 minutes %ld kB\n", shortRange, longRange);
    EXPECT_GT(shortRange, 0);
    // Holding forty minutes of 8000 Hz stereo 16-bit audio would take 40·60·8000·4 = 76.8 MB. The
    // long range may therefore exceed the short one by at most 8 MB.
    EXPECT_LT(longRange, shortRange + 8 * 1024);
}

}  // namespace

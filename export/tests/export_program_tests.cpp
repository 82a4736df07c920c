// `quorvel --export` run as a person runs it, on an installation of its own (a copy of the program
// beside a uid.ini, its data folder under a private XDG home, recordings and index in it).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "export_fixture.h"

using namespace qv::exporting::testing;

namespace {

struct ProgramCase {
    const char* name;
    QStringList args;  // after --export; OUT stands for the output file
    bool deleteMiddle;
    int exitCode;
    const char* says;  // on standard error (or standard output for exit code 0)
};

class ExportProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ExportProgram, ExitsWithItsCodeAndSaysWhy) {
    const ProgramCase c = GetParam();
    QTemporaryDir root;
    const QString prog = root.path() + QStringLiteral("/prog/");
    QDir().mkpath(prog);
    for (const char* file : {"quorvel", "libquorvel_headless.so", "libqv_ffmpeg.so"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(QV_BIN_DIR "/") + QLatin1String(file), prog + QLatin1String(file)));
    QFile uid(prog + QStringLiteral("uid.ini"));
    ASSERT_TRUE(uid.open(QIODevice::WriteOnly) && uid.write("[Settings]\r\nUID=export\r\n") > 0);
    uid.close();
    // The program's data folder by the instance rule: XDG_DATA_HOME/Brindlework/Quorvel_<uid>/.
    Recordings rec(root.path());
    DataDir = root.path() + QStringLiteral("/xdg/Brindlework/Quorvel_export/");
    QDir().mkpath(DataDir + QStringLiteral("Log"));
    LoggerIni->SaveFolder = DataDir + QStringLiteral("rec/");
    constexpr int rate = 8000;
    ASSERT_TRUE(rec.record(at("14:22:00"), 3, rate));
    ASSERT_TRUE(rec.saveIndex());
    if (c.deleteMiddle) {
        ASSERT_TRUE(QFile::remove(rec.items()[1].Filename));
    }

    const QString out = root.path() + QStringLiteral("/out dir/range.wav");
    QDir().mkpath(QFileInfo(out).absolutePath());
    QStringList args{QStringLiteral("--export")};
    for (const QString& a : c.args) args << (a == QStringLiteral("OUT") ? out : a);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.path() + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.path() + QStringLiteral("/config"));
    env.remove(QStringLiteral("QUORVEL_UID"));
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(QLatin1String(name));
    p.setProcessEnvironment(env);
    p.start(prog + QStringLiteral("quorvel"), args);
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString said = QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.exitCode) << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String(c.says))) << said.toStdString();
    if (c.exitCode == 0 || c.deleteMiddle) {
        // From 14:22:30.5 to 14:24:10: the recorded frames, the missing minute left out.
        const std::vector<int16_t> s = readWav(out);
        const int64_t first = 30 * rate + rate / 2;
        const int64_t count = 100 * rate - rate / 2;
        if (c.deleteMiddle) {
            ASSERT_EQ(static_cast<int64_t>(s.size()), 2 * (count - 60 * rate));
            for (int64_t i = 0; i < count - 60 * rate; ++i) {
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
        EXPECT_FALSE(QFileInfo::exists(out));
    }
}

const QString kFrom = QStringLiteral("2026-03-03 14:22:30.500");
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
        ProgramCase{"not_a_time", {QStringLiteral("yesterday"), kTo, QStringLiteral("OUT")}, false, 1, "Not a time"},
        ProgramCase{"bad_format",
                    {kFrom, kTo, QStringLiteral("OUT"), QStringLiteral("--format"), QStringLiteral("xyz")},
                    false,
                    1,
                    "Unknown export format"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace

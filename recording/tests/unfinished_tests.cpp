// Files a logger left without a length (it was killed while recording): measured at the next
// start and entered in the index; what is not audio keeps its length 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "archive/qv_archive.h"
#include "recording/qv_unfinished.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_require.h"

namespace {

struct UnfinishedCase {
    const char* name;
    const char* ffmpegOutput;  // how ffmpeg writes 3 s of a tone; "" for a file that is not audio
    int expectedLength;
};

class UnfinishedRecording : public ::testing::TestWithParam<UnfinishedCase> {
protected:
    void SetUp() override {
        ffprobe_ = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        QV_REQUIRE_OR_SKIP(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() && !ffprobe_.isEmpty(),
                           "ffmpeg or ffprobe missing");
        DataDir = tmp_.path() + QStringLiteral("/data/");
        QDir().mkpath(DataDir + QStringLiteral("Log"));
    }

    QTemporaryDir tmp_;
    QString DataDir;
    QString ffprobe_;
    qv::archive::TArchive archive_;
};

TEST_P(UnfinishedRecording, LengthIsMeasuredAndSaved) {
    const UnfinishedCase c = GetParam();
    const QString file = tmp_.path() + QStringLiteral("/20260101-000000.flac");
    if (QByteArray(c.ffmpegOutput).isEmpty()) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    } else {
        // "pipe": written to a pipe, as an encoder that cannot seek back leaves a FLAC header
        // without its total.
        const QString cmd =
            QStringLiteral("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -c:a flac %1")
                .arg(QString::fromLatin1(c.ffmpegOutput).arg(file));
        ASSERT_EQ(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), cmd}), 0);
    }
    TArchiveItem done;
    done.DT = 46000.0;
    done.Length = 1800;
    done.Filename = tmp_.path() + QStringLiteral("/older.flac");
    TArchiveItem unfinished;
    unfinished.DT = 46000.5;
    unfinished.Filename = file;
    archive_.Items() = {done, unfinished};

    const QStringList found = qv::recording::UnfinishedRecordings(archive_);
    EXPECT_EQ(found, QStringList{file});
    QList<qv::recording::TMeasuredFile> measured;
    for (const QString& f : found)
        if (const auto seconds = qv::recording::MeasureRecordingSeconds(ffprobe_, f)) measured.append({f, *seconds});
    EXPECT_EQ(qv::recording::CompleteUnfinishedRecordings(archive_, measured, DataDir), c.expectedLength > 0 ? 1 : 0);
    EXPECT_EQ(archive_.Items()[1].Length, c.expectedLength);
    EXPECT_EQ(archive_.Items()[0].Length, 1800);
    // What the next start reads.
    archive_.Items().clear();
    ASSERT_EQ(archive_.Load(DataDir), c.expectedLength > 0);
    if (c.expectedLength > 0) {
        EXPECT_EQ(archive_.Items().value(1).Length, c.expectedLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Recording, UnfinishedRecording,
                         ::testing::Values(UnfinishedCase{"Seekable", "-y %1", 3},
                                           UnfinishedCase{"Piped", "-f flac pipe:1 > %1", 3},
                                           UnfinishedCase{"NotAudio", "", 0}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

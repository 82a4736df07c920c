// The installed encoders, started from the built command lines without a shell, turn raw s16le on
// their standard input into files that decode back to the same length and channel count.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <tuple>

#include "qv_formats.h"
#include "qv_settings.h"
#include "run_program.h"

namespace {

constexpr double kSeconds = 1.5;

// Interleaved s16le: a 440 Hz tone on the left (or only) channel, 660 Hz quieter on the right.
QByteArray makeTone(int rate, int channels) {
    const int frames = static_cast<int>(std::lround(rate * kSeconds));
    QByteArray out(frames * channels * 2, Qt::Uninitialized);
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double f = c == 0 ? 440.0 : 660.0;
            const double a = c == 0 ? 0.5 : 0.25;
            const auto v = static_cast<int16_t>(std::lround(a * 32767 * std::sin(2 * std::numbers::pi * f * i / rate)));
            *p++ = static_cast<uint8_t>(v & 0xff);
            *p++ = static_cast<uint8_t>((v >> 8) & 0xff);
        }
    }
    return out;
}

using qv::settings::test::ProcResult;
using qv::settings::test::run;

struct Decoded {
    int channels = 0;
    int rate = 0;
    QByteArray pcm;  // s16le at the file's own rate and channels
    QString problem;
    double seconds() const { return channels && rate ? double(pcm.size()) / (2.0 * channels * rate) : 0; }
    double rms() const {
        const auto* s = reinterpret_cast<const int16_t*>(pcm.constData());
        const qsizetype n = pcm.size() / 2;
        double sum = 0;
        for (qsizetype i = 0; i < n; ++i) sum += double(s[i]) * s[i];
        return n ? std::sqrt(sum / n) : 0;
    }
};

// Reads a recording back with ffprobe and ffmpeg.
Decoded decode(const QString& file) {
    Decoded d;
    const std::string in = "file:" + file.toStdString();
    const ProcResult probe =
        run({QStandardPaths::findExecutable(QStringLiteral("ffprobe")).toStdString(), "-v", "error", "-select_streams",
             "a:0", "-show_entries", "stream=channels,sample_rate", "-of", "default=noprint_wrappers=1", in});
    for (const QByteArray& line : probe.out.split('\n')) {
        if (line.startsWith("channels=")) d.channels = line.mid(9).toInt();
        if (line.startsWith("sample_rate=")) d.rate = line.mid(12).toInt();
    }
    const ProcResult dec = run({QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).toStdString(), "-v", "error",
                                "-nostdin", "-i", in, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    d.pcm = dec.out;
    if (probe.exitCode != 0 || dec.exitCode != 0 || !dec.err.trimmed().isEmpty())
        d.problem = QString::fromUtf8(probe.err + dec.err);
    return d;
}

class FormatsEncoders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        programDir_ = tmp_.path() + QStringLiteral("/prog/");  // no Plugins folder: the encoders come from PATH
        outDir_ = tmp_.path() + QStringLiteral("/rec dir");
        ASSERT_TRUE(QDir().mkpath(outDir_));
        for (const char* tool : {"lame", "oggenc", "ffmpeg", "ffprobe", "flac", "opusenc"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                << tool << " must be installed";
    }

    // Encodes kSeconds of tone with the command line; returns the file's path ("" on failure).
    QString encode(const QString& commandLine, const QString& fileName, int rate, int inputChannels,
                   QByteArray* input = nullptr) {
        const QString path = outDir_ + QLatin1Char('/') + fileName;
        const auto cmd = qv::formats::prepareEncoderCommand(commandLine, path, rate, programDir_);
        EXPECT_FALSE(cmd.argv.empty()) << cmd.error.toStdString();
        if (cmd.argv.empty()) return {};
        const QByteArray pcm = makeTone(rate, inputChannels);
        if (input) *input = pcm;
        const ProcResult r = run(cmd.argv, pcm);
        EXPECT_TRUE(r.started) << cmd.argv[0];
        EXPECT_EQ(r.exitCode, 0) << commandLine.toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
        return path;
    }

    QTemporaryDir tmp_;
    QString programDir_;
    QString outDir_;
};

// Format, bitrate (the AAC rows cover HE v2, HE with cutoff and ffmpeg's own AAC), channels.
class FormatsEncodersEach : public FormatsEncoders,
                            public ::testing::WithParamInterface<std::tuple<std::tuple<int, int>, int>> {};

TEST_P(FormatsEncodersEach, RoundTrip44100) {
    const auto [fb, channels] = GetParam();
    const auto [format, bitrate] = fb;
    const QString line = BuildEncoderCommandLine(format, bitrate, channels);
    TCodecParams params;
    const QString ext = qv::formats::parseCommandLine(line, params);
    const int inCh = qv::formats::inputChannels(params);

    // A name a shell would mangle: it has to arrive as it is, and nothing else may appear.
    const QString name = QStringLiteral("rec \"1\" $(touch pwned); `id` 'q' & x.") + ext;
    QByteArray input;
    const QString path = encode(line, name, 44100, inCh, &input);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QDir(outDir_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{name});

    const Decoded d = decode(path);
    EXPECT_TRUE(d.problem.isEmpty()) << d.problem.toStdString();
    EXPECT_EQ(d.channels, channels);
    EXPECT_NEAR(d.seconds(), kSeconds, 0.1) << "rate " << d.rate;
    EXPECT_GT(d.rms(), 2000.0);
    if (format == 3) {
        EXPECT_TRUE(d.pcm == input) << "FLAC must give back the input exactly";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatsEncodersEach,
                         ::testing::Combine(::testing::Values(std::make_tuple(0, 64), std::make_tuple(1, 96),
                                                              std::make_tuple(2, 48), std::make_tuple(2, 96),
                                                              std::make_tuple(2, 128), std::make_tuple(3, 64),
                                                              std::make_tuple(4, 32), std::make_tuple(4, 64)),
                                            ::testing::Values(1, 2)));

// lame takes -s as the input rate: a rounded kHz value would make it resample (22.1 for 22050 Hz
// gives 24 kHz output, 0.23 % fast). The decoded file must have the input's rate and length.
class FormatsLameRate : public FormatsEncoders, public ::testing::WithParamInterface<int> {};

TEST_P(FormatsLameRate, ExactRate) {
    const int rate = GetParam();
    QByteArray input;
    const QString path = encode(BuildEncoderCommandLine(fmtMP3, 64, 1), QStringLiteral("a.mp3"), rate, 2, &input);
    ASSERT_FALSE(path.isEmpty());
    const Decoded d = decode(path);
    EXPECT_EQ(d.rate, rate);
    ASSERT_EQ(d.channels, 1);
    EXPECT_NEAR(d.pcm.size() / 2, input.size() / 4, 2) << "decoded frames";
}

INSTANTIATE_TEST_SUITE_P(Rates, FormatsLameRate, ::testing::Values(8000, 11025, 22050, 44100, 48000));

}  // namespace

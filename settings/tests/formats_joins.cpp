// The joins between consecutive recording files. The recorder cuts the PCM sample-exactly and
// starts one encoder process per file; played back to back by a decoder that honours what each
// file declares about encoder delay and padding (ffmpeg: the LAME tag, Opus pre-skip and end
// trimming, Vorbis granule positions), the files should give the signal back with no samples lost
// or inserted at the joins. Each case cuts one signal into three pieces at positions that are no
// codec's frame boundary, encodes them with the built command line, decodes every file on its own,
// locates each piece's content by matching it against the signal, and prints per join the
// samples inserted and the largest error around the join.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "qv_formats.h"
#include "qv_settings.h"
#include "run_program.h"
#include "testsupport/qv_require.h"

namespace {

using Pcm = std::vector<int16_t>;  // interleaved stereo

constexpr int kChannels = 2;
// Piece lengths in frames: about two seconds each, none a multiple of 576, 960, 1024, 1152, 2048
// or 4096, and not the same remainder twice.
constexpr int kPieces[] = {90001, 87037, 89531};

// Non-harmonic tones on each channel (different sets) and a slow chirp: a signal in which every
// position is unique, so that matching a window of decoded output finds where it came from.
Pcm makeSignal(int rate, int frames) {
    static const double kTones[kChannels][4] = {{97.3, 311.7, 1234.5, 2718.3}, {131.1, 523.9, 1777.7, 4141.4}};
    Pcm s(static_cast<size_t>(frames) * kChannels);
    const double seconds = double(frames) / rate;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        for (int c = 0; c < kChannels; ++c) {
            double v = 0;
            for (double f : kTones[c]) v += 0.1 * std::sin(2 * std::numbers::pi * f * t + c);
            const double f0 = c == 0 ? 150.0 : 220.0, f1 = c == 0 ? 3000.0 : 2500.0;
            v += 0.2 * std::sin(2 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds)));
            s[static_cast<size_t>(i) * kChannels + c] = static_cast<int16_t>(std::lround(v * 32767));
        }
    }
    return s;
}

QByteArray toBytes(const Pcm& p, size_t frameFrom, size_t frames) {
    QByteArray b(static_cast<qsizetype>(frames * kChannels * 2), Qt::Uninitialized);
    auto* o = reinterpret_cast<uint8_t*>(b.data());
    for (size_t i = frameFrom * kChannels; i < (frameFrom + frames) * kChannels; ++i) {
        *o++ = static_cast<uint8_t>(p[i] & 0xff);
        *o++ = static_cast<uint8_t>((p[i] >> 8) & 0xff);
    }
    return b;
}

Pcm fromBytes(const QByteArray& b) {
    Pcm p(static_cast<size_t>(b.size() / 2));
    const auto* s = reinterpret_cast<const uint8_t*>(b.constData());
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int16_t>(s[2 * i] | (s[2 * i + 1] << 8));
    return p;
}

using qv::settings::test::ProcResult;
using qv::settings::test::run;

// Offset o (frames) at which decoded[t] best matches signal[t - o] over the window
// [from, from + length) of decoded, searched in [expect - radius, expect + radius].
int locate(const Pcm& decoded, const Pcm& signal, int from, int length, int expect, int radius) {
    const int frames = static_cast<int>(signal.size() / kChannels);
    double best = std::numeric_limits<double>::max();
    int bestO = expect;
    for (int o = expect - radius; o <= expect + radius; ++o) {
        if (from - o < 0 || from - o + length > frames) continue;
        double ssd = 0;
        const int16_t* d = decoded.data() + static_cast<size_t>(from) * kChannels;
        const int16_t* s = signal.data() + static_cast<size_t>(from - o) * kChannels;
        for (int i = 0; i < length * kChannels && ssd < best; ++i) {
            const double e = double(d[i]) - s[i];
            ssd += e * e;
        }
        if (ssd < best) {
            best = ssd;
            bestO = o;
        }
    }
    return bestO;
}

// Largest |signal[u] - decoded[u + o]| for u in [from, to), o = before below split, after from it:
// how well each signal sample is given back where it was found, inserted samples left out.
int maxError(const Pcm& decoded, const Pcm& signal, int from, int to, int split, int before, int after) {
    const int decodedFrames = static_cast<int>(decoded.size() / kChannels);
    int worst = 0;
    for (int u = from; u < to; ++u) {
        const int t = u + (u < split ? before : after);
        if (t < 0 || t >= decodedFrames) continue;
        for (int c = 0; c < kChannels; ++c)
            worst = std::max(worst, std::abs(decoded[static_cast<size_t>(t) * kChannels + c] -
                                             signal[static_cast<size_t>(u) * kChannels + c]));
    }
    return worst;
}

uint32_t readLe(const QByteArray& b, qsizetype at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// What a file declares for trimming, as text for the log; "" when it declares nothing known.
// MP3: the LAME tag after the Xing/Info header of the first frame (12-bit delay and padding,
// 21 bytes after "LAME"). Ogg: the granule position of the last page (Vorbis: samples; Opus:
// 48 kHz samples including pre-skip) and, for Opus, the pre-skip of the OpusHead packet.
QString declared(const QByteArray& f, int format) {
    if (format == fmtMP3) {
        const qsizetype xing = std::max(f.indexOf("Xing"), f.indexOf("Info"));
        const qsizetype lame = xing >= 0 && xing < 64 ? f.indexOf("LAME", xing) : -1;
        if (lame < 0 || lame > 200 || lame + 24 > f.size()) return {};
        const uint32_t d = static_cast<uint8_t>(f[lame + 21]) << 16 | static_cast<uint8_t>(f[lame + 22]) << 8 |
                           static_cast<uint8_t>(f[lame + 23]);
        return QStringLiteral("LAME tag delay %1 padding %2").arg(d >> 12).arg(d & 0xfff);
    }
    if (format == fmtOGG || format == fmtOPUS) {
        const qsizetype last = f.lastIndexOf("OggS");
        if (last < 0 || last + 14 > f.size()) return {};
        QString s = QStringLiteral("final granule %1").arg(readLe(f, last + 6, 4));
        const qsizetype head = f.indexOf("OpusHead");
        if (head >= 0) s += QStringLiteral(" pre-skip %1").arg(readLe(f, head + 10, 2));
        return s;
    }
    return {};
}

struct JoinCase {
    const char* name;
    int format;
    int bitrate;
    int rate;
    const char* encoder;
    // What the files reach (frames; error relative to the signal's peak). A file's extra samples
    // are inserted at the join after it, so they are also the offset the next piece moves by.
    int lengthMin, lengthMax;  // decoded file minus its piece
    int firstOffset;           // where the first piece's content starts in its file
    double joinError;          // largest error within kErrorSpan frames of a join
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

constexpr int kErrorSpan = 2048;  // frames either side of a join
constexpr int kWindow = 4096;     // frames matched to locate content
constexpr int kGuard = 2048;      // frames between the join and a matching window
constexpr int kRadius = 2048;     // frames searched either side of the expected offset

class FormatJoins : public ::testing::TestWithParam<JoinCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        programDir_ = tmp_.path() + QStringLiteral("/prog/");  // no Plugins folder: the encoders come from PATH
        for (const char* tool : {GetParam().encoder, "ffmpeg"})
            QV_REQUIRE_OR_SKIP(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                               std::string(tool) + " is not installed");
    }

    QTemporaryDir tmp_;
    QString programDir_;
};

TEST_P(FormatJoins, ConsecutiveFilesPlayBackToBack) {
    const JoinCase& c = GetParam();
    const QString line = BuildEncoderCommandLine(c.format, c.bitrate, kChannels);
    TCodecParams params;
    const QString ext = qv::formats::parseCommandLine(line, params);
    ASSERT_EQ(qv::formats::inputChannels(params), kChannels);

    int total = 0;
    for (int n : kPieces) total += n;
    const Pcm signal = makeSignal(c.rate, total);
    int peak = 0;
    for (int16_t v : signal) peak = std::max(peak, std::abs(int(v)));

    const std::string ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).toStdString();
    Pcm decoded;             // the files back to back
    std::vector<int> joins;  // frame in decoded where each file after the first begins
    std::vector<int> lengthDelta;
    int at = 0;
    for (size_t k = 0; k < std::size(kPieces); ++k) {
        const QString path = tmp_.path() + QStringLiteral("/piece%1.").arg(k) + ext;
        const auto cmd = qv::formats::prepareEncoderCommand(line, path, c.rate, programDir_);
        ASSERT_FALSE(cmd.argv.empty()) << cmd.error.toStdString();
        const ProcResult enc = run(cmd.argv, toBytes(signal, at, kPieces[k]));
        ASSERT_EQ(enc.exitCode, 0) << line.toStdString() << "\n" << enc.err.toStdString();
        at += kPieces[k];

        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString decl = declared(f.readAll(), c.format);
        if (c.format == fmtMP3) {
            EXPECT_FALSE(decl.isEmpty()) << "no LAME tag with delay and padding";
        }

        const ProcResult dec = run({ffmpeg, "-v", "error", "-nostdin", "-i", "file:" + path.toStdString(), "-f",
                                    "s16le", "-ac", "2", "-ar", std::to_string(c.rate), "-"});
        ASSERT_EQ(dec.exitCode, 0) << dec.err.toStdString();
        const Pcm d = fromBytes(dec.out);
        lengthDelta.push_back(static_cast<int>(d.size() / kChannels) - kPieces[k]);
        if (k > 0) joins.push_back(static_cast<int>(decoded.size() / kChannels));
        decoded.insert(decoded.end(), d.begin(), d.end());
        std::printf("[ joins    ] %s file %zu: %d frames, decoded %+d%s%s\n", c.name, k, kPieces[k], lengthDelta.back(),
                    decl.isEmpty() ? "" : ", ", qPrintable(decl));
    }

    if (c.format == fmtFLAC) {
        EXPECT_TRUE(decoded == signal) << "FLAC must give the signal back exactly";
    }

    const int firstOffset = locate(decoded, signal, kGuard, kWindow, 0, kRadius);
    EXPECT_EQ(firstOffset, c.firstOffset) << "first file's leading samples";
    int expected = 0;  // offset of the content before a join if every extra sample came at the file's end
    int cut = 0;       // the join in the signal
    for (size_t j = 0; j < joins.size(); ++j) {
        const int p = joins[j];
        cut += kPieces[j];
        const int before = locate(decoded, signal, p - kGuard - kWindow, kWindow, expected + c.firstOffset, kRadius);
        expected += lengthDelta[j];
        const int after = locate(decoded, signal, p + kGuard, kWindow, expected + c.firstOffset, kRadius);
        const double errorBefore = double(maxError(decoded, signal, cut - kErrorSpan, cut, cut, before, after)) / peak;
        const double errorAfter = double(maxError(decoded, signal, cut, cut + kErrorSpan, cut, before, after)) / peak;
        // The same codec away from any join: the middle of the piece before the join.
        const int mid = cut - kPieces[j] / 2;
        const double errorMid =
            double(maxError(decoded, signal, mid - kErrorSpan, mid + kErrorSpan, mid, before, before)) / peak;
        std::printf(
            "[ joins    ] %s join %zu: offset %d -> %d, %+d samples; max error in the %d samples before the join "
            "%.4f, after %.4f (mid-file %.4f) of peak\n",
            c.name, j + 1, before, after, after - before, kErrorSpan, errorBefore, errorAfter, errorMid);
        EXPECT_EQ(after - before, lengthDelta[j]) << "join " << j + 1 << ": the content moved within a file";
        EXPECT_LE(std::max(errorBefore, errorAfter), c.joinError) << "join " << j + 1;
    }
    for (size_t k = 0; k < lengthDelta.size(); ++k) {
        EXPECT_GE(lengthDelta[k], c.lengthMin) << "file " << k;
        EXPECT_LE(lengthDelta[k], c.lengthMax) << "file " << k;
    }
}

// The bounds are what lame 3.100, vorbis-tools 1.4.2, opus-tools 0.2 with libopus 1.3.1, flac 1.4.2 and
// ffmpeg 5.1 reach, with some room for the lossy errors (mid-file they are about 0.02 to 0.05).
// MP3, OGG and OPUS at 48000 Hz join with no sample lost or inserted: the LAME tag's delay and
// padding, the Vorbis granule positions, Opus pre-skip and end trimming. OPUS at 44100 Hz can
// declare its length only in 48 kHz samples: a piece that is not a multiple of 147 frames decodes
// one frame longer. AAC in ADTS has nowhere to declare the encoder's 1024 priming samples or the
// padding of the last frame: each file starts 1024 frames late and every join inserts 1024 plus
// the padding to a whole 1024-frame frame; and ffmpeg's own encoder gets the first 1500 or so
// frames of each file wrong by up to half the peak.
INSTANTIATE_TEST_SUITE_P(Formats, FormatJoins,
                         ::testing::Values(JoinCase{"MP3_128k_44100", fmtMP3, 128, 44100, "lame", 0, 0, 0, 0.10},
                                           JoinCase{"OGG_128k_44100", fmtOGG, 128, 44100, "oggenc", 0, 0, 0, 0.13},
                                           JoinCase{"AAC_128k_44100", fmtAACPlus, 128, 44100, "ffmpeg", 1024, 2047,
                                                    1024, 0.75},
                                           JoinCase{"FLAC_44100", fmtFLAC, 0, 44100, "flac", 0, 0, 0, 0.0},
                                           JoinCase{"OPUS_128k_44100", fmtOPUS, 128, 44100, "opusenc", 0, 1, 0, 0.08},
                                           JoinCase{"OPUS_128k_48000", fmtOPUS, 128, 48000, "opusenc", 0, 0, 0, 0.12}),
                         [](const ::testing::TestParamInfo<JoinCase>& p) { return std::string(p.param.name); });

}  // namespace

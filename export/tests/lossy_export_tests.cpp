// Exports through the lossy encoders of the format table: the decoded export lines up with the
// recorded signal (no shift at its start, across the joins or at its end) and has the range's
// length, within what each format's gapless information allows.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstdio>

#include "export/range_export.h"
#include "export_fixture.h"

using namespace qv::exporting;
using namespace qv::exporting::testing;

namespace {

// Deterministic noise, low-passed so every encoder keeps most of it; left and right differ.
std::pair<int16_t, int16_t> noise(int64_t n) {
    const auto h = [](uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<double>(x & 0xFFFF) / 65536.0 - 0.5;
    };
    double l = 0, r = 0;
    for (int k = 0; k < 4; ++k) {
        l += h(static_cast<uint64_t>(n - k) * 2);
        r += h(static_cast<uint64_t>(n - k) * 2 + 1);
    }
    return {static_cast<int16_t>(l * 12000), static_cast<int16_t>(r * 12000)};
}

// The shift (in frames, -max..max) at which `got` from frame `at` on best matches the recorded
// signal from `want` on over `len` frames, and the signal-to-error ratio there in dB.
std::pair<int, double> bestShift(const std::vector<int16_t>& got, int64_t at, int64_t want, int64_t len, int max) {
    int best = 0;
    double bestErr = -1, signal = 0;
    for (int s = -max; s <= max; ++s) {
        double err = 0, sig = 0;
        for (int64_t i = 0; i < len; ++i) {
            const int64_t g = at + i + s;
            if (g < 0 || 2 * g + 1 >= static_cast<int64_t>(got.size())) {
                err = 1e300;
                break;
            }
            const auto [l, r] = noise(want + i);
            const double dl = got[static_cast<size_t>(2 * g)] - l, dr = got[static_cast<size_t>(2 * g + 1)] - r;
            err += dl * dl + dr * dr;
            sig += static_cast<double>(l) * l + static_cast<double>(r) * r;
        }
        if (bestErr < 0 || err < bestErr) {
            bestErr = err;
            best = s;
            signal = sig;
        }
    }
    return {best, 10 * std::log10(signal / std::max(bestErr, 1.0))};
}

struct LossyCase {
    const char* name;
    int source;          // TFormatIdx of the recordings
    const char* format;  // of the export
    int bitrate;         // kbit/s of whichever is lossy
    int rate;            // of the recordings (Opus decodes at 48 kHz: recorded at 48 kHz here)
    int maxShift;        // frames the decoded export may be shifted by, anywhere
    int maxLengthDiff;   // frames its length may differ from the range's
    double minSnrDb;     // how close to the signal the decoded export must be
};

class LossyExport : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyExport, LinesUpWithTheRecordingAcrossJoins) {
    const LossyCase c = GetParam();
    QTemporaryDir dir;
    Recordings rec(dir.path());
    ASSERT_TRUE(rec.record(at("14:22:00"), 3, c.rate, 0, c.source, c.bitrate, noise));
    ExportRequest req;
    req.from = at("14:22:50.250");
    req.to = at("14:24:10.500");
    req.format = QLatin1String(c.format);
    req.bitrate = c.bitrate;
    req.outFile = dir.path() + QStringLiteral("/out.") + req.format;
    const ExportResult r = exportRange(sourcesFromIndex(rec.items()), req);
    ASSERT_EQ(r.status, ExportResult::Done) << r.error.toStdString();
    const std::vector<int16_t> got = decodeWithFfmpeg(req.outFile);
    const auto first = static_cast<int64_t>(50.25 * c.rate);
    const auto count = static_cast<int64_t>(80.25 * c.rate);
    const int64_t lengthDiff = static_cast<int64_t>(got.size() / 2) - count;
    // Windows of 0.1 s: at the start, just after each join, at the end.
    const int64_t win = c.rate / 10;
    const int64_t joins[] = {0, static_cast<int64_t>(9.75 * c.rate), static_cast<int64_t>(69.75 * c.rate),
                             count - win - c.maxShift};
    std::string measured;
    for (const int64_t w : joins) {
        const auto [shift, snr] = bestShift(got, w, first + w, win, std::max(c.maxShift, 64));
        measured +=
            "at " + std::to_string(w) + ": shift " + std::to_string(shift) + ", " + std::to_string(snr) + " dB; ";
        EXPECT_LE(std::abs(shift), c.maxShift) << "window at frame " << w;
        EXPECT_GE(snr, c.minSnrDb) << "window at frame " << w;
    }
    EXPECT_LE(std::abs(lengthDiff), c.maxLengthDiff) << lengthDiff;
    std::printf("%s: length %+lld frames; %s\n", c.name, static_cast<long long>(lengthDiff), measured.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, LossyExport,
                         ::testing::Values(LossyCase{"flac_to_mp3", fmtFLAC, "mp3", 128, 44100, 0, 0, 4.0},
                                           LossyCase{"flac_to_opus", fmtFLAC, "opus", 96, 48000, 0, 0, 4.0},
                                           LossyCase{"flac_to_ogg", fmtFLAC, "ogg", 128, 44100, 0, 0, 4.0},
                                           // ADTS has no place for the encoder's priming and padding: the decoded file
                                           // starts with 1024 frames before the audio and ends up to 1023 after it.
                                           LossyCase{"flac_to_aac", fmtFLAC, "aac", 128, 44100, 1024, 2047, 4.0},
                                           LossyCase{"mp3_to_wav", fmtMP3, "wav", 128, 44100, 0, 0, 4.0},
                                           LossyCase{"opus_to_wav", fmtOPUS, "wav", 96, 48000, 0, 0, 4.0},
                                           LossyCase{"ogg_to_wav", fmtOGG, "wav", 128, 44100, 0, 0, 4.0}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

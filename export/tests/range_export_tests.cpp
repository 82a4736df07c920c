// The export engine on counter recordings: exact cuts and joins, gaps, bad ranges, format changes.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <memory>

#include "export/range_export.h"
#include "export_fixture.h"

using namespace qv::exporting;
using namespace qv::exporting::testing;

namespace {

constexpr int kRate = 44100;

// Frames from the first recording's start (14:22:00) to `t`.
int64_t frameAt(const QDateTime& t, int rate = kRate) {
    return static_cast<int64_t>(std::llround(static_cast<double>(at("14:22:00").msecsTo(t)) * rate / 1000.0));
}

// Checks that `s` (stereo) holds exactly the counter frames [first, first + count).
::testing::AssertionResult holdsCounter(const std::vector<int16_t>& s, int64_t first, int64_t count) {
    if (static_cast<int64_t>(s.size()) != 2 * count)
        return ::testing::AssertionFailure() << s.size() / 2 << " frames instead of " << count;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t n = counterOf(s[static_cast<size_t>(2 * i)], s[static_cast<size_t>(2 * i + 1)]);
        if (n != first + i)
            return ::testing::AssertionFailure()
                   << "frame " << i << " is recorded frame " << n << ", not " << first + i;
    }
    return ::testing::AssertionSuccess();
}

// Three one-minute FLAC files from 14:22:00, made once for the exactness cases.
class ExportExact : public ::testing::TestWithParam<std::tuple<const char*, const char*, const char*>> {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        rec_ = new Recordings(dir_->path());
        ok_ = rec_->record(at("14:22:00"), 3, kRate);
    }
    static void TearDownTestSuite() {
        delete rec_;
        delete dir_;
    }
    static inline QTemporaryDir* dir_ = nullptr;
    static inline Recordings* rec_ = nullptr;
    static inline bool ok_ = false;
};

TEST_P(ExportExact, HoldsExactlyTheRecordedFramesOfTheRange) {
    ASSERT_TRUE(ok_) << "the flac encoder could not make the recordings";
    const auto [from, to, format] = GetParam();
    ExportRequest req;
    req.from = at(from);
    req.to = at(to);
    req.format = QLatin1String(format);
    req.outFile = dir_->path() + QStringLiteral("/out.") + req.format;
    qint64 lastDone = -1, lastTotal = 0;
    const ExportResult r = exportRange(sourcesFromIndex(rec_->items()), req, [&](qint64 done, qint64 total) {
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_EQ(r.status, ExportResult::Done) << r.error.toStdString();
    EXPECT_TRUE(r.gaps.isEmpty());
    EXPECT_EQ(r.rate, kRate);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(lastDone, lastTotal);
    const std::vector<int16_t> s =
        req.format == QStringLiteral("wav") ? readWav(req.outFile) : decodeWithFfmpeg(req.outFile);
    const int64_t first = frameAt(req.from), count = frameAt(req.to) - first;
    EXPECT_EQ(r.frames, count);
    EXPECT_TRUE(holdsCounter(s, first, count));
    if (req.format == QStringLiteral("flac")) {
        // The stream information libFLAC wrote at the end (length, MD5) agrees with the audio.
        QProcess test;
        test.start(QStringLiteral("flac"), {QStringLiteral("-t"), QStringLiteral("-s"), req.outFile});
        ASSERT_TRUE(test.waitForFinished(60000));
        EXPECT_EQ(test.exitCode(), 0) << test.readAllStandardError().toStdString();
    }
    // The receipt beside the export names the range and says there were no gaps.
    QFile note(r.reportFile);
    ASSERT_TRUE(note.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(note.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("2026-03-03 ") + QLatin1String(from).left(8))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("none"))) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ExportExact,
    ::testing::Values(
        // Both joins, starting and ending inside files; milliseconds that are no whole frame.
        std::make_tuple("14:22:10.500", "14:24:30.250", "wav"), std::make_tuple("14:22:10.500", "14:24:30.250", "flac"),
        std::make_tuple("14:22:59.999", "14:23:00.001", "wav"),  // a few frames either side of a join
        std::make_tuple("14:22:00.000", "14:25:00.000", "wav"),  // the whole recording
        std::make_tuple("14:23:40.000", "14:23:41.000", "wav"),  // inside one file, far into it
        std::make_tuple("14:23:59.000", "14:24:59.977", "flac")));

// Gaps: what the result and the note report, and the silence the fill option inserts.
struct GapCase {
    const char* name;
    // What happens to the recordings 14:22, 14:23, 14:24 (and 15:25 unless "hour"): "deleted",
    // "damaged", "truncated" (the middle file cut short mid-frame), "recording" (the last file as
    // the one being recorded: cut short mid-frame, length 0 in the index),
    // "corrupt" (junk over 3000 bytes in the middle one), "hour" (a missing hour: the last file at
    // 15:25).
    const char* fault;
    const char* from;
    const char* to;
    const char* gapAt;   // where the one gap starts; null: where the truncated file's audio ends
    double gapSeconds;   // its length (null gapAt: up to the next file)
    const char* reason;  // text the reason contains
    ExportResult::Status status;
};

class ExportGaps : public ::testing::TestWithParam<std::tuple<GapCase, bool>> {};

TEST_P(ExportGaps, AreReportedAndFilledOnRequest) {
    const auto [c, fill] = GetParam();
    constexpr int rate = 8000;
    QTemporaryDir dir;
    Recordings rec(dir.path());
    const bool hour = std::strcmp(c.fault, "hour") == 0;
    ASSERT_TRUE(rec.record(at("14:22:00"), 3, rate));
    if (hour) {
        ASSERT_TRUE(rec.record(at("15:25:00"), 1, rate, 3LL * 60 * rate));
    }
    const QString middle = rec.items()[1].Filename;
    if (std::strcmp(c.fault, "deleted") == 0) {
        ASSERT_TRUE(QFile::remove(middle));
    }
    if (std::strcmp(c.fault, "damaged") == 0) {
        QFile f(middle);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(200000, '\x5A'));
    }
    if (std::strcmp(c.fault, "corrupt") == 0) {
        QFile f(middle);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(f.size() / 2));
        f.write(QByteArray(3000, '\x5A'));
    }
    QDateTime gapAt = c.gapAt ? at(c.gapAt) : QDateTime();
    double gapSeconds = c.gapSeconds;
    const bool recording = std::strcmp(c.fault, "recording") == 0;
    if (recording || std::strcmp(c.fault, "truncated") == 0) {
        // The file being recorded has an entry of length 0 and ends wherever the encoder's last
        // write did; a file cut short by a crash has its full length in the index.
        TArchiveItem& item = rec.items()[recording ? 2 : 1];
        if (recording) item.Length = 0;
        ASSERT_TRUE(QFile::resize(item.Filename, QFileInfo(item.Filename).size() / 2 + 7));
        // What is left of it, by the ffmpeg program's count.
        const auto left = static_cast<int64_t>(decodeWithFfmpeg(item.Filename).size() / 2);
        ASSERT_GT(left, 10 * rate);
        const QDateTime start = qv::archive::dtToDateTime(item.DT);
        gapAt = start.addMSecs(left * 1000 / rate);
        gapSeconds =
            recording ? static_cast<double>(gapAt.msecsTo(at(c.to))) / 1000.0 : 60.0 - static_cast<double>(left) / rate;
    }

    ExportRequest req;
    req.from = at(c.from);
    req.to = at(c.to);
    req.fillGaps = fill;
    req.outFile = dir.path() + QStringLiteral("/out.wav");
    const ExportResult r = exportRange(sourcesFromIndex(rec.items()), req);
    ASSERT_EQ(r.status, c.status) << r.error.toStdString();
    ASSERT_EQ(r.gaps.size(), 1) << r.error.toStdString();
    const ExportGap& g = r.gaps.front();
    if (gapSeconds < 0) {
        // Where damaged frames were depends on how the file compressed: somewhere in its minute.
        EXPECT_GE(g.at, gapAt);
        EXPECT_LT(g.at.addMSecs(static_cast<qint64>(g.seconds * 1000)), gapAt.addSecs(60));
        EXPECT_GT(g.seconds, 0.0);
    } else {
        EXPECT_NEAR(static_cast<double>(gapAt.msecsTo(g.at)), 0.0, 1.0) << g.at.toString().toStdString();
        EXPECT_NEAR(g.seconds, gapSeconds, 1.0 / rate);
    }
    EXPECT_TRUE(g.reason.contains(QLatin1String(c.reason))) << g.reason.toStdString();
    if (c.status == ExportResult::SourceUnreadable) {
        EXPECT_TRUE(r.error.contains(QFileInfo(middle).fileName())) << r.error.toStdString();
    }
    QFile note(r.reportFile);
    ASSERT_TRUE(note.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(note.readAll()).contains(g.at.toString(QStringLiteral("HH:mm:ss.zzz"))));

    // Around the gap the frames are the recorded ones; the gap itself is left out or silent.
    const std::vector<int16_t> s = readWav(req.outFile);
    const int64_t first = frameAt(req.from, rate), total = frameAt(req.to, rate) - first;
    const int64_t before = frameAt(g.at, rate) - first;
    ASSERT_EQ(static_cast<int64_t>(s.size()) / 2, fill ? total : total - g.frames);
    const std::vector<int16_t> head(s.begin(), s.begin() + 2 * before);
    EXPECT_TRUE(holdsCounter(head, first, before));
    const int64_t skip = fill ? g.frames : 0;
    for (int64_t i = 0; i < skip; ++i)
        ASSERT_TRUE(s[static_cast<size_t>(2 * (before + i))] == 0 && s[static_cast<size_t>(2 * (before + i) + 1)] == 0)
            << "no silence at gap frame " << i;
    const std::vector<int16_t> tail(s.begin() + 2 * (before + skip), s.end());
    const int64_t after = frameAt(g.at, rate) + g.frames;
    // After a missing hour the counter goes on where it stopped (the files continue it).
    const int64_t tailFirst = hour ? 3LL * 60 * rate : after;
    EXPECT_TRUE(holdsCounter(tail, tailFirst, static_cast<int64_t>(tail.size()) / 2));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExportGaps,
    ::testing::Combine(
        ::testing::Values(
            GapCase{"hour", "hour", "14:23:30", "15:25:30", "14:25:00", 3600.0, "no recording", ExportResult::Done},
            GapCase{"deleted", "deleted", "14:22:30", "14:24:30", "14:23:00", 60.0, "missing",
                    ExportResult::SourceUnreadable},
            GapCase{"damaged", "damaged", "14:22:30", "14:24:30", "14:23:00", 60.0, "damaged",
                    ExportResult::SourceUnreadable},
            GapCase{"truncated", "truncated", "14:22:30", "14:24:30", nullptr, 0, "no recording", ExportResult::Done},
            GapCase{"recording", "recording", "14:23:30", "14:25:30", nullptr, 0, "no recording", ExportResult::Done},
            // Junk written over the middle of a file: its lost frames leave a gap at their place and
            // everything after them keeps its position.
            GapCase{"corrupt", "corrupt", "14:22:30", "14:24:30", "14:23:00", -1, "no recording", ExportResult::Done},
            GapCase{"end", "none", "14:24:30", "14:25:30", "14:25:00", 30.0, "no recording", ExportResult::Done}),
        ::testing::Bool()),
    [](const auto& param) {
        return std::string(std::get<0>(param.param).name) + (std::get<1>(param.param) ? "_filled" : "_left_out");
    });

// Split files follow each other sample for sample, while the index has each file's clock instant:
// to the millisecond, and off by the sound card clock's drift. Within that the next file goes
// right after the one before; further off is a gap as the index says.
struct JoinCase {
    const char* name;
    int secondOffMs;    // the second file's index instant, off by this much
    int thirdOffMs;     // the third file's
    double gapSeconds;  // the one gap reported, 0: none
};

class ExportJoins : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ExportJoins, FollowTheFileBeforeWhenTheIndexIsSlightlyOff) {
    const JoinCase c = GetParam();
    QTemporaryDir dir;
    Recordings rec(dir.path());
    ASSERT_TRUE(rec.record(at("14:22:00"), 3, kRate));
    rec.items()[1].DT = qv::archive::dateTimeToDT(at("14:23:00").addMSecs(c.secondOffMs));
    rec.items()[2].DT = qv::archive::dateTimeToDT(at("14:24:00").addMSecs(c.thirdOffMs));
    ExportRequest req;
    req.from = at("14:22:30");
    req.to = at("14:24:30");
    req.format = QStringLiteral("wav");
    req.outFile = dir.path() + QStringLiteral("/out.wav");
    const ExportResult r = exportRange(sourcesFromIndex(rec.items()), req);
    ASSERT_EQ(r.status, ExportResult::Done) << r.error.toStdString();
    const std::vector<int16_t> out = readWav(req.outFile);
    const int64_t first = frameAt(req.from);
    if (c.gapSeconds == 0) {
        EXPECT_TRUE(r.gaps.isEmpty()) << r.gaps.size();
        // Every recorded frame of the range once, in order, each file where the recording had it.
        EXPECT_TRUE(holdsCounter(out, first, frameAt(req.to) - first));
    } else {
        ASSERT_EQ(r.gaps.size(), 1);
        EXPECT_NEAR(r.gaps[0].seconds, c.gapSeconds, 0.002);
        // Left out, the gap costs no recorded frame: the counter runs on across it.
        EXPECT_TRUE(holdsCounter(out, first, static_cast<int64_t>(out.size()) / 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportJoins,
                         ::testing::Values(JoinCase{"early_and_late", -3, 4, 0}, JoinCase{"drift", 25, 45, 0},
                                           JoinCase{"late_by_more", 0, 300, 0.3}),
                         [](const auto& param) { return std::string(param.param.name); });

// A stretch without recording followed by a recording that cannot be read: two gaps, each with its
// own cause, rather than one that blames the file for the time before it began.
TEST(ExportGapCauses, AreToldApart) {
    QTemporaryDir dir;
    Recordings rec(dir.path());
    ASSERT_TRUE(rec.record(at("14:22:00"), 1, 8000));
    ASSERT_TRUE(rec.record(at("14:24:00"), 1, 8000, 120LL * 8000));
    ASSERT_TRUE(QFile::remove(rec.items()[1].Filename));
    ExportRequest req;
    req.from = at("14:22:30");
    req.to = at("14:25:00");
    req.outFile = dir.path() + QStringLiteral("/out.wav");
    const ExportResult r = exportRange(sourcesFromIndex(rec.items()), req);
    EXPECT_EQ(r.status, ExportResult::SourceUnreadable);
    ASSERT_EQ(r.gaps.size(), 2);
    EXPECT_EQ(r.gaps[0].at, at("14:23:00"));
    EXPECT_EQ(r.gaps[0].frames, 60 * 8000);
    EXPECT_EQ(r.gaps[0].reason, QStringLiteral("no recording"));
    EXPECT_EQ(r.gaps[1].at, at("14:24:00"));
    EXPECT_EQ(r.gaps[1].frames, 60 * 8000);
    EXPECT_EQ(r.gaps[1].reason, QFileInfo(rec.items()[1].Filename).fileName() + QStringLiteral(" missing"));
}

// Cancelled half-way (from the progress callback, as a window's button would from another thread):
// it stops, says so and leaves no partial file.
TEST(ExportCancel, StopsAndRemovesThePartialFile) {
    QTemporaryDir dir;
    Recordings rec(dir.path());
    ASSERT_TRUE(rec.record(at("14:22:00"), 2, 8000));
    ExportRequest req;
    req.from = at("14:22:00");
    req.to = at("14:24:00");
    req.outFile = dir.path() + QStringLiteral("/out.flac");
    req.format = QStringLiteral("flac");
    std::atomic<bool> cancel{false};
    qint64 seen = 0;
    const ExportResult r = exportRange(
        sourcesFromIndex(rec.items()), req,
        [&](qint64 done, qint64 total) {
            seen = done;
            if (done > total / 2) cancel = true;
        },
        &cancel);
    EXPECT_EQ(r.status, ExportResult::Cancelled);
    EXPECT_LT(seen, 2 * 60 * 8000);
    EXPECT_FALSE(QFileInfo::exists(req.outFile));
    EXPECT_FALSE(QFileInfo::exists(req.outFile + QStringLiteral(".txt")));
}

// Ranges the export refuses, with the reason it gives; no output file is left behind.
struct BadCase {
    const char* name;
    const char* from;
    const char* to;
    qint64 maxSeconds;
    const char* says;
    ExportResult::Status status;
    bool ontoRecording = false;  // the output file named is the first recording
};

class ExportRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(ExportRefuses, WithAClearMessage) {
    const BadCase c = GetParam();
    QTemporaryDir dir;
    Recordings rec(dir.path());
    ASSERT_TRUE(rec.record(at("14:22:00"), 1, 8000));
    TArchiveItem gone;  // an entry whose file was never there: alone in its range
    gone.DT = qv::archive::dateTimeToDT(at("16:00:00"));
    gone.Length = 60;
    gone.Filename = dir.path() + QStringLiteral("/never.flac");
    rec.items() << gone;
    ExportRequest req;
    req.from = at(c.from);
    req.to = at(c.to);
    req.maxSeconds = c.maxSeconds;
    req.outFile = dir.path() + QStringLiteral("/out.wav");
    const QString first = rec.items().front().Filename;
    const QByteArray recorded = [&] {
        QFile f(first);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    if (c.ontoRecording) {
        req.format = QStringLiteral("flac");
        req.outFile = QFileInfo(first).absolutePath() + QStringLiteral("/../rec/") + QFileInfo(first).fileName();
    }
    const ExportResult r = exportRange(sourcesFromIndex(rec.items()), req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.error.contains(QLatin1String(c.says))) << r.error.toStdString();
    if (c.ontoRecording) {
        QFile f(first);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), recorded);
    } else {
        EXPECT_FALSE(QFileInfo::exists(req.outFile));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ExportRefuses,
    ::testing::Values(BadCase{"nothing", "10:00:00", "11:00:00", 86400, "Nothing was recorded", ExportResult::BadRange},
                      BadCase{"reversed", "14:22:40", "14:22:20", 86400, "not after its start", ExportResult::BadRange},
                      BadCase{"empty", "14:22:40", "14:22:40", 86400, "not after its start", ExportResult::BadRange},
                      BadCase{"too_long", "14:22:00", "15:22:01", 3600, "longer than 1 hours", ExportResult::BadRange},
                      BadCase{"only_missing", "16:00:10", "16:00:20", 86400, "never.flac",
                              ExportResult::SourceUnreadable},
                      BadCase{"onto_a_recording", "14:22:10", "14:22:20", 86400, "would overwrite the recording",
                              ExportResult::BadRange, true}),
    [](const auto& param) { return std::string(param.param.name); });

// A file at another rate and channel count in the middle is converted to the output's format, at
// its place: the frames either side stay exact and the range keeps its length.
TEST(ExportFormatChange, ConvertsAndNotesWhere) {
    QTemporaryDir dir;
    Recordings rec(dir.path());
    ASSERT_TRUE(rec.record(at("14:22:00"), 1, 16000));
    // A 22050 Hz mono minute of a 1 kHz tone, then the counter again.
    const QString odd = dir.path() + QStringLiteral("/data/rec/mono.flac");
    std::vector<int16_t> tone(60 * 22050);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / 22050));
    ASSERT_TRUE(encodeWith(BuildEncoderCommandLine(fmtFLAC, 0, 1), odd, 22050, tone));
    TArchiveItem item;
    item.DT = qv::archive::dateTimeToDT(at("14:23:00"));
    item.Length = 60;
    item.Filename = odd;
    rec.items() << item;
    ASSERT_TRUE(rec.record(at("14:24:00"), 1, 16000, 120LL * 16000));

    ExportRequest req;
    req.from = at("14:22:30");
    req.to = at("14:24:30");
    req.outFile = dir.path() + QStringLiteral("/out.wav");
    const ExportResult r = exportRange(sourcesFromIndex(rec.items()), req);
    ASSERT_EQ(r.status, ExportResult::Done) << r.error.toStdString();
    EXPECT_TRUE(r.gaps.isEmpty()) << r.gaps.front().seconds;
    ASSERT_EQ(r.notes.size(), 1);
    EXPECT_TRUE(r.notes.front().contains(QStringLiteral("14:23:00.000"))) << r.notes.front().toStdString();
    EXPECT_TRUE(r.notes.front().contains(QStringLiteral("22050 Hz, 1 channels"))) << r.notes.front().toStdString();
    const std::vector<int16_t> s = readWav(req.outFile);
    ASSERT_EQ(static_cast<int64_t>(s.size()) / 2, 120LL * 16000);
    EXPECT_TRUE(holdsCounter({s.begin(), s.begin() + 2 * 30 * 16000}, 30LL * 16000, 30LL * 16000));
    EXPECT_TRUE(holdsCounter({s.end() - 2 * 30 * 16000, s.end()}, 120LL * 16000, 30LL * 16000));
    // The tone arrives at 16 kHz in both channels with its level (peak near 8000).
    int peak = 0;
    for (size_t i = 2 * 31 * 16000; i < 2 * 89 * 16000; i += 2) {
        ASSERT_EQ(s[i], s[i + 1]);
        peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    }
    EXPECT_NEAR(peak, 8000, 200);
}

}  // namespace

namespace {

// Every text the engine gives a person (refusals, gap causes, output failures, the receipt) is
// asked of the front end's translation, and only templates the front end knows of are asked.
TEST(ExportTexts, AllGoThroughTheTranslation) {
    QTemporaryDir dir;
    Recordings rec(dir.path());
    ASSERT_TRUE(rec.record(at("14:22:00"), 1, 8000));
    ASSERT_TRUE(rec.record(at("14:24:00"), 1, 8000, 120LL * 8000));
    ASSERT_TRUE(QFile::remove(rec.items()[1].Filename));
    QStringList asked;
    const auto mark = [&asked](const QString& english) -> QString {
        asked << english;
        return QStringLiteral("<") + english + QStringLiteral(">");
    };
    const auto run = [&](const char* from, const char* to, const QString& out) {
        ExportRequest req;
        req.from = at(from);
        req.to = at(to);
        req.outFile = out;
        req.translate = mark;
        return exportRange(sourcesFromIndex(rec.items()), req);
    };

    const ExportResult gaps = run("14:22:30", "14:25:00", dir.path() + QStringLiteral("/out.wav"));
    ASSERT_EQ(gaps.gaps.size(), 2);
    EXPECT_EQ(gaps.gaps[0].reason, QStringLiteral("<no recording>"));
    EXPECT_TRUE(gaps.gaps[1].reason.endsWith(QStringLiteral(" <missing>"))) << gaps.gaps[1].reason.toStdString();
    EXPECT_TRUE(gaps.error.startsWith(QLatin1Char('<'))) << gaps.error.toStdString();
    QFile receipt(gaps.reportFile);
    ASSERT_TRUE(receipt.open(QIODevice::ReadOnly | QIODevice::Text));
    for (const QString& line : QString::fromUtf8(receipt.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Headings and gap lines are texts; the indented file lists are names.
        if (!line.startsWith(QStringLiteral("  /"))) {
            EXPECT_TRUE(line.trimmed().startsWith(QLatin1Char('<'))) << line.toStdString();
        }
    }

    // Refused ranges, and an output that cannot be written.
    const struct {
        const char* from;
        const char* to;
        const char* out;
    } refused[] = {{"14:22:40", "14:22:20", "/x.wav"},
                   {"10:00:00", "11:00:00", "/x.wav"},
                   {"14:22:00", "14:22:10", "/no/such/x.wav"}};
    for (const auto& c : refused) {
        const ExportResult r = run(c.from, c.to, dir.path() + QLatin1String(c.out));
        EXPECT_NE(r.status, ExportResult::Done);
        EXPECT_TRUE(r.error.startsWith(QLatin1Char('<'))) << r.error.toStdString();
    }

    QStringList known;
    for (const char* t : kExportTexts) known << QString::fromUtf8(t);
    for (const QString& t : asked) EXPECT_TRUE(known.contains(t)) << "not in kExportTexts: " << t.toStdString();
}

}  // namespace

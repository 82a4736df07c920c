// Where a live stream of a growing FLAC, Ogg Vorbis or Opus recording begins: real files made by
// flac, oggenc and opusenc from a generated signal, cut and damaged at hostile places, with the
// beginnings decoded by ffmpeg; and /api/live over them, ending where the recording ends.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "web_fixture.h"
#include "web_live.h"

namespace qv::web::testing {
namespace {

// 8 s of stereo 44.1 kHz: tones with deterministic noise, so that the encoded data is varied and
// holds sync-like byte pairs.
QByteArray signalWav() {
    constexpr int kRate = 44100, kFrames = kRate * 8;
    QByteArray pcm;
    pcm.reserve(kFrames * 4);
    uint32_t noise = 12345;
    for (int i = 0; i < kFrames; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            noise = noise * 1664525u + 1013904223u;
            const double tone = std::sin(2 * M_PI * (ch ? 660.0 : 440.0) * i / kRate) * 8000;
            const auto v = int16_t(tone + double(int32_t(noise >> 16) - 32768) / 16);
            pcm.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
        }
    }
    auto le = [](uint32_t v, int bytes) {
        QByteArray b;
        for (int i = 0; i < bytes; ++i) b.append(char((v >> (8 * i)) & 0xff));
        return b;
    };
    return "RIFF" + le(uint32_t(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(kRate, 4) +
           le(kRate * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(uint32_t(pcm.size()), 4) + pcm;
}

bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
         const QByteArray& input = {}) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000)) return false;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) return false;
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// What ffmpeg decodes of `data` (16-bit stereo PCM) and what it complained of.
struct Decoded {
    QByteArray pcm;
    QByteArray errors;
    bool ok = false;
};
Decoded decode(const QByteArray& data) {
    Decoded d;
    d.ok = run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), QStringLiteral("pipe:0"),
                QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-ac"), QStringLiteral("2"),
                QStringLiteral("pipe:1")},
               &d.pcm, &d.errors, data);
    return d;
}

struct Fixture {
    QString format;  // as the index names it
    QByteArray file;
    QByteArray header;             // the header as the format's documents define it, found here independently
    std::vector<uint64_t> starts;  // every place a stream may begin (frames; pages beginning a packet)
};

// FLAC frames as ffprobe finds them.
std::vector<uint64_t> flacFrames(const QString& path) {
    QByteArray out;
    EXPECT_TRUE(run(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                     QStringLiteral("packet=pos"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path},
                    &out));
    std::vector<uint64_t> frames;
    for (const QByteArray& line : out.split('\n'))
        if (!line.trimmed().isEmpty()) frames.push_back(line.trimmed().toULongLong());
    return frames;
}

// Ogg pages walked by their lengths from the start: the header pages end after `headerPackets`
// packets; the starts are the pages after them whose first packet begins on them.
void oggLayout(Fixture* f, int headerPackets) {
    const auto* d = reinterpret_cast<const uint8_t*>(f->file.constData());
    int packets = 0;
    for (size_t p = 0; p + 27 <= size_t(f->file.size());) {
        const size_t segments = d[p + 26];
        size_t length = 27 + segments;
        for (size_t i = 0; i < segments; ++i) length += d[p + 27 + i];
        if (packets >= headerPackets) {
            if (f->header.isEmpty()) f->header = f->file.left(qsizetype(p));
            if (!(d[p + 5] & 0x01)) f->starts.push_back(p);
        }
        for (size_t i = 0; i < segments; ++i) packets += d[p + 27 + i] < 255;
        p += length;
    }
}

class LiveFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        const QString wav = dir_->filePath(QStringLiteral("signal.wav"));
        QFile w(wav);
        ASSERT_TRUE(w.open(QIODevice::WriteOnly));
        w.write(signalWav());
        w.close();
        const QString flac = dir_->filePath(QStringLiteral("a.flac")), ogg = dir_->filePath(QStringLiteral("a.ogg")),
                      opus = dir_->filePath(QStringLiteral("a.opus"));
        ASSERT_TRUE(
            run(QStringLiteral("flac"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), flac, wav}));
        ASSERT_TRUE(run(QStringLiteral("oggenc"), {QStringLiteral("-Q"), QStringLiteral("-o"), ogg, wav}));
        // Short pages, so that the file has many places to begin.
        ASSERT_TRUE(run(QStringLiteral("opusenc"),
                        {QStringLiteral("--quiet"), QStringLiteral("--max-delay"), QStringLiteral("200"), wav, opus}));
        fixtures_ = new std::vector<Fixture>;
        for (const auto& [format, path] :
             {std::pair{QStringLiteral("flac"), flac}, std::pair{QStringLiteral("ogg"), ogg},
              std::pair{QStringLiteral("opus"), opus}}) {
            QFile in(path);
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            Fixture f{format, in.readAll(), {}, {}};
            if (format == u"flac") {
                f.starts = flacFrames(path);
                ASSERT_FALSE(f.starts.empty());
                f.header = f.file.left(qsizetype(f.starts.front()));
            } else {
                oggLayout(&f, format == u"ogg" ? 3 : 2);
            }
            ASSERT_GT(f.starts.size(), 8u) << path.toStdString();
            fixtures_->push_back(std::move(f));
        }
    }
    static void TearDownTestSuite() {
        delete fixtures_;
        delete dir_;
    }

    // `data` as a file of its own; LiveStart of it for `wanted`.
    static LiveStart startOf(const QByteArray& data, const QString& format, uint64_t wanted) {
        const QString path = dir_->filePath(QStringLiteral("cut.") + format);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
        f.close();
        UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        return findLiveStart(fd.get(), uint64_t(data.size()), format, wanted);
    }

    static QTemporaryDir* dir_;
    static std::vector<Fixture>* fixtures_;
};
QTemporaryDir* LiveFiles::dir_ = nullptr;
std::vector<Fixture>* LiveFiles::fixtures_ = nullptr;

// Hostile offsets of every format: around the header's end, one byte either side of frames and
// pages, the file's last bytes. The header is exactly the format's header, and the stream begins
// at the first start at or after the wanted offset.
TEST_F(LiveFiles, BeginsWithTheHeaderAndAtTheNextFrameOrPage) {
    for (const Fixture& f : *fixtures_) {
        SCOPED_TRACE(f.format.toStdString());
        const uint64_t size = uint64_t(f.file.size()), headerEnd = uint64_t(f.header.size());
        const uint64_t mid = f.starts[f.starts.size() / 2];
        const std::vector<uint64_t> wanted = {
            0,       1,        headerEnd - 1,       headerEnd,       headerEnd + 1,       mid - 1,  mid,
            mid + 1, size / 3, f.starts.back() - 1, f.starts.back(), f.starts.back() + 1, size - 1, size};
        for (const uint64_t w : wanted) {
            const LiveStart s = startOf(f.file, f.format, w);
            ASSERT_EQ(s.outcome, LiveStart::Ready) << "wanted " << w << ": " << s.error.toStdString();
            EXPECT_EQ(s.header, f.header) << "wanted " << w;
            const auto next = std::lower_bound(f.starts.begin(), f.starts.end(), std::max(w, headerEnd));
            // Past the last start, the last one: nothing later is there to begin at.
            const uint64_t expected = next != f.starts.end() ? *next : f.starts.back();
            EXPECT_EQ(s.offset, expected) << "wanted " << w;
        }
    }
}

// What a player gets from the middle decodes without a complaint; FLAC, lossless, gives exactly
// the last samples of the whole file.
TEST_F(LiveFiles, TheHeaderAndTheRestFromTheMiddleDecode) {
    for (const Fixture& f : *fixtures_) {
        SCOPED_TRACE(f.format.toStdString());
        const Decoded whole = decode(f.file);
        ASSERT_TRUE(whole.ok) << whole.errors.toStdString();
        const LiveStart s = startOf(f.file, f.format, uint64_t(f.file.size()) * 6 / 10 + 3);
        ASSERT_EQ(s.outcome, LiveStart::Ready) << s.error.toStdString();
        const Decoded live = decode(s.header + f.file.mid(qsizetype(s.offset)));
        EXPECT_TRUE(live.ok);
        EXPECT_EQ(live.errors, QByteArray());
        // About the last 40 % of 8 s, give or take a page.
        EXPECT_GT(live.pcm.size(), whole.pcm.size() / 4);
        EXPECT_LT(live.pcm.size(), whole.pcm.size() / 2);
        if (f.format == u"flac") {
            EXPECT_TRUE(whole.pcm.endsWith(live.pcm)) << "the samples differ";
        }
    }
}

// A file being written: cut inside the header it is not ready yet; cut inside a frame or page the
// stream begins at a whole one before the cut.
TEST_F(LiveFiles, AFileCutWhileBeingWritten) {
    for (const Fixture& f : *fixtures_) {
        SCOPED_TRACE(f.format.toStdString());
        const qsizetype headerEnd = f.header.size();
        for (const qsizetype cut : {qsizetype(0), qsizetype(3), qsizetype(30), headerEnd / 2, headerEnd - 1}) {
            const LiveStart s = startOf(f.file.left(cut), f.format, 0);
            EXPECT_EQ(s.outcome, LiveStart::Incomplete) << "cut at " << cut << ": " << s.error.toStdString();
            EXPECT_FALSE(s.error.isEmpty());
        }
        // Only the header yet: the stream goes on from its end as the frames come.
        LiveStart s = startOf(f.header, f.format, uint64_t(headerEnd));
        ASSERT_EQ(s.outcome, LiveStart::Ready) << s.error.toStdString();
        EXPECT_EQ(s.offset, uint64_t(headerEnd));
        // Cut two bytes into a frame or page that began after the wanted offset: the one before.
        const size_t k = f.starts.size() / 2;
        const uint64_t cut = f.starts[k] + 2;
        s = startOf(f.file.left(qsizetype(cut)), f.format, f.starts[k - 1] + 1);
        ASSERT_EQ(s.outcome, LiveStart::Ready) << s.error.toStdString();
        EXPECT_EQ(s.offset, f.starts[k - 1]);
    }
}

uint8_t crc8(const QByteArray& bytes) {
    uint8_t crc = 0;
    for (const char c : bytes) {
        crc ^= uint8_t(c);
        for (int bit = 0; bit < 8; ++bit) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Sync-like bytes inside audio data are not taken for a frame or page: a copy of the next frame's
// header whose CRC no longer checks, one whose CRC checks but whose sample rate is another, a copy
// of the next page's beginning; the stream begins at the real next frame or page.
TEST_F(LiveFiles, SyncLikeBytesInsideDataAreSkipped) {
    for (const Fixture& f : *fixtures_) {
        SCOPED_TRACE(f.format.toStdString());
        const size_t k = f.starts.size() / 2;
        const qsizetype real = qsizetype(f.starts[k + 1]);
        const qsizetype fake = qsizetype(f.starts[k]) + 64;  // inside the frame or page before
        ASSERT_LT(fake + 64, real);
        std::vector<QByteArray> damaged;
        if (f.format == u"flac") {
            const auto length = flacFrameHeaderLength(reinterpret_cast<const uint8_t*>(f.file.constData()) + real, 16);
            ASSERT_TRUE(length);
            QByteArray copy = f.file.mid(real, qsizetype(*length));
            copy[4] = char(copy[4] ^ 0x01);  // another frame number, the CRC-8 unchanged
            QByteArray data = f.file;
            damaged.push_back(data.replace(fake, copy.size(), copy));
            copy[2] = char((copy[2] & 0xf0) | 0x0a);  // 48 kHz, the CRC-8 made to check
            copy[copy.size() - 1] = char(crc8(copy.left(copy.size() - 1)));
            data = f.file;
            damaged.push_back(data.replace(fake, copy.size(), copy));
            ASSERT_TRUE(flacFrameHeaderLength(reinterpret_cast<const uint8_t*>(copy.constData()), size_t(copy.size())));
        } else {
            QByteArray data = f.file;
            damaged.push_back(data.replace(fake, 64, f.file.mid(real, 64)));
        }
        for (const QByteArray& data : damaged) {
            const LiveStart s = startOf(data, f.format, uint64_t(fake - 1));
            ASSERT_EQ(s.outcome, LiveStart::Ready) << s.error.toStdString();
            EXPECT_EQ(s.offset, uint64_t(real));
        }
    }
}

// Files that are not what their format says, or whose header is damaged, are refused with a reason;
// MP3 begins anywhere.
TEST_F(LiveFiles, DamagedHeadersAreRefused) {
    const Fixture& flac = (*fixtures_)[0];
    const Fixture& vorbis = (*fixtures_)[1];
    auto patched = [](QByteArray data, qsizetype at, char value) {
        data[at] = value;
        return data;
    };
    QByteArray hugeHeader = flac.header.left(4 + 4 + 34);
    hugeHeader[4] = char(hugeHeader[4] & 0x7f);                                   // STREAMINFO not the last block
    hugeHeader += QByteArray("\x81\x05\x00\x00", 4) + QByteArray(0x50000, '\0');  // 320 KiB of padding
    struct Case {
        const char* name;
        QByteArray data;
        QString format;
        LiveStart::Outcome outcome;
        const char* why;
    };
    const Case cases[] = {
        {"ogg_as_flac", vorbis.file, QStringLiteral("flac"), LiveStart::Invalid, "not a FLAC file"},
        {"flac_as_ogg", flac.file, QStringLiteral("ogg"), LiveStart::Invalid, "not an Ogg file"},
        {"no_streaminfo", patched(flac.file, 4, 0x04), QStringLiteral("flac"), LiveStart::Invalid,
         "damaged FLAC header"},
        {"flac_header_too_long", hugeHeader, QStringLiteral("flac"), LiveStart::Invalid, "longer than 256 KiB"},
        {"ogg_page_damaged", patched(vorbis.file, 40, 'x'), QStringLiteral("ogg"), LiveStart::Invalid,
         "damaged Ogg page at byte 0"},
        {"mp3", QByteArray(5000, 'x'), QStringLiteral("mp3"), LiveStart::Ready, ""},
    };
    for (const Case& c : cases) {
        const LiveStart s = startOf(c.data, c.format, 4000);
        EXPECT_EQ(s.outcome, c.outcome) << c.name;
        EXPECT_TRUE(s.error.contains(QLatin1StringView(c.why))) << c.name << ": " << s.error.toStdString();
        if (c.outcome == LiveStart::Ready) {
            EXPECT_EQ(s.offset, 4000u) << c.name;
        }
    }
}

// /api/live of a growing recording of each format: the header, the data from a frame or page, what
// is appended as it comes, and the end of the answer where the recording ends (the next file
// begins with headers of its own); what came decodes without a complaint.
class LiveServer : public LiveFiles {
protected:
    void SetUp() override {
        config.enabled = true;
        config.port = 0;
    }
    TestSource source;
    TWebConfig config;
};

TEST_F(LiveServer, EachFormatBeginsPlayablyAndEndsAtTheSplit) {
    for (const Fixture& f : *fixtures_) {
        SCOPED_TRACE(f.format.toStdString());
        TestSource files;
        const QString name = QStringLiteral("live.") + f.format;
        // 60 % written in 8 s: liveBacklog (2 s) is about the last quarter of it.
        const qsizetype written = f.file.size() * 6 / 10;
        QFile file(files.Recordings() + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(f.file.left(written));
        file.flush();
        const QDateTime began = QDateTime::currentDateTime().addSecs(-8);
        files.AddEntry(1, file.fileName(), began, f.format);
        files.AddRecording(2, QStringLiteral("next.") + f.format, 0, QDateTime::currentDateTime(), f.format);
        files.SetLive({1, began});
        TWebServer server(files, config);
        ASSERT_TRUE(server.Start().isEmpty());
        bool appended = false;
        const HttpReply r =
            http({.url = server.Url().toStdString() + "api/live", .keepReading = [&](const std::string& body) {
                      if (!appended && body.size() > size_t(f.header.size()) + 100) {
                          file.write(f.file.mid(written));
                          file.flush();
                          files.SetLive({2, QDateTime::currentDateTime()});
                          appended = true;
                      }
                      return true;
                  }});
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        EXPECT_TRUE(r.error.empty()) << r.error;  // it ended by itself
        const QByteArray body = QByteArray::fromStdString(r.body);
        ASSERT_TRUE(body.startsWith(f.header));
        const QByteArray rest = body.mid(f.header.size());
        const qsizetype from = f.file.size() - rest.size();
        EXPECT_TRUE(std::binary_search(f.starts.begin(), f.starts.end(), uint64_t(from))) << from;
        EXPECT_TRUE(f.file.endsWith(rest));
        EXPECT_GT(from, written / 2);
        const Decoded live = decode(body);
        EXPECT_TRUE(live.ok);
        EXPECT_EQ(live.errors, QByteArray());
    }
}

// A recording whose header is damaged gets a clear error, never its bytes; one whose header is not
// written yet, after a wait, asks to try again.
TEST_F(LiveServer, NoHeaderNoStream) {
    const Fixture& flac = (*fixtures_)[0];
    source.AddRecording(1, QStringLiteral("x.flac"), 0, QDateTime::currentDateTime(), QStringLiteral("flac"));
    QFile damaged(source.Recordings() + QStringLiteral("/x.flac"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("RIFF" + flac.file.mid(4));
    damaged.close();
    source.AddRecording(2, QStringLiteral("y.flac"), 0, QDateTime::currentDateTime(), QStringLiteral("flac"));
    QFile young(source.Recordings() + QStringLiteral("/y.flac"));
    ASSERT_TRUE(young.open(QIODevice::WriteOnly));
    young.write(flac.header.left(20));
    young.close();
    config.liveStallLimit = std::chrono::seconds(1);
    TWebServer server(source, config);
    ASSERT_TRUE(server.Start().isEmpty());
    source.SetLive({1, QDateTime::currentDateTime().addSecs(-10)});
    HttpReply r = http({.url = server.Url().toStdString() + "api/live"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_NE(r.body.find("cannot be played live: not a FLAC file"), std::string::npos) << r.body;
    source.SetLive({2, QDateTime::currentDateTime()});
    r = http({.url = server.Url().toStdString() + "api/live"});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("retry-after"), "2");
    EXPECT_NE(r.body.find("has just begun"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace qv::web::testing

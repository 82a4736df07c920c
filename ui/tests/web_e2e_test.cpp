// The web pages' server inside the running logger (`quorvel --headless` with web.ini enabled): a
// private PulseAudio null sink's monitor is recorded, and the JSON API answers from the logger's
// own status and archive index while the file is being made; a flood of requests during a split
// leaves the recording's join exact (judged by a sample-counter signal in the files); an address
// other computers can reach without users refuses to start, in the log and in `--status`.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input/capture_backend.h"
#include "logger_program.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_counter_player.h"
#include "testsupport/qv_require.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait.h"
#include "web_fixture.h"
#include "web_live.h"

using namespace std::chrono_literals;
using qv::testing::LoggerProgram;
using qv::testing::PulseCounterPlayer;
using qv::testing::PulseDaemon;
using qv::web::testing::http;
using qv::web::testing::HttpReply;
using qv::web::testing::HttpRequest;

namespace {

QJsonObject jsonObject(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}
QJsonArray jsonArray(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).array();
}

QString localTime(const QDateTime& at) { return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// Frame n of the counter signal carries n: the low 16 bits left, the high 16 bits right.
uint32_t frameValue(const int16_t* lr) {
    return static_cast<uint32_t>(static_cast<uint16_t>(lr[0])) |
           (static_cast<uint32_t>(static_cast<uint16_t>(lr[1])) << 16);
}

// Frames where the counter does not go on by one (the first few described in *where).
qsizetype counterBreaks(const QByteArray& pcm, std::string* where) {
    const auto* frames = reinterpret_cast<const int16_t*>(pcm.constData());
    qsizetype breaks = 0;
    for (qsizetype f = 1; f < pcm.size() / 4; ++f) {
        const uint32_t before = frameValue(&frames[2 * (f - 1)]);
        const uint32_t v = frameValue(&frames[2 * f]);
        if (v == before + 1) continue;
        if (++breaks <= 3)
            *where += " frame " + std::to_string(f) + ": " + std::to_string(before) + " -> " + std::to_string(v);
    }
    *where += " of " + std::to_string(pcm.size() / 4) + " frames";
    return breaks;
}

// SoFar: a file still being written, decoded as far as it goes.
QByteArray decodeFlac(const QString& file, bool soFar = false) {
    QStringList args = {QStringLiteral("-d"),
                        QStringLiteral("-s"),
                        QStringLiteral("-c"),
                        QStringLiteral("--force-raw-format"),
                        QStringLiteral("--endian=little"),
                        QStringLiteral("--sign=signed"),
                        file};
    if (soFar) args.prepend(QStringLiteral("-F"));
    QProcess p;
    p.start(QStringLiteral("flac"), args);
    p.waitForFinished(60000);
    return p.exitCode() == 0 || soFar ? p.readAllStandardOutput() : QByteArray();
}

// The PCM of a 16-bit WAV file (its "data" chunk); empty when it is none.
QByteArray wavData(const std::string& wav) {
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return {};
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        uint32_t size = 0;
        std::memcpy(&size, wav.data() + at + 4, 4);
        if (wav.compare(at, 4, "data") == 0)
            return QByteArray(wav.data() + at + 8, qsizetype(std::min<size_t>(size, wav.size() - at - 8)));
        at += 8 + size + (size & 1);
    }
    return {};
}

class WebEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available(), PulseDaemon::kMissing);
        ASSERT_TRUE(pulse_.start());
        ASSERT_TRUE(logger_.ok());
        logger_.setHeadless(true);
        qv::testing::usePrivatePulse(env_, tmp_.path(), pulse_.server());
    }
    void TearDown() override {
        logger_.kill();
        player_.reset();
    }

    // FLAC of the default sink's monitor, every hour marked, a split every minute.
    void saveSettings() { ASSERT_TRUE(qv::testing::minuteFilesSettings(logger_.dataDir()).Save(true)); }
    void writeWebIni(const QByteArray& text) {
        QFile f(logger_.dataDir() + QStringLiteral("web.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // `quorvel --status` of the installation: its exit status; what it printed goes to *Out.
    int status(QByteArray* Out, bool Json = true) { return logger_.runStatus(env_, Out, Json); }
    // Starts the logger and waits until it records and its status names the web address.
    void startRecordingWithWeb() {
        ASSERT_TRUE(logger_.start({}, env_));
        QByteArray out;
        ASSERT_TRUE(qv::testing::waitUntil(
            [&] {
                if (status(&out) != 0) return false;
                const QJsonObject s = QJsonDocument::fromJson(out).object();
                return s.value(QStringLiteral("recording")).toBool() && s.value(QStringLiteral("web_url")).isString();
            },
            30s, {}, 500ms))
            << out.toStdString() << logger_.log().toStdString();
        url_ = QJsonDocument::fromJson(out).object().value(QStringLiteral("web_url")).toString().toStdString();
        ASSERT_TRUE(url_.starts_with("http://127.0.0.1:")) << url_;
        ASSERT_TRUE(url_.ends_with("/")) << url_;
    }
    HttpReply get(const std::string& path, std::vector<std::string> headers = {}) {
        return http(HttpRequest{.url = url_ + path.substr(1), .headers = std::move(headers), .timeoutMs = 60000});
    }
    // The index entries of the last hour to the next, as the API lists them.
    QJsonArray entriesNow() {
        const QDateTime now = QDateTime::currentDateTime();
        const HttpReply r = get("/api/entries?start=" + localTime(now.addSecs(-3600)).toStdString() +
                                "&end=" + localTime(now.addSecs(3600)).toStdString());
        EXPECT_EQ(r.status, 200) << r.body;
        return jsonArray(r.body);
    }
    QStringList recordings() const { return qv::testing::recordingsOf(logger_.dataDir()); }

    QTemporaryDir tmp_;
    PulseDaemon pulse_;
    LoggerProgram logger_{tmp_.path()};
    QProcessEnvironment env_;
    std::unique_ptr<PulseCounterPlayer> player_;
    std::string url_;
};

// The API reads the running logger: its status (recording, the format, the event log with the
// server's own line), the entry being recorded (listed, the live one, served from its growing
// file byte for byte, a range of it), and `--status` in words names the address.
TEST_F(WebEndToEnd, ServesTheStatusAndTheFileBeingRecorded) {
    saveSettings();
    writeWebIni("[web]\nenabled=true\nport=0\n");
    ASSERT_NO_FATAL_FAILURE(startRecordingWithWeb());

    const HttpReply st = get("/api/status");
    ASSERT_EQ(st.status, 200) << st.body;
    qv::web::testing::expectStrictHeaders(st);
    const QJsonObject s = jsonObject(st.body);
    EXPECT_TRUE(s.value(QStringLiteral("recording")).toBool()) << st.body;
    EXPECT_TRUE(s.value(QStringLiteral("format")).toString().startsWith(QStringLiteral("FLAC"))) << st.body;
    EXPECT_TRUE(s.value(QStringLiteral("format")).toString().contains(QStringLiteral("44100 Hz"))) << st.body;
    EXPECT_EQ(s.value(QStringLiteral("web_url")).toString().toStdString(), url_);
    EXPECT_FALSE(s.value(QStringLiteral("file")).toString().isEmpty()) << st.body;
    bool serverLine = false;
    for (const QJsonValue line : s.value(QStringLiteral("log")).toArray())
        serverLine =
            serverLine ||
            line.toObject().value(QStringLiteral("text")).toString().contains(QStringLiteral("Web server: serving"));
    EXPECT_TRUE(serverLine) << st.body;

    const HttpReply level = get("/api/level");
    ASSERT_EQ(level.status, 200);
    EXPECT_TRUE(jsonObject(level.body).value(QStringLiteral("recording")).toBool()) << level.body;

    // The file being recorded is the live entry and listed without a length.
    ASSERT_TRUE(qv::testing::waitUntil([&] { return !recordings().isEmpty(); }, 10s));
    const QJsonArray entries = entriesNow();
    ASSERT_FALSE(entries.isEmpty());
    const QJsonObject current = entries.last().toObject();
    EXPECT_EQ(current.value(QStringLiteral("format")).toString(), QStringLiteral("flac"));
    EXPECT_EQ(current.value(QStringLiteral("length_ms")).toInteger(-2), -1)
        << QJsonDocument(current).toJson().toStdString();
    const qint64 id = current.value(QStringLiteral("id")).toInteger();

    // Served as it is on disk so far: the served bytes are the file's first bytes.
    std::this_thread::sleep_for(2s);
    const HttpReply file = get("/api/file?id=" + std::to_string(id));
    ASSERT_EQ(file.status, 200) << file.body.substr(0, 200);
    ASSERT_GT(file.body.size(), 4u);
    EXPECT_EQ(file.body.substr(0, 4), "fLaC");
    QFile disk(recordings().last());
    ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
    const QByteArray onDisk = disk.readAll();
    ASSERT_GE(onDisk.size(), qsizetype(file.body.size()));
    EXPECT_TRUE(onDisk.startsWith(QByteArray::fromStdString(file.body))) << "served bytes differ from the file";
    const HttpReply part = get("/api/file?id=" + std::to_string(id), {"Range: bytes=100-199"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(QByteArray::fromStdString(part.body), onDisk.mid(100, 100));
    EXPECT_EQ(get("/api/file?id=" + std::to_string(id + 1000)).status, 404);

    QByteArray text;
    EXPECT_EQ(status(&text, false), 0);
    EXPECT_TRUE(text.contains(QByteArray(QByteArray("web: ") + QByteArray::fromStdString(url_)))) << text.toStdString();
    ASSERT_TRUE(logger_.stop());
}

// 2 000 requests and more of every kind from eight clients while the logger records a counter
// signal and splits at the minute: the files still continue each other sample for sample, and an
// export across the split's join downloads exactly that stretch of the signal.
TEST_F(WebEndToEnd, AFloodOfRequestsAcrossSplitsLosesNoAudioAndTheJoinExports) {
    saveSettings();
    writeWebIni("[web]\nenabled=true\nport=0\n");
    player_ = std::make_unique<PulseCounterPlayer>("rec_sink", 44100, 1, 1000);
    ASSERT_TRUE(player_->ok()) << player_->error();
    ASSERT_TRUE(qv::testing::waitUntil([&] { return player_->timed(); }, 10s));
    ASSERT_NO_FATAL_FAILURE(startRecordingWithWeb());
    ASSERT_TRUE(qv::testing::waitUntil([&] { return !recordings().isEmpty(); }, 10s));
    const qint64 firstId = entriesNow().last().toObject().value(QStringLiteral("id")).toInteger();

    // The flood runs until a split has a few seconds of audio on both sides (the first file may be
    // shorter when the logger started just before a minute; then the next split counts).
    std::atomic<int> done{0}, answered{0}, busy{0};
    std::atomic<bool> split{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; !split.load(); ++i) {
                ++done;
                HttpReply r;
                switch ((c + i) % 5) {
                    case 0:
                        r = get("/api/status");
                        break;
                    case 1:
                        r = get("/api/level");
                        break;
                    case 2:
                        r = get("/api/days?from=2000-01-01&to=2000-12-31");
                        break;
                    case 3:
                        r = get("/api/file?id=" + std::to_string(firstId), {"Range: bytes=0-65535"});
                        break;
                    default:
                        r = get("/");
                        break;
                }
                if (r.status == 200 || r.status == 206) ++answered;
                if (r.status == 503 || r.status == 0) ++busy;
            }
        });
    qsizetype joinAt = 0;  // the file that begins at the split
    const bool splitSeen = qv::testing::waitUntil(
        [&] {
            const QStringList files = recordings();
            for (qsizetype k = 1; k < files.size(); ++k)
                if (decodeFlac(files[k - 1], true).size() / 4 >= 44100 * 3 &&
                    decodeFlac(files[k], true).size() / 4 >= 44100 * 3) {
                    joinAt = k;
                    return true;
                }
            return false;
        },
        100s, {}, 1s);
    split = true;
    for (std::thread& t : clients) t.join();
    ASSERT_TRUE(splitSeen) << logger_.log().toStdString();
    std::printf("flood: %d requests, %d answered with content, %d refused or not answered\n", done.load(),
                answered.load(), busy.load());
    EXPECT_GE(done.load(), 2000);
    EXPECT_GT(answered.load(), 1000);

    // Two seconds each side of the split's join, through the export.
    const QJsonArray entries = entriesNow();
    ASSERT_GT(entries.size(), joinAt);
    const QJsonObject after = entries[joinAt].toObject();
    const QDateTime join = QDateTime::fromString(after.value(QStringLiteral("start")).toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(join.isValid()) << QJsonDocument(after).toJson().toStdString();
    const HttpReply exported = get("/api/export?start=" + localTime(join.addSecs(-2)).toStdString() +
                                   "&end=" + localTime(join.addSecs(2)).toStdString() + "&format=wav");
    ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 300);
    const QByteArray exportedPcm = wavData(exported.body);
    // What the index and the files say, for a failure's message.
    std::string files;
    for (qsizetype k = 0; k < entries.size() && k < recordings().size(); ++k) {
        const QByteArray pcm = decodeFlac(recordings()[k], true);
        const auto* lr = reinterpret_cast<const int16_t*>(pcm.constData());
        files += "\n  " + QJsonDocument(entries[k].toObject()).toJson(QJsonDocument::Compact).toStdString() + " " +
                 std::to_string(pcm.size() / 4) + " frames, counter " +
                 (pcm.size() >= 4
                      ? std::to_string(frameValue(lr)) + ".." + std::to_string(frameValue(&lr[pcm.size() / 2 - 2]))
                      : std::string("-"));
    }
    files += "\n  exported from " + localTime(join.addSecs(-2)).toStdString() + ": counter " +
             (exportedPcm.size() >= 4
                  ? std::to_string(frameValue(reinterpret_cast<const int16_t*>(exportedPcm.constData()))) + ".." +
                        std::to_string(frameValue(reinterpret_cast<const int16_t*>(exportedPcm.constData()) +
                                                  exportedPcm.size() / 2 - 2))
                  : std::string("-"));
    // The export joins the split files sample for sample, whatever the few milliseconds by which
    // the index's instants and the recorded audio differ.
    EXPECT_EQ(exportedPcm.size() / 4, 4 * 44100) << files;
    std::string where;
    EXPECT_EQ(counterBreaks(exportedPcm, &where), 0) << "the export across the join:" << where;
    const auto* frames = reinterpret_cast<const int16_t*>(exportedPcm.constData());
    ASSERT_GE(exportedPcm.size(), 4);
    EXPECT_NE(frameValue(frames), 0u);
    const qsizetype count = exportedPcm.size() / 4;
    EXPECT_NEAR(double(frameValue(&frames[2 * (count - 1)])) - frameValue(frames), double(count - 1), 441)
        << "the export is not the stretch of the signal around the join:" << where;

    ASSERT_TRUE(logger_.stop());
    // The files as recorded, joined: the counter goes on by one throughout.
    QByteArray all;
    for (const QString& f : recordings()) {
        const QByteArray pcm = decodeFlac(f);
        ASSERT_FALSE(pcm.isEmpty()) << f.toStdString();
        all += pcm;
    }
    where.clear();
    EXPECT_EQ(counterBreaks(all, &where), 0) << "the recording lost or doubled samples:" << where;
}

// Listen live for each format that needs its stream headers: the logger records the counter
// signal, and a few seconds of /api/live, taken while the file grows, are a stream that ffmpeg
// decodes without a complaint (the header first, then whole frames or pages).
struct LiveFormat {
    const char* name;
    int format;  // TFormatIdx
    int bitrate;
    const char* begins;
    friend void PrintTo(const LiveFormat& f, std::ostream* os) { *os << f.name; }
};
class WebLiveEndToEnd : public WebEndToEnd, public ::testing::WithParamInterface<LiveFormat> {};

TEST_P(WebLiveEndToEnd, TheLiveStreamDecodes) {
    TLoggerIni ini = qv::testing::minuteFilesSettings(logger_.dataDir());
    ini.curencprs = BuildEncoderCommandLine(GetParam().format, GetParam().bitrate, 2);
    ASSERT_TRUE(ini.Save(true));
    writeWebIni("[web]\nenabled=true\nport=0\n");
    // Tones with noise, which no encoder squeezes to nothing (the counter signal is near silence
    // to a lossy one), played into the recorded sink.
    {
        QFile raw(tmp_.filePath(QStringLiteral("tone.raw")));
        ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
        std::vector<int16_t> pcm(2u * 44100 * 40);
        uint32_t noise = 1;
        for (size_t i = 0; i < pcm.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            pcm[i] = int16_t(std::sin(double(i / 2) * (i % 2 ? 0.094 : 0.063)) * 8000 + double(noise >> 20) - 2048);
        }
        raw.write(reinterpret_cast<const char*>(pcm.data()), qint64(pcm.size() * 2));
    }
    qv::testing::Child tone({"pacat", "-s", pulse_.server(), "--playback", "-d", "rec_sink", "--format=s16le",
                             "--rate=44100", "--channels=2", "--raw", "--latency-msec=250",
                             tmp_.filePath(QStringLiteral("tone.raw")).toStdString()});
    // Done before the minute's split: its file ends the answer (FLAC, Ogg), and a new Opus file
    // may stay empty for seconds.
    if (const int second = QTime::currentTime().second(); second > 30) std::this_thread::sleep_for(1s * (61 - second));
    ASSERT_NO_FATAL_FAILURE(startRecordingWithWeb());
    auto recordingSize = [&] {
        QDirIterator files(logger_.dataDir() + QStringLiteral("rec"), QDir::Files, QDirIterator::Subdirectories);
        qint64 size = 0;
        while (files.hasNext()) size = std::max(size, files.nextFileInfo().size());
        return size;
    };
    // Past the backlog and a few pages (an Opus page holds up to a second, and the encoder writes
    // in blocks), so that the answer begins in the middle of the file.
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(qv::testing::waitUntil([&] { return recordingSize() >= 32768; }, 30s));
    const auto until = std::chrono::steady_clock::now() + 4s;
    const HttpReply live = http(HttpRequest{.url = url_ + "api/live", .keepReading = [&](const std::string&) {
                                                return std::chrono::steady_clock::now() < until;
                                            }});
    ASSERT_EQ(live.status, 200) << live.body.substr(0, 300);
    EXPECT_TRUE(live.body.starts_with(GetParam().begins)) << live.body.substr(0, 40);
    // The test stopped reading in the middle of a frame: FLAC's decoder reports the cut one (an
    // Ogg demuxer leaves a cut page out), so the body ends before the last frame that begins in it.
    std::string body = live.body;
    if (GetParam().format == fmtFLAC) {
        const auto* b = reinterpret_cast<const uint8_t*>(body.data());
        size_t last = body.size();
        while (last > 4 && !qv::web::flacFrameHeaderLength(b + last, body.size() - last)) --last;
        body.resize(last);
    }
    // It began in the middle: less came than the file has.
    const qint64 onDisk = recordingSize();
    EXPECT_LT(qint64(live.body.size()), onDisk);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), QStringLiteral("pipe:0"),
                  QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-ac"), QStringLiteral("2"),
                  QStringLiteral("-ar"), QStringLiteral("44100"), QStringLiteral("pipe:1")});
    ASSERT_TRUE(ffmpeg.waitForStarted());
    ffmpeg.write(body.data(), qint64(body.size()));
    ffmpeg.closeWriteChannel();
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    const QByteArray pcm = ffmpeg.readAllStandardOutput();
    EXPECT_EQ(ffmpeg.exitCode(), 0);
    EXPECT_EQ(ffmpeg.readAllStandardError().toStdString(), "");
    // The backlog and the four seconds it followed, less what a stream ended at a split lost.
    EXPECT_GT(pcm.size() / 4, 44100 * 2) << live.body.size() << " bytes came";
    ASSERT_TRUE(logger_.stop());
}

INSTANTIATE_TEST_SUITE_P(Formats, WebLiveEndToEnd,
                         ::testing::Values(LiveFormat{"flac", fmtFLAC, 0, "fLaC"},
                                           LiveFormat{"vorbis", fmtOGG, 128, "OggS"},
                                           LiveFormat{"opus", fmtOPUS, 64, "OggS"}),
                         [](const auto& Info) { return std::string(Info.param.name); });

// An address other computers reach and no user: the server does not start, the event log says
// why in one line, `--status` says why in words and in JSON, and the logger records all the same.
TEST_F(WebEndToEnd, AReachableAddressWithoutUsersRefusesToStart) {
    saveSettings();
    // A port the test knows is free, to see that nothing listens on it.
    quint16 port = 0;
    {
        qv::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    writeWebIni("[web]\nenabled=true\naddress=0.0.0.0\nport=" + QByteArray::number(port) + "\n");
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(logger_.waitForLog(QStringLiteral("Recording started"), 1, 30000)) << logger_.log().toStdString();
    const QString log = logger_.log();
    EXPECT_EQ(log.count(QStringLiteral("the web server did not start")), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("0.0.0.0, which other computers can reach"))) << log.toStdString();
    EXPECT_FALSE(qv::web::testing::connectLocal(port));

    QByteArray out;
    ASSERT_TRUE(qv::testing::waitUntil([&] { return status(&out) == 0; }, 20s, {}, 500ms)) << out.toStdString();
    const QJsonObject s = QJsonDocument::fromJson(out).object();
    EXPECT_TRUE(s.value(QStringLiteral("web_url")).isNull()) << out.toStdString();
    EXPECT_TRUE(s.value(QStringLiteral("web_off")).toString().contains(QStringLiteral("refused to start")))
        << out.toStdString();
    EXPECT_TRUE(s.value(QStringLiteral("web_off")).toString().contains(QStringLiteral("no user"))) << out.toStdString();
    QByteArray text;
    EXPECT_EQ(status(&text, false), 0);
    EXPECT_TRUE(text.contains("web: off: refused to start: the web server would listen on 0.0.0.0"))
        << text.toStdString();
    ASSERT_TRUE(logger_.stop());
}

// A user made by `quorvel --web-password-hash` (the password on standard input, not a terminal):
// its line in web.ini lets that user in with that password and nobody without it.
TEST_F(WebEndToEnd, AUserFromThePasswordHashCommandLogsIn) {
    saveSettings();
    QProcess hash;
    hash.setProcessEnvironment(logger_.environment());
    hash.start(logger_.programPath(), {QStringLiteral("--web-password-hash"), QStringLiteral("anna")});
    hash.write("correct horse\n");
    hash.closeWriteChannel();
    ASSERT_TRUE(hash.waitForFinished(20000));
    ASSERT_EQ(hash.exitCode(), 0) << hash.readAllStandardError().toStdString();
    const QByteArray line = hash.readAllStandardOutput();
    ASSERT_TRUE(line.startsWith("anna=pbkdf2-sha256$")) << line.toStdString();
    writeWebIni("[web]\nenabled=true\nport=0\n[users]\n" + line);
    ASSERT_NO_FATAL_FAILURE(startRecordingWithWeb());

    EXPECT_EQ(get("/api/status").status, 401);
    auto login = [&](const std::string& password) {
        return http(HttpRequest{.url = url_ + "api/login",
                                .method = "POST",
                                .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                .body = "user=anna&password=" + password});
    };
    EXPECT_EQ(login("wrong").status, 401);
    const HttpReply in = login("correct%20horse");
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string cookie = in.Header("set-cookie").substr(0, in.Header("set-cookie").find(';'));
    const HttpReply st = get("/api/status", {"Cookie: " + cookie});
    EXPECT_EQ(st.status, 200);
    EXPECT_TRUE(jsonObject(st.body).value(QStringLiteral("recording")).toBool()) << st.body;
    ASSERT_TRUE(logger_.stop());
}

// Off by default: without web.ini the server does not start and `--status` says it is not enabled.
TEST_F(WebEndToEnd, OffWithoutSettings) {
    saveSettings();
    ASSERT_TRUE(logger_.start({}, env_));
    QByteArray out;
    ASSERT_TRUE(qv::testing::waitUntil([&] { return status(&out) == 0; }, 30s, {}, 500ms)) << out.toStdString();
    const QJsonObject s = QJsonDocument::fromJson(out).object();
    EXPECT_TRUE(s.value(QStringLiteral("web_url")).isNull());
    EXPECT_TRUE(s.value(QStringLiteral("web_off")).toString().startsWith(QStringLiteral("not enabled")))
        << out.toStdString();
    EXPECT_FALSE(logger_.log().contains(QStringLiteral("Web server")));
    ASSERT_TRUE(logger_.stop());
}

}  // namespace

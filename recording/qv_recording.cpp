#include "qv_recording.h"

#include <sys/statvfs.h>
#include <time.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio_cuesheet.h"
#include "input/audio_input.h"
#include "qv_filenames.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

using namespace qv::audio;

TRecState RecState;
std::atomic<bool> SwitchPause{false};

namespace {

// The source and the mixer as the capture feed uses them, resolved on the main thread.
struct CaptureRoute {
    ChannelRef source;
    ChannelRef mixer;
};

// The capture thread raises gFeeding before it loads gRoute or SwitchPause and lowers it when it
// is done. The main thread changes either first and then waits for gFeeding to be 0: all four
// accesses are sequentially consistent, so either the feed saw the change or the main thread saw
// the feed in flight and waited for it (its release on leaving, the wait's acquire, order
// everything the feed did before what the main thread does next). One capture thread feeds at a
// time (one input is open), so the count drops to 0 between two blocks at the latest.
std::atomic<int> gFeeding{0};
std::atomic<CaptureRoute*> gRoute{nullptr};

class FeedInFlight {
public:
    FeedInFlight() { gFeeding.fetch_add(1, std::memory_order_seq_cst); }
    ~FeedInFlight() { gFeeding.fetch_sub(1, std::memory_order_release); }
    FeedInFlight(const FeedInFlight&) = delete;
    FeedInFlight& operator=(const FeedInFlight&) = delete;
};

// Main thread: returns once no capture feed that began before the caller's last change runs.
void waitForFeedInFlight() {
    while (gFeeding.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

std::unique_ptr<TCueSheet> gCueSheet;
std::function<int64_t(const QString&)> gFreeSpaceQuery;
std::function<void()> gOpenInput;
std::function<void(bool)> gCloseInput;
qv::recording::StreamSourceHooks gStreamHooks;

std::mutex gStopRequestLock;  // the handler is read on encoder threads
std::function<void(Handle)> gStopRequest;

// The chain was built by the last InitSourceChannel (the input may still lose its source
// channel later, while the stall watchdog re-opens it).
bool gChainBuilt = false;
// A start was asked for while the input was not open: the recording begins once it is.
bool gStartPending = false;
bool gWaitLogged = false;
// The last failure texts, so that a failure repeated by every retry is logged once.
QString gLastInitError;
QString gLastStartError;
int64_t gLastPauseUs = 0;
std::function<void()> gIndexSaveHook;

std::atomic<qv::recording::TickProc> gTickProc{nullptr};
std::atomic<bool> gExitReports{true};

// One pull of the mixer at a time goes through this much stack; a larger backlog takes several.
constexpr uint32_t kPullChunkBytes = 16384;

// ---- cut positions --------------------------------------------------------------------------------
// A file starts at the mixer position whose audio was captured at the file's start instant. The
// capture feed keeps an anchor: after each block it has pulled through completely, the mixer
// position reached and the capture time of the block's end (the back-end's stamp, else the time
// of delivery). A cut instant maps to anchor position + (instant - anchor time) x rate. The
// mixer's encoders trail its pulls by kEncoderDelayMs, so a cut decided after its instant (a
// timer that fires just after the minute, a capture that delivers late) still lands before what
// was handed on.
constexpr int kEncoderDelayMs = 4000;
// Beyond the delay the mixer keeps this much audio that was handed on already, so that a file
// whose encoder died is continued by the next one from where the program stopped taking audio
// (the controller restarts a dead encoder after 3 s, then 10 s).
constexpr int kKeptHistoryMs = 12000;
// A start within this long after a whole minute (the split and hour timers fire just after it)
// starts at the minute itself.
constexpr int kSnapToMinuteMs = 2000;
// An anchor older than this at the cut instant means the input delivered nothing then: the cut is
// made at what was pulled so far.
constexpr int64_t kStaleAnchorNs = 1000000000;

int64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Position and capture time, written by one thread at a time (the capture thread, or the main
// thread while no feed runs) and read by the main thread without a lock: a sequence counter that
// is odd while a write is under way (a seqlock). The data are stored with release, so a reader
// that acquires a value of a write under way also sees the odd counter it was stored after, and
// reads again; the last release of the counter publishes both values. The writer never waits.
class CaptureAnchor {
public:
    void publish(uint64_t Pos, int64_t Ns) noexcept {
        const uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        pos_.store(Pos, std::memory_order_release);
        ns_.store(Ns, std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }
    // False until an anchor was published.
    bool read(uint64_t& Pos, int64_t& Ns) const noexcept {
        for (;;) {
            const uint32_t s1 = seq_.load(std::memory_order_acquire);
            Pos = pos_.load(std::memory_order_acquire);
            Ns = ns_.load(std::memory_order_acquire);
            const uint32_t s2 = seq_.load(std::memory_order_relaxed);
            if (s1 == s2 && (s1 & 1u) == 0) return Ns != 0;
        }
    }

private:
    std::atomic<uint32_t> seq_{0};
    std::atomic<uint64_t> pos_{0};
    std::atomic<int64_t> ns_{0};
};

CaptureAnchor gAnchor;
int gMixerRate = 0;        // RecMixer's rate and frame size, set when the chain is built
int gMixerFrameBytes = 0;  // (float samples)
uint64_t gFileFrom = 0;    // mixer position where the current file starts
uint64_t gLastEnd = 0;     // where the last finished file ends: no file starts before it
// Encoders given an end position and not detached yet, with that position: one whose end was
// pulled is detached at once (it gets the rest from the encoder delay), one whose end lies ahead
// of the pulls once they reach it.
struct Retiring {
    Handle enc;
    uint64_t end;
};
std::vector<Retiring> gRetiring;
qv::recording::CutReport gLastCut;
// Where the next file must start while the encoder delay still holds that audio: the end of the
// file of the last encoder whose program died, or the start of a mixer made for a new format.
std::optional<uint64_t> gDiedAt;

uint64_t producedFrames() {
    uint64_t produced = 0;
    channelGetPosition(RecMixer.load(), &produced, nullptr);
    return produced;
}

// The start instant of a file begun now.
QDateTime cutInstant() {
    const QDateTime now = qv::recording::fileNameNow();
    const int into = now.time().second() * 1000 + now.time().msec();
    return into < kSnapToMinuteMs ? now.addMSecs(-into) : now;
}

// The mixer position captured at At, or what was pulled so far when the capture timing cannot
// tell (no anchor yet, or the input delivered nothing around At). Main thread.
uint64_t cutPosition(const QDateTime& At) {
    const uint64_t produced = producedFrames();
    uint64_t anchorPos = 0;
    int64_t anchorNs = 0;
    gLastCut = {};
    if (gMixerRate <= 0 || !gAnchor.read(anchorPos, anchorNs)) return produced;
    // How long ago the instant was, by the clock the instant was read from.
    const int64_t cutNs = monoNs() - At.msecsTo(qv::recording::fileNameNow()) * 1000000;
    if (cutNs - anchorNs > kStaleAnchorNs) return produced;
    const int64_t pos =
        static_cast<int64_t>(anchorPos) + std::llround(static_cast<double>(cutNs - anchorNs) * gMixerRate / 1e9);
    gLastCut.timed = true;
    gLastCut.instantNs = cutNs;
    gLastCut.wanted = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    return gLastCut.wanted;
}

// The instant by the file-name clock at which the audio at mixer position Pos was captured; now
// when the capture timing cannot tell.
QDateTime instantOfPosition(uint64_t Pos) {
    const QDateTime now = qv::recording::fileNameNow();
    uint64_t anchorPos = 0;
    int64_t anchorNs = 0;
    if (gMixerRate <= 0 || !gAnchor.read(anchorPos, anchorNs)) return now;
    const double ns =
        static_cast<double>(anchorNs) + (static_cast<double>(Pos) - static_cast<double>(anchorPos)) * 1e9 / gMixerRate;
    const auto agoMs = std::llround((static_cast<double>(monoNs()) - ns) / 1e6);
    return agoMs > 0 ? now.addMSecs(-agoMs) : now;
}

// Where the file of an encoder whose program died really ends: what the program had taken in.
uint64_t takenEnd(Handle Enc) {
    const uint64_t produced = producedFrames();
    uint64_t taken = produced;
    if (Enc == 0 || !encodeGetTaken(Enc, &taken)) return produced;
    return std::clamp(taken, gFileFrom, produced);
}

// Bytes (the mixer's float format) of the file between two positions, less what its encoder
// queue had to drop (16-bit samples there), so that the index length is what the file holds.
int64_t fileBytesBetween(uint64_t From, uint64_t To, Handle Enc) {
    const int64_t frames = To > From ? static_cast<int64_t>(To - From) : 0;
    const int64_t dropped = Enc != 0 ? std::max<int64_t>(encodeGetDropped(Enc), 0) : 0;
    return std::max<int64_t>(frames * gMixerFrameBytes - dropped * 2, 0);
}

// Detaches the retiring encoders whose end was pulled (or whose program ended); each gets what the
// encoder delay holds up to its end and finishes its file. All of them when Everything (the chain
// is rebuilt, nothing more will be pulled). Main thread.
void detachRetired(bool Everything) {
    const uint64_t produced = producedFrames();
    for (auto it = gRetiring.begin(); it != gRetiring.end();) {
        if (Everything || it->end <= produced || !encodeIsActive(it->enc)) {
            encodeStop(it->enc, true);
            it = gRetiring.erase(it);
        } else {
            ++it;
        }
    }
}

// Ends the current file at position At (its encoder keeps being fed up to there) and returns its
// bytes. Main thread.
int64_t endCurrentFile(uint64_t At) {
    const Handle enc = RecState.Encoder;
    if (enc == 0) return 0;
    // Without the notification, our own stop is never mistaken for a dying encoder.
    encodeSetNotify(enc, nullptr, nullptr);
    uint64_t to = At;
    if (encodeStopAt(enc, At, &to)) {
        gRetiring.push_back({enc, to});
    } else {
        encodeStop(enc, true);
        to = producedFrames();
    }
    RecState.Encoder = 0;
    gLastEnd = to;
    return fileBytesBetween(gFileFrom, to, enc);
}

int64_t levelTick() {
    if (const auto proc = gTickProc.load(std::memory_order_acquire)) return static_cast<int64_t>(proc());
    return static_cast<int64_t>(GetTickCount64());
}

// Once set, no pull of the old file is still running (the wait) and none starts (the feed tests
// the flag after marking itself in flight) until it is cleared.
void setSwitchPause(bool Value) {
    SwitchPause.store(Value, std::memory_order_seq_cst);
    if (Value) waitForFeedInFlight();
}

void addEventLog(const QString& Message) { qv::events::report(Message); }

int64_t fileSystemFreeBytes(const QString& Folder) {
    // The folder may not exist yet (it is created with the first file): ask its nearest parent.
    QString path = QDir::cleanPath(QFileInfo(Folder).absoluteFilePath());
    while (!QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).path();
        if (parent == path) return 0;
        path = parent;
    }
    struct statvfs st {};
    if (statvfs(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Stops every encoder of the chain now (it is rebuilt): each gets what was pulled up to its end.
void stopEncoder() {
    detachRetired(true);
    const Handle enc = RecState.Encoder;
    if (enc == 0) return;
    // Without the notification, our own stop is never mistaken for a dying encoder.
    encodeSetNotify(enc, nullptr, nullptr);
    encodeStop(enc, true);
    RecState.Encoder = 0;
}

// The next file, made ready outside the split pause: its name (the serial number advances),
// its index entry and the encoder's argument vector (the first ffmpeg seen is asked for its
// encoders, which can take seconds).
struct PreparedFile {
    TArchiveItem item;
    qv::formats::EncoderCommand cmd;
    int code = 0;  // engine error code when cmd could not be built
};

// Reports a start failure once for as long as the same failure repeats.
void reportStartError(const QString& Text) {
    if (Text == gLastStartError) return;
    gLastStartError = Text;
    ReportError(Text);
}

bool prepareFile(PreparedFile& Next, const QDateTime& At) {
    const QString name = MakeRecordFileName(At);
    Next.item = TArchiveItem{};
    Next.item.Filename = name;
    Next.item.DT = qv::archive::dateTimeToDT(At);
    Next.item.Length = 0;
    Next.item.Pending = true;
    Next.item.Playing = false;

    ChannelInfo info;
    if (!channelGetInfo(RecMixer.load(), &info)) {
        reportStartError(QString::asprintf("Error: source channel is not initialized (code: %d)", errorGetCode()));
        return false;
    }
    Next.cmd = qv::formats::prepareEncoderCommand(LoggerIni->curencprs, name, info.freq);
    if (Next.cmd.argv.empty()) {
        // The same code the engine gives for a program it cannot start.
        Next.code = Next.cmd.error.contains(QStringLiteral("not found")) ? kErrFileOpen : kErrIllParam;
        reportStartError(QString::asprintf("Error starting encoder! Code: %d (%s)", Next.code,
                                           qUtf8Printable(BassErrorText(Next.code, true))));
        return false;
    }
    return true;
}

// Starts the prepared encoder on the mixer from position At on (From: where it really starts).
// Spawning a process takes milliseconds; nothing here waits for the program. 0 when it could not
// be started (Code says why).
Handle launchEncoder(const PreparedFile& Next, uint64_t At, uint64_t& From, int& Code) {
    const Handle enc =
        encodeStartAt(RecMixer.load(), Next.cmd.argv, 0, {}, Next.item.Filename.toStdString(), At, &From);
    Code = errorGetCode();
    if (enc != 0) encodeSetNotify(enc, EncoderNotification, nullptr);
    return enc;
}

void setFileLength(TArchiveItem& Item, int64_t Bytes) {
    const double sec = bytes2Seconds(RecMixer.load(), Bytes);
    // nearbyint rounds halves to even in the default rounding mode.
    Item.Length = sec > 0 ? static_cast<int32_t>(std::nearbyint(sec)) : 0;
}

// Enters a finished file in the index: its length, no longer pending; a file its encoder never
// created loses its entry.
void enterFinishedFile(TArchiveItem Item) {
    if (Item.Filename.isEmpty()) return;
    Item.Pending = false;
    if (QFileInfo::exists(Item.Filename)) {
        AddArchiveItem(Item, true);
    } else if (!ArchiveList.isEmpty() && ArchiveList.last().Filename == Item.Filename) {
        DeleteArchiveItem(static_cast<int>(ArchiveList.size()) - 1, true);
    }
}

void saveArchiveReporting() {
    try {
        if (gIndexSaveHook) gIndexSaveHook();
        SaveArchive();
    } catch (const EArchiveSave& e) {
        // The recording goes on; the index is written again with the next file or at the stop.
        ReportError(QStringLiteral("Error saving the archive index: ") + QString::fromUtf8(e.what()));
    }
}

void openCueSheet() {
    if (LoggerIni->SourceType != 1) return;
    gCueSheet = std::make_unique<TCueSheet>(RecState.ArchiveData.Filename, QStringLiteral("Created in Quorvel"));
    const QString title = gStreamHooks.streamCaption ? gStreamHooks.streamCaption(QString()) : QString();
    const bool active = gStreamHooks.isStreamActive && gStreamHooks.isStreamActive();
    if (active && !title.isEmpty()) gCueSheet->AddTrack(title, 0);
}

// Ends the current file where the pulls are, or at the position captured now when that was pulled
// already (the rest of the encoder delay is later audio). It is finished at once, not when later
// audio comes. Its index entry gets its length.
void finishFile() {
    const uint64_t produced = producedFrames();
    const bool died = RecState.Encoder != 0 && !RecState.Recording();
    const uint64_t at =
        died ? takenEnd(RecState.Encoder) : std::min(cutPosition(qv::recording::fileNameNow()), produced);
    if (RecState.Encoder != 0) gDiedAt = died ? std::optional<uint64_t>(at) : std::nullopt;
    setFileLength(RecState.ArchiveData, endCurrentFile(at));
    enterFinishedFile(RecState.ArchiveData);
    detachRetired(false);
}

// Clears the switch pause when StartRecordingEx leaves, whichever way.
class PauseGuard {
public:
    PauseGuard() : since_(std::chrono::steady_clock::now()) { setSwitchPause(true); }
    ~PauseGuard() {
        setSwitchPause(false);
        gLastPauseUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since_).count();
    }
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;

private:
    std::chrono::steady_clock::time_point since_;
};

}  // namespace

// ---- TRecState ----------------------------------------------------------------------------------

bool TRecState::Recording() const { return Encoder != 0 && encodeIsActive(Encoder); }

int64_t TRecState::GetRecordedSec() {
    const double sec = bytes2Seconds(RecMixer.load(), RecordedBytes.load());
    return sec > 0 ? static_cast<int64_t>(sec) : 0;
}

uint32_t TRecState::GetLevel() {
    const uint32_t level = Level.load();
    const int64_t upd = LastUpd.load();
    // Only the value read here is aged out: a block that stored a new level meanwhile keeps it.
    if (upd > 0 && levelTick() - upd > qv::recording::kLevelStaleMs) Level.replace(level, 0);
    return level;
}

void TRecState::ResetLevel() { Level.store(0); }

// ---- audio threads ------------------------------------------------------------------------------

uint32_t qv::recording::packLevel(float Left, float Right) {
    const auto half = [](float p) -> uint32_t {
        if (!(p > 0.0f)) return 0;
        if (p >= 1.0f) return kLevelFullScale;
        return std::min<uint32_t>(static_cast<uint32_t>(p * 32768.0f), kLevelFullScale);
    };
    return half(Left) | (half(Right) << 16);
}

void LevelDsp(Handle, Handle, float* Buffer, uint32_t Length, void* User) {
    const auto chans = static_cast<int>(reinterpret_cast<intptr_t>(User));
    const uint32_t count = Length / sizeof(float);
    float p0 = 0.0f;
    float p1 = 0.0f;
    // Signed peaks: negative samples never raise them; NaN compares false and is skipped.
    if (chans == 1) {
        for (uint32_t i = 0; i < count; ++i)
            if (Buffer[i] > p0) p0 = Buffer[i];
        p1 = p0;
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            float& p = (i & 1u) != 0 ? p1 : p0;
            if (Buffer[i] > p) p = Buffer[i];
        }
    }
    const uint32_t level = qv::recording::packLevel(p0, p1);
    const int64_t now = levelTick();
    RecState.RecordedBytes.add(Length);
    RecState.Level.store(level);
    RecState.LastUpd.store(now);
}

void qv::recording::feedCapture(const void* Buffer, uint32_t Length, int64_t StampNs) {
    const FeedInFlight inFlight;
    const CaptureRoute* route = gRoute.load(std::memory_order_seq_cst);
    const Handle source = SourceChan.load(std::memory_order_acquire);
    const Handle mixer = RecMixer.load(std::memory_order_acquire);
    if (source == 0 || mixer == 0) return;
    if (route == nullptr || route->source.handle() != source || route->mixer.handle() != mixer) {
        // The input was just opened anew and the main thread binds it next: keep the audio.
        streamPutData(source, Buffer, Length);
        return;
    }
    route->source.putData(Buffer, Length);
    const int64_t queued = route->source.putData(nullptr, 0);
    if (queued < 0) return;
    const double t = route->source.bytes2Seconds(queued) * 1.05;
    if (t < 0) return;
    int64_t want = route->mixer.seconds2Bytes(t);
    if (want <= 0) return;

    if (SwitchPause.load(std::memory_order_seq_cst)) return;
    alignas(16) unsigned char buf[kPullChunkBytes];
    while (want > 0) {
        const auto ask = static_cast<uint32_t>(std::min<int64_t>(want, kPullChunkBytes));
        const int64_t got = route->mixer.getData(buf, ask);
        if (got <= 0) break;  // nothing there, or a configuration call holds the mixer: next block
        want -= got;
        if (got < ask) break;  // drained
    }
    // Everything captured so far went through: the next mixer frame is the one captured at the
    // block's end.
    if (route->source.putData(nullptr, 0) != 0) return;
    const auto blockNs = static_cast<int64_t>(route->source.bytes2Seconds(Length) * 1e9);
    const int64_t endNs = StampNs != 0 ? StampNs + blockNs : monoNs();
    gAnchor.publish(route->mixer.position(), endNs);
}

void qv::recording::bindCapture() {
    std::unique_ptr<CaptureRoute> next;
    const Handle source = SourceChan.load();
    const Handle mixer = RecMixer.load();
    if (source != 0 && mixer != 0) {
        next = std::make_unique<CaptureRoute>(CaptureRoute{ChannelRef::bind(source), ChannelRef::bind(mixer)});
        if (!next->source || !next->mixer) next.reset();
    }
    std::unique_ptr<CaptureRoute> previous(gRoute.exchange(next.release(), std::memory_order_seq_cst));
    waitForFeedInFlight();
}

void EncoderNotification(Handle Enc, int Status, void*) {
    if (Status != kNotifyEncoder) return;
    if (gExitReports.load(std::memory_order_relaxed))
        ReportError(QStringLiteral("Encoder exited with an error. Please check recording format."));
    std::function<void(Handle)> handler;
    {
        std::lock_guard lock(gStopRequestLock);
        handler = gStopRequest;
    }
    // The request names its encoder: by the time it runs, a split may have started another one,
    // which it must not stop.
    if (handler) QueueToMainThread([handler = std::move(handler), Enc] { handler(Enc); });
}

// ---- main thread --------------------------------------------------------------------------------

namespace {
std::mutex gLastErrorLock;
TRecorderError gLastError;
}  // namespace

void ReportError(const QString& Message) {
    {
        std::lock_guard<std::mutex> lock(gLastErrorLock);
        gLastError = {Message, QDateTime::currentDateTimeUtc()};
    }
    qv::events::report(Message);
}

TRecorderError LastRecorderError() {
    std::lock_guard<std::mutex> lock(gLastErrorLock);
    return gLastError;
}

bool InitSourceChannel() {
    SetFeedCapture(&qv::recording::feedCapture);
    gChainBuilt = false;
    stopEncoder();
    if (gCloseInput)
        gCloseInput(false);
    else
        CloseInput(false);
    if (gStreamHooks.stopNetReader) gStreamHooks.stopNetReader();
    // The closed channels' memory goes now rather than with the next binding.
    qv::recording::bindCapture();
    RecState.Level.store(0);
    try {
        TCodecParams params;
        ParseEncoderCommandLine(LoggerIni->curencprs, params);
        const int chans = qv::formats::inputChannels(params);

        RecMixer = mixerCreate(LoggerIni->SampleRate, chans, kSampleFloat | kStreamDecode);
        CheckBass(21);
        gAnchor.publish(0, 0);
        gMixerRate = LoggerIni->SampleRate;
        gMixerFrameBytes = chans * static_cast<int>(sizeof(float));
        gFileFrom = 0;
        gLastEnd = 0;
        gDiedAt.reset();
        channelSetEncoderDelay(RecMixer,
                               static_cast<uint32_t>(static_cast<int64_t>(gMixerRate) * kEncoderDelayMs / 1000),
                               static_cast<uint32_t>(static_cast<int64_t>(gMixerRate) * kKeptHistoryMs / 1000));
        CheckBass(21);
        if (gOpenInput)
            gOpenInput();
        else
            OpenInput();
        channelSetDsp(RecMixer, &LevelDsp, reinterpret_cast<void*>(static_cast<intptr_t>(chans)), -1000);
        CheckBass(22);
        mixerAddChannel(RecMixer, SourceChan, kMixerChanDownmix | kMixerChanLimit);
        CheckBass(23);
        qv::recording::bindCapture();
        gChainBuilt = true;
        gLastInitError.clear();
        gWaitLogged = false;
        return true;
    } catch (const EAudioException& e) {
        // Retried every few seconds while the device is missing: the same failure is logged once.
        const QString text = QStringLiteral("Source channel init error: ") + e.Message();
        if (text != gLastInitError) {
            ReportError(text);
            // A bare code tells a newcomer nothing: the next line says what to do about it.
            addEventLog(QString::fromUtf16(qv::recording::kSourceInitHint));
        }
        gLastInitError = text;
        return false;
    }
}

bool StartRecordingEx(const QString& Message) {
    if (SaveFolderFreeBytes() < qv::recording::kMinFreeBytes) {
        addEventLog(QStringLiteral("Low disk space. Recording not started."));
        return true;
    }
    if (!qv::recording::InputReady()) {
        // No input, no file: an encoder now would only write empty files. The wish to record is
        // kept and the recording begins once the input is open again.
        StopFile();
        RecState.FExpectedRecording = true;
        gStartPending = true;
        if (!gWaitLogged)
            addEventLog(QStringLiteral("No audio input: recording starts as soon as the input is available."));
        gWaitLogged = true;
        return true;
    }
    detachRetired(false);
    // A dead encoder's file is finished first; a running one goes on until the switch. The next
    // file then starts where the dead program stopped taking audio, as far as the encoder delay
    // still holds it.
    const bool switching = RecState.Recording();
    bool resuming = false;
    uint64_t resumeAt = 0;
    if (!switching) {
        StopFile();
        // Half a second to spare for the pulls while the next file is made ready.
        const int64_t kept = static_cast<int64_t>(gMixerRate) * (kEncoderDelayMs + kKeptHistoryMs - 500) / 1000;
        const auto oldest = static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(producedFrames()) - kept, 0));
        resuming = gDiedAt.has_value() && *gDiedAt >= oldest;
        if (resuming) resumeAt = *gDiedAt;
    }
    gDiedAt.reset();
    RecState.FExpectedRecording = true;
    gStartPending = false;
    const QString serial = LoggerIni->SerNumValue;
    bool ok = false;
    try {
        // Everything that may take time happens before or after the pause, which only covers
        // the encoder switch: the capture keeps buffering meanwhile, and its ring is finite.
        // The file's name, its index start and its first sample all come from one instant.
        const QDateTime at = resuming ? instantOfPosition(resumeAt) : cutInstant();
        PreparedFile next;
        if (prepareFile(next, at)) {
            const TArchiveItem previous = RecState.ArchiveData;
            const Handle oldEnc = RecState.Encoder;
            Handle enc = 0;
            int code = 0;
            int64_t oldBytes = 0;
            {
                PauseGuard pause;
                // Never before the running file's start, nor before the end of the last one: timing
                // that jitters between two quick starts must not make files overlap.
                const uint64_t cut =
                    std::max(resuming ? resumeAt : cutPosition(at), oldEnc != 0 ? gFileFrom : gLastEnd);
                uint64_t from = 0;
                enc = launchEncoder(next, cut, from, code);
                if (enc != 0) {
                    // The old file ends where the new one starts (no pull runs during the pause).
                    if (oldEnc != 0) oldBytes = endCurrentFile(from);
                    const uint64_t produced = producedFrames();
                    RecState.RecordedBytes.store((static_cast<int64_t>(produced) - static_cast<int64_t>(from)) *
                                                 gMixerFrameBytes);
                    gFileFrom = from;
                    gLastCut.position = from;
                    gLastCut.pulled = produced;
                    RecState.Encoder = enc;
                    RecState.ArchiveData = next.item;
                }
            }
            // Outside the pause: the finished file gets the rest of its audio from the encoder delay.
            detachRetired(false);
            if (enc == 0) {
                // A running file goes on: a split that cannot start its next file loses nothing.
                reportStartError(QString::asprintf("Error starting encoder! Code: %d (%s)", code,
                                                   qUtf8Printable(BassErrorText(code, true))));
            } else {
                ok = true;
                gLastStartError.clear();
                gWaitLogged = false;
                if (oldEnc != 0) {
                    TArchiveItem done = previous;
                    setFileLength(done, oldBytes);
                    enterFinishedFile(done);
                }
                gCueSheet.reset();  // writes the finished file's sheet
                AddArchiveItem(RecState.ArchiveData, false);
                openCueSheet();
            }
        }
        saveArchiveReporting();
    } catch (const std::exception& e) {
        // A timer called us: an escaping exception would end the event loop.
        ReportError(QStringLiteral("Error starting recording: ") + QString::fromUtf8(e.what()));
        ok = false;
    }
    if (!ok) LoggerIni->SerNumValue = serial;
    if (RecState.Recording()) addEventLog(Message);
    return ok;
}

bool ChangeFormat(const QString& Message) {
    const Handle source = SourceChan.load();
    const Handle oldMixer = RecMixer.load();
    // A stream's reader pulls the mixer itself: its chain is built anew instead.
    if (!qv::recording::InputReady() || source == 0 || oldMixer == 0 || !LoggerIni || LoggerIni->SourceType == 1)
        return false;
    TCodecParams params;
    ParseEncoderCommandLine(LoggerIni->curencprs, params);
    const int chans = qv::formats::inputChannels(params);
    const int rate = LoggerIni->SampleRate;
    const Handle mixer = mixerCreate(rate, chans, kSampleFloat | kStreamDecode);
    if (mixer == 0) return false;
    channelSetEncoderDelay(mixer, static_cast<uint32_t>(static_cast<int64_t>(rate) * kEncoderDelayMs / 1000),
                           static_cast<uint32_t>(static_cast<int64_t>(rate) * kKeptHistoryMs / 1000));
    channelSetDsp(mixer, &LevelDsp, reinterpret_cast<void*>(static_cast<intptr_t>(chans)), -1000);

    const bool recording = RecState.Recording();
    {
        // No pull runs until the new mixer is bound; the capture keeps filling SourceChan.
        PauseGuard pause;
        if (recording) {
            // Everything pulled so far goes into the finished file, as the encoder delay holds it.
            setFileLength(RecState.ArchiveData, endCurrentFile(producedFrames()));
            enterFinishedFile(RecState.ArchiveData);
        }
        stopEncoder();  // the finished file's encoder gets the rest of its audio now
        mixerRemoveChannel(source);
        if (!mixerAddChannel(mixer, source, kMixerChanDownmix | kMixerChanLimit)) {
            // Cannot happen with a channel just taken out; the caller builds the chain anew.
            streamFree(mixer);
            gChainBuilt = false;
            return false;
        }
        RecMixer.store(mixer);
        streamFree(oldMixer);
        gAnchor.publish(0, 0);
        gMixerRate = rate;
        gMixerFrameBytes = chans * static_cast<int>(sizeof(float));
        gFileFrom = 0;
        gLastEnd = 0;
        // The next file starts with the new mixer's first frame: the one after the finished file's
        // last, whenever the start below gets to it.
        gDiedAt = recording ? std::optional<uint64_t>(0) : std::nullopt;
        qv::recording::bindCapture();
    }
    gCueSheet.reset();
    RecState.ArchiveData.Filename.clear();
    RecState.ResetLevel();
    if (recording) StartRecordingEx(Message);
    return true;
}

void StopFile() {
    RecState.FExpectedRecording = false;
    gStartPending = false;
    finishFile();
    gCueSheet.reset();
    RecState.ArchiveData.Filename.clear();
    detachRetired(false);
}

void StreamTitleHandler(const QString& Title) {
    if (gCueSheet) gCueSheet->AddTrack(Title, RecState.GetRecordedSec());
}

int64_t SaveFolderFreeBytes() {
    const QString folder = LoggerIni ? LoggerIni->SaveFolder : QString();
    if (folder.isEmpty()) return 0;
    return gFreeSpaceQuery ? gFreeSpaceQuery(folder) : fileSystemFreeBytes(folder);
}

void SetFreeSpaceQuery(std::function<int64_t(const QString&)> Query) { gFreeSpaceQuery = std::move(Query); }

void SetStopRecordingRequest(std::function<void(Handle Encoder)> Handler) {
    std::lock_guard lock(gStopRequestLock);
    gStopRequest = std::move(Handler);
}

void qv::recording::setLevelTickSource(TickProc Proc) { gTickProc.store(Proc, std::memory_order_release); }

void qv::recording::setInputOpener(std::function<void()> Open, std::function<void(bool)> Close) {
    gOpenInput = std::move(Open);
    gCloseInput = std::move(Close);
}

void qv::recording::setStreamSourceHooks(StreamSourceHooks Hooks) { gStreamHooks = std::move(Hooks); }

bool qv::recording::InputReady() { return gChainBuilt && SourceChan.load() != 0 && RecMixer.load() != 0; }

bool qv::recording::ChainBuilt() { return gChainBuilt; }
QString qv::recording::SourceInitError() { return gLastInitError; }

bool qv::recording::StartPending() { return gStartPending; }

int64_t qv::recording::lastSwitchPauseUs() { return gLastPauseUs; }

qv::recording::CutReport qv::recording::lastCut() { return gLastCut; }

void qv::recording::noteCapturePosition(uint64_t MixerPosition, int64_t CapturedNs) {
    gAnchor.publish(MixerPosition, CapturedNs != 0 ? CapturedNs : monoNs());
}

void qv::recording::setIndexSaveHook(std::function<void()> Hook) { gIndexSaveHook = std::move(Hook); }

void qv::recording::setEncoderExitReports(bool On) { gExitReports.store(On, std::memory_order_relaxed); }

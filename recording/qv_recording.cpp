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
using qv::recording::TRecorder;

// The source and the mixer as the capture feed uses them, resolved on the main thread.
struct TRecorder::CaptureRoute {
    ChannelRef source;
    ChannelRef mixer;
};

namespace {

// The input marks a capture feed (or a position note) in flight before it loads its sink, and the
// feed then loads the recorder's route and its split pause. The main thread changes any of them
// first and then waits (TCaptureInput::WaitForFeedInFlight) for no feed to be in flight: all these
// accesses are sequentially consistent, so either the feed saw the change or the main thread saw
// the feed in flight and waited for it (its release on leaving, the wait's acquire, order
// everything the feed did before what the main thread does next).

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
// A file whose first sample was captured this much later than the instant it was started for is
// entered in the index at that sample's instant.
constexpr int kLateFirstSampleMs = 20;
// An anchor older than this at the cut instant means the input delivered nothing then: the cut is
// made at what was pulled so far.
constexpr int64_t kStaleAnchorNs = 1000000000;

int64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// A sequence counter that is odd while a write is under way (a seqlock). The data are stored with
// release, so a reader that acquires a value of a write under way also sees the odd counter it was
// stored after, and reads again; the last release of the counter publishes both values. The writer
// never waits.
void TRecorder::CaptureAnchor::publish(uint64_t Pos, int64_t Ns) noexcept {
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    pos_.store(Pos, std::memory_order_release);
    ns_.store(Ns, std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
}

// False until an anchor was published.
bool TRecorder::CaptureAnchor::read(uint64_t& Pos, int64_t& Ns) const noexcept {
    for (;;) {
        const uint32_t s1 = seq_.load(std::memory_order_acquire);
        Pos = pos_.load(std::memory_order_acquire);
        Ns = ns_.load(std::memory_order_acquire);
        const uint32_t s2 = seq_.load(std::memory_order_relaxed);
        if (s1 == s2 && (s1 & 1u) == 0) return Ns != 0;
    }
}

uint64_t TRecorder::producedFrames() const {
    uint64_t produced = 0;
    channelGetPosition(input_.RecMixer.load(), &produced, nullptr);
    return produced;
}

// The start instant of a file begun now.
QDateTime TRecorder::cutInstant() const {
    const QDateTime now = wallNow();
    const int into = now.time().second() * 1000 + now.time().msec();
    return into < kSnapToMinuteMs ? now.addMSecs(-into) : now;
}

// The mixer position captured at At, or what was pulled so far when the capture timing cannot
// tell (no anchor yet, or the input delivered nothing around At). Main thread.
uint64_t TRecorder::cutPosition(const QDateTime& At) {
    const uint64_t produced = producedFrames();
    uint64_t anchorPos = 0;
    int64_t anchorNs = 0;
    lastCut_ = {};
    if (mixerRate_ <= 0 || !anchor_.read(anchorPos, anchorNs)) return produced;
    // How long ago the instant was, by the clock the instant was read from.
    const int64_t cutNs = monoNs() - At.msecsTo(wallNow()) * 1000000;
    if (cutNs - anchorNs > kStaleAnchorNs) return produced;
    const int64_t pos =
        static_cast<int64_t>(anchorPos) + std::llround(static_cast<double>(cutNs - anchorNs) * mixerRate_ / 1e9);
    lastCut_.timed = true;
    lastCut_.instantNs = cutNs;
    lastCut_.wanted = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    return lastCut_.wanted;
}

// The instant by the file-name clock at which the audio at mixer position Pos was captured; now
// when the capture timing cannot tell.
QDateTime TRecorder::instantOfPosition(uint64_t Pos) const {
    const QDateTime now = wallNow();
    uint64_t anchorPos = 0;
    int64_t anchorNs = 0;
    if (mixerRate_ <= 0 || !anchor_.read(anchorPos, anchorNs)) return now;
    const double ns =
        static_cast<double>(anchorNs) + (static_cast<double>(Pos) - static_cast<double>(anchorPos)) * 1e9 / mixerRate_;
    const auto agoMs = std::llround((static_cast<double>(monoNs()) - ns) / 1e6);
    return agoMs > 0 ? now.addMSecs(-agoMs) : now;
}

// Where the file of an encoder whose program died really ends: what the program had taken in.
uint64_t TRecorder::takenEnd(Handle Enc) const {
    const uint64_t produced = producedFrames();
    uint64_t taken = produced;
    if (Enc == 0 || !encodeGetTaken(Enc, &taken)) return produced;
    return std::clamp(taken, fileFrom_, produced);
}

// Bytes (the mixer's float format) of the file between two positions, less what its encoder
// queue had to drop (16-bit samples there), so that the index length is what the file holds.
int64_t TRecorder::fileBytesBetween(uint64_t From, uint64_t To, Handle Enc) const {
    const int64_t frames = To > From ? static_cast<int64_t>(To - From) : 0;
    const int64_t dropped = Enc != 0 ? std::max<int64_t>(encodeGetDropped(Enc), 0) : 0;
    return std::max<int64_t>(frames * mixerFrameBytes_ - dropped * 2, 0);
}

// Detaches the retiring encoders whose end was pulled (or whose program ended); each gets what the
// encoder delay holds up to its end and finishes its file. All of them when Everything (the chain
// is rebuilt, nothing more will be pulled). Main thread.
void TRecorder::detachRetired(bool Everything) {
    const uint64_t produced = producedFrames();
    for (auto it = retiring_.begin(); it != retiring_.end();) {
        if (Everything || it->end <= produced || !encodeIsActive(it->enc)) {
            encodeStop(it->enc, true);
            it = retiring_.erase(it);
        } else {
            ++it;
        }
    }
}

// Ends the current file at position At (its encoder keeps being fed up to there) and returns its
// bytes. Main thread.
int64_t TRecorder::endCurrentFile(uint64_t At) {
    const Handle enc = state_.Encoder;
    if (enc == 0) return 0;
    // Without the notification, our own stop is never mistaken for a dying encoder.
    encodeSetNotify(enc, nullptr, nullptr);
    uint64_t to = At;
    if (encodeStopAt(enc, At, &to)) {
        retiring_.push_back({enc, to});
    } else {
        encodeStop(enc, true);
        to = producedFrames();
    }
    state_.Encoder = 0;
    lastEnd_ = to;
    return fileBytesBetween(fileFrom_, to, enc);
}

// Once set, no pull of the old file is still running (the wait) and none starts (the feed tests
// the flag after marking itself in flight) until it is cleared.
void TRecorder::setSwitchPause(bool Value) {
    switchPause_.store(Value, std::memory_order_seq_cst);
    if (Value) input_.WaitForFeedInFlight();
}

namespace {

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

}  // namespace

// Stops every encoder of the chain now (it is rebuilt): each gets what was pulled up to its end.
void TRecorder::stopEncoder() {
    detachRetired(true);
    const Handle enc = state_.Encoder;
    if (enc == 0) return;
    // Without the notification, our own stop is never mistaken for a dying encoder.
    encodeSetNotify(enc, nullptr, nullptr);
    encodeStop(enc, true);
    state_.Encoder = 0;
}

// The next file, made ready outside the split pause: its name (the serial number advances),
// its index entry and the encoder's argument vector (the first ffmpeg seen is asked for its
// encoders, which can take seconds).
struct TRecorder::PreparedFile {
    TArchiveItem item;
    qv::formats::EncoderCommand cmd;
    int code = 0;  // engine error code when cmd could not be built
};

// Reports a start failure once for as long as the same failure repeats.
void TRecorder::reportStartError(const QString& Text) {
    if (Text == lastStartError_) return;
    lastStartError_ = Text;
    ReportError(Text);
}

bool TRecorder::prepareFile(PreparedFile& Next, const QDateTime& At) {
    const QString name = MakeRecordFileName(settings_.Ini(), At);
    Next.item = TArchiveItem{};
    Next.item.Filename = name;
    Next.item.DT = qv::archive::dateTimeToDT(At);
    Next.item.Length = 0;
    Next.item.Pending = true;
    Next.item.Playing = false;

    ChannelInfo info;
    if (!channelGetInfo(input_.RecMixer.load(), &info)) {
        reportStartError(QString::asprintf("Error: source channel is not initialized (code: %d)", errorGetCode()));
        return false;
    }
    Next.cmd = qv::formats::prepareEncoderCommand(settings_.Ini().curencprs, name, info.freq, settings_.ProgramDir());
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
Handle TRecorder::launchEncoder(const PreparedFile& Next, uint64_t At, uint64_t& From, int& Code) {
    const Handle enc =
        encodeStartAt(input_.RecMixer.load(), Next.cmd.argv, 0, {}, Next.item.Filename.toStdString(), At, &From);
    Code = errorGetCode();
    if (enc != 0) encodeSetNotify(enc, &TRecorder::EncoderNotification, this);
    return enc;
}

void TRecorder::setFileLength(TArchiveItem& Item, int64_t Bytes) const {
    const double sec = bytes2Seconds(input_.RecMixer.load(), Bytes);
    // nearbyint rounds halves to even in the default rounding mode.
    Item.Length = sec > 0 ? static_cast<int32_t>(std::nearbyint(sec)) : 0;
}

// Enters a finished file in the index: its length, no longer pending; a file its encoder never
// created loses its entry.
void TRecorder::enterFinishedFile(TArchiveItem Item) {
    if (Item.Filename.isEmpty()) return;
    Item.Pending = false;
    if (QFileInfo::exists(Item.Filename)) {
        archive_.Add(Item, true);
    } else if (!archive_.Items().isEmpty() && archive_.Items().last().Filename == Item.Filename) {
        archive_.Delete(static_cast<int>(archive_.Items().size()) - 1, true);
    }
}

void TRecorder::saveArchiveReporting() {
    try {
        host_.beforeIndexSave();
        archive_.Save(settings_.DataDir());
    } catch (const EArchiveSave& e) {
        // The recording goes on; the index is written again with the next file or at the stop.
        ReportError(QStringLiteral("Error saving the archive index: ") + QString::fromUtf8(e.what()));
    }
}

void TRecorder::openCueSheet() {
    if (settings_.Ini().SourceType != 1) return;
    cueSheet_ = std::make_unique<TCueSheet>(state_.ArchiveData.Filename, QStringLiteral("Created in Quorvel"));
    const QString title = host_.streamCaption(QString());
    const bool active = host_.isStreamActive();
    if (active && !title.isEmpty()) cueSheet_->AddTrack(title, 0);
}

// Ends the current file where the pulls are, or at the position captured now when that was pulled
// already (the rest of the encoder delay is later audio). It is finished at once, not when later
// audio comes. Its index entry gets its length.
void TRecorder::finishFile() {
    settleStartInstant();
    const uint64_t produced = producedFrames();
    const bool died = state_.Encoder != 0 && !state_.Recording();
    const uint64_t at = died ? takenEnd(state_.Encoder) : std::min(cutPosition(wallNow()), produced);
    if (state_.Encoder != 0) diedAt_ = died ? std::optional<uint64_t>(at) : std::nullopt;
    setFileLength(state_.ArchiveData, endCurrentFile(at));
    enterFinishedFile(state_.ArchiveData);
    detachRetired(false);
}

// A file started before its input had delivered anything begins with the first audio captured,
// and the capture timing tells when that was only once audio has come: then its index entry gets
// that instant (as a file started late after its minute does at once). Main thread.
void TRecorder::settleStartInstant() {
    if (!startUnsettled_ || state_.Encoder == 0) return;
    uint64_t anchorPos = 0;
    int64_t anchorNs = 0;
    if (!anchor_.read(anchorPos, anchorNs) || anchorPos <= fileFrom_) return;
    startUnsettled_ = false;
    const QDateTime first = instantOfPosition(fileFrom_);
    if (qv::archive::dtToDateTime(state_.ArchiveData.DT).msecsTo(first) <= kLateFirstSampleMs) return;
    state_.ArchiveData.DT = qv::archive::dateTimeToDT(first);
    archive_.Add(state_.ArchiveData, true);
}

// Clears the switch pause when StartRecordingEx leaves, whichever way.
class TRecorder::PauseGuard {
public:
    explicit PauseGuard(TRecorder& R) : r_(R), since_(std::chrono::steady_clock::now()) { r_.setSwitchPause(true); }
    ~PauseGuard() {
        r_.setSwitchPause(false);
        r_.lastPauseUs_ =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since_).count();
    }
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;

private:
    TRecorder& r_;
    std::chrono::steady_clock::time_point since_;
};

// ---- TRecState ----------------------------------------------------------------------------------

bool TRecState::Recording() const { return Encoder != 0 && encodeIsActive(Encoder); }

int64_t TRecState::GetRecordedSec() {
    const double sec = bytes2Seconds(Mixer != nullptr ? Mixer->load() : 0, RecordedBytes.load());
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

int64_t TRecState::levelTick() const { return static_cast<int64_t>(Tick != nullptr ? Tick() : GetTickCount64()); }

// ---- the host's defaults ------------------------------------------------------------------------

void qv::recording::IRecorderHost::openInput(TCaptureInput& Input) { Input.Open(); }

void qv::recording::IRecorderHost::closeInput(TCaptureInput& Input, bool KeepMixer) { Input.Close(KeepMixer); }

int64_t qv::recording::IRecorderHost::freeBytes(const QString& Folder) { return fileSystemFreeBytes(Folder); }

// ---- the recorder -------------------------------------------------------------------------------

TRecorder::TRecorder(IRecorderHost& Host, TLoggerSettings& Settings, qv::archive::TArchive& Archive, TickProc LevelTick,
                     const std::atomic<bool>* Closing, qv::recording::Clock WallClock)
    : host_(Host),
      wallClock_(std::move(WallClock)),
      settings_(Settings),
      archive_(Archive),
      monoTap_{this, 1},
      stereoTap_{this, 2},
      // The stall watchdog clears the level and reports through this recorder, and binds the
      // re-opened source to it.
      watchdog_(input_, Closing,
                {.ResetLevel = [this] { state_.ResetLevel(); },
                 .ReportError = [this](const QString& Text) { ReportError(Text); },
                 .Rebind = [this] { bindCapture(); }}),
      // The input opens (and the watchdog re-opens) the source this recorder's settings name.
      input_(Settings.Ini(), &watchdog_,
             {.Start =
                  [this](TCaptureInput& Input) {
                      host_.startStreamReader(Input, [this](const QString& Title) { StreamTitleHandler(Title); });
                  },
              .Stop = [this] { host_.stopStreamReader(); },
              .Caption = [this](const QString& Default) { return host_.streamCaption(Default); }}) {
    state_.Tick = LevelTick;
    state_.Mixer = &input_.RecMixer;
}

TRecorder::~TRecorder() {
    // Nothing of this recorder may run on an audio thread once it is gone: the capture feed and
    // the stream reader's note stop reaching it, the level DSP leaves the mixer and the encoders
    // stop notifying it.
    input_.SetSink(nullptr);
    std::unique_ptr<CaptureRoute> route(route_.exchange(nullptr, std::memory_order_seq_cst));
    input_.WaitForFeedInFlight();
    if (dsp_ != 0 && dspMixer_ == input_.RecMixer.load()) channelRemoveDsp(dspMixer_, dsp_);
    stopEncoder();
}

void* TRecorder::levelDspUser(int Chans) { return Chans == 1 ? &monoTap_ : &stereoTap_; }

// ---- audio threads ------------------------------------------------------------------------------

uint32_t qv::recording::packLevel(float Left, float Right) {
    const auto half = [](float p) -> uint32_t {
        if (!(p > 0.0f)) return 0;
        if (p >= 1.0f) return kLevelFullScale;
        return std::min<uint32_t>(static_cast<uint32_t>(p * 32768.0f), kLevelFullScale);
    };
    return half(Left) | (half(Right) << 16);
}

void TRecorder::LevelDsp(Handle, Handle, float* Buffer, uint32_t Length, void* User) {
    const auto* tap = static_cast<const LevelTap*>(User);
    const int chans = tap->chans;
    TRecState& state = tap->recorder->state_;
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
    const int64_t now = state.levelTick();
    state.RecordedBytes.add(Length);
    state.Level.store(level);
    state.LastUpd.store(now);
}

void TRecorder::feedCapture(const void* Buffer, uint32_t Length, int64_t StampNs) noexcept {
    TRecorder* const self = this;
    const CaptureRoute* route = route_.load(std::memory_order_seq_cst);
    const Handle source = input_.SourceChan.load(std::memory_order_acquire);
    const Handle mixer = input_.RecMixer.load(std::memory_order_acquire);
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

    if (self->switchPause_.load(std::memory_order_seq_cst)) return;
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
    self->anchor_.publish(route->mixer.position(), endNs);
}

void TRecorder::bindCapture() {
    std::unique_ptr<CaptureRoute> next;
    const Handle source = input_.SourceChan.load();
    const Handle mixer = input_.RecMixer.load();
    if (source != 0 && mixer != 0) {
        next = std::make_unique<CaptureRoute>(CaptureRoute{ChannelRef::bind(source), ChannelRef::bind(mixer)});
        if (!next->source || !next->mixer) next.reset();
    }
    std::unique_ptr<CaptureRoute> previous(route_.exchange(next.release(), std::memory_order_seq_cst));
    input_.WaitForFeedInFlight();
}

void TRecorder::EncoderNotification(Handle Enc, int Status, void* User) {
    if (Status != kNotifyEncoder) return;
    auto* self = static_cast<TRecorder*>(User);
    if (self->exitReports_.load(std::memory_order_relaxed))
        self->ReportError(QStringLiteral("Encoder exited with an error. Please check recording format."));
    // The request names its encoder: by the time it runs, a split may have started another one,
    // which it must not stop. A recorder gone meanwhile (the end of the program) is asked nothing.
    QueueToMainThread([self, alive = std::weak_ptr<int>(self->alive_), Enc] {
        if (alive.lock()) self->host_.encoderEnded(Enc);
    });
}

// ---- main thread --------------------------------------------------------------------------------

void TRecorder::ReportError(const QString& Message) {
    {
        std::lock_guard<std::mutex> lock(lastErrorLock_);
        lastError_ = {Message, QDateTime::currentDateTimeUtc()};
    }
    qv::events::report(Message);
}

TRecorderError TRecorder::LastError() const {
    std::lock_guard<std::mutex> lock(lastErrorLock_);
    return lastError_;
}

void TRecorder::resetPositions(int Rate, int Chans) {
    anchor_.publish(0, 0);
    mixerRate_ = Rate;
    mixerFrameBytes_ = Chans * static_cast<int>(sizeof(float));
    fileFrom_ = 0;
    lastEnd_ = 0;
}

bool TRecorder::InitSourceChannel() {
    input_.SetSink(this);
    chainBuilt_ = false;
    stopEncoder();
    host_.closeInput(input_, false);
    host_.stopStreamReader();
    dsp_ = 0;
    dspMixer_ = 0;
    // The closed channels' memory goes now rather than with the next binding.
    bindCapture();
    state_.Level.store(0);
    try {
        TCodecParams params;
        ParseEncoderCommandLine(settings_.Ini().curencprs, params, &settings_.Ini());
        const int chans = qv::formats::inputChannels(params);

        input_.RecMixer = mixerCreate(settings_.Ini().SampleRate, chans, kSampleFloat | kStreamDecode);
        CheckBass(21);
        resetPositions(settings_.Ini().SampleRate, chans);
        diedAt_.reset();
        channelSetEncoderDelay(input_.RecMixer,
                               static_cast<uint32_t>(static_cast<int64_t>(mixerRate_) * kEncoderDelayMs / 1000),
                               static_cast<uint32_t>(static_cast<int64_t>(mixerRate_) * kKeptHistoryMs / 1000));
        CheckBass(21);
        host_.openInput(input_);
        dsp_ = channelSetDsp(input_.RecMixer, &TRecorder::LevelDsp, levelDspUser(chans), -1000);
        dspMixer_ = input_.RecMixer.load();
        CheckBass(22);
        mixerAddChannel(input_.RecMixer, input_.SourceChan, kMixerChanDownmix | kMixerChanLimit);
        CheckBass(23);
        bindCapture();
        chainBuilt_ = true;
        lastInitError_.clear();
        waitLogged_ = false;
        return true;
    } catch (const EAudioException& e) {
        // Retried every few seconds while the device is missing: the same failure is logged once.
        const QString text = QStringLiteral("Source channel init error: ") + e.Message();
        if (text != lastInitError_) {
            ReportError(text);
            // A bare code tells a newcomer nothing: the next line says what to do about it.
            addEventLog(QString::fromUtf16(qv::recording::kSourceInitHint));
        }
        lastInitError_ = text;
        return false;
    }
}

bool TRecorder::StartRecordingEx(const QString& Message) {
    if (SaveFolderFreeBytes() < qv::recording::kMinFreeBytes) {
        addEventLog(QStringLiteral("Low disk space. Recording not started."));
        return true;
    }
    if (!InputReady()) {
        // No input, no file: an encoder now would only write empty files. The wish to record is
        // kept and the recording begins once the input is open again.
        StopFile();
        state_.FExpectedRecording = true;
        startPending_ = true;
        if (!waitLogged_)
            addEventLog(QStringLiteral("No audio input: recording starts as soon as the input is available."));
        waitLogged_ = true;
        return true;
    }
    detachRetired(false);
    // A dead encoder's file is finished first; a running one goes on until the switch. The next
    // file then starts where the dead program stopped taking audio, as far as the encoder delay
    // still holds it.
    const bool switching = state_.Recording();
    bool resuming = false;
    uint64_t resumeAt = 0;
    if (!switching) {
        StopFile();
        // Half a second to spare for the pulls while the next file is made ready.
        const int64_t kept = static_cast<int64_t>(mixerRate_) * (kEncoderDelayMs + kKeptHistoryMs - 500) / 1000;
        const auto oldest = static_cast<uint64_t>(std::max<int64_t>(static_cast<int64_t>(producedFrames()) - kept, 0));
        resuming = diedAt_.has_value() && *diedAt_ >= oldest;
        if (resuming) resumeAt = *diedAt_;
    }
    diedAt_.reset();
    state_.FExpectedRecording = true;
    startPending_ = false;
    const QString serial = settings_.Ini().SerNumValue;
    bool ok = false;
    try {
        if (switching) settleStartInstant();
        // Everything that may take time happens before or after the pause, which only covers
        // the encoder switch: the capture keeps buffering meanwhile, and its ring is finite.
        // The file's name, its index start and its first sample all come from one instant.
        const QDateTime at = resuming ? instantOfPosition(resumeAt) : cutInstant();
        PreparedFile next;
        if (prepareFile(next, at)) {
            const TArchiveItem previous = state_.ArchiveData;
            const Handle oldEnc = state_.Encoder;
            Handle enc = 0;
            int code = 0;
            int64_t oldBytes = 0;
            {
                PauseGuard pause(*this);
                // Never before the running file's start, nor before the end of the last one: timing
                // that jitters between two quick starts must not make files overlap.
                const uint64_t cut =
                    std::max(resuming ? resumeAt : cutPosition(at), oldEnc != 0 ? fileFrom_ : lastEnd_);
                uint64_t from = 0;
                enc = launchEncoder(next, cut, from, code);
                if (enc != 0) {
                    // The old file ends where the new one starts (no pull runs during the pause).
                    if (oldEnc != 0) oldBytes = endCurrentFile(from);
                    const uint64_t produced = producedFrames();
                    state_.RecordedBytes.store((static_cast<int64_t>(produced) - static_cast<int64_t>(from)) *
                                               mixerFrameBytes_);
                    fileFrom_ = from;
                    lastCut_.position = from;
                    lastCut_.pulled = produced;
                    state_.Encoder = enc;
                    state_.ArchiveData = next.item;
                }
            }
            // Outside the pause: the finished file gets the rest of its audio from the encoder delay.
            detachRetired(false);
            // A file named after the minute begins with the minute's audio only when that audio is
            // still there; started right after its input opened, it begins with the first audio
            // captured, and its index entry says when that was.
            // An input that has delivered nothing yet cannot tell; then the instant is settled
            // once it can (settleStartInstant).
            startUnsettled_ = false;
            if (enc != 0 && !resuming) {
                uint64_t anchorPos = 0;
                int64_t anchorNs = 0;
                if (anchor_.read(anchorPos, anchorNs) && anchorPos > fileFrom_) {
                    const QDateTime first = instantOfPosition(fileFrom_);
                    if (at.msecsTo(first) > kLateFirstSampleMs)
                        state_.ArchiveData.DT = qv::archive::dateTimeToDT(first);
                } else {
                    startUnsettled_ = true;
                }
            }
            if (enc == 0) {
                // A running file goes on: a split that cannot start its next file loses nothing.
                reportStartError(QString::asprintf("Error starting encoder! Code: %d (%s)", code,
                                                   qUtf8Printable(BassErrorText(code, true))));
            } else {
                ok = true;
                lastStartError_.clear();
                waitLogged_ = false;
                if (oldEnc != 0) {
                    TArchiveItem done = previous;
                    setFileLength(done, oldBytes);
                    enterFinishedFile(done);
                }
                cueSheet_.reset();  // writes the finished file's sheet
                archive_.Add(state_.ArchiveData, false);
                openCueSheet();
            }
        }
        saveArchiveReporting();
    } catch (const std::exception& e) {
        // A timer called us: an escaping exception would end the event loop.
        ReportError(QStringLiteral("Error starting recording: ") + QString::fromUtf8(e.what()));
        ok = false;
    }
    if (!ok) settings_.Ini().SerNumValue = serial;
    if (state_.Recording()) addEventLog(Message);
    return ok;
}

bool TRecorder::ChangeFormat(const QString& Message) {
    const Handle source = input_.SourceChan.load();
    const Handle oldMixer = input_.RecMixer.load();
    // A stream's reader pulls the mixer itself: its chain is built anew instead.
    if (!InputReady() || source == 0 || oldMixer == 0 || settings_.Ini().SourceType == 1) return false;
    TCodecParams params;
    ParseEncoderCommandLine(settings_.Ini().curencprs, params, &settings_.Ini());
    const int chans = qv::formats::inputChannels(params);
    const int rate = settings_.Ini().SampleRate;
    const Handle mixer = mixerCreate(rate, chans, kSampleFloat | kStreamDecode);
    if (mixer == 0) return false;
    channelSetEncoderDelay(mixer, static_cast<uint32_t>(static_cast<int64_t>(rate) * kEncoderDelayMs / 1000),
                           static_cast<uint32_t>(static_cast<int64_t>(rate) * kKeptHistoryMs / 1000));
    const Handle dsp = channelSetDsp(mixer, &TRecorder::LevelDsp, levelDspUser(chans), -1000);

    const bool recording = state_.Recording();
    {
        // No pull runs until the new mixer is bound; the capture keeps filling SourceChan.
        PauseGuard pause(*this);
        if (recording) {
            // Everything pulled so far goes into the finished file, as the encoder delay holds it.
            setFileLength(state_.ArchiveData, endCurrentFile(producedFrames()));
            enterFinishedFile(state_.ArchiveData);
        }
        stopEncoder();  // the finished file's encoder gets the rest of its audio now
        mixerRemoveChannel(source);
        if (!mixerAddChannel(mixer, source, kMixerChanDownmix | kMixerChanLimit)) {
            // Cannot happen with a channel just taken out; the caller builds the chain anew.
            streamFree(mixer);
            chainBuilt_ = false;
            return false;
        }
        input_.RecMixer.store(mixer);
        streamFree(oldMixer);
        dsp_ = dsp;
        dspMixer_ = mixer;
        resetPositions(rate, chans);
        // The next file starts with the new mixer's first frame: the one after the finished file's
        // last, whenever the start below gets to it.
        diedAt_ = recording ? std::optional<uint64_t>(0) : std::nullopt;
        bindCapture();
    }
    cueSheet_.reset();
    state_.ArchiveData.Filename.clear();
    state_.ResetLevel();
    if (recording) StartRecordingEx(Message);
    return true;
}

void TRecorder::StopFile() {
    state_.FExpectedRecording = false;
    startPending_ = false;
    finishFile();
    cueSheet_.reset();
    state_.ArchiveData.Filename.clear();
    detachRetired(false);
}

void TRecorder::StreamTitleHandler(const QString& Title) {
    if (cueSheet_) cueSheet_->AddTrack(Title, state_.GetRecordedSec());
}

int64_t TRecorder::SaveFolderFreeBytes() const {
    const QString folder = settings_.Ini().SaveFolder;
    if (folder.isEmpty()) return 0;
    return host_.freeBytes(folder);
}

bool TRecorder::InputReady() const {
    return chainBuilt_ && input_.SourceChan.load() != 0 && input_.RecMixer.load() != 0;
}

void TRecorder::notePosition(uint64_t MixerPosition, int64_t CapturedNs) noexcept {
    anchor_.publish(MixerPosition, CapturedNs != 0 ? CapturedNs : monoNs());
}

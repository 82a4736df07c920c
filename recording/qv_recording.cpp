#include "qv_recording.h"

#include "app/qv_log.h"
#include "audio_cuesheet.h"
#include "input/audio_input.h"
#include "qv_filenames.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"

#include <QDir>
#include <QFileInfo>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

using namespace qv::audio;

TRecState RecState;
std::shared_mutex StateLock;
std::shared_mutex PauseLock;
bool SwitchPause = false;

namespace {

std::unique_ptr<TCueSheet> gCueSheet;
std::function<int64_t(const QString&)> gFreeSpaceQuery;
std::function<void()> gOpenInput;
std::function<void(bool)> gCloseInput;
qv::recording::StreamSourceHooks gStreamHooks;

std::mutex gStopRequestLock;  // the handler is read on encoder threads
std::function<void()> gStopRequest;

std::atomic<qv::recording::TickProc> gTickProc{nullptr};

// One pull of the mixer at a time goes through this much stack; a larger backlog takes several.
constexpr uint32_t kPullChunkBytes = 16384;

int64_t levelTick() {
    if (const auto proc = gTickProc.load(std::memory_order_acquire))
        return static_cast<int64_t>(proc());
    return static_cast<int64_t>(GetTickCount64());
}

void setSwitchPause(bool Value) {
    std::unique_lock lock(PauseLock);
    SwitchPause = Value;
}

void addEventLog(const QString& Message) {
    if (EventLog)
        EventLog->Add(Message);
}

int64_t fileSystemFreeBytes(const QString& Folder) {
    // The folder may not exist yet (it is created with the first file): ask its nearest parent.
    QString path = QDir::cleanPath(QFileInfo(Folder).absoluteFilePath());
    while (!QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            return 0;
        path = parent;
    }
    struct statvfs st {};
    if (statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

void stopEncoder() {
    const Handle enc = RecState.Encoder;
    if (enc == 0)
        return;
    // Without the notification, our own stop is never mistaken for a dying encoder.
    encodeSetNotify(enc, nullptr, nullptr);
    encodeStop(enc, true);
    RecState.Encoder = 0;
}

void finishFile() {
    int64_t bytes;
    {
        std::shared_lock lock(StateLock);
        bytes = RecState.RecordedBytes;
    }
    const double sec = bytes2Seconds(RecMixer.load(), bytes);
    // nearbyint rounds halves to even in the default rounding mode.
    RecState.ArchiveData.Length = sec > 0 ? static_cast<int32_t>(std::nearbyint(sec)) : 0;
    if (RecState.ArchiveData.Filename.isEmpty())
        return;
    RecState.ArchiveData.Pending = false;
    if (QFileInfo::exists(RecState.ArchiveData.Filename)) {
        AddArchiveItem(RecState.ArchiveData, true);
    } else if (!ArchiveList.isEmpty() && ArchiveList.last().Filename == RecState.ArchiveData.Filename) {
        // The encoder ended without ever creating its file.
        DeleteArchiveItem(static_cast<int>(ArchiveList.size()) - 1, true);
    }
}

bool startEncoder() {
    stopEncoder();
    const QString name = MakeRecordFileName();
    RecState.ArchiveData = TArchiveItem{};
    RecState.ArchiveData.Filename = name;
    RecState.ArchiveData.DT = qv::archive::dateTimeToDT(qv::recording::fileNameNow());
    RecState.ArchiveData.Length = 0;
    RecState.ArchiveData.Pending = true;
    RecState.ArchiveData.Playing = false;

    const Handle mixer = RecMixer.load();
    ChannelInfo info;
    if (!channelGetInfo(mixer, &info)) {
        ReportError(QString::asprintf("Error: source channel is not initialized (code: %d)", errorGetCode()));
        return false;
    }

    const qv::formats::EncoderCommand cmd = qv::formats::prepareEncoderCommand(LoggerIni->curencprs, name, info.freq);
    Handle enc = 0;
    int code;
    if (cmd.argv.empty()) {
        // The same code the engine gives for a program it cannot start.
        code = cmd.error.contains(QStringLiteral("not found")) ? kErrFileOpen : kErrIllParam;
    } else {
        enc = encodeStart(mixer, cmd.argv, 0);
        code = errorGetCode();
    }
    if (enc != 0) {
        RecState.Encoder = enc;
        encodeSetNotify(enc, EncoderNotification, nullptr);
        return true;
    }
    ReportError(QString::asprintf("Error starting encoder! Code: %d (%s)", code,
                                  qUtf8Printable(BassErrorText(code, true))));
    return false;
}

bool startFile() {
    {
        std::unique_lock lock(StateLock);
        RecState.RecordedBytes = 0;
    }
    const bool ok = startEncoder();
    if (ok) {
        AddArchiveItem(RecState.ArchiveData, false);
        if (LoggerIni->SourceType == 1) {
            gCueSheet = std::make_unique<TCueSheet>(RecState.ArchiveData.Filename, QStringLiteral("Created in Quorvel"));
            const QString title = gStreamHooks.streamCaption ? gStreamHooks.streamCaption(QString()) : QString();
            const bool active = gStreamHooks.isStreamActive && gStreamHooks.isStreamActive();
            if (active && !title.isEmpty())
                gCueSheet->AddTrack(title, 0);
        }
    }
    try {
        SaveArchive();
    } catch (const EArchiveSave& e) {
        // The recording goes on; the index is written again with the next file or at the stop.
        ReportError(QStringLiteral("Error saving the archive index: ") + QString::fromUtf8(e.what()));
    }
    return ok;
}

// Clears the switch pause when StartRecordingEx leaves, whichever way.
class PauseGuard {
public:
    PauseGuard() = default;
    ~PauseGuard() { setSwitchPause(false); }
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;
};

}  // namespace

// ---- TRecState ----------------------------------------------------------------------------------

bool TRecState::Recording() const { return Encoder != 0 && encodeIsActive(Encoder); }

int64_t TRecState::GetRecordedSec() {
    int64_t bytes;
    {
        std::shared_lock lock(StateLock);
        bytes = RecordedBytes;
    }
    const double sec = bytes2Seconds(RecMixer.load(), bytes);
    return sec > 0 ? static_cast<int64_t>(sec) : 0;
}

uint32_t TRecState::GetLevel() {
    uint32_t level;
    int64_t upd;
    {
        std::shared_lock lock(StateLock);
        level = Level;
        upd = LastUpd;
    }
    if (upd > 0 && levelTick() - upd > qv::recording::kLevelStaleMs) {
        std::unique_lock lock(StateLock);
        Level = 0;
    }
    return level;
}

void TRecState::ResetLevel() {
    std::unique_lock lock(StateLock);
    Level = 0;
}

// ---- audio threads ------------------------------------------------------------------------------

uint32_t qv::recording::packLevel(float Left, float Right) {
    const auto half = [](float p) -> uint32_t {
        if (!(p > 0.0f))
            return 0;
        if (p >= 1.0f)
            return kLevelFullScale;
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
            if (Buffer[i] > p0)
                p0 = Buffer[i];
        p1 = p0;
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            float& p = (i & 1u) != 0 ? p1 : p0;
            if (Buffer[i] > p)
                p = Buffer[i];
        }
    }
    const uint32_t level = qv::recording::packLevel(p0, p1);
    const int64_t now = levelTick();
    std::unique_lock lock(StateLock);
    RecState.RecordedBytes += Length;
    RecState.Level = level;
    RecState.LastUpd = now;
}

void qv::recording::feedCapture(const void* Buffer, uint32_t Length) {
    const Handle source = SourceChan.load(std::memory_order_acquire);
    const Handle mixer = RecMixer.load(std::memory_order_acquire);
    if (source == 0 || mixer == 0)
        return;
    streamPutData(source, Buffer, Length);
    const int64_t queued = streamPutData(source, nullptr, 0);
    if (queued < 0)
        return;
    const double t = bytes2Seconds(source, queued) * 1.05;
    if (t < 0)
        return;
    int64_t want = seconds2Bytes(mixer, t);
    if (want <= 0)
        return;

    // Held through the pull: once the main thread has set the pause, no pull of the old file is
    // still running, and none starts until the next encoder is attached.
    std::shared_lock lock(PauseLock);
    if (SwitchPause)
        return;
    alignas(16) unsigned char buf[kPullChunkBytes];
    while (want > 0) {
        const auto ask = static_cast<uint32_t>(std::min<int64_t>(want, kPullChunkBytes));
        const int64_t got = channelGetData(mixer, buf, ask);
        if (got <= 0)
            break;
        want -= got;
        if (got < ask)
            break;  // drained
    }
}

void EncoderNotification(Handle, int Status, void*) {
    if (Status != kNotifyEncoder)
        return;
    ReportError(QStringLiteral("Encoder exited with an error. Please check recording format."));
    std::function<void()> handler;
    {
        std::lock_guard lock(gStopRequestLock);
        handler = gStopRequest;
    }
    if (handler)
        QueueToMainThread(std::move(handler));
}

// ---- main thread --------------------------------------------------------------------------------

void ReportError(const QString& Message) {
    if (IsMainThread())
        addEventLog(Message);
    else
        QueueToMainThread([Message] { addEventLog(Message); });
}

bool InitSourceChannel() {
    SetFeedCapture(&qv::recording::feedCapture);
    stopEncoder();
    if (gCloseInput)
        gCloseInput(false);
    else
        CloseInput(false);
    if (gStreamHooks.stopNetReader)
        gStreamHooks.stopNetReader();
    {
        std::unique_lock lock(StateLock);
        RecState.Level = 0;
    }
    try {
        TCodecParams params;
        ParseEncoderCommandLine(LoggerIni->curencprs, params);
        const int chans = qv::formats::inputChannels(params);

        RecMixer = mixerCreate(LoggerIni->SampleRate, chans, kSampleFloat | kStreamDecode);
        CheckBass(21);
        if (gOpenInput)
            gOpenInput();
        else
            OpenInput();
        channelSetDsp(RecMixer, &LevelDsp, reinterpret_cast<void*>(static_cast<intptr_t>(chans)), -1000);
        CheckBass(22);
        mixerAddChannel(RecMixer, SourceChan, kMixerChanDownmix | kMixerChanLimit);
        CheckBass(23);
        return true;
    } catch (const EAudioException& e) {
        ReportError(QStringLiteral("Source channel init error: ") + e.Message());
        return false;
    }
}

bool StartRecordingEx(const QString& Message) {
    if (SaveFolderFreeBytes() < qv::recording::kMinFreeBytes) {
        addEventLog(QStringLiteral("Low disk space. Recording not started."));
        return true;
    }
    bool ok = false;
    QString serial;
    {
        PauseGuard guard;
        if (RecState.Recording())
            setSwitchPause(true);
        try {
            StopFile();
            RecState.FExpectedRecording = true;
            serial = LoggerIni->SerNumValue;
            ok = startFile();
        } catch (const std::exception& e) {
            // A timer called us: an escaping exception would end the event loop.
            ReportError(QStringLiteral("Error starting recording: ") + QString::fromUtf8(e.what()));
            ok = false;
        }
    }
    if (!ok && !serial.isNull())
        LoggerIni->SerNumValue = serial;
    if (RecState.Recording())
        addEventLog(Message);
    return ok;
}

void StopFile() {
    RecState.FExpectedRecording = false;
    finishFile();
    gCueSheet.reset();
    RecState.ArchiveData.Filename.clear();
    stopEncoder();
}

void StreamTitleHandler(const QString& Title) {
    if (gCueSheet)
        gCueSheet->AddTrack(Title, RecState.GetRecordedSec());
}

int64_t SaveFolderFreeBytes() {
    const QString folder = LoggerIni ? LoggerIni->SaveFolder : QString();
    if (folder.isEmpty())
        return 0;
    return gFreeSpaceQuery ? gFreeSpaceQuery(folder) : fileSystemFreeBytes(folder);
}

void SetFreeSpaceQuery(std::function<int64_t(const QString&)> Query) { gFreeSpaceQuery = std::move(Query); }

void SetStopRecordingRequest(std::function<void()> Handler) {
    std::lock_guard lock(gStopRequestLock);
    gStopRequest = std::move(Handler);
}

void qv::recording::setLevelTickSource(TickProc Proc) { gTickProc.store(Proc, std::memory_order_release); }

void qv::recording::setInputOpener(std::function<void()> Open, std::function<void(bool)> Close) {
    gOpenInput = std::move(Open);
    gCloseInput = std::move(Close);
}

void qv::recording::setStreamSourceHooks(StreamSourceHooks Hooks) { gStreamHooks = std::move(Hooks); }

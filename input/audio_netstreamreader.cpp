/*
 * Runs the stream reader's thread and its connection to the source URL, which the connection
 * decodes into a stereo float decoding mixer owned here. The loop that SetOnExecute installs must
 * be set before Start; Execute runs it and reports any exception that ends it. Connect swaps the
 * connection under FStreamLock and raises FStreamID, so OnNotify, holding the same lock, ignores
 * notifications of a replaced connection. Captions have their own lock because the main thread
 * reads them. StopThread, then WaitFor, must come before destruction.
 */
#include "audio_netstreamreader.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "audio_input.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Longest wait of Connect for a ready or failed connection.
constexpr int64_t kConnectWaitMs = 19999;

}  // namespace

// Built once on first use and shared, with the type's default values.
const TPlayerSettings& PlayerSettings() {
    static const TPlayerSettings settings;
    return settings;
}

TNetStreamReader::TNetStreamReader(const QString& ASourceURL, TTitleNotify ATitleNotify,
                                   const TPlayerSettings& ASettings, const std::string& AThreadName, int AMixerRate)
    : FSourceURL(ASourceURL),
      FTitleNotify(std::move(ATitleNotify)),
      FSettings(ASettings),
      FThreadName(AThreadName),
      FCreator(std::this_thread::get_id()) {
    // A rate of 0 or less, as when the caller could not read the source channel's rate, falls back
    // to 96000.
    FMixer = qv::audio::mixerCreate(AMixerRate > 0 ? AMixerRate : 96000, 2,
                                    qv::audio::kStreamDecode | qv::audio::kSampleFloat);
}

TNetStreamReader::~TNetStreamReader() {
    // FStopped is set only by StopThread; a reader destroyed while running is reported, stopped
    // and joined before its connection and mixer go, which the thread still uses.
    if (!FStopped) {
        qv::events::report(QStringLiteral("Thread was not properly stopped."));
        StopThread();
        WaitFor();
    }
    FNetworkStream.reset();
    if (FMixer != 0) qv::audio::streamFree(FMixer);
}

void TNetStreamReader::Start() {
    // A second Start while the thread object is joinable does nothing.
    if (FThread.joinable()) return;
    FThread = std::thread([this] { Execute(); });
}

void TNetStreamReader::StopThread() {
    {
        // The flags change under the lock WaitTerminate waits with, so a waiter cannot check the
        // predicate, miss the change and sleep the full timeout.
        std::lock_guard lock(FWaitLock);
        FTerminated = true;
        FStopped = true;
    }
    FWaitCv.notify_all();
}

void TNetStreamReader::WaitFor() {
    // Joining from the reader thread itself, as when the loop stops its own reader, is skipped
    // rather than attempted.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TNetStreamReader::WaitTerminate(int Ms) {
    std::unique_lock lock(FWaitLock);
    // True when stopped, false when Ms passed first.
    return FWaitCv.wait_for(lock, std::chrono::milliseconds(Ms), [this] { return FTerminated.load(); });
}

void TNetStreamReader::Execute() {
    // Linux thread names hold at most 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), FThreadName.substr(0, 15).c_str());
    try {
        if (!FOnExecute) throw std::logic_error("Execute method not defined.");
        FOnExecute();
    } catch (const EAudioException& e) {
        // The thread ends; the source stays silent until the chain is built again.
        qv::events::report(QStringLiteral("Stream reader stopped: ") + e.Message());
    } catch (const std::exception& e) {
        qv::events::report(QStringLiteral("Stream reader stopped: ") + QString::fromUtf8(e.what()));
    }
}

void TNetStreamReader::Connect() {
    FStreamReady = false;
    FStreamError = false;
    // Connect blocks for up to about 20 s and must run on the reader thread.
    if (std::this_thread::get_id() == FCreator) throw std::logic_error("NetStreamReader connect from main thread");

    std::unique_ptr<TNetworkStream> old;
    {
        std::lock_guard lock(FStreamLock);
        // The old connection is taken out and the ID raised under the lock, then destroyed outside
        // it, since stopping its threads waits for them and one may be waiting in OnNotify for
        // this lock.
        old = std::move(FNetworkStream);
        ++FStreamID;
    }
    old.reset();  // stops the old connection's threads; no notification of it runs afterwards
    SetCaption(QStringLiteral("connecting"));

    uint32_t id = 0;
    {
        std::lock_guard lock(FStreamLock);
        id = FStreamID;
    }
    auto stream = std::make_unique<TNetworkStream>(
        FSourceURL.toStdString(), id, [this](int What, uint32_t StreamID) { OnNotify(What, StreamID); },
        FSettings.NetBuffer, FSettings.NetReadTimeout, FSettings.UserAgent);
    stream->SetDisableTitleSync(FSettings.DisableTitleSync);
    stream->SetStallTimeout(FSettings.StreamStallTimeout);
    stream->SetUseDisconnectTimeout(true);
    TNetworkStream* s = stream.get();
    {
        std::lock_guard lock(FStreamLock);
        FNetworkStream = std::move(stream);
    }
    // Only this thread frees the connection, so s stays valid here.
    s->StreamCreate(0, 1, 0, FMixer);

    const int64_t start = steadyMs();
    // Ends on ready, error, stop, or after kConnectWaitMs without raising; the caller checks
    // IsStreamActive. The 100 ms steps let a stop end the wait promptly.
    while (!FStreamReady && !FStreamError && !Terminated()) {
        if (steadyMs() - start > kConnectWaitMs) break;
        WaitTerminate(100);
    }
}

QString TNetStreamReader::Caption() const {
    std::lock_guard lock(FCaptionLock);
    return FCaption;
}

void TNetStreamReader::SetCaption(const QString& C) {
    std::lock_guard lock(FCaptionLock);
    FCaption = C;
}

bool TNetStreamReader::IsStreamActive() {
    std::lock_guard lock(FStreamLock);
    return FNetworkStream && FNetworkStream->CheckStream();
}

void TNetStreamReader::OnNotify(int What, uint32_t StreamID) {
    std::lock_guard lock(FStreamLock);
    // A connection that is being replaced says nothing any more.
    if (!FNetworkStream || StreamID != FStreamID) return;
    TNetworkStream& s = *FNetworkStream;
    switch (What) {
        case nsStatus: {
            const std::string status = s.Status();
            SetCaption(status.empty() ? QStringLiteral("buffering")
                                      : QStringLiteral("[%1]").arg(QString::fromStdString(status)));
            break;
        }
        case nsConnected:
            FStreamReady = true;
            SetCaption(QStringLiteral("stream ready"));
            s.SetBufferStateCheckEnabled(true);
            // Only a reconnection after a logged error is reported, and the flag is cleared so the
            // next failure is logged again.
            if (FErrorLogged.exchange(false))
                qv::events::report(QStringLiteral("Internet stream connected: ") + FSourceURL);
            break;
        case nsTitle: {
            // A station that clears its title (or sends an empty one after a reconnection) has
            // announced nothing: the caption stays and no empty track goes into the cue sheet.
            const QString title = QString::fromStdString(s.SongTitle());
            if (title.isEmpty()) break;
            SetCaption(title);
            if (FTitleNotify) QueueToMainThread([notify = FTitleNotify, title] { notify(title); });
            break;
        }
        case nsError: {
            const int code = s.ErrCode();
            FStreamError = true;
            SetCaption(QStringLiteral("Error code = %1").arg(code));
            // A station that stays down is retried every second: its failure is logged once.
            if (!FErrorLogged.exchange(true))
                qv::events::report(QStringLiteral("Internet stream error: %1 (code=%2). Trying again every second.")
                                       .arg(BassErrorText(code, false))
                                       .arg(code));
            break;
        }
        default:
            break;
    }
}

#include "audio_netstreamprocess.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio_input.h"

namespace {

// The pacing clock: CLOCK_MONOTONIC, which stands still while the computer sleeps.
int64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

TNetReader::TNetReader(qv::audio::Handle AMixerChan, TNetReaderConfig Config, TStreamTitleHandler TitleNotify)
    : FParams(std::move(Config)) {
    qv::audio::ChannelInfo info;
    const int rate = qv::audio::channelGetInfo(AMixerChan, &info) ? info.freq : 0;
    FNetReader = std::make_unique<TNetStreamReader>(FParams.SourceURL, std::move(TitleNotify), FParams.PlayerSettings,
                                                    "NetReader", rate);
    FNetReader->SetOnExecute([this] { ReadLoop(); });
    qv::audio::mixerAddChannel(AMixerChan, FNetReader->Mixer(), qv::audio::kMixerChanDownmix);
}

TNetReader::~TNetReader() { Stop(); }

void TNetReader::Start() { FNetReader->Start(); }

void TNetReader::Stop() {
    FNetReader->StopThread();
    FNetReader->WaitFor();
}

void TNetReader::ReadLoop() {
    TNetStreamReader& r = *FNetReader;
    const qv::audio::Handle mixer = FParams.Mixer;
    if (mixer == 0) throw std::runtime_error("Mixer is not valid.");
    const int64_t chunk = qv::audio::seconds2Bytes(mixer, 0.1);
    const int64_t perSecond = qv::audio::seconds2Bytes(mixer, 1.0);
    if (chunk < 1 || perSecond < 1) throw std::runtime_error("Buffer size is not valid.");
    std::vector<char> buffer(static_cast<size_t>(chunk));

    int64_t total = 0;    // bytes pulled since the last connection
    int64_t startNs = 0;  // when the last connection became active, 0 = none
    while (!r.Terminated()) {
        if (!r.IsStreamActive() && !r.Terminated()) {
            r.Connect();
            if (r.IsStreamActive() || r.Terminated()) {
                startNs = monoNs();
                total = 0;
            } else {
                r.WaitTerminate(1000);
            }
        }
        if (r.IsStreamActive() && !r.Terminated() && startNs != 0) {
            // Real time since the connection, in bytes. Right after a connection that is nothing:
            // the buffered audio is not taken at once (0 does not mean "no limit" here).
            const int64_t elapsedMs = (monoNs() - startNs) / 1000000;
            const int64_t limit =
                FParams.LimitToRealTime ? perSecond * elapsedMs / 1000 : std::numeric_limits<int64_t>::max();
            int64_t got = -1;
            while (total < limit && !r.Terminated()) {
                got = qv::audio::channelGetData(mixer, buffer.data(), static_cast<uint32_t>(chunk));
                if (got > 0) total += got;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (got <= 0) break;
            }
            // The pull took what there was (or what real time allowed): tell the recorder where the
            // mixer stands and when that audio played out by this clock.
            uint64_t produced = 0;
            if (got >= 0 && FParams.NotePosition != nullptr &&
                qv::audio::channelGetPosition(mixer, &produced, nullptr)) {
                int64_t at = 0;
                if (FParams.LimitToRealTime) {
                    // In whole seconds and the rest, so that a connection of days does not overflow.
                    const int64_t paced =
                        startNs + total / perSecond * 1000000000 + total % perSecond * 1000000000 / perSecond;
                    at = std::max(paced, monoNs());
                }
                FParams.NotePosition(FParams.NoteContext, produced, at);
            }
        }
        if (!r.Terminated()) r.WaitTerminate(100);
    }
}

TStreamSource::TStreamSource() : route_(std::make_shared<TitleRoute>()) {}

TStreamSource::~TStreamSource() { Stop(); }

void TStreamSource::Start(TCaptureInput& Input, TNetReaderConfig Config, TStreamTitleHandler Titles) {
    Stop();
    route_->handler = std::move(Titles);
    const uint64_t generation = ++route_->generation;
    Config.Mixer = Input.RecMixer.load();
    Config.NotePosition = &TCaptureInput::NotePosition;
    Config.NoteContext = &Input;
    // Titles are queued to the main thread; one that arrives after its reader was replaced or
    // stopped (or after this object went) is dropped.
    auto forward = [route = route_, generation](const QString& Title) {
        if (generation == route->generation && route->handler) route->handler(Title);
    };
    reader_ = std::make_unique<TNetReader>(Input.SourceChan.load(), std::move(Config), std::move(forward));
    reader_->Start();
}

void TStreamSource::Stop() {
    ++route_->generation;
    if (!reader_) return;
    reader_->Stop();
    reader_.reset();
}

QString TStreamSource::Caption(const QString& Default) const {
    return reader_ ? reader_->NetReader().Caption() : Default;
}

bool TStreamSource::Active() const { return reader_ && reader_->NetReader().IsStreamActive(); }

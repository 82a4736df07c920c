// PulseAudio back-end (also PipeWire's PulseAudio server): every sink followed directly by its
// monitor source (the sink's loop-back twin), then the other sources. A source is recorded as
// float at its own rate and channel count; a sink is played to, not recorded.
#include <memory>

#include "audio/capture_pulse.h"
#include "audio/engine.h"
#include "audio_input.h"
#include "capture_backend.h"

namespace qv::input {

namespace {

using namespace qv::audio;

QString q(const std::string& s) { return QString::fromStdString(s); }

class TPulseBackend final : public TCaptureBackend {
public:
    TCaptureCaps Caps() const override { return {.Loopback = true, .FragmentRequest = true}; }

    std::vector<TCaptureDevice> Devices() const override {
        std::vector<TCaptureDevice> out;
        PulseConnection c;
        if (!c.connect("Quorvel devices")) return out;
        const auto server = c.serverInfo();
        const auto sinks = c.sinks();
        auto sources = c.sources();
        std::vector<bool> listed(sources.size(), false);
        auto addSource = [&](std::size_t i, unsigned flags) {
            const auto& s = sources[i];
            if (s.name == server.defaultSource) flags |= kDeviceDefault;
            out.push_back({q(s.description), q(s.name), flags, static_cast<int>(s.rate), static_cast<int>(s.channels)});
            listed[i] = true;
        };
        for (const auto& sink : sinks) {
            out.push_back({q(sink.description), q(sink.name),
                           kDeviceEnabled | (sink.name == server.defaultSink ? kDeviceDefault : 0u), 0, 0});
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (!listed[i] && sources[i].name == sink.monitorSource) {
                    addSource(i, kDeviceEnabled | kDeviceInput | kDeviceLoopback);
                    break;
                }
        }
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (!listed[i])
                addSource(i, kDeviceEnabled | kDeviceInput | (sources[i].isMonitor() ? kDeviceLoopback : 0u));
        return out;
    }

    // The list puts each sink's monitor right after the sink.
    int DefaultLoopback(const std::vector<TCaptureDevice>& devs) const override {
        for (std::size_t i = 0; i < devs.size(); ++i) {
            const unsigned f = devs[i].Flags;
            if ((f & kDeviceEnabled) != 0 && (f & kDeviceDefault) != 0 && (f & kDeviceInput) == 0)
                return i + 1 < devs.size() ? static_cast<int>(i + 1) : -1;
        }
        return -1;
    }

    void Open(const TCaptureOpenRequest& R) override {
        TCaptureDevice info;
        errorSet(DeviceAt(Devices(), R.DevIdx, info) ? kOk : kErrDevice);
        CheckBass(6);
        const bool loopback = (info.Flags & kDeviceLoopback) != 0;
        const bool eventDriven = R.EventDriven && !loopback;

        if ((info.Flags & kDeviceInput) == 0) {
            errorSet(kErrDevice);  // a sink is played to, not recorded; its monitor is the input
        } else if (idx_ == R.DevIdx && capture_.running()) {
            errorSet(kErrAlready);
        } else {
            capture_.close();
            idx_ = -1;
            // Opened paused so that delivery starts only once the source channel exists.
            const CaptureStatus st = capture_.open(info.Id.toStdString(), eventDriven, R.Callback, false);
            if (st) idx_ = R.DevIdx;
            errorSet(st.code);
        }
        CheckBass(7);
        const CaptureFormat& fmt = capture_.format();
        CreateSourceStream(*R.Source, static_cast<int>(fmt.rate), static_cast<int>(fmt.channels), true, 8);
        errorSet(capture_.start().code);
        CheckBass(9);
        // A loop-back source here needs no output device opened beside it: the monitor of a sink
        // delivers whether or not anything plays.
    }

    void Close() override {
        capture_.close();
        idx_ = -1;
    }

private:
    PulseCapture capture_;
    int idx_ = -1;
};

}  // namespace

std::unique_ptr<TCaptureBackend> MakePulseBackend() { return std::make_unique<TPulseBackend>(); }

}  // namespace qv::input

// ALSA back-end: the capture PCMs from the device hints, index 0 being the "default" PCM;
// recorded as 16-bit stereo at the requested rate (ALSA's plug layer resamples).
#include <algorithm>
#include <memory>

#include "audio/capture_alsa.h"
#include "audio/engine.h"
#include "audio_input.h"
#include "capture_backend.h"

namespace qv::input {

namespace {

using namespace qv::audio;

class TAlsaBackend final : public TCaptureBackend {
public:
    TCaptureCaps Caps() const override { return {}; }

    std::vector<TCaptureDevice> Devices() const override {
        std::vector<TCaptureDevice> out;
        for (const auto& d : listAlsaCaptureDevices()) {
            const std::string& name = d.description.empty() ? d.name : d.description;
            out.push_back(
                {QString::fromStdString(name), QString::fromStdString(d.name), kDeviceEnabled | kDeviceInput});
        }
        return out;
    }

    int Find(const QString& Id, const QString& Name) const override {
        if (Id == QStringLiteral(":default")) return 0;
        return TCaptureBackend::Find(Id, Name);
    }

    void Open(const TCaptureOpenRequest& R) override {
        // Index -1 is the default recording device.
        QString pcm = QStringLiteral("default");
        if (R.DevIdx != -1) {
            TCaptureDevice dev;
            pcm = DeviceAt(Devices(), R.DevIdx, dev) ? dev.Id : QString();
        }
        errorSet(pcm.isEmpty() ? kErrDevice : capture_.running() ? kErrAlready : kOk);
        CheckBass(2);
        errorSet(kOk);
        CheckBass(3);
        capture_.close();
        const CaptureStatus st =
            capture_.open(pcm.toStdString(), static_cast<std::uint32_t>(std::max(R.SampleRate, 0)), R.Callback);
        errorSet(st.code);
        CheckBass(4);
        // Capture already runs: the callback drops blocks until the source channel exists.
        CreateSourceStream(*R.Source, R.SampleRate, 2, false, 5);
    }

    // Also after index -1: the default device was opened for it and must not keep running.
    void Close() override { capture_.close(); }

private:
    AlsaCapture capture_;
};

}  // namespace

std::unique_ptr<TCaptureBackend> MakeAlsaBackend() { return std::make_unique<TAlsaBackend>(); }

}  // namespace qv::input

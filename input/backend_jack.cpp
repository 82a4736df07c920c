// JACK back-end: a device is a running server (the default server first), its inputs are the
// server's physical capture ports; one port is recorded mono, two joined ports stereo, at the
// server's own rate.
#include <memory>

#include "audio/capture_jack.h"
#include "audio/engine.h"
#include "audio_input.h"
#include "capture_backend.h"

namespace qv::input {

namespace {

using namespace qv::audio;

class TJackBackend final : public TCaptureBackend {
public:
    TCaptureCaps Caps() const override { return {.ChannelPair = true}; }

    std::vector<TCaptureDevice> Devices() const override {
        std::vector<TCaptureDevice> out;
        for (const auto& s : listJackServers())
            out.push_back({QString::fromStdString(s), QString::fromStdString(s), kDeviceEnabled | kDeviceInput});
        return out;
    }

    QStringList Channels(int Device) const override {
        TCaptureDevice dev;
        return DeviceAt(Devices(), Device, dev) ? Ports(dev.Id) : QStringList();
    }

    void Open(const TCaptureOpenRequest& R) override {
        TCaptureDevice dev;
        if (!DeviceAt(Devices(), R.DevIdx, dev)) {
            AsioErrorSet(kErrDevice);
        } else if (idx_ == R.DevIdx && server_ == dev.Id) {
            AsioErrorSet(kErrAlready);
        } else {
            capture_.close();
            idx_ = R.DevIdx;
            server_ = dev.Id;
            AsioErrorSet(kOk);
        }
        CheckAsio();
        capture_.close();  // set device + stop: results not looked at

        // The server's rate is fixed; the requested rate is accepted and the mixer resamples.
        const std::string server = server_.toStdString();
        const std::uint32_t rate = jackServerRate(server);
        AsioErrorSet(rate > 0 ? kOk : kErrDriver);
        CheckAsio();
        const QStringList ports = Ports(server_);
        AsioErrorSet(R.Chan0 >= 0 && R.Chan0 < ports.size() ? kOk : kErrIllParam);
        CheckAsio();
        const bool joined = R.Chan1 != -1 && R.Chan1 != R.Chan0 && R.Chan1 >= 0 && R.Chan1 < ports.size();
        CreateSourceStream(*R.Source, static_cast<int>(rate), joined ? 2 : 1, true, 0);
        if (!capture_.running()) {
            const CaptureStatus st = capture_.open(server, R.Chan0, joined ? R.Chan1 : -1, R.Callback);
            AsioErrorSet(st.code);
            CheckAsio();
        }
    }

    void Close() override {
        capture_.close();
        idx_ = -1;
        server_.clear();
    }

private:
    static QStringList Ports(const QString& Server) {
        QStringList out;
        for (const auto& p : listJackCapturePorts(Server.toStdString())) out << QString::fromStdString(p);
        return out;
    }

    JackCapture capture_;
    int idx_ = -1;
    QString server_;
};

}  // namespace

std::unique_ptr<TCaptureBackend> MakeJackBackend() { return std::make_unique<TJackBackend>(); }

}  // namespace qv::input

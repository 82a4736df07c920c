#include "audio_input.h"

#include <algorithm>

#include "audio/capture_alsa.h"
#include "audio/capture_jack.h"
#include "audio/capture_pulse.h"
#include "capture_devices.h"
#include "settings/qv_settings.h"

using namespace qv::audio;
using qv::input::TCaptureDevice;

std::atomic<Handle> SourceChan{0};
std::atomic<Handle> RecMixer{0};
int OpenedDevType = -1;
int OpenedDevIndex = -1;

EAudioException::EAudioException(const QString& Msg) : std::runtime_error(Msg.toStdString()), FMessage(Msg) {}

namespace {

thread_local int tAsioError = kOk;
void asioErrorSet(int Code) { tAsioError = Code; }

std::atomic<TFeedCaptureProc> gFeedCapture{nullptr};
std::atomic<void (*)()> gInputTick{nullptr};
TInputMonitorHooks gMonitorHooks;
TStartNetReaderProc gStartNetReader = nullptr;
TStreamCaptionProc gStreamCaption = nullptr;
bool gResolverInstalled = false;

// The capture each driver model holds open; at most one input is open at a time, but a device
// stays held until CloseInput so that a repeated open finds it "already initialised".
struct THeldDevices {
    AlsaCapture Alsa;
    PulseCapture Pulse;
    JackCapture Jack;
    int PulseIdx = -1;
    int JackIdx = -1;
    QString JackServer;
};

THeldDevices& Held() {
    static THeldDevices held;
    return held;
}

// Capture threads of the three back-ends: every block goes to the recorder and tells the stall
// watchdog that the source still delivers.
void CaptureProc(void*, const void* Buffer, std::uint32_t Length, std::int64_t StampNs) {
    FeedCapture(Buffer, Length, StampNs);
    if (auto tick = gInputTick.load(std::memory_order_acquire)) tick();
}

// A device that stops delivering (unplugged, its server gone) is re-opened by the watchdog.
void StartStallMonitor() {
    if (gMonitorHooks.Start != nullptr) gMonitorHooks.Start(2000);
}

bool SameText(const QString& A, const QString& B) { return QString::compare(A, B, Qt::CaseInsensitive) == 0; }

// The shared tie-break of the lookups: the first device matching identity and name, else the
// last matching the identity alone, else -1.
template <typename Accept>
int FindDevice(const std::vector<TCaptureDevice>& Devices, const QString& Id, const QString& Name, Accept accept) {
    int result = -1;
    for (int i = 0; i < static_cast<int>(Devices.size()); ++i) {
        const TCaptureDevice& d = Devices[static_cast<std::size_t>(i)];
        if (!accept(d) || !SameText(Id, d.Id)) continue;
        result = i;
        if (SameText(Name, d.Name)) break;
    }
    return result;
}

bool DeviceAt(const std::vector<TCaptureDevice>& Devices, int Index, TCaptureDevice& Out) {
    if (Index < 0 || Index >= static_cast<int>(Devices.size())) return false;
    Out = Devices[static_cast<std::size_t>(Index)];
    return true;
}

void EnsureResolver() {
    if (!gResolverInstalled) InstallDevIdxResolver();
}

void OpenClassic(const TLoggerIni& Ini, int Idx) {
    THeldDevices& held = Held();
    // Index -1 is the default recording device.
    QString pcm = QStringLiteral("default");
    if (Idx != -1) {
        TCaptureDevice dev;
        pcm = DeviceAt(qv::input::RecordDevices(), Idx, dev) ? dev.Id : QString();
    }
    errorSet(pcm.isEmpty() ? kErrDevice : held.Alsa.running() ? kErrAlready : kOk);
    CheckBass(2);
    errorSet(kOk);
    CheckBass(3);
    held.Alsa.close();
    const CaptureStatus st = held.Alsa.open(pcm.toStdString(), static_cast<std::uint32_t>(std::max(Ini.SampleRate, 0)),
                                            {CaptureProc, nullptr});
    errorSet(st.code);
    CheckBass(4);
    // Capture already runs: FeedCapture drops blocks until SourceChan exists.
    SourceChan = streamCreatePush(Ini.SampleRate, 2, kStreamDecode);
    CheckBass(5);
    StartStallMonitor();
}

void OpenWasapi(const TLoggerIni& Ini, int Idx) {
    THeldDevices& held = Held();
    TCaptureDevice info;
    errorSet(DeviceAt(qv::input::PulseDevices(), Idx, info) ? kOk : kErrDevice);
    CheckBass(6);
    const bool loopback = (info.Flags & qv::input::kDeviceLoopback) != 0;
    const bool eventDriven = Ini.EventDriven && !loopback;

    if ((info.Flags & qv::input::kDeviceInput) == 0) {
        errorSet(kErrDevice);  // a sink is played to, not recorded; its monitor is the input
    } else if (held.PulseIdx == Idx && held.Pulse.running()) {
        errorSet(kErrAlready);
    } else {
        held.Pulse.close();
        held.PulseIdx = -1;
        // Opened paused so that delivery starts only once SourceChan exists.
        const CaptureStatus st = held.Pulse.open(info.Id.toStdString(), eventDriven, {CaptureProc, nullptr}, false);
        if (st) held.PulseIdx = Idx;
        errorSet(st.code);
    }
    CheckBass(7);
    const CaptureFormat& fmt = held.Pulse.format();
    SourceChan =
        streamCreatePush(static_cast<int>(fmt.rate), static_cast<int>(fmt.channels), kStreamDecode | kSampleFloat);
    CheckBass(8);
    errorSet(held.Pulse.start().code);
    CheckBass(9);
    // A loop-back source here needs no output device opened beside it: the monitor of a sink
    // delivers whether or not anything plays.
    StartStallMonitor();
}

void OpenAsio(const TLoggerIni& Ini, int Idx) {
    THeldDevices& held = Held();
    TCaptureDevice dev;
    if (!DeviceAt(qv::input::JackDevices(), Idx, dev)) {
        asioErrorSet(kErrDevice);
    } else if (held.JackIdx == Idx && held.JackServer == dev.Id) {
        asioErrorSet(kErrAlready);
    } else {
        held.Jack.close();
        held.JackIdx = Idx;
        held.JackServer = dev.Id;
        asioErrorSet(kOk);
    }
    CheckAsio();
    held.Jack.close();  // set device + stop: results not looked at

    // The server's rate is fixed; the requested rate is accepted and the mixer resamples.
    const std::string server = held.JackServer.toStdString();
    const std::uint32_t rate = jackServerRate(server);
    asioErrorSet(rate > 0 ? kOk : kErrDriver);
    CheckAsio();
    const QStringList ports = qv::input::JackCapturePorts(held.JackServer);
    asioErrorSet(Ini.AsioChan0 >= 0 && Ini.AsioChan0 < ports.size() ? kOk : kErrIllParam);
    CheckAsio();
    const bool joined =
        Ini.AsioChan1 != -1 && Ini.AsioChan1 != Ini.AsioChan0 && Ini.AsioChan1 >= 0 && Ini.AsioChan1 < ports.size();
    const int channels = joined ? 2 : 1;
    SourceChan = streamCreatePush(static_cast<int>(rate), channels, kStreamDecode | kSampleFloat);
    CheckBass(0);
    if (!held.Jack.running()) {
        const CaptureStatus st =
            held.Jack.open(server, Ini.AsioChan0, joined ? Ini.AsioChan1 : -1, {CaptureProc, nullptr});
        asioErrorSet(st.code);
        CheckAsio();
    }
    StartStallMonitor();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void SetFeedCapture(TFeedCaptureProc Proc) { gFeedCapture.store(Proc, std::memory_order_release); }

void FeedCapture(const void* Buffer, std::uint32_t Length, std::int64_t StampNs) {
    if (auto proc = gFeedCapture.load(std::memory_order_acquire)) {
        proc(Buffer, Length, StampNs);
        return;
    }
    // The engine rejects a handle freed meanwhile without harm.
    const Handle ch = SourceChan.load(std::memory_order_acquire);
    if (ch != 0) streamPutData(ch, Buffer, Length);
}

void SetInputMonitorHooks(const TInputMonitorHooks& Hooks) {
    gMonitorHooks = Hooks;
    gInputTick.store(Hooks.Tick, std::memory_order_release);
}

void SetNetReaderHooks(TStartNetReaderProc Start, TStreamCaptionProc Caption) {
    gStartNetReader = Start;
    gStreamCaption = Caption;
}

int AsioErrorGetCode() { return tAsioError; }

QString BassErrorText(int Code, bool AppendCode) {
    QString s = QString::fromUtf8(errorText(Code));
    if (AppendCode) s += QStringLiteral(" (%1)").arg(Code);
    return s;
}

void CheckBass(int Step) {
    const int code = errorGetCode();
    if (code == kOk || code == kErrAlready) return;
    const QString prefix = Step == -1 ? QString() : QStringLiteral("[%1] ").arg(Step);
    throw EAudioException(prefix + BassErrorText(code, false) + QStringLiteral(" (code=%1).").arg(code));
}

void CheckAsio() {
    const int code = AsioErrorGetCode();
    if (code == kOk || code == kErrAlready) return;
    throw EAudioException(BassErrorText(code, true) + QStringLiteral(" (code=%1).").arg(code));
}

void InstallDevIdxResolver() {
    SetDevIdxResolver([](int DevType, const QString& DevID, const QString& DevName) {
        switch (DevType) {
            case dtClassic:
                return FindRecordDevice(DevID, DevName);
            case dtWasapi:
                return FindWasapiDevice(DevID, DevName, true);
            case dtAsio:
                return FindAsioDevice(DevID, DevName);
            default:
                return -1;
        }
    });
    gResolverInstalled = true;
}

void OpenInput() {
    EnsureResolver();
    const TLoggerIni& ini = *LoggerIni;
    OpenedDevType = ini.DevType;
    OpenedDevIndex = ini.DevIdx();
    const int idx = OpenedDevIndex;

    // The engine's decoding channels need no output device: nothing can fail at these steps,
    // which keep their numbers for the messages of later ones.
    errorSet(kOk);
    CheckBass(0);
    errorSet(kOk);
    CheckBass(1);

    if (ini.SourceType == 0) {
        switch (ini.DevType) {
            case dtClassic:
                OpenClassic(ini, idx);
                break;
            case dtWasapi:
                OpenWasapi(ini, idx);
                break;
            case dtAsio:
                OpenAsio(ini, idx);
                break;
            default:
                break;
        }
    } else if (ini.SourceType == 1) {
        SourceChan = mixerCreate(ini.SampleRate, 2, kStreamDecode | kSampleFloat);
        CheckBass(20);
        // Until the stream reader is built in, the mixer simply stays empty.
        if (gStartNetReader != nullptr) gStartNetReader(SourceChan);
    }
}

void CloseInput(bool KeepMixer) {
    if (gMonitorHooks.Stop != nullptr) gMonitorHooks.Stop();
    // Cleared before it is freed, so a callback in flight sees 0 or a handle the engine rejects.
    if (const Handle s = SourceChan.exchange(0)) streamFree(s);
    if (!KeepMixer) {
        if (const Handle m = RecMixer.exchange(0)) streamFree(m);
    }
    if (OpenedDevType == -1) return;
    THeldDevices& held = Held();
    switch (OpenedDevType) {
        case dtClassic:
            // Also with index -1: the default device was opened for it and must not keep running.
            held.Alsa.close();
            break;
        case dtWasapi:
            held.Pulse.close();
            held.PulseIdx = -1;
            break;
        case dtAsio:
            held.Jack.close();
            held.JackIdx = -1;
            held.JackServer.clear();
            break;
        default:
            break;
    }
    OpenedDevType = -1;
    OpenedDevIndex = -1;
}

int FindRecordDevice(const QString& Id, const QString& Name) {
    if (Id == QStringLiteral(":default")) return 0;
    return FindDevice(qv::input::RecordDevices(), Id, Name, [](const TCaptureDevice&) { return true; });
}

int FindWasapiDevice(const QString& Id, const QString& Name, bool Input) {
    using namespace qv::input;
    return FindDevice(PulseDevices(), Id, Name, [Input](const TCaptureDevice& d) {
        return (d.Flags & kDeviceEnabled) != 0 && ((d.Flags & kDeviceInput) != 0) == Input;
    });
}

int FindAsioDevice(const QString& Id, const QString& Name) {
    return FindDevice(qv::input::JackDevices(), Id, Name, [](const TCaptureDevice&) { return true; });
}

void ListRecordDevices(TDeviceNameList& Names, QStringList& Ids) {
    Ids.clear();
    const auto devs = qv::input::RecordDevices();
    for (int i = 0; i < static_cast<int>(devs.size()); ++i) {
        Names.append({devs[static_cast<std::size_t>(i)].Name, i});
        Ids.append(devs[static_cast<std::size_t>(i)].Id);
    }
}

void ListWasapiLoopbackDevices(TDeviceNameList& Names, QStringList& Ids) {
    using namespace qv::input;
    Ids.clear();
    Names.clear();
    const auto devs = PulseDevices();
    for (int i = 0; i < static_cast<int>(devs.size()); ++i) {
        const TCaptureDevice& d = devs[static_cast<std::size_t>(i)];
        if ((d.Flags & kDeviceEnabled) != 0 && (d.Flags & kDeviceLoopback) != 0) {
            Names.append({d.Name, i});
            Ids.append(d.Id);
        }
    }
}

void ListWasapiInputDevices(TDeviceNameList& Names, QStringList& Ids) {
    using namespace qv::input;
    Ids.clear();
    const auto devs = PulseDevices();
    for (int i = 0; i < static_cast<int>(devs.size()); ++i) {
        const TCaptureDevice& d = devs[static_cast<std::size_t>(i)];
        if ((d.Flags & kDeviceEnabled) != 0 && (d.Flags & kDeviceInput) != 0 && (d.Flags & kDeviceLoopback) == 0) {
            Names.append({d.Name, i});
            Ids.append(d.Id);
        }
    }
}

void ListAsioDevices(TDeviceNameList& Names, QStringList& Ids) {
    Ids.clear();
    const auto devs = qv::input::JackDevices();
    for (int i = 0; i < static_cast<int>(devs.size()); ++i) {
        Names.append({devs[static_cast<std::size_t>(i)].Name, i});
        Ids.append(devs[static_cast<std::size_t>(i)].Id);
    }
}

void ListAsioChannels(int Device, QStringList& Items0, QStringList& Items1) {
    Items0.clear();
    TCaptureDevice dev;
    if (DeviceAt(qv::input::JackDevices(), Device, dev)) {
        const QStringList ports = qv::input::JackCapturePorts(dev.Id);
        for (int i = 0; i < ports.size(); ++i) Items0.append(QStringLiteral("[%1]: %2").arg(i).arg(ports[i]));
    }
    Items1 = Items0;
}

void ResolveDefaultLoopback() {
    using namespace qv::input;
    EnsureResolver();
    TLoggerIni& ini = *LoggerIni;
    if (ini.DevType != dtWasapi || ini.DevID != QStringLiteral(":defloopback")) return;
    const auto devs = PulseDevices();
    for (std::size_t i = 0; i < devs.size(); ++i) {
        const unsigned f = devs[i].Flags;
        if ((f & kDeviceEnabled) != 0 && (f & kDeviceDefault) != 0 && (f & kDeviceInput) == 0) {
            if (i + 1 < devs.size()) {
                ini.DevID = devs[i + 1].Id;
                ini.DevName = devs[i + 1].Name;
            }
            return;
        }
    }
}

QString GetSourceDescription() {
    EnsureResolver();
    const TLoggerIni& ini = *LoggerIni;
    QString kind;
    QString name;
    if (ini.SourceType != 0) {
        kind = QStringLiteral("Stream");
        const QString undefined = QStringLiteral("undefined");
        const QString caption = gStreamCaption != nullptr ? gStreamCaption(undefined) : undefined;
        name = caption + QLatin1Char(' ') + ini.SourceURL;
    } else if (ini.DevType != dtClassic && ini.DevType != dtAsio) {
        TCaptureDevice info;
        const bool ok = DeviceAt(qv::input::PulseDevices(), ini.DevIdx(), info);
        const bool loopback = ok && (info.Flags & qv::input::kDeviceLoopback) != 0;
        name = ok ? info.Name : QStringLiteral("Error!");
        kind = loopback ? QStringLiteral("Capture") : QStringLiteral("Input");
    } else {
        kind = QStringLiteral("Input");
        TCaptureDevice info;
        const auto devs = ini.DevType == dtClassic ? qv::input::RecordDevices() : qv::input::JackDevices();
        name = DeviceAt(devs, ini.DevIdx(), info) ? info.Name : QStringLiteral("Error!");
    }
    return QStringLiteral("(%1) %2").arg(kind, name);
}

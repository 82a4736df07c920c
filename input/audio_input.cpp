#include "audio_input.h"

#include "capture_backend.h"
#include "settings/qv_settings.h"

using namespace qv::audio;
using namespace qv::input;

std::atomic<Handle> SourceChan{0};
std::atomic<Handle> RecMixer{0};
int OpenedDevType = -1;
int OpenedDevIndex = -1;

EAudioException::EAudioException(const QString& Msg) : std::runtime_error(Msg.toStdString()), FMessage(Msg) {}

namespace {

thread_local int tAsioError = kOk;

std::atomic<TFeedCaptureProc> gFeedCapture{nullptr};
std::atomic<void (*)()> gInputTick{nullptr};
TInputMonitorHooks gMonitorHooks;
TStartNetReaderProc gStartNetReader = nullptr;
TStreamCaptionProc gStreamCaption = nullptr;

// Capture threads of every back-end: every block goes to the recorder and tells the stall
// watchdog that the source still delivers.
void CaptureProc(void*, const void* Buffer, std::uint32_t Length, std::int64_t StampNs) {
    FeedCapture(Buffer, Length, StampNs);
    if (auto tick = gInputTick.load(std::memory_order_acquire)) tick();
}

// A device that stops delivering (unplugged, its server gone) is re-opened by the watchdog.
void StartStallMonitor() {
    if (gMonitorHooks.Start != nullptr) gMonitorHooks.Start(2000);
}

bool IsInput(const TCaptureDevice& D) {
    const unsigned f = D.Flags;
    return (f & kDeviceEnabled) != 0 && (f & kDeviceInput) != 0 && (f & kDeviceLoopback) == 0;
}
bool IsLoopback(const TCaptureDevice& D) { return (D.Flags & kDeviceEnabled) != 0 && (D.Flags & kDeviceLoopback) != 0; }

// Appends the devices that Accept lets through, each with its device index; replaces Ids.
void ListDevices(int DevType, bool (*Accept)(const TCaptureDevice&), TDeviceNameList& Names, QStringList& Ids) {
    Ids.clear();
    const auto devs = CaptureDevices(DevType);
    for (int i = 0; i < static_cast<int>(devs.size()); ++i) {
        const TCaptureDevice& d = devs[static_cast<std::size_t>(i)];
        if (!Accept(d)) continue;
        Names.append({d.Name, i});
        Ids.append(d.Id);
    }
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
void AsioErrorSet(int Code) { tAsioError = Code; }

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

int GetDevIdx(const TLoggerIni& Ini) { return FindCaptureDevice(Ini.DevType, Ini.DevID, Ini.DevName); }

void OpenInput(const TLoggerIni& Ini) {
    const TLoggerIni& ini = Ini;
    OpenedDevType = ini.DevType;
    OpenedDevIndex = GetDevIdx(ini);

    // The engine's decoding channels need no output device: nothing can fail at these steps,
    // which keep their numbers for the messages of later ones.
    errorSet(kOk);
    CheckBass(0);
    errorSet(kOk);
    CheckBass(1);

    if (ini.SourceType == 0) {
        // A device type no back-end has opens nothing.
        if (TCaptureBackend* backend = CaptureBackend(ini.DevType)) {
            backend->Open({OpenedDevIndex, ini.SampleRate, ini.AsioChan0, ini.AsioChan1, ini.EventDriven,
                           CaptureCallback{CaptureProc, nullptr}});
            StartStallMonitor();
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
    // The device opened then, even if the settings have changed since.
    if (TCaptureBackend* backend = CaptureBackend(OpenedDevType)) backend->Close();
    OpenedDevType = -1;
    OpenedDevIndex = -1;
}

int FindRecordDevice(const QString& Id, const QString& Name) { return FindCaptureDevice(dtClassic, Id, Name); }

int FindWasapiDevice(const QString& Id, const QString& Name, bool Input) {
    if (Input) return FindCaptureDevice(dtWasapi, Id, Name);
    return FindDeviceIn(CaptureDevices(dtWasapi), Id, Name, [](const TCaptureDevice& d) {
        return (d.Flags & kDeviceEnabled) != 0 && (d.Flags & kDeviceInput) == 0;
    });
}

int FindAsioDevice(const QString& Id, const QString& Name) { return FindCaptureDevice(dtAsio, Id, Name); }

void ListInputDevices(int DevType, TDeviceNameList& Names, QStringList& Ids) {
    ListDevices(DevType, &IsInput, Names, Ids);
}

void ListLoopbackDevices(int DevType, TDeviceNameList& Names, QStringList& Ids) {
    Names.clear();
    ListDevices(DevType, &IsLoopback, Names, Ids);
}

void ListChannels(int DevType, int Device, QStringList& Items0, QStringList& Items1) {
    Items0.clear();
    if (const TCaptureBackend* backend = CaptureBackend(DevType)) {
        const QStringList names = backend->Channels(Device);
        for (int i = 0; i < names.size(); ++i) Items0.append(QStringLiteral("[%1]: %2").arg(i).arg(names[i]));
    }
    Items1 = Items0;
}

void ListRecordDevices(TDeviceNameList& Names, QStringList& Ids) { ListInputDevices(dtClassic, Names, Ids); }
void ListWasapiLoopbackDevices(TDeviceNameList& Names, QStringList& Ids) { ListLoopbackDevices(dtWasapi, Names, Ids); }
void ListWasapiInputDevices(TDeviceNameList& Names, QStringList& Ids) { ListInputDevices(dtWasapi, Names, Ids); }
void ListAsioDevices(TDeviceNameList& Names, QStringList& Ids) { ListInputDevices(dtAsio, Names, Ids); }
void ListAsioChannels(int Device, QStringList& Items0, QStringList& Items1) {
    ListChannels(dtAsio, Device, Items0, Items1);
}

int StoredDevIdx(const TLoggerIni& Ini) {
    const TCaptureBackend* backend = CaptureBackend(Ini.DevType);
    if (backend != nullptr && backend->Caps().Loopback && Ini.DevID == QStringLiteral(":defloopback"))
        return backend->DefaultLoopback(backend->Devices());
    return GetDevIdx(Ini);
}

bool StoredDeviceIsLoopback(const TLoggerIni& Ini) {
    const TCaptureBackend* backend = CaptureBackend(Ini.DevType);
    if (backend == nullptr || !backend->Caps().Loopback) return false;
    if (Ini.DevID == QStringLiteral(":defloopback")) return true;
    TCaptureDevice dev;
    return DeviceAt(backend->Devices(), GetDevIdx(Ini), dev) && (dev.Flags & kDeviceLoopback) != 0;
}

void ResolveDefaultLoopback(TLoggerIni& Ini) {
    TLoggerIni& ini = Ini;
    const TCaptureBackend* backend = CaptureBackend(ini.DevType);
    if (backend == nullptr || !backend->Caps().Loopback || ini.DevID != QStringLiteral(":defloopback")) return;
    const auto devs = backend->Devices();
    TCaptureDevice dev;
    if (DeviceAt(devs, backend->DefaultLoopback(devs), dev)) {
        ini.DevID = dev.Id;
        ini.DevName = dev.Name;
    }
}

QString GetSourceDescription(const TLoggerIni& Ini) {
    const TLoggerIni& ini = Ini;
    QString kind;
    QString name;
    if (ini.SourceType != 0) {
        kind = QStringLiteral("Stream");
        const QString undefined = QStringLiteral("undefined");
        const QString caption = gStreamCaption != nullptr ? gStreamCaption(undefined) : undefined;
        name = caption + QLatin1Char(' ') + ini.SourceURL;
    } else {
        // A loop-back device records what an output plays: a capture; everything else an input.
        TCaptureDevice info;
        const bool ok = DeviceAt(CaptureDevices(ini.DevType), GetDevIdx(ini), info);
        kind = ok && (info.Flags & kDeviceLoopback) != 0 ? QStringLiteral("Capture") : QStringLiteral("Input");
        name = ok ? info.Name : QStringLiteral("Error!");
    }
    return QStringLiteral("(%1) %2").arg(kind, name);
}

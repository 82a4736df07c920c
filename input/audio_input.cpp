#include "audio_input.h"

#include <thread>

#include "capture_backend.h"
#include "settings/qv_settings.h"

using namespace qv::audio;
using namespace qv::input;

EAudioException::EAudioException(const QString& Msg) : std::runtime_error(Msg.toStdString()), FMessage(Msg) {}

namespace {

thread_local int tAsioError = kOk;

// A device that stops delivering (unplugged, its server gone) is re-opened by the watchdog.
constexpr int kStallTimeoutMs = 2000;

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

// Marks a feed or position note in flight: raised before the sink is loaded and lowered after its
// last use. SetSink stores the new sink and then waits for the count to be 0; all these accesses
// are sequentially consistent, so either the feed saw the new sink, or SetSink sees it in flight.
class TCaptureInput::InFlight {
public:
    explicit InFlight(std::atomic<int>& Count) noexcept : count_(Count) {
        count_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~InFlight() { count_.fetch_sub(1, std::memory_order_release); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<int>& count_;
};

TCaptureInput::TCaptureInput(const TLoggerIni& Ini, IInputWatch* Watch, TStreamSourceHooks Stream)
    : ini_(Ini), watch_(Watch), stream_(std::move(Stream)) {}

TCaptureInput::~TCaptureInput() {
    if (streamStarted_ && stream_.Stop) stream_.Stop();
    Close(false);
    SetSink(nullptr);
}

void TCaptureInput::SetSink(ICaptureSink* Sink) {
    sink_.store(Sink, std::memory_order_seq_cst);
    WaitForFeedInFlight();
}

void TCaptureInput::WaitForFeedInFlight() const {
    // One capture thread feeds at a time (one source is open), so the count drops to 0 between
    // two blocks at the latest.
    while (feeding_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void TCaptureInput::Feed(const void* Buffer, std::uint32_t Length, std::int64_t StampNs) noexcept {
    const InFlight inFlight(feeding_);
    if (ICaptureSink* const sink = sink_.load(std::memory_order_seq_cst)) {
        sink->feedCapture(Buffer, Length, StampNs);
        return;
    }
    // The engine rejects a handle freed meanwhile without harm.
    const Handle ch = SourceChan.load(std::memory_order_acquire);
    if (ch != 0) streamPutData(ch, Buffer, Length);
}

void TCaptureInput::NotePosition(void* Context, std::uint64_t MixerPosition, std::int64_t CapturedNs) noexcept {
    auto* self = static_cast<TCaptureInput*>(Context);
    const InFlight inFlight(self->feeding_);
    if (ICaptureSink* const sink = self->sink_.load(std::memory_order_seq_cst))
        sink->notePosition(MixerPosition, CapturedNs);
}

void TCaptureInput::CaptureProc(void* User, const void* Buffer, std::uint32_t Length, std::int64_t StampNs) noexcept {
    auto* self = static_cast<TCaptureInput*>(User);
    self->Feed(Buffer, Length, StampNs);
    if (self->watch_ != nullptr) self->watch_->Tick();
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

void TCaptureInput::Open() {
    const TLoggerIni& ini = ini_;
    OpenedDevType = ini.DevType;
    OpenedDevIndex = GetDevIdx(ini);
    description_.clear();  // the devices may have changed since it was made

    // The engine's decoding channels need no output device: nothing can fail at these steps,
    // which keep their numbers for the messages of later ones.
    errorSet(kOk);
    CheckBass(0);
    errorSet(kOk);
    CheckBass(1);

    if (ini.SourceType == 0) {
        // A device type no back-end has opens nothing.
        if (TCaptureBackend* backend = CaptureBackend(ini.DevType)) {
            backend->Open({&SourceChan, OpenedDevIndex, ini.SampleRate, ini.AsioChan0, ini.AsioChan1, ini.EventDriven,
                           CaptureCallback{&TCaptureInput::CaptureProc, this}});
            if (watch_ != nullptr) watch_->Start(kStallTimeoutMs);
        }
    } else if (ini.SourceType == 1) {
        SourceChan = mixerCreate(ini.SampleRate, 2, kStreamDecode | kSampleFloat);
        CheckBass(20);
        // Without a stream reader the mixer simply stays empty.
        if (stream_.Start) {
            streamStarted_ = true;
            stream_.Start(*this);
        }
    }
}

void TCaptureInput::Close(bool KeepMixer) {
    if (watch_ != nullptr) watch_->Stop();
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

QString TCaptureInput::SourceDescription() const {
    if (ini_.SourceType != 0) return GetSourceDescription(ini_, stream_.Caption);
    const QString key =
        QString::number(ini_.DevType) + QLatin1Char('\n') + ini_.DevID + QLatin1Char('\n') + ini_.DevName;
    if (key != descriptionKey_ || description_.isEmpty()) {
        description_ = GetSourceDescription(ini_, stream_.Caption);
        descriptionKey_ = key;
    }
    return description_;
}

QString GetSourceDescription(const TLoggerIni& Ini, const std::function<QString(const QString&)>& StreamCaption) {
    const TLoggerIni& ini = Ini;
    QString kind;
    QString name;
    if (ini.SourceType != 0) {
        kind = QStringLiteral("Stream");
        const QString undefined = QStringLiteral("undefined");
        const QString caption = StreamCaption ? StreamCaption(undefined) : undefined;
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

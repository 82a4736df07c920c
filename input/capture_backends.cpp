// The table of capture back-ends and what every back-end shares.
#include <array>
#include <memory>

#include "audio_input.h"
#include "capture_backend.h"

namespace qv::input {

// The back-ends' factories, each defined in its backend_*.cpp.
std::unique_ptr<TCaptureBackend> MakeAlsaBackend();
std::unique_ptr<TCaptureBackend> MakePulseBackend();
std::unique_ptr<TCaptureBackend> MakeJackBackend();

namespace {

// Rows in the order the wizard lists drivers; each DevType appears once, so the lookups below,
// which stop at the first match, find that row.
constexpr std::array kBackends{
    TCaptureBackendEntry{dtClassic, "ALSA", &MakeAlsaBackend},
    TCaptureBackendEntry{dtWasapi, "PulseAudio", &MakePulseBackend},
    TCaptureBackendEntry{dtAsio, "JACK", &MakeJackBackend},
};

bool SameText(const QString& A, const QString& B) { return QString::compare(A, B, Qt::CaseInsensitive) == 0; }

bool EnabledInput(const TCaptureDevice& D) { return (D.Flags & kDeviceEnabled) != 0 && (D.Flags & kDeviceInput) != 0; }

}  // namespace

std::span<const TCaptureBackendEntry> CaptureBackends() { return kBackends; }

const TCaptureBackendEntry* FindCaptureBackend(int DevType) {
    for (const TCaptureBackendEntry& e : kBackends)
        if (e.DevType == DevType) return &e;
    return nullptr;
}

// Asks each row's back-end for its caps in table order, which makes every back-end up to the first
// loop-back one; with this table ALSA is made and answers no, then PulseAudio answers yes.
const TCaptureBackendEntry* LoopbackCaptureBackend() {
    for (const TCaptureBackendEntry& e : kBackends)
        if (CaptureBackend(e.DevType)->Caps().Loopback) return &e;
    return nullptr;
}

// A function-local static array, one slot per table row, filled on first request and kept until
// the process ends, so repeated calls return the same object and the device it opened stays with
// it. A type not in the table leaves the loop and gets nullptr.
TCaptureBackend* CaptureBackend(int DevType) {
    // One per row; a back-end keeps the device it opened until the input closes it.
    static std::array<std::unique_ptr<TCaptureBackend>, kBackends.size()> made;
    for (std::size_t i = 0; i < kBackends.size(); ++i) {
        if (kBackends[i].DevType != DevType) continue;
        if (!made[i]) made[i] = kBackends[i].Make();
        return made[i].get();
    }
    return nullptr;
}

std::vector<TCaptureDevice> CaptureDevices(int DevType) {
    const TCaptureBackend* b = CaptureBackend(DevType);
    return b != nullptr ? b->Devices() : std::vector<TCaptureDevice>{};
}

int FindCaptureDevice(int DevType, const QString& Id, const QString& Name) {
    const TCaptureBackend* b = CaptureBackend(DevType);
    return b != nullptr ? b->Find(Id, Name) : -1;
}

int TCaptureBackend::Find(const QString& Id, const QString& Name) const {
    return FindDeviceIn(Devices(), Id, Name, &EnabledInput);
}

// Keeps the index of the latest accepted Id match and stops at the first that also matches Name.
// Example: entries 0 (Id x, "Mic") and 1 (Id x, "Line"), asked for Id x and Name "line", give 1 at
// the break; with Name "Tape" the loop also ends on 1, the last Id match; no Id match leaves -1.
int FindDeviceIn(const std::vector<TCaptureDevice>& Devices, const QString& Id, const QString& Name,
                 bool (*Accept)(const TCaptureDevice&)) {
    int result = -1;
    for (int i = 0; i < static_cast<int>(Devices.size()); ++i) {
        const TCaptureDevice& d = Devices[static_cast<std::size_t>(i)];
        if (!Accept(d) || !SameText(Id, d.Id)) continue;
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

// The handle is stored before the check, so Source holds whatever streamCreatePush returned even
// when CheckBass raises with Step.
void CreateSourceStream(std::atomic<qv::audio::Handle>& Source, int Rate, int Channels, bool Float, int Step) {
    using namespace qv::audio;
    Source = streamCreatePush(Rate, Channels, kStreamDecode | (Float ? kSampleFloat : 0u));
    CheckBass(Step);
}

}  // namespace qv::input

#pragma once
// The capture back-ends of the sound-card input and the table that lists them.
//
// A back-end is one driver model (ALSA, PulseAudio, JACK): it lists its devices, says what the
// source wizard may offer for them, and opens and closes one of them into the source channel.
// Each back-end lives in a file of its own (backend_*.cpp) and is reached only through the
// table in capture_backends.cpp: {device type, driver name, factory}. The device type is the
// number stored as TLoggerIni::DevType; the table's order is the order of the wizard's driver
// list. Adding a back-end is one new file behind TCaptureBackend plus its row in the table.
//
// The interface sits at open, close and the lists only: the capture callback a back-end is
// given is the plain function pointer of qv::audio::CaptureCallback, and nothing of this
// interface runs on a capture thread.
//
// Threads: main thread only; listing and opening block while a sound server or ALSA answers.

#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture_common.h"
#include "audio/engine.h"

// Device types, as stored in TLoggerIni::DevType. The stored numbers must stay as they are.
enum TDevType : int {
    dtClassic = 0,  // ALSA
    dtWasapi = 1,   // PulseAudio (a sink's monitor source is its loop-back capture)
    dtAsio = 2,     // JACK
};

namespace qv::input {

// The driver the source wizard shows for settings that name none.
inline constexpr int kDefaultDevType = dtWasapi;

// Flags of a device list entry.
inline constexpr unsigned kDeviceEnabled = 1;
inline constexpr unsigned kDeviceDefault = 2;
inline constexpr unsigned kDeviceLoopback = 8;  // records what an output plays
inline constexpr unsigned kDeviceInput = 0x10;  // can be recorded (loop-back devices too)

struct TCaptureDevice {
    QString Name;  // display name
    QString Id;    // identity stored in the settings (DevID)
    unsigned Flags = 0;
    int MixFreq = 0;   // the device's own rate, 0 when the back-end does not tell
    int MixChans = 0;  // the device's own channel count, 0 when the back-end does not tell
};

// What the source wizard offers for a back-end's devices.
struct TCaptureCaps {
    bool Loopback = false;         // lists loop-back devices: the "Capture playback" source
    bool ChannelPair = false;      // a device has numbered inputs, two of which are recorded
    bool FragmentRequest = false;  // honours the small-fragment request (EventDriven)
};

// What the input asks a back-end to open, taken from the settings.
struct TCaptureOpenRequest {
    // The input's source channel, which the back-end creates (CreateSourceStream).
    std::atomic<qv::audio::Handle>* Source = nullptr;
    int DevIdx = -1;  // position in Devices(); -1 when the stored device was not found
    int SampleRate = 0;
    int Chan0 = 0;  // ChannelPair back-ends: the inputs to record (AsioChan0/1)
    int Chan1 = 0;
    bool EventDriven = false;
    // Runs on the back-end's capture thread for every block; never allocates or blocks.
    qv::audio::CaptureCallback Callback;
};

class TCaptureBackend {
public:
    virtual ~TCaptureBackend() = default;

    virtual TCaptureCaps Caps() const = 0;

    // Every device of the driver model, enumerated anew; a device index is a position here.
    virtual std::vector<TCaptureDevice> Devices() const = 0;

    // The device index of the stored identity: the first enabled input device matching Id and
    // Name (case-insensitive), else the last matching Id alone, else -1.
    virtual int Find(const QString& Id, const QString& Name) const;

    // Loop-back back-ends: the index in Devices (a list this back-end made) of the default
    // output's loop-back device, what the stored identity ":defloopback" stands for; -1 when
    // there is none.
    virtual int DefaultLoopback(const std::vector<TCaptureDevice>& Devices) const {
        (void)Devices;
        return -1;
    }

    // ChannelPair back-ends: the names of the inputs of device Device, in channel order; empty
    // when the device cannot be reached.
    virtual QStringList Channels(int Device) const {
        (void)Device;
        return {};
    }

    // Opens the device and creates the source channel (CreateSourceStream) in the order the
    // back-end needs; raises EAudioException with the failing step. A device still open from a
    // previous call may be kept ("already initialised"). The input layer starts the stall
    // watchdog afterwards.
    virtual void Open(const TCaptureOpenRequest& Request) = 0;
    // After it returns no capture callback runs. Never raises.
    virtual void Close() = 0;
};

using TCaptureBackendFactory = std::unique_ptr<TCaptureBackend> (*)();

struct TCaptureBackendEntry {
    int DevType;
    const char* Name;  // the driver's name in the source wizard
    TCaptureBackendFactory Make;
};

// The table, in the wizard's order.
std::span<const TCaptureBackendEntry> CaptureBackends();
// The row of a device type; nullptr for a type no back-end has.
const TCaptureBackendEntry* FindCaptureBackend(int DevType);
// The first back-end with loop-back devices (the wizard's "Capture playback"); nullptr if none.
const TCaptureBackendEntry* LoopbackCaptureBackend();

// The back-end of a device type, made on first use and kept for the process: it holds the device
// it opened until Close. nullptr for a type no back-end has. Main thread.
TCaptureBackend* CaptureBackend(int DevType);

// Conveniences over CaptureBackend; empty or -1 for a type no back-end has.
std::vector<TCaptureDevice> CaptureDevices(int DevType);
int FindCaptureDevice(int DevType, const QString& Id, const QString& Name);

// For back-ends: the shared tie-break of the lookups over devices that Accept lets through.
int FindDeviceIn(const std::vector<TCaptureDevice>& Devices, const QString& Id, const QString& Name,
                 bool (*Accept)(const TCaptureDevice&));
// For back-ends: copies entry Index of Devices to Out; false when out of range.
bool DeviceAt(const std::vector<TCaptureDevice>& Devices, int Index, TCaptureDevice& Out);
// For back-ends: creates the source channel Source (a push stream the capture callback feeds)
// and raises EAudioException with Step when that fails.
void CreateSourceStream(std::atomic<qv::audio::Handle>& Source, int Rate, int Channels, bool Float, int Step);

}  // namespace qv::input

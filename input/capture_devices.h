#pragma once
// The device lists of the three driver models, in the shape the capture settings address them:
// an index into a list that is enumerated anew at every call.
//
//   dtClassic "ALSA":       capture PCMs from the device hints; index 0 is the "default" PCM.
//   dtWasapi "PulseAudio":  every sink followed directly by its monitor source (the sink's
//                           loop-back twin), then the other sources.
//   dtAsio "JACK":          the servers that run now, the default server first.
//
// Main thread only; every call blocks while the sound server or ALSA answers (milliseconds).

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace qv::input {

// Flags of a PulseAudio list entry, numbered like the driver-model flags the callers test.
inline constexpr unsigned kDeviceEnabled = 1;
inline constexpr unsigned kDeviceDefault = 2;
inline constexpr unsigned kDeviceLoopback = 8;
inline constexpr unsigned kDeviceInput = 0x10;

struct TCaptureDevice {
    QString Name;  // display name
    QString Id;    // identity stored in the settings
    unsigned Flags = 0;
    int MixFreq = 0;   // PulseAudio: the source's own rate
    int MixChans = 0;  // PulseAudio: the source's own channel count
};

std::vector<TCaptureDevice> RecordDevices();  // ALSA
std::vector<TCaptureDevice> PulseDevices();   // PulseAudio
std::vector<TCaptureDevice> JackDevices();    // JACK servers

// Input ports of a JACK server ("system:capture_1", ...); empty when it cannot be reached.
QStringList JackCapturePorts(const QString& Server);

}  // namespace qv::input

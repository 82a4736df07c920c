#pragma once
// Output devices of the engine and channels playing on them.
//
// Device numbers: 0 = no sound (a channel plays at real-time pace and is heard nowhere),
// 1 = the default PulseAudio sink (whatever the server uses as default when the channel starts),
// 2, 3, ... = the server's sinks in list order. A device is initialised once (outputInit) and
// freed once (outputFree); freeing it stops every channel playing on it, whoever started them
// (the program's windows share a device through InitPlaybackDevice, below). The calls below work on
// the calling process's current device, which outputInit and outputSetDevice choose.
//
// A playing channel is pulled by an output thread of its own: it asks the sink how much it can
// take, pulls that much from the channel (never holding a lock of the output while it pulls) and
// writes it to the sink. The sink's own buffer (about 150 ms) is the only queue, so pausing,
// seeking and stopping act within that time. A channel that ends is played out and then counts
// as stopped.
//
// Threads: every call below is for ordinary threads (the main thread in the program); they take
// the output table's lock and, for the PulseAudio calls, wait briefly for the server. None may be
// called from a pull (a DSP or a StreamProc).

#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"

namespace qv::audio {

inline constexpr int kActivePaused = 3;  // channelPlayState: paused with channelPause

// Initialises output device `device` and makes it current. Errors: kErrAlready when it is
// initialised already (it becomes current all the same), kErrDevice for a device number the
// server has no sink for, kErrDriver when no sound server answers.
bool outputInit(int device);
// Frees an initialised device: its playing channels stop (their output threads are joined) and
// its server connection is closed. kErrInit when it is not initialised.
bool outputFree(int device);
// Makes an initialised device current (kErrInit otherwise).
bool outputSetDevice(int device);
// The current device, -1 when none was initialised.
int outputGetDevice();
// "No sound", "Default", then the description of each sink in list order (empty list of sinks
// when no server answers).
std::vector<std::string> outputDeviceNames();

// Plays ch on the current device from where the channel is (restart: the audio queued for the
// sink is dropped first, e.g. after a seek). A paused channel resumes. Errors: kErrHandle,
// kErrInit when no device is initialised, kErrFormat when the sink refuses the format, kErrDriver
// when the server connection is gone. ch must deliver float samples (kSampleFloat).
bool channelPlay(Handle ch, bool restart = false);
// Pauses a playing channel: the sink stops at once and keeps what it holds.
bool channelPause(Handle ch);
// Drops what the sink holds of ch (after a seek), playing or paused as before.
bool channelFlush(Handle ch);
// Stops ch's output and drops what the sink holds; the channel itself stays as it is.
bool channelStopOutput(Handle ch);
// kActiveStopped (not playing, or played to its end), kActivePlaying or kActivePaused.
int channelPlayState(Handle ch);
// Frames of ch pulled by its output and not heard yet (held by the sink, 0 when not playing):
// the position heard is the channel's position less this.
int64_t channelOutputPending(Handle ch);

// The program's names for the player and the prelisten window, which may play on the same device
// at once: each takes the device with InitPlaybackDevice and gives it back with one
// FreePlaybackDevice. The device is initialised by its first user and freed (its channels
// stopped) when the last one gives it back; the device without sound (0) is never freed.
// InitPlaybackDevice makes `playDev` current and returns true when it is usable (counted as a
// user then); false with the error of outputInit otherwise (not counted). FreePlaybackDevice
// without a use taken does nothing.
bool InitPlaybackDevice(int playDev);
void FreePlaybackDevice(int playDev);

}  // namespace qv::audio

#pragma once
// The sound-card input of the recording chain: opening and closing the configured capture
// device into the source channel, device lookups and lists for the source wizard, the
// audio-library error checks, and the one-line description of the source.
//
// The driver models (the stored DevType) are the capture back-ends of capture_backend.h:
// dtClassic "ALSA", dtWasapi "PulseAudio" (monitor sources are the loop-back devices), dtAsio
// "JACK" (the device is a server, its physical capture ports are the input channels). What is
// here works on any back-end of the table; the functions named after one driver model are kept
// for their callers and reach the same table.
//
// Threads: everything here is main-thread only and may block while a sound server answers,
// except FeedCapture and the capture callbacks, which run on the back-ends' capture threads
// and never allocate or wait.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "audio/engine.h"
#include "capture_backend.h"

class TLoggerIni;

// Failure of an audio-library step; the message is "[step] text (code=n)." (see CheckBass).
class EAudioException : public std::runtime_error {
public:
    explicit EAudioException(const QString& Msg);
    QString Message() const { return FMessage; }

private:
    QString FMessage;
};

// The two handles of the recording chain. Written on the main thread, read by the capture
// callbacks (FeedCapture), hence atomic; they convert to and from qv::audio::Handle.
extern std::atomic<qv::audio::Handle> SourceChan;
extern std::atomic<qv::audio::Handle> RecMixer;

// DevType and DevIdx as they were when OpenInput ran; -1 when nothing is open. Main thread.
extern int OpenedDevType;
extern int OpenedDevIndex;

// A device list for the source wizard: the display name with the device index as its object.
using TDeviceNameList = QList<QPair<QString, int>>;

// Opens the source the settings name (SourceType, DevType, DevID/DevName, SampleRate, the
// channels).
void OpenInput(const TLoggerIni& Ini);
void CloseInput(bool KeepMixer);

// Raise EAudioException unless the calling thread's last error is 0 or 14. Step -1: no number.
void CheckBass(int Step);
void CheckAsio();
QString BassErrorText(int Code, bool AppendCode);

// The JACK layer's own last error (the ASIO role), per thread like the engine's.
int AsioErrorGetCode();
void AsioErrorSet(int Code);

// The device index of the configured capture device (Ini.DevType, DevID, DevName), looked up
// anew at every call with the back-end's lookup; -1 when it is not found or no back-end has
// the device type. Device indices are never stored.
int GetDevIdx(const TLoggerIni& Ini);

// Device lookups, -1 when nothing matches. FindWasapiDevice without Input looks among the outputs.
int FindRecordDevice(const QString& Id, const QString& Name);
int FindWasapiDevice(const QString& Id, const QString& Name, bool Input);
int FindAsioDevice(const QString& Id, const QString& Name);

// The device lists of the source wizard, with the device index as each name's object. Names
// is appended to (the loop-back list clears it first); Ids is replaced, one per name.
void ListInputDevices(int DevType, TDeviceNameList& Names, QStringList& Ids);
void ListLoopbackDevices(int DevType, TDeviceNameList& Names, QStringList& Ids);
// The inputs of a ChannelPair back-end's device as "[i]: name", for both channel lists.
void ListChannels(int DevType, int Device, QStringList& Items0, QStringList& Items1);

void ListRecordDevices(TDeviceNameList& Names, QStringList& Ids);
void ListWasapiLoopbackDevices(TDeviceNameList& Names, QStringList& Ids);
void ListWasapiInputDevices(TDeviceNameList& Names, QStringList& Ids);
void ListAsioDevices(TDeviceNameList& Names, QStringList& Ids);
void ListAsioChannels(int Device, QStringList& Items0, QStringList& Items1);

// The device index the wizard pre-selects: GetDevIdx, except that the identity ":defloopback"
// of a loop-back back-end (left so when the start-up found no sound server to resolve it)
// stands for the default output's loop-back device.
int StoredDevIdx(const TLoggerIni& Ini);
// Whether the configured device is a loop-back one (":defloopback" included).
bool StoredDeviceIsLoopback(const TLoggerIni& Ini);

// Replaces the identity ":defloopback" of a loop-back back-end with the default output's
// loop-back device; leaves the settings as they are when there is none.
void ResolveDefaultLoopback(TLoggerIni& Ini);
// "(Stream|Capture|Input) name" of the source the settings name.
QString GetSourceDescription(const TLoggerIni& Ini);

// ---- hooks filled in by the recorder, the stall watchdog and the stream source -------------

// Receives every captured block on the capture thread with the capture time of its first frame
// (CLOCK_MONOTONIC nanoseconds, 0 when unknown). Must not allocate or block.
using TFeedCaptureProc = void (*)(const void* Buffer, std::uint32_t Length, std::int64_t StampNs);
// The recorder installs its FeedCapture here; nullptr restores the default, which appends the
// block to SourceChan when it exists and drops it otherwise. Any thread.
void SetFeedCapture(TFeedCaptureProc Proc);
// Capture thread: hands the block to the installed procedure.
void FeedCapture(const void* Buffer, std::uint32_t Length, std::int64_t StampNs);

// Stall watchdog of the sound-card inputs: started by OpenInput, stopped by CloseInput, and told
// of every block by the capture callbacks (on the capture thread: must not block).
struct TInputMonitorHooks {
    void (*Start)(int TimeoutMs) = nullptr;
    void (*Stop)() = nullptr;
    void (*Tick)() = nullptr;
};
void SetInputMonitorHooks(const TInputMonitorHooks& Hooks);  // main thread, input closed

// Internet stream source: started by OpenInput with the new source mixer, and the caption the
// description shows. Without them a stream source opens its mixer and nothing feeds it.
using TStartNetReaderProc = void (*)(qv::audio::Handle Mixer);
using TStreamCaptionProc = QString (*)(const QString& Default);
void SetNetReaderHooks(TStartNetReaderProc Start, TStreamCaptionProc Caption);  // main thread

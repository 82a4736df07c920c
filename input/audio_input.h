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
// except TCaptureInput::Feed, NotePosition and the capture callbacks, which run on the back-ends'
// capture threads (or the stream reader's) and never allocate or wait.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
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

// A device list for the source wizard: the display name with the device index as its object.
using TDeviceNameList = QList<QPair<QString, int>>;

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

// "(Stream|Capture|Input) name", the one-line description of the source the settings name; a
// stream source shows StreamCaption's caption ("undefined" without one).
QString GetSourceDescription(const TLoggerIni& Ini, const std::function<QString(const QString&)>& StreamCaption = {});

// ---- the open input ---------------------------------------------------------------------------

class TCaptureInput;

namespace qv::input {

// Receives every captured block on the capture thread with the capture time of its first frame
// (CLOCK_MONOTONIC nanoseconds, 0 when unknown), and the stream reader's position notes on its
// thread (one input delivers at a time). Must not allocate or block.
class ICaptureSink {
public:
    virtual void feedCapture(const void* Buffer, std::uint32_t Length, std::int64_t StampNs) noexcept = 0;
    virtual void notePosition(std::uint64_t MixerPosition, std::int64_t CapturedNs) noexcept = 0;

protected:
    ~ICaptureSink() = default;
};

// The stall watchdog of the sound-card inputs as the input sees it: started by Open (sound-card
// sources), stopped by Close (main thread), told of every block on the capture thread (Tick must
// not block).
class IInputWatch {
public:
    virtual void Start(int TimeoutMs) = 0;
    virtual void Stop() = 0;
    virtual void Tick() noexcept = 0;

protected:
    ~IInputWatch() = default;
};

// The Internet stream source: Start is called by Open with the new source mixer and the input
// (whose RecMixer the reader pulls and whose NotePosition it tells), Stop when the input goes,
// Caption gives the source description's caption (Default when no reader runs). Main thread.
// Without Start a stream source opens its mixer and nothing feeds it.
struct TStreamSourceHooks {
    std::function<void(TCaptureInput& Input)> Start;
    std::function<void()> Stop;
    std::function<QString(const QString& Default)> Caption;
};

}  // namespace qv::input

// The input of one recording chain: the capture device (or stream mixer) opened into the source
// channel, the recording mixer the recorder makes, and the sink the captured blocks go to. Its
// owner (the recorder) outlives what it binds as sink and watch.
class TCaptureInput {
public:
    // Ini names the source Open opens; it must outlive the input.
    explicit TCaptureInput(const TLoggerIni& Ini, qv::input::IInputWatch* Watch = nullptr,
                           qv::input::TStreamSourceHooks Stream = {});
    // Closes what is open (no capture callback runs afterwards) and stops a stream reader it
    // started. Main thread.
    ~TCaptureInput();
    TCaptureInput(const TCaptureInput&) = delete;
    TCaptureInput& operator=(const TCaptureInput&) = delete;

    // The two handles of the recording chain. Written on the main thread, read by the capture
    // callbacks without a lock, hence atomic.
    std::atomic<qv::audio::Handle> SourceChan{0};
    std::atomic<qv::audio::Handle> RecMixer{0};
    // DevType and DevIdx as they were when Open ran; -1 when nothing is open. Main thread.
    int OpenedDevType = -1;
    int OpenedDevIndex = -1;

    // Opens the source the settings name (SourceType, DevType, DevID/DevName, SampleRate, the
    // channels) into SourceChan; a sound-card source starts the
    // watch (2000 ms), a stream source the stream hooks' reader. Raises EAudioException.
    void Open();
    // Stops the watch, frees SourceChan (and RecMixer unless KeepMixer) and closes the device.
    void Close(bool KeepMixer);

    // Binds the sink every block goes to; nullptr restores the default, which appends the block
    // to SourceChan when it exists and drops it otherwise. Returns once no feed or position note
    // uses the previous sink. Main thread; spins briefly for a feed in flight.
    void SetSink(qv::input::ICaptureSink* Sink);
    // Returns once no feed or position note runs that began before the caller's last change of
    // what they load (the sink, or whatever the sink reads with sequentially consistent loads).
    // Main thread; spins briefly.
    void WaitForFeedInFlight() const;
    // Capture thread: hands the block to the bound sink (one atomic load, no lock).
    void Feed(const void* Buffer, std::uint32_t Length, std::int64_t StampNs) noexcept;
    // The stream reader's position note; Context is the input. Reader thread, never blocks.
    static void NotePosition(void* Context, std::uint64_t MixerPosition, std::int64_t CapturedNs) noexcept;

    // The one-line description of the configured source, with the stream reader's caption. Main
    // thread. A sound-card source's description is kept from the last Open or change of the
    // device settings: finding a device's name asks the sound server (a connection of its own),
    // too much for the status that is collected every second.
    QString SourceDescription() const;

private:
    class InFlight;
    // The back-ends' capture callback: Feed, then the watch's Tick. User is the input.
    static void CaptureProc(void* User, const void* Buffer, std::uint32_t Length, std::int64_t StampNs) noexcept;

    const TLoggerIni& ini_;
    // The sound-card source's description and the device settings it was made for.
    mutable QString descriptionKey_;
    mutable QString description_;
    qv::input::IInputWatch* watch_;
    qv::input::TStreamSourceHooks stream_;
    bool streamStarted_ = false;
    std::atomic<qv::input::ICaptureSink*> sink_{nullptr};
    // Feeds and notes running now: raised before the sink is loaded, so SetSink can wait them out.
    std::atomic<int> feeding_{0};
};

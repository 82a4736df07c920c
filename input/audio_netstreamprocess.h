#pragma once
// The Internet stream source of the recording chain. The input's Open starts it with the new source mixer
// (StartNetReader); from then on its thread keeps a connection to SourceURL alive, reconnecting
// whenever the connection dies (a failed attempt is followed by another about a second later, for
// ever), and drives the chain: it pulls the recording mixer itself in blocks of 0.1 s, never ahead
// of real time since the last connection when LimitToRealTime is set, and otherwise as fast as the
// buffered audio allows. After each pull that took what there was it tells the recorder the mixer
// position reached and when that audio was played out by its clock (NotePosition).
//
// Audio path: connection channel → reader mixer (stereo float at the source mixer's rate, so a
// stream at the recording rate is never resampled) → down-mixed into the source mixer → recording
// mixer.
//
// Threads: everything here is main-thread only. StopNetReader returns within about a second.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/engine.h"
#include "audio_netstreamreader.h"

class TCaptureInput;

// What the reader needs to know, filled by the callback the controller registers.
struct TNetReaderConfig {
    qv::audio::Handle Mixer = 0;  // the recording mixer the reader pulls
    QString SourceURL;
    TPlayerSettings PlayerSettings;
    bool LimitToRealTime = true;
    // Told after each pull of Mixer that took what there was, with NoteContext: the mixer position
    // (produced frames) and when the audio just before it was played out (CLOCK_MONOTONIC ns;
    // 0 = now). Reader thread; must not block. May be null.
    void (*NotePosition)(void* Context, uint64_t MixerPosition, int64_t ReceivedNs) noexcept = nullptr;
    void* NoteContext = nullptr;
};

using TNetParamsCallback = std::function<void(TNetReaderConfig& Config)>;
using TStreamTitleHandler = std::function<void(const QString& Title)>;

class TNetReader {
public:
    // Reads the configuration through the registered callback, creates the reader (not started)
    // and adds its mixer to AMixerChan. With Input, the reader pulls Input's RecMixer and tells
    // Input's NotePosition, whatever the callback said.
    explicit TNetReader(qv::audio::Handle AMixerChan, TCaptureInput* Input = nullptr);
    ~TNetReader();
    TNetReader(const TNetReader&) = delete;
    TNetReader& operator=(const TNetReader&) = delete;

    void Start();
    // Ends the thread and waits for it.
    void Stop();
    TNetStreamReader& NetReader() { return *FNetReader; }

private:
    void ReadLoop();

    TNetReaderConfig FParams;
    std::unique_ptr<TNetStreamReader> FNetReader;
};

// Registers the procedure that fills a TNetReaderConfig. Once, at start-up.
void SetNetParamsCallback(TNetParamsCallback Callback);
// Stops the current reader and starts a new one reading into AMixerChan; its titles go to Handler
// (on the main thread). Throws EAudioException "Params callback not set." without a callback.
void StartNetReader(qv::audio::Handle AMixerChan, TStreamTitleHandler Handler);
// The same for an input: reads into its SourceChan, pulls its RecMixer and notes positions to it.
void StartNetReader(TCaptureInput& Input, TStreamTitleHandler Handler);
// Stops and frees the current reader, if any; titles of the stopped reader still queued are
// dropped. Throws as StartNetReader without a callback.
void StopNetReader();
// The caption of the current reader, or Default when none runs.
QString GetStreamCaption(const QString& Default);
// A reader runs and its connection is alive.
bool IsStreamActive();
// The current reader (tests), or null.
TNetReader* CurrentNetReader();

#pragma once
// The Internet stream source of the recording chain. The controller starts it (TStreamSource)
// when its recorder's input opens a stream source; from then on its thread keeps a connection to SourceURL alive,
// reconnecting whenever the connection dies (a failed attempt is followed by another about a second later, for ever),
// and drives the chain: it pulls the recording mixer itself in blocks of 0.1 s, never ahead of real time since the last
// connection when LimitToRealTime is set, and otherwise as fast as the buffered audio allows. After each pull that took
// what there was it tells the recorder the mixer position reached and when that audio was played out by its clock
// (NotePosition).
//
// Audio path: connection channel → reader mixer (stereo float at the source mixer's rate, so a
// stream at the recording rate is never resampled) → down-mixed into the source mixer → recording
// mixer.
//
// Threads: everything here is main-thread only. TStreamSource::Stop returns within about a second.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/engine.h"
#include "audio_netstreamreader.h"

class TCaptureInput;

// What the reader is told: the stream and how to read it, and (set from the input it reads for)
// the mixer it pulls and where it notes positions.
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

using TStreamTitleHandler = std::function<void(const QString& Title)>;

class TNetReader {
public:
    // Creates the reader (not started) and adds its mixer to AMixerChan; Titles reach TitleNotify
    // on the main thread.
    TNetReader(qv::audio::Handle AMixerChan, TNetReaderConfig Config, TStreamTitleHandler TitleNotify);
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

// The stream reader of a recorder's input: at most one runs, Start replaces it. Its owner (the
// controller) starts it when the input opens a stream source and stops it before the input's
// mixers go. Main thread only.
class TStreamSource {
public:
    TStreamSource();
    // Stop.
    ~TStreamSource();
    TStreamSource(const TStreamSource&) = delete;
    TStreamSource& operator=(const TStreamSource&) = delete;

    // Stops the current reader and starts a new one reading into Input's SourceChan, pulling its
    // RecMixer and noting positions to it (Config's Mixer and NotePosition are set here). Its
    // titles go to Titles on the main thread.
    void Start(TCaptureInput& Input, TNetReaderConfig Config, TStreamTitleHandler Titles);
    // Stops and frees the current reader, if any; titles of the stopped reader still queued to
    // the main thread are dropped.
    void Stop();
    // The caption of the current reader, or Default when none runs.
    QString Caption(const QString& Default) const;
    // A reader runs and its connection is alive.
    bool Active() const;
    // The current reader, or null.
    TNetReader* Current() const { return reader_.get(); }

private:
    // Shared with the titles queued to the main thread, which may outlive this object.
    struct TitleRoute {
        uint64_t generation = 0;  // which reader's titles still count
        TStreamTitleHandler handler;
    };
    std::shared_ptr<TitleRoute> route_;
    std::unique_ptr<TNetReader> reader_;
};

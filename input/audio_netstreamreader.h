#pragma once
// TNetStreamReader: the thread of the Internet stream source. It owns the current connection
// (TNetworkStream, stream/) and the reader mixer (stereo float) that each connection's
// channel is added to, keeps a one-line caption of the connection's state and hands every title
// the station announces to its title notification. What the thread does is its OnExecute procedure
// (the read loop of TNetReader, audio_netstreamprocess.h); Connect makes a new connection and waits
// until it is ready, has failed, or 20 s have passed.
//
// Caption sequence of a connection: "connecting", "[<status line>]" while the library reports
// progress ("[Buffering: 45%]"), "buffering" once the status is cleared, "stream ready", then each
// title; after a failure "Error code = <n>" (the stream library's codes, 40 for a time-out).
//
// Threads: create, start, stop and destroy on one thread (the main thread); Connect runs on the
// reader thread; Caption, IsStreamActive and Terminated from any thread. Notifications of the
// connection are handled on its notification thread; titles reach the title notification on the
// main thread (queued). The connection is made and freed on the reader thread, so a stop never
// waits for the main thread.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/engine.h"
#include "stream/audio_netstream.h"

// The player settings the stream source uses. The program uses the defaults with the user agent of
// its system settings; tests may shorten them.
struct TPlayerSettings {
    int NetBuffer = kNetBuffer;                    // ms of audio the network buffer holds
    int NetReadTimeout = kNetReadTimeout;          // ms without data before a read gives up
    int StreamStallTimeout = kStreamStallTimeout;  // ms of an empty buffer or a stalled stream
    bool DisableTitleSync = false;                 // titles at once instead of after the buffer delay
    std::string UserAgent{};                       // of the connection's requests (empty: the stream default)
};

// The process-wide player settings object (its defaults; nothing in the program changes them).
const TPlayerSettings& PlayerSettings();

class TNetStreamReader {
public:
    using TTitleNotify = std::function<void(const QString& Title)>;
    using TExecuteProc = std::function<void()>;

    // Main thread. The thread is created when Start is called. The reader mixer runs at AMixerRate:
    // the rate of the mixer that takes its output, so that a stream at that rate is never resampled
    // and any other stream is resampled once.
    TNetStreamReader(const QString& ASourceURL, TTitleNotify ATitleNotify, const TPlayerSettings& ASettings,
                     const std::string& AThreadName, int AMixerRate = 96000);
    // Frees the connection and the reader mixer. A reader that was not stopped is stopped here, and
    // "Thread was not properly stopped." is reported.
    ~TNetStreamReader();
    TNetStreamReader(const TNetStreamReader&) = delete;
    TNetStreamReader& operator=(const TNetStreamReader&) = delete;

    void Start();
    // Asks the thread to end and wakes its waits. Any thread.
    void StopThread();
    // Waits until the thread has ended (after StopThread). Not from the reader thread.
    void WaitFor();
    bool Terminated() const { return FTerminated.load(); }
    // Reader thread: waits up to Ms ms; returns at once (true) when the thread is asked to end.
    bool WaitTerminate(int Ms);

    // Reader thread: frees the previous connection, makes a new one into the reader mixer and
    // waits until it is ready, has failed, the thread is asked to end, or 20 s have passed.
    // From the creating thread it throws std::logic_error.
    void Connect();

    QString SourceURL() const { return FSourceURL; }
    QString Caption() const;
    // The current connection exists and its CheckStream is true. Any thread.
    bool IsStreamActive();
    qv::audio::Handle Mixer() const { return FMixer; }
    const TPlayerSettings& Settings() const { return FSettings; }
    void SetOnExecute(TExecuteProc Proc) { FOnExecute = std::move(Proc); }

private:
    void Execute();
    void SetCaption(const QString& C);
    void OnNotify(int What, uint32_t StreamID);

    const QString FSourceURL;
    const TTitleNotify FTitleNotify;
    const TPlayerSettings FSettings;
    const std::string FThreadName;
    const std::thread::id FCreator;
    TExecuteProc FOnExecute;
    qv::audio::Handle FMixer = 0;

    // The current connection, replaced on the reader thread only; FStreamLock guards the pointer
    // for the other threads (never held while a connection is made or freed).
    std::mutex FStreamLock;
    std::unique_ptr<TNetworkStream> FNetworkStream;
    uint32_t FStreamID = 0;  // identifier of the current connection

    mutable std::mutex FCaptionLock;
    QString FCaption;

    std::atomic<bool> FStreamReady{false};
    std::atomic<bool> FStreamError{false};
    std::atomic<bool> FErrorLogged{false};  // a failure was logged; the next until a connection succeeds are not

    std::mutex FWaitLock;
    std::condition_variable FWaitCv;
    std::atomic<bool> FTerminated{false};
    bool FStopped = false;
    std::thread FThread;
};

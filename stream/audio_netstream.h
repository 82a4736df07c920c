#pragma once
// TNetworkStream: one connection to an Internet radio stream. Given a URL (a stream, a .pls/.m3u
// playlist, an HLS or mms address, or a podcast feed) it connects on its own thread, downloads
// with libcurl into its own network buffer, waits until the buffer is filled, decodes the stream
// into a decoding channel of the engine and adds that channel to the owner's mixer, reads the
// station name, follows the titles the station sends (ICY StreamTitle, Ogg/Opus/FLAC comments, ASF
// tags, timed ID3 of HLS) and judges whether the connection is still alive (CheckStream). There is
// no reconnection inside: the owner frees the object and makes a new one.
//
// Threads of one connection: "NSConnect" (connect, then decode), "NSDownload" (libcurl), "NSNotify"
// (delivers the notifications, one at a time and in order) and, for a Shoutcast v2 station,
// "NSArtwork" (picture download). Create and destroy the object on one thread (the owner's);
// the getters, CheckStream and the setters may be called from any thread.
//
// Notifications: the owner's TNotifyProc runs on the "NSNotify" thread with one of the codes
// below and the stream identifier. It must not block for long and must not destroy the object;
// it hands the event to its own thread (the owner's window or event loop) and reads Status,
// ErrCode or SongTitle there or at once. Once the destructor has returned no notification runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/engine.h"

namespace qv::stream {
class Download;
class NetBuffer;
class PcmFifo;
class StreamDecoder;
}  // namespace qv::stream

// The player settings the stream source uses (the program uses these; tests may pass shorter).
inline constexpr int kNetBuffer = 5000;            // ms of audio the network buffer holds
inline constexpr int kNetReadTimeout = 10000;      // ms without data before a read gives up
inline constexpr int kStreamStallTimeout = 10000;  // ms of an empty buffer or a stalled stream

// Notification codes (WM_NETSTREAM's wParam).
inline constexpr int nsStatus = 0;     // Status changed (empty once the stream is connected)
inline constexpr int nsConnected = 1;  // the stream is in the mixer and ready
inline constexpr int nsTitle = 3;      // SongTitle changed
inline constexpr int nsError = 4;      // the connection failed, ErrCode is set

// Positions for GetFilePosition (counters of the network buffer).
inline constexpr int kPosCurrent = 0;    // bytes the decoder has taken
inline constexpr int kPosDownload = 1;   // bytes downloaded
inline constexpr int kPosEnd = 2;        // buffer length in bytes
inline constexpr int kPosConnected = 4;  // 1 while the download runs, else 0
inline constexpr int kPosBuffer = 5;     // bytes waiting in the buffer

class TNetworkStream {
public:
    using TNotifyProc = std::function<void(int What, uint32_t StreamID)>;

    // ABuffer: network buffer in ms, ATimeout: read time-out in ms (-1: kNetBuffer, kNetReadTimeout).
    // AUserAgent: the User-Agent of every request of the connection (the stream, playlists, podcast
    // feeds; empty: kDefaultStreamUserAgent), but the picture download, which names itself.
    TNetworkStream(const std::string& AUrl, uint32_t AStreamID, TNotifyProc ANotify, int ABuffer = kNetBuffer,
                   int ATimeout = kNetReadTimeout, const std::string& AUserAgent = {});
    // Stops every thread of the connection (within about a second, a fraction of a second while
    // connecting) and frees the channel. Owner's thread; never from inside a notification.
    ~TNetworkStream();
    TNetworkStream(const TNetworkStream&) = delete;
    TNetworkStream& operator=(const TNetworkStream&) = delete;

    // Starts connecting and returns at once; the outcome arrives as nsConnected or nsError. AMixer 0:
    // a mixer of 96000 Hz stereo is made (and returned; the caller frees it). AAttempts connection
    // attempts AAttemptTimeout ms apart. AFlags are the owner's channel flags (the channel is
    // always a float decoding channel). Call once.
    qv::audio::Handle StreamCreate(unsigned AFlags, unsigned AAttempts, unsigned AAttemptTimeout,
                                   qv::audio::Handle AMixer);

    // Whether the connection is alive: the channel exists and is not stopped, the buffer has not
    // been empty (BufferStateCheckEnabled) nor the channel stalled for more than StallTimeout ms,
    // and a closed connection still has data (and, with UseDisconnectTimeout, closed for at most
    // 2 × the network buffer). Any thread.
    bool CheckStream();

    std::string Url() const { return FUrl; }
    std::string Status() const;
    int ErrCode() const;
    std::string StreamName() const;
    std::string SongTitle() const;
    std::string Artwork() const;  // picture bytes of a Shoutcast v2 station, or empty
    qv::audio::Handle Chan() const { return FChan.load(); }
    int64_t GetFilePosition(int Mode) const;

    bool DisableTitleSync() const { return FDisableTitleSync.load(); }
    void SetDisableTitleSync(bool V) { FDisableTitleSync = V; }
    bool BufferStateCheckEnabled() const { return FBufferStateCheckEnabled.load(); }
    void SetBufferStateCheckEnabled(bool V) { FBufferStateCheckEnabled = V; }
    int StallTimeout() const { return FStallTimeout.load(); }
    void SetStallTimeout(int V) { FStallTimeout = V; }
    bool UseDisconnectTimeout() const { return FUseDisconnectTimeout.load(); }
    void SetUseDisconnectTimeout(bool V) { FUseDisconnectTimeout = V; }
    // Called on the notification thread right after nsError. Set before StreamCreate.
    void SetOnError(std::function<void()> V) { FOnError = std::move(V); }

private:
    // connect thread
    void ConnectExecute();
    int OpenSource(const std::string& Url, int Depth);
    int OpenEntries(const std::vector<std::string>& Entries, int Depth);
    int OpenOne(const std::string& Url, int Depth);
    int OpenDirect(const std::string& Url);
    int WaitForBuffer();
    std::string ReadStationName() const;
    void DecodeLoop();
    bool Stopped() const { return FStop.load(std::memory_order_relaxed); }
    bool SleepUnlessStopped(int Ms);

    // notification thread
    void Post(std::function<void()> Task);
    void NotifyExecute();
    void Notify(int What);
    // IcyBlock, Tags: the ICY text or the comment tags that triggered it (else the latest ones).
    void UpdateMeta(const std::string* IcyBlock = nullptr,
                    const std::vector<std::pair<std::string, std::string>>* Tags = nullptr);
    void SetSongTitle(const std::string& T);
    void FetchArtwork();

    static uint32_t StreamProc(qv::audio::Handle Handle, void* Buffer, uint32_t Length, void* User);

    const std::string FUrl;
    const uint32_t FStreamID;
    const TNotifyProc FNotify;
    const int FNetBuffer;
    const int FReadTimeout;
    const std::string FUserAgent;
    unsigned FAttempts = 1;
    unsigned FAttemptTimeout = 0;
    qv::audio::Handle FMixer = 0;
    std::function<void()> FOnError;

    std::atomic<bool> FStop{false};
    std::atomic<qv::audio::Handle> FChan{0};
    std::atomic<qv::audio::Handle> FMadeChan{0};  // the channel this object made (freed with it)
    std::atomic<bool> FDisableTitleSync{false};
    std::atomic<bool> FBufferStateCheckEnabled{false};
    std::atomic<int> FStallTimeout{kStreamStallTimeout};
    std::atomic<bool> FUseDisconnectTimeout{false};

    // Guarded by FMutex: texts, tags and the source objects' pointers.
    mutable std::mutex FMutex;
    std::string FStatus;
    int FErrCode = 0;
    std::string FStreamName;
    std::string FSongTitle;
    std::string FArtwork;
    bool FIsPodcast = false;
    std::string FPodcastStreamTitle;
    std::string FPodcastChannelTitle;
    bool FIcyMetaPresent = false;
    std::string FIcyMeta;
    std::vector<std::pair<std::string, std::string>> FComments;  // the stream's comment tags
    std::string FOpenedUrl;
    bool FConnected = false;  // nsConnected was delivered: metadata changes now notify
    std::shared_ptr<qv::stream::Download> FDownload;
    std::unique_ptr<qv::stream::StreamDecoder> FDecoder;
    std::shared_ptr<qv::stream::PcmFifo> FPcm;
    bool FDirect = false;  // libavformat reads the network itself; positions count decoded audio

    // CheckStream's time stamps (steady-clock ms, 0 = not running).
    std::mutex FCheckMutex;
    int64_t FBufferEmptyStartTS = 0;
    int64_t FStrmStallTime = 0;
    int64_t FDisconnectedBufferTS = 0;
    uint64_t FLastProduced = 0;    // channel position at the last check
    int64_t FLastDownloaded = -1;  // download counter at the last check

    // Notification queue and the pending delayed title.
    std::mutex FQueueMutex;
    std::condition_variable FQueueCv;
    std::deque<std::function<void()>> FTasks;
    int64_t FTitleDue = 0;  // steady-clock ms of the delayed title notification, 0 = none
    bool FNotifyStop = false;

    std::atomic<bool> FArtworkBusy{false};
    std::thread FArtworkThrd;
    std::thread FNotifyThrd;
    std::thread FThrd;  // connect thread
};

/*
 * Plays audio from a network address. A connect thread resolves a podcast feed or playlist, then
 * opens the source either through a Download whose byte buffer feeds a decoder, or straight
 * through the decoder. After the buffer fills, it adds a decoding channel to a mixer and decodes
 * into a PcmFifo that StreamProc pulls from. Status, errors, connection and titles are queued with
 * Post and run in order on a notification thread, which also sends delayed title notices. FMutex
 * guards the state the getters read, FQueueMutex the task queue and title deadline, and
 * FCheckMutex CheckStream's stall bookkeeping.
 */
#include "stream/audio_netstream.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "stream/curl_util.h"
#include "stream/download.h"
#include "stream/icy.h"
#include "stream/net_buffer.h"
#include "stream/pcm_fifo.h"
#include "stream/playlist.h"
#include "stream/podcast.h"
#include "stream/stream_decoder.h"

using namespace qv::stream;
namespace audio = qv::audio;

namespace {
// Limits on a playlist body, in bytes, and on how many of its entries are tried, so that a huge or
// long list cannot hold up the connect thread.
constexpr size_t kPlaylistLimit = 256 * 1024;
constexpr int kMaxPlaylistEntries = 16;

// The demuxer for a Content-Type, so that a live stream needs no probing ("" = probe).
std::string formatForContentType(const std::string& contentType) {
    // Parameters after ';' are cut and the rest lowercased, so "Audio/MPEG; charset=x" gives
    // "mp3".
    const std::string t = toLower(contentType.substr(0, contentType.find(';')));
    if (t == "audio/mpeg" || t == "audio/mp3" || t == "audio/mpeg3" || t == "audio/x-mpeg") return "mp3";
    if (t == "application/ogg" || t == "audio/ogg" || t == "audio/opus" || t == "audio/vorbis") return "ogg";
    if (t == "audio/aac" || t == "audio/aacp" || t == "audio/x-aac") return "aac";
    if (t == "audio/flac" || t == "audio/x-flac") return "flac";
    return {};
}

// Cuts spaces, tabs and line ends from both ends; an all-blank string gives "".
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

// A negative buffer or timeout selects kNetBuffer or kNetReadTimeout, while zero is kept as given.
// An empty user agent selects the default one. The notification thread starts at once, so Post
// always has a consumer.
TNetworkStream::TNetworkStream(const std::string& AUrl, uint32_t AStreamID, TNotifyProc ANotify, int ABuffer,
                               int ATimeout, const std::string& AUserAgent)
    : FUrl(AUrl),
      FStreamID(AStreamID),
      FNotify(std::move(ANotify)),
      FNetBuffer(ABuffer < 0 ? kNetBuffer : ABuffer),
      FReadTimeout(ATimeout < 0 ? kNetReadTimeout : ATimeout),
      FUserAgent(AUserAgent.empty() ? kDefaultStreamUserAgent : AUserAgent) {
    curlGlobalInit();
    FNotifyThrd = std::thread([this] {
        nameThread("NSNotify");
        NotifyExecute();
    });
}

TNetworkStream::~TNetworkStream() {
    // Set first, so that loops and fetches watching FStop begin to wind down.
    FStop = true;
    // No notification after this point.
    {
        // Once FNotifyStop is set, Post drops new tasks, so nothing from the threads still running
        // reaches FNotify.
        std::lock_guard lock(FQueueMutex);
        FNotifyStop = true;
        FQueueCv.notify_all();
    }
    if (FNotifyThrd.joinable()) FNotifyThrd.join();
    // The download and FIFO are copied under the lock and aborted outside it. This wakes a connect
    // thread blocked on the network or on FIFO space, so the join below can return.
    std::shared_ptr<Download> dl;
    std::shared_ptr<PcmFifo> pcm;
    {
        std::lock_guard lock(FMutex);
        dl = FDownload;
        pcm = FPcm;
    }
    if (dl) dl->abort();
    if (pcm) pcm->abort();
    if (FThrd.joinable()) FThrd.join();
    if (FArtworkThrd.joinable()) FArtworkThrd.join();
    // After this no pull reaches StreamProc, so the FIFO may go.
    if (const audio::Handle ch = FMadeChan.exchange(0)) audio::streamFree(ch);
    std::lock_guard lock(FMutex);
    FDecoder.reset();
    FDownload.reset();
    FPcm.reset();
}

audio::Handle TNetworkStream::StreamCreate(unsigned AFlags, unsigned AAttempts, unsigned AAttemptTimeout,
                                           audio::Handle AMixer) {
    // A second call starts nothing and returns the mixer of the first.
    if (FThrd.joinable()) return FMixer;
    // Zero asks for a new 96000 Hz stereo float mixer.
    if (AMixer == 0) AMixer = audio::mixerCreate(96000, 2, AFlags | audio::kSampleFloat);
    FMixer = AMixer;
    // At least one attempt, even when 0 is passed.
    FAttempts = std::max(AAttempts, 1u);
    FAttemptTimeout = AAttemptTimeout;
    {
        std::lock_guard lock(FCheckMutex);
        FDisconnectedBufferTS = 0;
    }
    FThrd = std::thread([this] {
        nameThread("NSConnect");
        ConnectExecute();
    });
    return AMixer;
}

// ---- connect thread -------------------------------------------------------------------------

bool TNetworkStream::SleepUnlessStopped(int Ms) {
    // Sleeps in slices of at most 20 ms so a stop is noticed quickly. It returns true when the
    // full time passed and false on a stop.
    const int64_t until = steadyMs() + Ms;
    while (!Stopped()) {
        const int64_t left = until - steadyMs();
        if (left <= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 20)));
    }
    return false;
}

void TNetworkStream::ConnectExecute() {
    std::string url = usableUrl(FUrl);
    // A podcast address is replaced by its chosen item's enclosure, and the item and channel
    // titles are kept for the title and the station name.
    if (isPodcastText(FUrl)) {
        const PodcastChoice c = ResolvePodcastFeed(podcastFeedUrl(FUrl), FUserAgent, &FStop);
        url = c.EnclosureUrl;
        if (Stopped()) return;
        std::lock_guard lock(FMutex);
        FIsPodcast = true;
        FPodcastStreamTitle = c.ItemTitle;
        FPodcastChannelTitle = c.ChannelTitle;
    }

    int code = 0;
    // The whole open is tried FAttempts times, sleeping FAttemptTimeout ms between attempts but
    // not after the last. A success or a stop ends the loop.
    for (unsigned attempt = 0; attempt < FAttempts; ++attempt) {
        code = OpenSource(url, 0);
        if (code == 0 || Stopped()) break;
        if (attempt + 1 < FAttempts && !SleepUnlessStopped(static_cast<int>(FAttemptTimeout))) break;
    }
    if (code == 0 && !Stopped()) code = WaitForBuffer();
    audio::Handle chan = 0;
    if (code == 0 && !Stopped()) {
        std::shared_ptr<PcmFifo> pcm;
        int rate = 0;
        {
            std::lock_guard lock(FMutex);
            pcm = FPcm;
            rate = FDecoder->sampleRate();
        }
        // StreamProc gets the raw FIFO pointer as its user data. FPcm keeps that FIFO alive until
        // the destructor has freed the channel.
        chan =
            audio::streamCreate(rate, pcm->chans(), audio::kSampleFloat | audio::kStreamDecode, StreamProc, pcm.get());
        if (chan == 0) {
            code = audio::errorGetCode();
        } else {
            // Recorded before the mixer call, so that a failure here, or the destructor, can free
            // it.
            FMadeChan = chan;
            if (!audio::mixerAddChannel(FMixer, chan, audio::kStreamAutoFree)) code = audio::errorGetCode();
        }
        if (code == 0) {
            const std::string name = ReadStationName();
            std::lock_guard lock(FMutex);
            FStreamName = name;
            FComments = FDecoder->comments();
        }
    }
    if (Stopped()) return;
    if (code != 0) {
        if (const audio::Handle ch = FMadeChan.exchange(0)) audio::streamFree(ch);
        std::shared_ptr<Download> dl;
        {
            std::lock_guard lock(FMutex);
            dl = std::move(FDownload);
            FDecoder.reset();
        }
        dl.reset();  // ends the download and waits for its thread
        // Other negative results become kErrNotKnown.
        if (code < 0) code = kErrNotKnown;
        // FErrCode is set on the notification thread just before nsError, so a handler that reads
        // ErrCode sees the new code.
        Post([this, code] {
            {
                std::lock_guard lock(FMutex);
                FErrCode = code;
            }
            Notify(nsError);
            if (FOnError) FOnError();
        });
        return;
    }
    // The first title is judged by the tags read at open, whatever the decoder has read since.
    std::vector<std::pair<std::string, std::string>> openTags;
    {
        std::lock_guard lock(FMutex);
        openTags = FComments;
    }
    // On success the task clears the status, then sets FChan so CheckStream starts watching.
    // FConnected is set before nsConnected, and only then is the first title made from openTags.
    Post([this, chan, openTags] {
        {
            std::lock_guard lock(FMutex);
            FStatus.clear();
        }
        Notify(nsStatus);
        FChan = chan;
        {
            std::lock_guard lock(FCheckMutex);
            FDisconnectedBufferTS = 0;
        }
        {
            std::lock_guard lock(FMutex);
            FConnected = true;
        }
        Notify(nsConnected);
        UpdateMeta(nullptr, &openTags);
    });
    // Decoding runs on this connect thread until a stop or the end of the stream.
    DecodeLoop();
}

// The first entry of a playlist that opens, trying at most kMaxPlaylistEntries; 41 for an empty
// list, else the last entry's error.
int TNetworkStream::OpenEntries(const std::vector<std::string>& Entries, int Depth) {
    // Entries are opened at Depth + 1, and only depth 0 is checked for a playlist. So a playlist
    // inside a playlist is not expanded again.
    int code = 41;
    int tried = 0;
    for (const auto& e : Entries) {
        if (++tried > kMaxPlaylistEntries) break;
        code = OpenSource(e, Depth + 1);
        if (code == 0 || Stopped()) break;
    }
    return code;
}

int TNetworkStream::OpenSource(const std::string& Url, int Depth) {
    // 2 stands for an empty address here and for an HTTP status of 400 or above below.
    if (Url.empty()) return 2;
    if (isDirectUrl(Url)) return OpenDirect(Url);
    if (Depth == 0 && isPlaylistUrl(Url)) {
        HttpGetOptions o;
        o.limit = kPlaylistLimit;
        o.connectTimeoutMs = FReadTimeout;
        // The whole fetch may take twice the read timeout.
        o.timeoutMs = 2L * FReadTimeout;
        o.stop = &FStop;
        o.userAgent = FUserAgent;
        const HttpGetResult r = httpGet(Url, o);
        if (Stopped()) return -1;
        if (r.rc != CURLE_OK) return errorCodeFromCurl(r.rc);
        if (r.status >= 400) return 2;
        // Relative entries are resolved against the address reached after redirects, when one is
        // known.
        return OpenEntries(parsePlaylist(r.body, r.effectiveUrl.empty() ? Url : r.effectiveUrl), Depth);
    }
    return OpenOne(Url, Depth);
}

int TNetworkStream::OpenOne(const std::string& Url, int Depth) {
    Download::Callbacks cb;
    // Status lines and ICY blocks come from the download's own callbacks. They are handed over by
    // Post or kept under FMutex.
    cb.status = [this](const std::string& line) {
        Post([this, line] {
            {
                std::lock_guard lock(FMutex);
                FStatus = line;
            }
            Notify(nsStatus);
        });
    };
    // The block is always stored, but posted only once connected. Before that, the connected
    // task's UpdateMeta reads the stored FIcyMeta.
    cb.meta = [this](const std::string& m) {
        bool connected;
        {
            std::lock_guard lock(FMutex);
            FIcyMetaPresent = true;
            FIcyMeta = m;
            connected = FConnected;
        }
        // Each block is judged by its own text, so quick changes all reach SetSongTitle in order.
        if (connected) Post([this, m] { UpdateMeta(&m); });
    };
    auto dl = std::make_shared<Download>(Url, FNetBuffer, FReadTimeout, cb, FUserAgent);
    {
        std::lock_guard lock(FMutex);
        FDownload = dl;
        // Reset for each source, so metadata from an earlier playlist entry is not taken for this
        // one.
        FIcyMetaPresent = false;
        FIcyMeta.clear();
    }
    if (Stopped()) return -1;  // the destructor may have looked before FDownload was set
    dl->start();
    // Each failure path clears FDownload, so GetFilePosition and ReadStationName stop reading a
    // source that was given up.
    auto drop = [&] {
        std::lock_guard lock(FMutex);
        FDownload.reset();
    };
    int code = dl->waitForBody();
    if (code != 0) {
        drop();
        return code;
    }
    const std::string type = dl->contentType();
    if (Depth == 0 && isPlaylistContentType(type)) {
        // A playlist behind an address that does not say so: its text is in the buffer.
        std::string body;
        // Reads until EOF or until kPlaylistLimit is reached; the last 4096-byte chunk can pass
        // the limit by up to 4095 bytes.
        uint8_t chunk[4096];
        long n;
        while (body.size() < kPlaylistLimit && (n = dl->buffer()->read(chunk, sizeof chunk)) > 0)
            body.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
        drop();
        dl.reset();
        if (Stopped()) return -1;
        return OpenEntries(parsePlaylist(body, Url), Depth);
    }
    auto dec = CreateStreamDecoder(FStop);
    if (!dec) {
        drop();
        // 44 when no decoder can be made.
        return Stopped() ? -1 : 44;
    }
    NetBuffer* const buffer = dl->buffer();
    // The decoder reads its bytes from the download's NetBuffer. An unknown content type gives "",
    // which leaves the format to probing.
    code = dec->openReader([buffer](uint8_t* buf, size_t size) { return buffer->read(buf, size); },
                           formatForContentType(type));
    if (code != 0) {
        const int dlCode = dl->errorCode();
        drop();
        // A download error is preferred to the decoder's code, since a cut transfer is what made
        // the decoder fail.
        return Stopped() ? -1 : dlCode != 0 ? dlCode : code;
    }
    // The FIFO holds a quarter second of frames, such as 11025 at 44100 Hz.
    auto pcm = std::make_shared<PcmFifo>(dec->channels(), static_cast<size_t>(dec->sampleRate() / 4));
    std::lock_guard lock(FMutex);
    FPcm = std::move(pcm);
    FDecoder = std::move(dec);
    FOpenedUrl = Url;
    FDirect = false;
    return 0;
}

int TNetworkStream::OpenDirect(const std::string& Url) {
    auto dec = CreateStreamDecoder(FStop);
    if (!dec) return 44;
    const int code = dec->openUrl(Url, FReadTimeout, FUserAgent);
    if (code != 0) return code;
    // Without a byte buffer of our own, the decoded audio is the network buffer.
    const auto frames = static_cast<size_t>(static_cast<int64_t>(dec->sampleRate()) * FNetBuffer / 1000);
    auto pcm = std::make_shared<PcmFifo>(dec->channels(), std::max<size_t>(frames, 1024));
    std::lock_guard lock(FMutex);
    FPcm = std::move(pcm);
    FDecoder = std::move(dec);
    FOpenedUrl = Url;
    FDirect = true;
    return 0;
}

int TNetworkStream::WaitForBuffer() {
    // L is the buffer's capacity. -1, for a direct open or a missing buffer, skips the wait.
    const int64_t L = GetFilePosition(kPosEnd);
    const int64_t start = steadyMs();
    int percent = 0;
    bool timedOut = false;
    do {
        if (L == -1) return 0;
        const int64_t D = GetFilePosition(kPosDownload);
        const int64_t C = GetFilePosition(kPosCurrent);
        if (D == -1 || C == -1) return 0;
        // Fill is unread bytes over capacity: capacity 100000, downloaded 60000 and consumed 10000
        // give 50%. A zero capacity counts as 1%.
        percent = L != 0 ? static_cast<int>((D - C) * 100 / L) : 1;
        char text[64];
        std::snprintf(text, sizeof text, "Buffering: %d%%", percent);
        const std::string status = text;
        Post([this, status] {
            {
                std::lock_guard lock(FMutex);
                FStatus = status;
            }
            Notify(nsStatus);
        });
        if (GetFilePosition(kPosConnected) == 0) {
            // The server ended the transfer: a short stream plays what it sent; a failed one fails.
            std::shared_ptr<Download> dl;
            {
                std::lock_guard lock(FMutex);
                dl = FDownload;
            }
            const int code = dl ? dl->errorCode() : 0;
            // A server that stalled is not given up before the buffering time has passed.
            if (code == 40) {
                const int64_t left = 2LL * FReadTimeout - (steadyMs() - start);
                if (left > 0 && !SleepUnlessStopped(static_cast<int>(left))) return -1;
            }
            return code;
        }
        if (!SleepUnlessStopped(50)) return -1;
        timedOut = steadyMs() - start > 2LL * FReadTimeout;
    } while (percent <= 90 && !timedOut);
    return percent > 90 ? 0 : 40;
}

std::string TNetworkStream::ReadStationName() const {
    std::shared_ptr<Download> dl;
    bool podcast;
    std::string podcastTitle;
    {
        std::lock_guard lock(FMutex);
        dl = FDownload;
        podcast = FIsPodcast;
        podcastTitle = FPodcastChannelTitle;
    }
    std::string name, description;
    if (dl) {
        name = dl->header("icy-name");
        description = dl->header("icy-description");
    }
    // Falls back to icy-description. For a podcast without one, it uses the channel title.
    if (name.empty()) name = podcast && description.empty() ? podcastTitle : description;
    return textFromStationBytes(trim(name));
}

void TNetworkStream::DecodeLoop() {
    std::shared_ptr<PcmFifo> pcm;
    StreamDecoder* dec;
    {
        std::lock_guard lock(FMutex);
        pcm = FPcm;
        dec = FDecoder.get();
    }
    const auto sink = [&](const float* data, size_t frames) { return pcm->push(data, frames); };
    const auto onComments = [this](const Comments& c) {
        {
            std::lock_guard lock(FMutex);
            FComments = c;
        }
        // Each update is judged by its own tags, so quick changes all reach SetSongTitle in order.
        Post([this, c] { UpdateMeta(nullptr, &c); });
    };
    // end() marks the FIFO finished, so StreamProc reports the end once what remains has been
    // played.
    while (!Stopped() && dec->decodeNext(sink, onComments)) {
    }
    pcm->end();
}

uint32_t TNetworkStream::StreamProc(audio::Handle, void* Buffer, uint32_t Length, void* User) {
    auto* pcm = static_cast<PcmFifo*>(User);
    // Length is in bytes and is turned into whole frames: stereo float is 8 bytes a frame, so 4096
    // bytes ask for 512 frames.
    const size_t bpf = static_cast<size_t>(pcm->chans()) * sizeof(float);
    const size_t got = pcm->pop(static_cast<float*>(Buffer), Length / bpf);
    // The end is reported only when nothing came, the FIFO has ended and it is empty. Otherwise a
    // pull that finds nothing returns 0 bytes and the channel waits.
    if (got == 0 && pcm->ended() && pcm->frames() == 0) return audio::kStreamProcEnd;
    return static_cast<uint32_t>(got * bpf);
}

// ---- notification thread ------------------------------------------------------------------

void TNetworkStream::Post(std::function<void()> Task) {
    std::lock_guard lock(FQueueMutex);
    if (FNotifyStop) return;
    FTasks.push_back(std::move(Task));
    FQueueCv.notify_one();
}

void TNetworkStream::NotifyExecute() {
    // Tasks run in the order posted, with the lock released while each runs so a task can Post or
    // take FMutex. A pending title deadline limits the wait, and the due title is sent once no
    // task is waiting.
    std::unique_lock lock(FQueueMutex);
    for (;;) {
        if (FNotifyStop) return;
        if (!FTasks.empty()) {
            auto task = std::move(FTasks.front());
            FTasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (FTitleDue != 0) {
            const int64_t left = FTitleDue - steadyMs();
            if (left <= 0) {
                FTitleDue = 0;
                lock.unlock();
                Notify(nsTitle);
                lock.lock();
                continue;
            }
            FQueueCv.wait_for(lock, std::chrono::milliseconds(left));
        } else {
            FQueueCv.wait(lock);
        }
    }
}

void TNetworkStream::Notify(int What) {
    if (FNotify) FNotify(What, FStreamID);
}

void TNetworkStream::UpdateMeta(const std::string* IcyBlock, const Comments* Tags) {
    bool podcast, icyPresent;
    std::string podcastTitle, icy;
    std::vector<std::pair<std::string, std::string>> comments;
    {
        std::lock_guard lock(FMutex);
        podcast = FIsPodcast;
        podcastTitle = FPodcastStreamTitle;
        icyPresent = FIcyMetaPresent;
        icy = IcyBlock ? *IcyBlock : FIcyMeta;
        comments = Tags ? *Tags : FComments;
    }
    std::string T;
    bool artwork = false;
    // A podcast item's title comes first. Next is ICY StreamTitle whenever the source sent ICY
    // metadata, even an empty one. Last come the decoder's title and artist tags. Artwork is
    // fetched only when an ICY title was found.
    if (podcast) {
        T = podcastTitle;
    } else if (icyPresent) {
        bool found = false;
        T = textFromStationBytes(icyStreamTitleBytes(icy, &found));
        artwork = found;
    } else {
        // Tags that are not UTF-8 are read by the rule for every station text.
        std::string title, artist;
        for (const auto& [key, value] : comments) {
            const std::string k = toLower(key);
            if (k == "title")
                title = textFromStationBytes(value);
            else if (k == "artist")
                artist = textFromStationBytes(value);
        }
        // Artist "A" and title "B" give "A - B"; an empty title gives "A", and an empty artist
        // gives just the title.
        if (trim(artist).empty())
            T = title;
        else
            T = trim(title).empty() ? artist : artist + " - " + title;
    }
    SetSongTitle(T);
    if (artwork) FetchArtwork();
}

void TNetworkStream::SetSongTitle(const std::string& T) {
    bool prevEmpty;
    {
        std::lock_guard lock(FMutex);
        // Only a change is a new title: tags that repeat the current ones (the first packet of an
        // Ogg stream repeats what was read at the open; servers resend titles) are not announced.
        if (T == FSongTitle) return;
        prevEmpty = FSongTitle.empty();
        FSongTitle = T;
    }
    if (!FNotify) return;
    // The notice is delayed by the share of buffer time still unplayed. C 50000, D 100000 and
    // FNetBuffer 4000 give 2000 ms, and the delay never exceeds FNetBuffer.
    const int64_t C = std::max<int64_t>(GetFilePosition(kPosCurrent), 0);
    int64_t D = std::max<int64_t>(GetFilePosition(kPosDownload), 0);
    // A zero download count becomes 1 to avoid dividing by zero.
    if (D == 0) D = 1;
    const int64_t B = FNetBuffer;
    const int64_t delay = std::min(B, static_cast<int64_t>(static_cast<double>(C) / static_cast<double>(D) * B));
    {
        std::lock_guard lock(FQueueMutex);
        // A newer title cancels one still pending.
        FTitleDue = 0;
        // The first title after an empty one, or one sent while sync is off or the delay is zero,
        // is announced at once.
        if (!prevEmpty && !FDisableTitleSync && delay > 0) {
            FTitleDue = steadyMs() + delay;
            return;
        }
    }
    Notify(nsTitle);
}

void TNetworkStream::FetchArtwork() {
    std::shared_ptr<Download> dl;
    {
        std::lock_guard lock(FMutex);
        dl = FDownload;
    }
    if (!dl) return;
    bool v2 = false;
    const auto headers = dl->headers();
    // Searches headers from the second one on. Artwork is sought only from a server whose header
    // names both "shoutcast" and "v2", in any case.
    for (size_t i = 1; i < headers.size(); ++i) {
        const std::string h = toLower(headers[i]);
        if (h.find("shoutcast") != std::string::npos && h.find("v2") != std::string::npos) v2 = true;
    }
    if (!v2) return;
    const std::string url = artworkUrl(FUrl);
    // FArtworkBusy allows one fetch at a time. The finished previous thread is joined before
    // FArtworkThrd is reused.
    if (url.empty() || FArtworkBusy.exchange(true)) return;
    // The picture is fetched off the notification thread so that titles are never held back.
    if (FArtworkThrd.joinable()) FArtworkThrd.join();
    FArtworkThrd = std::thread([this, url] {
        nameThread("NSArtwork");
        HttpGetOptions o;
        o.limit = kArtworkLimit;
        o.needLength = true;
        o.stop = &FStop;
        o.userAgent = "Mozilla/5.0 (compatible; Quorvel)";
        const HttpGetResult r = httpGet(url, o);
        if (!Stopped()) {
            std::lock_guard lock(FMutex);
            // A failed or truncated fetch clears the picture rather than keeping an older one.
            FArtwork = r.ok() && !r.truncated ? r.body : std::string();
        }
        FArtworkBusy = false;
    });
}

// ---- state ----------------------------------------------------------------------------------

std::string TNetworkStream::Status() const {
    std::lock_guard lock(FMutex);
    return FStatus;
}

int TNetworkStream::ErrCode() const {
    std::lock_guard lock(FMutex);
    return FErrCode;
}

std::string TNetworkStream::StreamName() const {
    std::lock_guard lock(FMutex);
    return FStreamName;
}

std::string TNetworkStream::SongTitle() const {
    std::lock_guard lock(FMutex);
    return FSongTitle;
}

std::string TNetworkStream::Artwork() const {
    std::lock_guard lock(FMutex);
    return FArtwork;
}

int64_t TNetworkStream::GetFilePosition(int Mode) const {
    std::shared_ptr<Download> dl;
    std::shared_ptr<PcmFifo> pcm;
    bool direct;
    {
        std::lock_guard lock(FMutex);
        dl = FDownload;
        pcm = FPcm;
        direct = FDirect;
    }
    // For a direct open, positions are bytes of decoded float frames. The end is unknown (-1), and
    // the source counts as connected until the FIFO has ended.
    if (direct && pcm) {
        const auto bpf = static_cast<int64_t>(pcm->chans()) * static_cast<int64_t>(sizeof(float));
        switch (Mode) {
            case kPosCurrent:
                return static_cast<int64_t>(pcm->poppedFrames()) * bpf;
            case kPosDownload:
                return static_cast<int64_t>(pcm->pushedFrames()) * bpf;
            case kPosEnd:
                return -1;
            case kPosConnected:
                return pcm->ended() ? 0 : 1;
            case kPosBuffer:
                return static_cast<int64_t>(pcm->frames()) * bpf;
            default:
                return -1;
        }
    }
    // Otherwise positions are bytes in the download's NetBuffer. -1 means there is no buffer.
    NetBuffer* buf = dl ? dl->buffer() : nullptr;
    if (!buf) return -1;
    switch (Mode) {
        case kPosCurrent:
            return static_cast<int64_t>(buf->consumed());
        case kPosDownload:
            return static_cast<int64_t>(buf->downloaded());
        case kPosEnd:
            return static_cast<int64_t>(buf->capacity());
        case kPosConnected:
            return dl->running() ? 1 : 0;
        case kPosBuffer:
            return static_cast<int64_t>(buf->buffered());
        default:
            return -1;
    }
}

bool TNetworkStream::CheckStream() {
    const audio::Handle chan = FChan.load();
    if (chan == 0) return false;
    const int64_t S = FStallTimeout.load();
    const int64_t N = FNetBuffer;
    const int64_t now = steadyMs();
    std::lock_guard lock(FCheckMutex);
    // An empty buffer counts while nothing new arrives; data that the decoder takes at once as it
    // comes (a reader that is not held to real time) keeps the connection alive.
    const int64_t downloaded = GetFilePosition(kPosDownload);
    // The empty-buffer timer runs only while nothing new is downloaded. When data arrives but is
    // taken at once, the buffer reads 0 yet the timer restarts.
    if (FBufferStateCheckEnabled && GetFilePosition(kPosBuffer) == 0 && downloaded == FLastDownloaded) {
        if (FBufferEmptyStartTS == 0) FBufferEmptyStartTS = now;
    } else {
        FBufferEmptyStartTS = 0;
    }
    FLastDownloaded = downloaded;
    // S is in milliseconds: an empty buffer lasting longer than that counts as a dead stream.
    if (FBufferEmptyStartTS != 0 && now - FBufferEmptyStartTS > S) return false;

    // Stalled: the last pull found no data and nothing was delivered since the last check.
    const int active = audio::channelIsActive(chan);
    if (active == audio::kActiveStopped) return false;
    uint64_t produced = 0, handed = 0;
    audio::channelGetPosition(chan, &produced, &handed);
    // The channel counts as stalled when its last pull found no data and its produced count has
    // not moved since the last check.
    if (active == audio::kActiveStalled && produced == FLastProduced) {
        if (FStrmStallTime == 0) FStrmStallTime = now;
    } else {
        FStrmStallTime = 0;
    }
    FLastProduced = produced;
    if (FStrmStallTime != 0 && now - FStrmStallTime > S) return false;

    if (GetFilePosition(kPosConnected) == 1) {
        FDisconnectedBufferTS = 0;
        return true;
    }
    if (FDisconnectedBufferTS == 0) FDisconnectedBufferTS = now;
    // Nothing left to play: the buffer is empty and the decoder has given out all it read.
    std::shared_ptr<PcmFifo> pcm;
    {
        std::lock_guard stateLock(FMutex);
        pcm = FPcm;
    }
    // When disconnected, the stream ends once both the byte buffer and the FIFO are drained.
    if (GetFilePosition(kPosBuffer) == 0 && (!pcm || (pcm->ended() && pcm->frames() == 0))) return false;
    if (!FUseDisconnectTimeout) return true;
    // After a disconnect, playing goes on for at most twice the buffer time: a 5000 ms buffer
    // allows 10 s from the moment the disconnect was first seen.
    return now - FDisconnectedBufferTS <= 2 * N;
}

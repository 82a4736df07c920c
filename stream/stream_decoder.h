#pragma once
// Decodes a stream with libavformat/libavcodec to interleaved float: either from a connection's
// network buffer through a custom AVIOContext, or from a URL that libavformat opens itself (HLS,
// mms). Besides the audio it reports the stream's comment tags (Ogg Vorbis/Opus/FLAC comments,
// including the new ones of each chained Ogg stream).
//
// Threads: one thread (the connection's decoder thread) uses an object; `stop` may be set from
// any thread and ends any wait inside libavformat within a fraction of a second.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "stream/av_util.h"

namespace qv::stream {

class NetBuffer;

using Comments = std::vector<std::pair<std::string, std::string>>;  // name, value (UTF-8)

class StreamDecoder {
public:
    explicit StreamDecoder(const std::atomic<bool>& stop);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Opens the stream in `buffer`; formatHint names a libavformat demuxer ("mp3", "ogg" …) or is
    // empty to probe. Returns 0, or an engine error code: 41 not an audio stream (or not a format
    // at all), 44 no decoder for it, -1 stopped. Blocks while the buffer fills.
    int openBuffer(NetBuffer& buffer, const std::string& formatHint);
    // Opens a URL with libavformat's own protocols; readTimeoutMs bounds each network wait.
    // Errors as above, plus 2 when the URL cannot be opened.
    int openUrl(const std::string& url, int readTimeoutMs, const std::string& userAgent);

    int sampleRate() const { return rate_; }
    int channels() const { return chans_; }
    std::string formatName() const;
    // Comment tags found at open (empty for formats without comments).
    const Comments& comments() const { return comments_; }

    using FrameSink = std::function<bool(const float* data, size_t frames)>;  // false stops
    using CommentSink = std::function<void(const Comments&)>;
    // Decodes the next packet of the audio stream into `sink` (converted to float at the rate and
    // channel count of open(), whatever the stream switches to later). New comment tags go to
    // `onComments`. False at the end of the stream, on an error it cannot go past, or when the
    // sink refused data.
    bool decodeNext(const FrameSink& sink, const CommentSink& onComments);

    // Files: the length in frames at sampleRate() (0 when the container does not tell), and a
    // seek to a frame. After a seek the decoder starts at a packet at or before the frame;
    // frameStart() tells, inside the sink, the frame position of the data it is given (-1 when
    // the stream has no time stamps), so the caller can skip to the exact frame.
    int64_t lengthFrames() const;
    bool seekFrame(int64_t frame);
    int64_t frameStart() const { return frameStart_; }

private:
    int finishOpen(const std::string& hint);
    bool convertFrame(const AVFrame* frame, const FrameSink& sink);
    bool reopenCodec(const uint8_t* extradata, size_t size);

    static int readPacket(void* opaque, uint8_t* buf, int size);
    static int interrupted(void* opaque);

    const std::atomic<bool>& stop_;
    NetBuffer* buffer_ = nullptr;
    AvIo io_;  // declared before fmt_: the format context is closed first
    AvFormat fmt_;
    AvCodec codec_;
    AvPacket pkt_;
    AvFrame frame_;
    Swr swr_;
    AVChannelLayout swrInLayout_{};
    int swrInRate_ = 0;
    int swrInFormat_ = -1;
    std::vector<float> out_;
    int streamIndex_ = -1;
    int rate_ = 0;
    int chans_ = 0;
    bool wantComments_ = false;
    bool draining_ = false;
    int badPackets_ = 0;
    int64_t packets_ = 0;  // packets of the audio stream read so far
    Comments comments_;
    int64_t frameStart_ = -1;
};

}  // namespace qv::stream

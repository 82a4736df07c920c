#pragma once
// Decodes a stream to interleaved float: either from bytes the caller reads for it (a
// connection's network buffer) or from a URL that the decoder opens itself (HLS, mms). Besides
// the audio it reports the stream's tags: Ogg Vorbis/Opus/FLAC comments (including the new ones of
// each link of a chained Ogg stream), FLAC and ASF/WMA tags, and the titles of timed ID3 metadata
// (HLS, MPEG-TS).
//
// The decoder is FFmpeg's, built into the module libqv_ffmpeg.so beside the program and loaded on
// the first CreateStreamDecoder: a logger that records a sound card never maps FFmpeg and the
// few dozen codec libraries it pulls in.
//
// Threads: one thread (the connection's decoder thread) uses an object; `stop` may be set from
// any thread and ends any wait inside the decoder within a fraction of a second.
// CreateStreamDecoder may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::stream {

// name, value; values as the stream has them (UTF-8 as a rule, but stations send other bytes too)
using Comments = std::vector<std::pair<std::string, std::string>>;

class StreamDecoder {
public:
    virtual ~StreamDecoder() = default;

    // Reads up to `size` bytes into `buf`: the count, 0 at the end, negative when stopped.
    using ReadFn = std::function<long(uint8_t* buf, size_t size)>;
    // Opens the stream that `read` delivers; formatHint names a demuxer ("mp3", "ogg" …) or is
    // empty to probe. Returns 0, or an engine error code: 41 not an audio stream (or not a format
    // at all), 44 no decoder for it, -1 stopped. Blocks while `read` blocks.
    virtual int openReader(ReadFn read, const std::string& formatHint) = 0;
    // Opens a URL with the decoder's own protocols; readTimeoutMs bounds each network wait.
    // Errors as above, plus 2 when the URL cannot be opened.
    virtual int openUrl(const std::string& url, int readTimeoutMs, const std::string& userAgent) = 0;

    virtual int sampleRate() const = 0;
    virtual int channels() const = 0;
    virtual std::string formatName() const = 0;
    // Comment tags found at open (empty for formats without comments).
    virtual const Comments& comments() const = 0;

    using FrameSink = std::function<bool(const float* data, size_t frames)>;  // false stops
    using CommentSink = std::function<void(const Comments&)>;
    // Decodes the next packet of the audio stream into `sink` (converted to float at the rate and
    // channel count of the open, whatever the stream switches to later). New comment tags go to
    // `onComments`. False at the end of the stream, on an error it cannot go past, or when the
    // sink refused data.
    virtual bool decodeNext(const FrameSink& sink, const CommentSink& onComments) = 0;

    // Files: the length in frames at sampleRate() (0 when the container does not tell), and a
    // seek to a frame. After a seek the decoder starts at a packet at or before the frame;
    // frameStart() tells, inside the sink, the frame position of the data it is given (-1 when
    // the stream has no time stamps), so the caller can skip to the exact frame.
    virtual int64_t lengthFrames() const = 0;
    virtual bool seekFrame(int64_t frame) = 0;
    virtual int64_t frameStart() const = 0;
};

// A new decoder, or null when the module cannot be loaded (*why then says why).
std::unique_ptr<StreamDecoder> CreateStreamDecoder(const std::atomic<bool>& stop, std::string* why = nullptr);
// True once the module is loaded in this process.
bool DecoderModuleLoaded();

}  // namespace qv::stream

// The module's one entry point.
extern "C" qv::stream::StreamDecoder* qv_ffmpeg_create_stream_decoder(const std::atomic<bool>* stop);

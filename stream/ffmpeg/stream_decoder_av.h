#pragma once
// The FFmpeg stream decoder of libqv_ffmpeg.so (see stream/stream_decoder.h): libavformat reads
// through a custom AVIOContext or opens a URL itself, libavcodec decodes, libswresample converts
// to float.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "stream/ffmpeg/av_util.h"
#include "stream/stream_decoder.h"

namespace qv::stream {

class AvStreamDecoder final : public StreamDecoder {
public:
    explicit AvStreamDecoder(const std::atomic<bool>& stop);
    ~AvStreamDecoder() override;
    AvStreamDecoder(const AvStreamDecoder&) = delete;
    AvStreamDecoder& operator=(const AvStreamDecoder&) = delete;

    int openReader(ReadFn read, const std::string& formatHint) override;
    int openUrl(const std::string& url, int readTimeoutMs, const std::string& userAgent) override;
    int sampleRate() const override { return rate_; }
    int channels() const override { return chans_; }
    std::string formatName() const override;
    const Comments& comments() const override { return comments_; }
    bool decodeNext(const FrameSink& sink, const CommentSink& onComments) override;
    int64_t lengthFrames() const override;
    bool seekFrame(int64_t frame) override;
    int64_t frameStart() const override { return frameStart_; }

private:
    int finishOpen(const std::string& hint);
    bool convertFrame(const AVFrame* frame, const FrameSink& sink);
    bool reopenCodec(const uint8_t* extradata, size_t size);
    void publish(Comments c, const CommentSink& onComments);
    bool takeMetadataUpdate(const CommentSink& onComments);
    bool takeOggFlacHeader(const CommentSink& onComments);

    static int readPacket(void* opaque, uint8_t* buf, int size);
    static int interrupted(void* opaque);

    const std::atomic<bool>& stop_;
    ReadFn read_;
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
    bool ogg_ = false;
    bool oggFlac_ = false;
    bool flacHeaders_ = false;     // between the mapping header of a new Ogg FLAC link and its last metadata block
    std::vector<int> id3Streams_;  // timed ID3 streams read beside the audio
    bool draining_ = false;
    int badPackets_ = 0;
    int64_t packets_ = 0;  // packets of the audio stream read so far
    Comments comments_;
    int64_t frameStart_ = -1;
};

}  // namespace qv::stream

#pragma once
// Owners of the FFmpeg objects the stream decoder uses; each frees its object once, in its
// deleter. Any thread (one object, one thread at a time).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

namespace qv::stream {

struct AvFormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct AvCodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AvIoDeleter {
    // The context's buffer may have been replaced by libavformat; free whatever it holds now.
    void operator()(AVIOContext* io) const {
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct AvPacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AvFrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AvDictDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using AvFormat = std::unique_ptr<AVFormatContext, AvFormatDeleter>;
using AvCodec = std::unique_ptr<AVCodecContext, AvCodecDeleter>;
using AvIo = std::unique_ptr<AVIOContext, AvIoDeleter>;
using AvPacket = std::unique_ptr<AVPacket, AvPacketDeleter>;
using AvFrame = std::unique_ptr<AVFrame, AvFrameDeleter>;
using Swr = std::unique_ptr<SwrContext, SwrDeleter>;
using AvDict = std::unique_ptr<AVDictionary, AvDictDeleter>;

inline std::string avErrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

}  // namespace qv::stream

#include "stream/ffmpeg/stream_decoder_av.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "stream/tag_blocks.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace qv::stream {

namespace {
constexpr int kIoBufferSize = 16 * 1024;
// Probing reads at most this much of a stream whose type the server did not tell.
constexpr int64_t kProbeBytes = 256 * 1024;
// Packets in a row the decoder rejects before the stream counts as broken.
constexpr int kMaxBadPackets = 50;

Comments commentsOf(const AVDictionary* d) {
    Comments out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) out.emplace_back(e->key, e->value);
    return out;
}
}  // namespace

AvStreamDecoder::AvStreamDecoder(const std::atomic<bool>& stop)
    : stop_(stop), pkt_(av_packet_alloc()), frame_(av_frame_alloc()) {}

AvStreamDecoder::~AvStreamDecoder() { av_channel_layout_uninit(&swrInLayout_); }

int AvStreamDecoder::readPacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<AvStreamDecoder*>(opaque);
    const long n = self->read_(buf, static_cast<size_t>(size));
    if (n < 0) return AVERROR_EXIT;
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
}

int AvStreamDecoder::interrupted(void* opaque) {
    return static_cast<AvStreamDecoder*>(opaque)->stop_.load(std::memory_order_relaxed) ? 1 : 0;
}

int AvStreamDecoder::openReader(ReadFn read, const std::string& formatHint) {
    read_ = std::move(read);
    auto* mem = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!mem) return 41;
    io_.reset(avio_alloc_context(mem, kIoBufferSize, 0, this, readPacket, nullptr, nullptr));
    if (!io_) {
        av_free(mem);
        return 41;
    }
    io_->seekable = 0;
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc) return 41;
    fc->pb = io_.get();
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    fc->interrupt_callback = {interrupted, this};
    fc->probesize = kProbeBytes;
    const AVInputFormat* in = formatHint.empty() ? nullptr : av_find_input_format(formatHint.c_str());
    // On failure avformat_open_input frees the context itself.
    const int r = avformat_open_input(&fc, "", in, nullptr);
    if (r < 0) return stop_.load() ? -1 : 41;
    fmt_.reset(fc);
    return finishOpen(formatHint);
}

int AvStreamDecoder::openUrl(const std::string& url, int readTimeoutMs, const std::string& userAgent) {
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc) return 41;
    fc->interrupt_callback = {interrupted, this};
    fc->probesize = kProbeBytes;
    AVDictionary* raw = nullptr;
    av_dict_set_int(&raw, "rw_timeout", static_cast<int64_t>(readTimeoutMs) * 1000, 0);
    av_dict_set_int(&raw, "timeout", static_cast<int64_t>(readTimeoutMs) * 1000, 0);
    av_dict_set(&raw, "user_agent", userAgent.c_str(), 0);
    AvDict opts(raw);
    raw = opts.release();
    const int r = avformat_open_input(&fc, url.c_str(), nullptr, &raw);
    opts.reset(raw);
    if (r < 0) {
        if (stop_.load()) return -1;
        return r == AVERROR_INVALIDDATA ? 41 : 2;
    }
    fmt_.reset(fc);
    return finishOpen({});
}

int AvStreamDecoder::finishOpen(const std::string& hint) {
    AVFormatContext* fc = fmt_.get();
    int idx = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    bool needInfo = idx < 0;
    if (idx >= 0) {
        const AVCodecParameters* p = fc->streams[idx]->codecpar;
        needInfo = p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0;
    }
    if (needInfo && avformat_find_stream_info(fc, nullptr) < 0) return stop_.load() ? -1 : 41;
    const AVCodec* dec = nullptr;
    idx = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
    if (stop_.load()) return -1;
    if (idx == AVERROR_DECODER_NOT_FOUND) return 44;
    if (idx < 0 || !dec) return 41;
    AVStream* st = fc->streams[idx];
    codec_.reset(avcodec_alloc_context3(dec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), st->codecpar) < 0) return 44;
    if (avcodec_open2(codec_.get(), dec, nullptr) < 0) return 44;
    streamIndex_ = idx;
    rate_ = codec_->sample_rate > 0 ? codec_->sample_rate : st->codecpar->sample_rate;
    chans_ = codec_->ch_layout.nb_channels > 0 ? codec_->ch_layout.nb_channels : st->codecpar->ch_layout.nb_channels;
    if (rate_ <= 0 || rate_ > 384000 || chans_ <= 0 || chans_ > 8) return 41;
    // Only the audio stream is read, and the timed ID3 metadata that goes with it (HLS and MPEG-TS
    // titles): a timed ID3 stream of the audio stream's program, or any when there are no programs.
    std::vector<bool> keep(fc->nb_streams, false);
    keep[static_cast<size_t>(idx)] = true;
    const auto isId3 = [fc](unsigned i) { return fc->streams[i]->codecpar->codec_id == AV_CODEC_ID_TIMED_ID3; };
    bool inProgram = false;
    for (unsigned p = 0; p < fc->nb_programs; ++p) {
        const AVProgram* prog = fc->programs[p];
        if (std::find(prog->stream_index, prog->stream_index + prog->nb_stream_indexes, static_cast<unsigned>(idx)) ==
            prog->stream_index + prog->nb_stream_indexes)
            continue;
        inProgram = true;
        for (unsigned k = 0; k < prog->nb_stream_indexes; ++k)
            if (prog->stream_index[k] < fc->nb_streams && isId3(prog->stream_index[k]))
                keep[prog->stream_index[k]] = true;
    }
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        if (!inProgram && isId3(i)) keep[i] = true;
        if (!keep[i]) {
            fc->streams[i]->discard = AVDISCARD_ALL;
        } else if (static_cast<int>(i) != idx) {
            id3Streams_.push_back(static_cast<int>(i));
        }
    }
    const std::string name = fc->iformat ? fc->iformat->name : hint;
    ogg_ = name.find("ogg") != std::string::npos;
    oggFlac_ = ogg_ && codec_->codec_id == AV_CODEC_ID_FLAC;
    wantComments_ = ogg_ || name.find("flac") != std::string::npos || name.find("asf") != std::string::npos;
    if (wantComments_) {
        comments_ = commentsOf(fc->metadata);
        for (auto& c : commentsOf(st->metadata)) comments_.push_back(std::move(c));
        // Each link of a chained Ogg stream adds its tags to the stream's dictionary (joined to the
        // old values with ";" for Opus); emptied here and after each update, the dictionary holds
        // the new link's tags alone.
        if (ogg_) av_dict_free(&st->metadata);
    }
    st->event_flags = 0;
    fc->event_flags = 0;
    return 0;
}

bool AvStreamDecoder::takeMetadataUpdate(const CommentSink& onComments) {
    AVStream* st = fmt_->streams[streamIndex_];
    const bool updated = (st->event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED) != 0 ||
                         (fmt_->event_flags & AVFMT_EVENT_FLAG_METADATA_UPDATED) != 0;
    st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
    fmt_->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
    if (!updated || !wantComments_) return false;
    Comments c = commentsOf(fmt_->metadata);
    for (auto& e : commentsOf(st->metadata)) c.push_back(std::move(e));
    if (ogg_) av_dict_free(&st->metadata);
    publish(std::move(c), onComments);
    return true;
}

void AvStreamDecoder::publish(Comments c, const CommentSink& onComments) {
    comments_ = std::move(c);
    if (onComments) onComments(comments_);
}

bool AvStreamDecoder::takeOggFlacHeader(const CommentSink& onComments) {
    // A new link of a chained Ogg FLAC stream: its mapping header ("\x7F" "FLAC" with the stream
    // info), then its metadata blocks, reach us as packets when the demuxer does not read them
    // itself. Audio frames start with the sync byte 0xFF; the headers never go to the decoder.
    const uint8_t* d = pkt_->data;
    const auto size = static_cast<size_t>(pkt_->size);
    if (size == 0 || d[0] == 0xFF) return false;
    if (size >= 5 && d[0] == 0x7F && std::memcmp(d + 1, "FLAC", 4) == 0) {
        flacHeaders_ = true;
        return true;
    }
    if (!flacHeaders_) return false;
    if ((d[0] & 0x7F) == 4 && size > 4) publish(VorbisCommentTags(d + 4, size - 4), onComments);
    if ((d[0] & 0x80) != 0) flacHeaders_ = false;  // the last metadata block
    return true;
}

bool AvStreamDecoder::reopenCodec(const uint8_t* extradata, size_t size) {
    // A new chained Ogg stream brings its own headers (Vorbis codebooks, Opus pre-skip): the
    // decoder starts again from them; what it still held of the old stream is given out first.
    const AVCodec* dec = avcodec_find_decoder(codec_->codec_id);
    if (!dec) return false;
    AvCodec next(avcodec_alloc_context3(dec));
    if (!next || avcodec_parameters_to_context(next.get(), fmt_->streams[streamIndex_]->codecpar) < 0) return false;
    av_freep(&next->extradata);
    next->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!next->extradata) return false;
    std::memcpy(next->extradata, extradata, size);
    next->extradata_size = static_cast<int>(size);
    if (avcodec_open2(next.get(), dec, nullptr) < 0) return false;
    codec_ = std::move(next);
    return true;
}

std::string AvStreamDecoder::formatName() const { return fmt_ && fmt_->iformat ? fmt_->iformat->name : std::string(); }

bool AvStreamDecoder::convertFrame(const AVFrame* frame, const FrameSink& sink) {
    if (frame->nb_samples <= 0) return true;
    AVChannelLayout inLayout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&inLayout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : chans_);
    else
        av_channel_layout_copy(&inLayout, &frame->ch_layout);
    const int inRate = frame->sample_rate > 0 ? frame->sample_rate : rate_;
    // A stream that changes its rate, channels or sample format mid-way is converted to what the
    // channel was created with.
    if (!swr_ || inRate != swrInRate_ || frame->format != swrInFormat_ ||
        av_channel_layout_compare(&inLayout, &swrInLayout_) != 0) {
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, chans_);
        SwrContext* s = nullptr;
        const int r = swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_FLT, rate_, &inLayout,
                                          static_cast<AVSampleFormat>(frame->format), inRate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        swr_.reset(s);
        if (r < 0 || swr_init(s) < 0) {
            swr_.reset();
            av_channel_layout_uninit(&inLayout);
            return false;
        }
        av_channel_layout_uninit(&swrInLayout_);
        av_channel_layout_copy(&swrInLayout_, &inLayout);
        swrInRate_ = inRate;
        swrInFormat_ = frame->format;
    }
    av_channel_layout_uninit(&inLayout);
    frameStart_ = -1;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        const AVStream* st = fmt_->streams[streamIndex_];
        const int64_t startTs = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        frameStart_ = av_rescale_q(frame->best_effort_timestamp - startTs, st->time_base, AVRational{1, rate_}) -
                      swr_get_delay(swr_.get(), rate_);
    }
    const int cap = swr_get_out_samples(swr_.get(), frame->nb_samples);
    if (cap <= 0) return true;
    out_.resize(static_cast<size_t>(cap) * static_cast<size_t>(chans_));
    auto* dst = reinterpret_cast<uint8_t*>(out_.data());
    const int n =
        swr_convert(swr_.get(), &dst, cap, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n < 0) return true;  // a frame that cannot be converted is skipped
    return n == 0 || sink(out_.data(), static_cast<size_t>(n));
}

bool AvStreamDecoder::decodeNext(const FrameSink& sink, const CommentSink& onComments) {
    if (!fmt_ || !codec_ || draining_) return false;
    int r = av_read_frame(fmt_.get(), pkt_.get());
    if (r == AVERROR(EAGAIN)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !stop_.load();
    }
    if (r < 0) {
        // End of the stream (or of what can be read): what the decoder still holds goes out.
        draining_ = true;
        if (avcodec_send_packet(codec_.get(), nullptr) >= 0) {
            while (avcodec_receive_frame(codec_.get(), frame_.get()) == 0) {
                const bool ok = convertFrame(frame_.get(), sink);
                av_frame_unref(frame_.get());
                if (!ok) break;
            }
        }
        return false;
    }
    struct Unref {
        AVPacket* p;
        ~Unref() { av_packet_unref(p); }
    } unref{pkt_.get()};
    if (pkt_->stream_index != streamIndex_) {
        if (std::find(id3Streams_.begin(), id3Streams_.end(), pkt_->stream_index) != id3Streams_.end()) {
            Comments c = Id3TextTags(pkt_->data, static_cast<size_t>(std::max(pkt_->size, 0)));
            if (!c.empty()) publish(std::move(c), onComments);
        }
        takeMetadataUpdate(onComments);
        return true;
    }
    AVStream* st = fmt_->streams[streamIndex_];
    // A chained stream with another codec cannot go on through this decoder: the stream ends and
    // the owner connects anew.
    if (st->codecpar->codec_id != codec_->codec_id) return false;
    // New tags come as packet side data (chained Vorbis) or as the stream's dictionary with its
    // "updated" flag (chained Opus, and whatever else the demuxer updates); the first packet of a
    // stream repeats the tags already read at open: the owner announces only titles that change.
    size_t sideSize = 0;
    const uint8_t* side =
        wantComments_ ? av_packet_get_side_data(pkt_.get(), AV_PKT_DATA_METADATA_UPDATE, &sideSize) : nullptr;
    if (side) {
        AVDictionary* d = nullptr;
        if (av_packet_unpack_dictionary(side, sideSize, &d) >= 0) {
            AvDict owned(d);
            publish(commentsOf(d), onComments);
        }
        st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
        if (ogg_) av_dict_free(&st->metadata);
    } else {
        takeMetadataUpdate(onComments);
    }
    if (oggFlac_ && takeOggFlacHeader(onComments)) return true;
    ++packets_;
    size_t extraSize = 0;
    const uint8_t* extra = av_packet_get_side_data(pkt_.get(), AV_PKT_DATA_NEW_EXTRADATA, &extraSize);
    if (extra && extraSize > 0 && !reopenCodec(extra, extraSize)) return false;
    r = avcodec_send_packet(codec_.get(), pkt_.get());
    if (r < 0 && r != AVERROR(EAGAIN)) {
        // Damaged packets are skipped; a long run of them means the data is not this codec.
        return ++badPackets_ < kMaxBadPackets;
    }
    badPackets_ = 0;
    while ((r = avcodec_receive_frame(codec_.get(), frame_.get())) == 0) {
        const bool ok = convertFrame(frame_.get(), sink);
        av_frame_unref(frame_.get());
        if (!ok) return false;
    }
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF ? r != AVERROR_EOF : ++badPackets_ < kMaxBadPackets;
}

int64_t AvStreamDecoder::lengthFrames() const {
    if (!fmt_ || streamIndex_ < 0) return 0;
    const AVStream* st = fmt_->streams[streamIndex_];
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return av_rescale_q(st->duration, st->time_base, AVRational{1, rate_});
    if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
        return av_rescale_q(fmt_->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate_});
    return 0;
}

bool AvStreamDecoder::seekFrame(int64_t frame) {
    if (!fmt_ || !codec_ || streamIndex_ < 0) return false;
    const AVStream* st = fmt_->streams[streamIndex_];
    const int64_t startTs = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const int64_t ts = av_rescale_q(std::max<int64_t>(frame, 0), AVRational{1, rate_}, st->time_base) + startTs;
    if (av_seek_frame(fmt_.get(), streamIndex_, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(codec_.get());
    swr_.reset();  // what the converter held belongs to the old place
    draining_ = false;
    badPackets_ = 0;
    return true;
}

}  // namespace qv::stream

extern "C" __attribute__((visibility("default"))) qv::stream::StreamDecoder* qv_ffmpeg_create_stream_decoder(
    const std::atomic<bool>* stop) {
    // Damaged streams make FFmpeg complain on every packet; the decoder turns what matters into
    // error codes, and the rest must not flood standard error (the journal of a service).
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    try {
        return new qv::stream::AvStreamDecoder(*stop);
    } catch (...) {
        return nullptr;
    }
}

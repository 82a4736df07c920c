// Test tool: writes an HLS stream (playlist and MPEG-TS segments of one second) of an audio file
// with timed ID3 metadata beside the audio, as stations that announce titles in HLS send it. The
// ffmpeg program cannot make such a data stream from anything it reads, so the stream tests run
// this instead.
//
//   qv_timed_id3_hls <audio file> <playlist.m3u8> [<seconds> <artist> <title>]...
//
// Each triple puts an ID3v2.4 tag with TPE1 and TIT2 (UTF-8 encoding, bytes as given) at that
// moment of the audio. Exit code 0 when the stream was written.
extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string syncsafe(size_t n) {
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i) {
        s[static_cast<size_t>(i)] = static_cast<char>(n & 0x7F);
        n >>= 7;
    }
    return s;
}

std::string textFrame(const char* id, const std::string& text) {
    const std::string body = std::string(1, '\x03') + text;
    return std::string(id, 4) + syncsafe(body.size()) + std::string(2, '\0') + body;
}

std::string id3Tag(const std::string& artist, const std::string& title) {
    const std::string frames = textFrame("TPE1", artist) + textFrame("TIT2", title);
    return std::string("ID3\x04\x00\x00", 6) + syncsafe(frames.size()) + frames;
}

struct Tag {
    double at;
    std::string bytes;
};

int fail(const char* what) {
    std::fprintf(stderr, "qv_timed_id3_hls: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (argc - 3) % 3 != 0) return fail("usage: <audio> <playlist.m3u8> [<seconds> <artist> <title>]...");
    std::vector<Tag> tags;
    for (int i = 3; i + 2 < argc; i += 3) tags.push_back({std::atof(argv[i]), id3Tag(argv[i + 1], argv[i + 2])});

    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, argv[1], nullptr, nullptr) < 0) return fail("cannot open the audio");
    if (avformat_find_stream_info(in, nullptr) < 0 || in->nb_streams < 1) return fail("no audio stream");
    const AVStream* src = in->streams[0];

    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "hls", argv[2]) < 0 || !out) return fail("no hls muxer");
    AVStream* audio = avformat_new_stream(out, nullptr);
    AVStream* meta = avformat_new_stream(out, nullptr);
    if (!audio || !meta || avcodec_parameters_copy(audio->codecpar, src->codecpar) < 0) return fail("no streams");
    audio->codecpar->codec_tag = 0;
    audio->time_base = src->time_base;
    meta->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    meta->codecpar->codec_id = AV_CODEC_ID_TIMED_ID3;
    meta->time_base = AVRational{1, 90000};
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "hls_time", "1", 0);
    av_dict_set(&opts, "hls_list_size", "0", 0);
    av_dict_set(&opts, "hls_playlist_type", "vod", 0);
    const int header = avformat_write_header(out, &opts);
    av_dict_free(&opts);
    if (header < 0) return fail("cannot write the playlist");

    AVPacket* pkt = av_packet_alloc();
    size_t next = 0;
    bool ok = true;
    while (ok && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index != 0) {
            av_packet_unref(pkt);
            continue;
        }
        const double t = static_cast<double>(pkt->pts) * av_q2d(src->time_base);
        for (; next < tags.size() && t >= tags[next].at; ++next) {
            AVPacket* m = av_packet_alloc();
            if (!m || av_new_packet(m, static_cast<int>(tags[next].bytes.size())) < 0) return fail("out of memory");
            std::memcpy(m->data, tags[next].bytes.data(), tags[next].bytes.size());
            m->stream_index = meta->index;
            m->pts = m->dts = av_rescale_q(pkt->pts, src->time_base, meta->time_base);
            m->flags |= AV_PKT_FLAG_KEY;
            ok = av_interleaved_write_frame(out, m) >= 0;
            av_packet_free(&m);
        }
        pkt->stream_index = audio->index;
        av_packet_rescale_ts(pkt, src->time_base, audio->time_base);
        ok = ok && av_interleaved_write_frame(out, pkt) >= 0;
    }
    av_packet_free(&pkt);
    if (av_write_trailer(out) < 0) ok = false;
    avformat_free_context(out);
    avformat_close_input(&in);
    return ok && next == tags.size() ? 0 : fail("cannot write the stream");
}

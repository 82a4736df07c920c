#pragma once
// ICY (Shoutcast/Icecast) metadata: separating the metadata blocks from the audio bytes of a
// stream sent with icy-metaint, and reading the title out of a metadata text. Plain functions and
// one small state machine; no threads of their own, no locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv::stream {

// Splits a byte stream into audio and metadata. After every `metaint` audio bytes the server
// sends one length byte L and then L × 16 bytes of metadata text (padded with NULs), so a block
// is never longer than 4080 bytes. Feed the stream in chunks of any size; audio goes to `audio`
// as it comes, each complete non-empty block (trailing NULs removed) to `meta`. A block cut off
// by the end of the stream is never delivered. metaint 0 means the stream has no metadata.
class IcyDemuxer {
public:
    using AudioSink = std::function<bool(const uint8_t*, size_t)>;  // false stops feed()
    using MetaSink = std::function<void(const std::string&)>;

    IcyDemuxer(size_t metaint, AudioSink audio, MetaSink meta);

    // False when the audio sink refused data.
    bool feed(const uint8_t* data, size_t n);
    uint64_t audioBytes() const { return audioTotal_; }

private:
    size_t metaint_;
    AudioSink audio_;
    MetaSink meta_;
    size_t audioLeft_;     // audio bytes until the next length byte
    size_t metaLeft_ = 0;  // metadata bytes still to come in the current block
    bool inMeta_ = false;
    std::string block_;
    uint64_t audioTotal_ = 0;
};

// The value of StreamTitle='…'; in an ICY metadata text, or "" when there is none. The value
// ends at its own closing "';" (or at the end of the text when that is missing), so titles with
// ";" or "'" in them and texts that put StreamUrl first are read whole. Found: *found = true.
std::string icyStreamTitleBytes(const std::string& meta, bool* found = nullptr);

// Metadata bytes as UTF-8 text: taken as they are when they are valid UTF-8, else read as
// Windows-1252 (what stations that send no UTF-8 mostly use).
std::string textFromStationBytes(const std::string& bytes);
bool isValidUtf8(const std::string& s);

// Parses the leading number of a header value such as icy-br ("128" or "128,128"); 0 if none.
int leadingInt(const std::string& s);

}  // namespace qv::stream

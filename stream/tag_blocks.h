#pragma once
// Tag blocks that streams carry inside their data and the demuxer hands on as they are: the Vorbis
// comment block of a chained Ogg FLAC stream and the ID3v2 tags of timed metadata (HLS, MPEG-TS).
// Plain functions on bytes; they never read past `size` and give what they could read of a damaged
// block. Texts come out as the stream had them (UTF-8 when the block says so, else the raw bytes);
// the connection turns them into text by the rule it uses for every station text.
//
// Built into the stream library and into the FFmpeg module, which uses them while decoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::stream {

using TagList = std::vector<std::pair<std::string, std::string>>;  // name, value

// A Vorbis comment block (vendor length and text, count, then "NAME=value" entries, lengths
// little-endian), as in Ogg Vorbis, Opus and FLAC.
TagList VorbisCommentTags(const uint8_t* data, size_t size);

// The title and artist of an ID3v2.2/2.3/2.4 tag (TIT2/TT2 as "title", TPE1/TP1 as "artist").
// Latin-1 and UTF-8 texts keep their bytes, UTF-16 is converted to UTF-8; several values in one
// frame are joined with "/". A tag whose first five bytes ("ID3" and the version) were cut off, as
// some demuxers deliver timed ID3, is read as version 2.4 (2.3 when its frames only fit that way).
TagList Id3TextTags(const uint8_t* data, size_t size);

}  // namespace qv::stream

#pragma once
// Where /api/live may begin in a recording that is still growing. MP3 and ADTS AAC frames
// resynchronise anywhere, so their stream begins at any byte. FLAC and Ogg (Vorbis, Opus) cannot
// be decoded from the middle of a file: a player needs the stream's headers first (FLAC's "fLaC"
// and metadata blocks; the Ogg pages that carry the codec's header packets) and then data that
// begins at a frame (FLAC) or page (Ogg) boundary. findLiveStart reads what it needs of the file
// with bounded reads (at most kLiveHeaderLimit of header, kLiveScanLimit of audio) and says what
// to send first and where in the file to go on.
//
// Threads: plain functions on an open file descriptor, any thread (the server calls them on the
// connection's thread); they read with pread and never block on anything but the disk.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::web {

// How a live stream of a format begins.
enum class LiveKind {
    Anywhere,  // MP3, ADTS AAC: any byte will do, the decoder finds the next frame
    Flac,      // header + a frame boundary; a new file's header cannot follow mid-stream
    Ogg,       // header pages + a page boundary; the next file is a new stream
};
LiveKind liveKindOf(const QString& format);

inline constexpr size_t kLiveHeaderLimit = 256 * 1024;  // a longer header is refused
inline constexpr size_t kLiveScanLimit = 1024 * 1024;   // read around the wanted offset to find a boundary

struct LiveStart {
    enum Outcome {
        Ready,       // send `header`, then the file from `offset`
        Incomplete,  // the header is not written yet (a file that has just begun): ask again soon
        Invalid,     // not a file of its format, or no boundary to begin at: `error` says why
    };
    Outcome outcome = Invalid;
    QByteArray header;
    uint64_t offset = 0;
    QString error;
};

// Where to begin a live answer from `fd` (a file of `size` bytes now, in `format`) at or after
// `wanted`: for FLAC the first frame, for Ogg the first page that begins a packet, whose header
// checks (CRC) at or after `wanted` and after the header; when none is complete yet, the last one
// before `wanted` (within the scan limit); `wanted` before the header's end is the header's end.
LiveStart findLiveStart(int fd, uint64_t size, const QString& format, uint64_t wanted);

// The length of the FLAC frame header at `p` (sync code, fields, coded number, CRC-8) when one
// begins there whose reserved fields are right and whose CRC-8 checks; nullopt otherwise, also
// when fewer than its bytes are in `p[0..n)`.
std::optional<size_t> flacFrameHeaderLength(const uint8_t* p, size_t n);

// The length of the Ogg page at `p` when a whole one lies in `p[0..n)` (capture pattern, version
// 0) and its CRC checks; nullopt otherwise.
std::optional<size_t> oggPageLength(const uint8_t* p, size_t n);

}  // namespace qv::web

#include "web_live.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qv::web {

namespace {

// Up to `count` bytes at `offset`, fewer at the end of the file; nullopt when reading fails.
std::optional<QByteArray> readAt(int fd, uint64_t offset, size_t count) {
    QByteArray data(qsizetype(count), Qt::Uninitialized);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, data.data() + got, count - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += size_t(n);
    }
    data.truncate(qsizetype(got));
    return data;
}

const uint8_t* bytes(const QByteArray& data) { return reinterpret_cast<const uint8_t*>(data.constData()); }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// FLAC's frame header check: polynomial x^8 + x^2 + x + 1, initial value 0.
uint8_t flacCrc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Ogg's page check: polynomial 0x04c11db7, initial value 0, no reflection, no final inversion.
constexpr std::array<uint32_t, 256> kOggCrcTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
        table[i] = r;
    }
    return table;
}();

// Whatever the header needs beyond `available` bytes of the file.
LiveStart shortHeader(bool wholeFileRead, const char* what) {
    LiveStart s;
    if (wholeFileRead) {
        s.outcome = LiveStart::Incomplete;
        s.error = QStringLiteral("the %1 header is not completely written yet").arg(QLatin1StringView(what));
    } else {
        s.error = QStringLiteral("the %1 header is longer than %2 KiB")
                      .arg(QLatin1StringView(what))
                      .arg(kLiveHeaderLimit / 1024);
    }
    return s;
}

LiveStart invalid(const QString& why) {
    LiveStart s;
    s.error = why;
    return s;
}

// "fLaC" and the metadata blocks up to the one flagged last; STREAMINFO first.
LiveStart flacHeader(const QByteArray& data, bool wholeFileRead) {
    const size_t n = size_t(data.size());
    const uint8_t* d = bytes(data);
    if (std::memcmp(d, "fLaC", std::min<size_t>(n, 4)) != 0) return invalid(QStringLiteral("not a FLAC file"));
    size_t p = 4;
    for (bool first = true;; first = false) {
        if (n < p + 4) return shortHeader(wholeFileRead, "FLAC");
        const unsigned type = d[p] & 0x7f;
        const bool last = d[p] & 0x80;
        const size_t length = size_t(d[p + 1]) << 16 | size_t(d[p + 2]) << 8 | d[p + 3];
        if ((first && (type != 0 || length != 34)) || type == 127)
            return invalid(QStringLiteral("damaged FLAC header (metadata block at byte %1)").arg(p));
        p += 4 + length;
        if (n < p) return shortHeader(wholeFileRead, "FLAC");
        if (last) break;
    }
    LiveStart s;
    s.outcome = LiveStart::Ready;
    s.header = data.left(qsizetype(p));
    return s;
}

// The pages from the file's start that carry the first stream's header packets (Vorbis:
// identification, comment, setup; Opus: OpusHead, OpusTags); both codecs begin their first audio
// packet on a fresh page. `serial` is the stream's.
LiveStart oggHeader(const QByteArray& data, bool wholeFileRead, uint32_t* serial) {
    const size_t n = size_t(data.size());
    const uint8_t* d = bytes(data);
    if (std::memcmp(d, "OggS", std::min<size_t>(n, 4)) != 0) return invalid(QStringLiteral("not an Ogg file"));
    size_t p = 0;
    int packets = 0, needed = 0;
    while (needed == 0 || packets < needed) {
        const auto length = oggPageLength(d + p, n - p);
        if (!length) {
            // A page that has all its bytes and fails is damaged; one that lacks some is unwritten.
            const size_t segments = n - p >= 27 ? d[p + 26] : 0;
            size_t body = 0;
            for (size_t i = 0; i < segments && p + 27 + i < n; ++i) body += d[p + 27 + i];
            if (n - p >= 27 && n - p >= 27 + segments + body)
                return invalid(QStringLiteral("damaged Ogg page at byte %1").arg(p));
            return shortHeader(wholeFileRead, "Ogg");
        }
        const size_t segments = d[p + 26];
        if (p == 0) {
            if (!(d[5] & 0x02)) return invalid(QStringLiteral("the Ogg file does not begin a stream"));
            *serial = le32(d + 14);
            const char* packet = data.constData() + 27 + segments;
            const size_t size = *length - 27 - segments;
            if (size >= 7 && std::memcmp(packet, "\x01vorbis", 7) == 0)
                needed = 3;
            else if (size >= 8 && std::memcmp(packet, "OpusHead", 8) == 0)
                needed = 2;
            else
                return invalid(QStringLiteral("the Ogg stream is neither Vorbis nor Opus"));
        } else if (le32(d + p + 14) != *serial) {
            return invalid(QStringLiteral("the Ogg header pages belong to more than one stream"));
        }
        for (size_t i = 0; i < segments; ++i) packets += d[p + 27 + i] < 255;
        p += *length;
    }
    LiveStart s;
    s.outcome = LiveStart::Ready;
    s.header = data.left(qsizetype(p));
    return s;
}

// What every frame of a FLAC stream shares: blocking strategy, sample rate and sample size codes.
uint32_t flacFrameKind(const uint8_t* p) {
    return uint32_t(p[1] & 0x01) << 16 | uint32_t(p[2] & 0x0f) << 8 | (p[3] & 0x0e);
}

}  // namespace

LiveKind liveKindOf(const QString& format) {
    if (format.compare(u"flac", Qt::CaseInsensitive) == 0) return LiveKind::Flac;
    if (format.compare(u"ogg", Qt::CaseInsensitive) == 0 || format.compare(u"opus", Qt::CaseInsensitive) == 0)
        return LiveKind::Ogg;
    return LiveKind::Anywhere;
}

std::optional<size_t> flacFrameHeaderLength(const uint8_t* p, size_t n) {
    if (n < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8) return std::nullopt;
    const unsigned blockSize = p[2] >> 4, rate = p[2] & 0x0f, channels = p[3] >> 4, sampleSize = (p[3] >> 1) & 0x07;
    if (blockSize == 0 || rate == 15 || channels > 10 || sampleSize == 3 || (p[3] & 0x01)) return std::nullopt;
    // The frame (fixed block size) or sample (variable) number, coded like UTF-8 in 1 to 7 bytes.
    const uint8_t lead = p[4];
    size_t more = 0;
    if (lead < 0x80)
        more = 0;
    else if ((lead & 0xe0) == 0xc0)
        more = 1;
    else if ((lead & 0xf0) == 0xe0)
        more = 2;
    else if ((lead & 0xf8) == 0xf0)
        more = 3;
    else if ((lead & 0xfc) == 0xf8)
        more = 4;
    else if ((lead & 0xfe) == 0xfc)
        more = 5;
    else if (lead == 0xfe)
        more = 6;
    else
        return std::nullopt;
    if (!(p[1] & 0x01) && more > 5) return std::nullopt;  // a frame number has at most 31 bits
    size_t q = 5;
    for (size_t i = 0; i < more; ++i, ++q)
        if (q >= n || (p[q] & 0xc0) != 0x80) return std::nullopt;
    q += blockSize == 6 ? 1 : blockSize == 7 ? 2 : 0;
    q += rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
    if (q >= n || flacCrc8(p, q) != p[q]) return std::nullopt;
    return q + 1;
}

std::optional<size_t> oggPageLength(const uint8_t* p, size_t n) {
    if (n < 27 || std::memcmp(p, "OggS", 4) != 0 || p[4] != 0 || (p[5] & ~0x07)) return std::nullopt;
    const size_t segments = p[26];
    if (n < 27 + segments) return std::nullopt;
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) length += p[27 + i];
    if (n < length) return std::nullopt;
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = i >= 22 && i < 26 ? 0 : p[i];  // the check itself counts as zeros
        crc = (crc << 8) ^ kOggCrcTable[((crc >> 24) ^ byte) & 0xff];
    }
    if (crc != le32(p + 22)) return std::nullopt;
    return length;
}

LiveStart findLiveStart(int fd, uint64_t size, const QString& format, uint64_t wanted) {
    const LiveKind kind = liveKindOf(format);
    if (kind == LiveKind::Anywhere) {
        LiveStart s;
        s.outcome = LiveStart::Ready;
        s.offset = std::min(wanted, size);
        return s;
    }
    const auto head = readAt(fd, 0, size_t(std::min<uint64_t>(size, kLiveHeaderLimit)));
    if (!head) return invalid(QString::fromLocal8Bit(std::strerror(errno)));
    const bool whole = uint64_t(head->size()) == size;
    uint32_t serial = 0;
    LiveStart start = kind == LiveKind::Flac ? flacHeader(*head, whole) : oggHeader(*head, whole, &serial);
    if (start.outcome != LiveStart::Ready) return start;
    const uint64_t headerEnd = uint64_t(start.header.size());
    start.offset = headerEnd;
    if (wanted <= headerEnd) return start;

    // A window around `wanted`: a quarter before it, for when nothing after it is complete yet.
    const uint64_t lo = std::max(headerEnd, wanted > kLiveScanLimit / 4 ? wanted - kLiveScanLimit / 4 : 0);
    const uint64_t hi = std::min(size, lo + kLiveScanLimit);
    const auto window = readAt(fd, lo, size_t(hi - lo));
    if (!window) return invalid(QString::fromLocal8Bit(std::strerror(errno)));
    const uint8_t* w = bytes(*window);
    const size_t n = size_t(window->size());
    // FLAC frames must be like the stream's first: a sync code and CRC-8 inside audio data that
    // happen to check still need the right blocking strategy, sample rate and sample size.
    std::optional<uint32_t> flacKind;
    if (kind == LiveKind::Flac)
        if (const auto first = readAt(fd, headerEnd, 16);
            first && flacFrameHeaderLength(bytes(*first), size_t(first->size())))
            flacKind = flacFrameKind(bytes(*first));
    std::optional<uint64_t> before, after;
    if (lo == headerEnd) before = headerEnd;
    for (size_t i = 0; i < n && !after; ++i) {
        size_t skip = 0;
        if (kind == LiveKind::Flac) {
            if (w[i] != 0xff || !flacFrameHeaderLength(w + i, n - i) || (flacKind && flacFrameKind(w + i) != *flacKind))
                continue;
        } else {
            if (w[i] != 'O') continue;
            const auto length = oggPageLength(w + i, n - i);
            if (!length || le32(w + i + 14) != serial) continue;
            skip = *length - 1;  // pages follow each other: the next one begins right after
            if (w[i + 5] & 0x01) {
                i += skip;  // its first packet began on the page before: not a place to begin
                continue;
            }
        }
        (lo + i >= wanted ? after : before) = lo + i;
        i += skip;
    }
    if (!after && !before)
        return invalid(kind == LiveKind::Flac ? QStringLiteral("no FLAC frame found near the end of the recording")
                                              : QStringLiteral("no Ogg page found near the end of the recording"));
    start.offset = after ? *after : *before;
    return start;
}

}  // namespace qv::web

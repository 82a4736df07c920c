/*
 * Reads tag blocks byte by byte. VorbisCommentTags walks the length-prefixed entries of a comment
 * block. Id3TextTags reads the tag header, or guesses one whose first five bytes are missing,
 * strips an extended header and tag-wide unsynchronisation, and lets readFrames decode the title
 * and artist frames through frameText and utf16ToUtf8. When the frames of a guessed tag do not fit
 * as version 2.4, the same body is read again as 2.3.
 */
#include "stream/tag_blocks.h"

#include <algorithm>
#include <cstring>

#include "stream/utf8.h"

namespace qv::stream {

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// ID3's 28-bit sizes: seven bits a byte; false when a byte has its top bit set.
bool syncsafe(const uint8_t* p, uint32_t* value) {
    // Example: bytes 00 00 02 01 give 2 << 7 | 1 = 257.
    if (((p[0] | p[1] | p[2] | p[3]) & 0x80) != 0) return false;
    *value = static_cast<uint32_t>(p[0]) << 21 | static_cast<uint32_t>(p[1]) << 14 | static_cast<uint32_t>(p[2]) << 7 |
             static_cast<uint32_t>(p[3]);
    return true;
}

// Unsynchronisation put a 0x00 after every 0xFF; this takes it out again.
std::string resync(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        // Only the single zero right after 0xFF is removed: FF 00 00 becomes FF 00, and an FF at
        // the end stays.
        if (static_cast<uint8_t>(s[i]) == 0xFF && i + 1 < s.size() && s[i + 1] == '\0') ++i;
    }
    return out;
}

// One UTF-16 value (without its terminator); a byte-order mark at its start decides the order.
std::string utf16ToUtf8(const uint8_t* p, size_t n, bool bigEndian) {
    // FF FE means little-endian and FE FF big-endian; the mark overrides the order the encoding
    // byte gave.
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        bigEndian = p[0] == 0xFE;
        p += 2;
        n -= 2;
    }
    const auto unit = [&](size_t i) -> uint32_t {
        return bigEndian ? (static_cast<uint32_t>(p[i]) << 8 | p[i + 1])
                         : (static_cast<uint32_t>(p[i + 1]) << 8 | p[i]);
    };
    std::string out;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint32_t cp = unit(i);
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < n && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;  // a surrogate without its partner
        }
        appendUtf8(out, cp);
    }
    return out;
}

// The text of a text frame: encoding byte, then one or more values ended by NUL (two NULs in
// UTF-16); the values are joined with "/".
std::string frameText(const uint8_t* p, size_t n) {
    if (n == 0) return {};
    const uint8_t encoding = p[0];
    ++p;
    --n;
    std::vector<std::string> values;
    // Encoding 1 is UTF-16 with a byte-order mark (little-endian without one) and 2 is UTF-16BE;
    // terminators are looked for only at even offsets.
    if (encoding == 1 || encoding == 2) {
        size_t start = 0;
        for (size_t i = 0;; i += 2) {
            if (i + 1 >= n) {
                if (start < n) values.push_back(utf16ToUtf8(p + start, n - start, encoding == 2));
                break;
            }
            if (p[i] == 0 && p[i + 1] == 0) {
                values.push_back(utf16ToUtf8(p + start, i - start, encoding == 2));
                start = i + 2;
            }
        }
    } else {
        size_t start = 0;
        // Running on to i == n closes a last value that has no NUL: "a", NUL, "b" gives "a" and
        // "b", while "a", NUL gives "a" and an empty value, which is dropped below.
        for (size_t i = 0; i <= n; ++i) {
            if (i < n && p[i] != 0) continue;
            values.emplace_back(reinterpret_cast<const char*>(p + start), i - start);
            start = i + 1;
        }
    }
    std::string out;
    for (const auto& v : values) {
        if (v.empty()) continue;
        if (!out.empty()) out += '/';
        out += v;
    }
    return out;
}

bool frameIdChar(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The frames of a tag body; false when they do not fit together (a wrong version guess).
bool readFrames(const std::string& body, int version, bool tagUnsync, TagList* out) {
    const auto* p = reinterpret_cast<const uint8_t*>(body.data());
    const size_t n = body.size();
    const size_t idLen = version == 2 ? 3 : 4;
    const size_t headLen = version == 2 ? 6 : 10;
    std::string title, artist;
    bool haveTitle = false, haveArtist = false;
    size_t pos = 0;
    while (pos + headLen <= n) {
        if (p[pos] == 0) break;  // padding
        // An ID with other characters means the frames do not fit, and the caller may retry with
        // another version.
        if (!std::all_of(p + pos, p + pos + idLen, frameIdChar)) return false;
        const std::string id(reinterpret_cast<const char*>(p + pos), idLen);
        uint32_t size = 0;
        uint8_t format = 0;
        if (version == 2) {
            size = static_cast<uint32_t>(p[pos + 3]) << 16 | static_cast<uint32_t>(p[pos + 4]) << 8 | p[pos + 5];
        } else if (version == 3) {
            size = be32(p + pos + 4);
            format = p[pos + 9];
        } else {
            if (!syncsafe(p + pos + 4, &size)) return false;
            format = p[pos + 9];
        }
        // The loop condition keeps n - pos - headLen from wrapping; a frame running past the body
        // means a wrong version.
        if (size > n - pos - headLen) return false;
        const size_t start = pos + headLen;
        pos = start + size;
        const bool text = id == "TIT2" || id == "TT2" || id == "TPE1" || id == "TP1";
        if (!text) continue;
        std::string data(reinterpret_cast<const char*>(p + start), size);
        if (version == 3) {
            if ((format & 0xC0) != 0) continue;  // compressed or encrypted
            // A 0x20 flag puts a group byte before the text.
            if ((format & 0x20) != 0) data.erase(0, 1);
        } else if (version == 4) {
            // 0x08 (compressed) and 0x04 (encrypted) frames are skipped; a group byte (0x40) and a
            // 4-byte data length (0x01) are removed, and unsynchronisation is undone per frame.
            if ((format & 0x0C) != 0) continue;
            if ((format & 0x40) != 0) data.erase(0, 1);
            if ((format & 0x01) != 0) data.erase(0, std::min<size_t>(4, data.size()));
            if ((format & 0x02) != 0 || tagUnsync) data = resync(data);
        }
        const std::string value = frameText(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        // TIT2 has 'I' second and TT2 is named; every other kept frame is an artist. A later frame
        // of the same kind replaces an earlier one.
        if (id[1] == 'I' || id == "TT2") {
            title = value;
            haveTitle = true;
        } else {
            artist = value;
            haveArtist = true;
        }
    }
    // Added only after every frame fitted, so a failed read leaves out untouched; a frame that is
    // present but empty still gives an empty value.
    if (haveTitle) out->emplace_back("title", title);
    if (haveArtist) out->emplace_back("artist", artist);
    return true;
}

}  // namespace

TagList VorbisCommentTags(const uint8_t* data, size_t size) {
    TagList out;
    if (data == nullptr || size < 8) return out;
    size_t pos = 0;
    const uint32_t vendor = le32(data);
    pos = 4;
    // Compared without adding to pos, so a huge vendor length cannot wrap; four bytes for the
    // count must remain.
    if (vendor > size - pos || size - pos - vendor < 4) return out;
    pos += vendor;
    const uint32_t count = le32(data + pos);
    pos += 4;
    for (uint32_t i = 0; i < count && size - pos >= 4; ++i) {
        const uint32_t len = le32(data + pos);
        pos += 4;
        if (len > size - pos) break;
        const std::string entry(reinterpret_cast<const char*>(data + pos), len);
        pos += len;
        const size_t eq = entry.find('=');
        // Entries without '=' or with an empty name are skipped; names keep their case.
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

TagList Id3TextTags(const uint8_t* data, size_t size) {
    TagList out;
    if (data == nullptr) return out;
    int version = 4;
    uint8_t flags = 0;
    uint32_t tagSize = 0;
    size_t head = 0;
    bool guessed = false;
    if (size >= 10 && std::memcmp(data, "ID3", 3) == 0) {
        version = data[3];
        // The header holds "ID3", the major version, the revision, the flags and a syncsafe size;
        // versions outside 2 to 4 give nothing.
        if (version < 2 || version > 4 || !syncsafe(data + 6, &tagSize)) return out;
        flags = data[5];
        head = 10;
    } else if (size >= 5 && syncsafe(data + 1, &tagSize)) {
        // "ID3", major and minor version cut off: flags and size lead.
        flags = data[0];
        head = 5;
        guessed = true;
    } else {
        return out;
    }
    // The size may claim more than was delivered; the body is clipped to the bytes present.
    std::string body(reinterpret_cast<const char*>(data + head), std::min<size_t>(tagSize, size - head));
    const bool tagUnsync = (flags & 0x80) != 0;
    // Only 2.3 and 2.4 have an extended header. For example, a 2.3 size of 6 removes 10 bytes.
    if ((flags & 0x40) != 0 && version >= 3 && body.size() >= 4) {
        // An extended header: its size counts itself in 2.4, not in 2.3.
        const auto* e = reinterpret_cast<const uint8_t*>(body.data());
        uint32_t ext = 0;
        if (version == 3) {
            ext = be32(e) + 4;
        } else if (!syncsafe(e, &ext)) {
            return out;
        }
        body.erase(0, std::min<size_t>(ext, body.size()));
    }
    // 2.2 and 2.3 unsynchronise the whole tag, so it is undone here; 2.4 does it per frame inside
    // readFrames.
    if (version < 4 && tagUnsync) body = resync(body);
    if (readFrames(body, version, tagUnsync && version == 4, &out)) return out;
    out.clear();
    // The 2.3 retry needs the tag-wide unsynchronisation that the 2.4 attempt left to the frames.
    if (guessed) readFrames(tagUnsync ? resync(body) : body, 3, false, &out);
    return out;
}

}  // namespace qv::stream

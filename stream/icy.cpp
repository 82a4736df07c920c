/*
 * Splits an ICY byte stream into audio and metadata blocks with a small state machine, pulls the
 * StreamTitle value out of a metadata text, turns station bytes into UTF-8, and reads a leading
 * number from header values. feed() keeps its state between calls, so a length byte or a block may
 * straddle chunk boundaries. Text that is not valid UTF-8 is mapped byte by byte through a
 * Windows-1252 table.
 */
#include "stream/icy.h"

#include <algorithm>

#include "stream/utf8.h"

namespace qv::stream {

IcyDemuxer::IcyDemuxer(size_t metaint, AudioSink audio, MetaSink meta)
    : metaint_(metaint), audio_(std::move(audio)), meta_(std::move(meta)), audioLeft_(metaint) {}

bool IcyDemuxer::feed(const uint8_t* data, size_t n) {
    while (n > 0) {
        // With metaint 0 the whole chunk goes to the audio sink in one call and no length bytes
        // are looked for.
        if (metaint_ == 0) {
            audioTotal_ += n;
            return audio_(data, n);
        }
        if (inMeta_) {
            const size_t take = std::min(n, metaLeft_);
            block_.append(reinterpret_cast<const char*>(data), take);
            data += take;
            n -= take;
            metaLeft_ -= take;
            if (metaLeft_ == 0) {
                inMeta_ = false;
                audioLeft_ = metaint_;
                // Trailing NUL padding is cut off; an all-NUL block ends up empty and is not
                // delivered.
                const size_t end = block_.find_last_not_of('\0');
                block_.resize(end == std::string::npos ? 0 : end + 1);
                if (!block_.empty()) meta_(block_);
                block_.clear();
            }
            continue;
        }
        if (audioLeft_ == 0) {
            // The length byte counts 16-byte units: 0x02 means 32 metadata bytes. A 0 means no
            // block, and the next metaint audio bytes follow at once.
            metaLeft_ = static_cast<size_t>(*data) * 16;
            ++data;
            --n;
            if (metaLeft_ > 0) {
                inMeta_ = true;
                block_.reserve(metaLeft_);
            } else {
                audioLeft_ = metaint_;
            }
            continue;
        }
        const size_t take = std::min(n, audioLeft_);
        // On a refusal feed returns at once, without counting these bytes or moving audioLeft_.
        if (!audio_(data, take)) return false;
        audioTotal_ += take;
        audioLeft_ -= take;
        data += take;
        n -= take;
    }
    return true;
}

std::string icyStreamTitleBytes(const std::string& meta, bool* found) {
    static const std::string kKey = "StreamTitle='";
    const size_t at = meta.find(kKey);
    if (found) *found = at != std::string::npos;
    if (at == std::string::npos) return {};
    const size_t begin = at + kKey.size();
    // Only "';" ends the value, so "StreamTitle='Rock 'n' Roll';StreamUrl='';" yields Rock 'n'
    // Roll.
    const size_t end = meta.find("';", begin);
    if (end != std::string::npos) return meta.substr(begin, end - begin);
    // No closing "';": the block was cut; take the rest without a final quote.
    std::string v = meta.substr(begin);
    if (!v.empty() && v.back() == '\'') v.pop_back();
    return v;
}

bool isValidUtf8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {
// Windows-1252 0x80–0x9F; 0 marks the five undefined bytes (kept as U+FFFD).
constexpr uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::string textFromStationBytes(const std::string& bytes) {
    // If any part is not valid UTF-8, the whole text is converted as Windows-1252, including bytes
    // that were valid UTF-8.
    if (isValidUtf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        uint32_t cp = c;
        // Bytes outside 0x80–0x9F keep their own value as the code point, so 0xE9 becomes U+00E9.
        if (c >= 0x80 && c < 0xA0) cp = kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : 0xFFFD;
        appendUtf8(out, cp);
    }
    return out;
}

int leadingInt(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    long v = 0;
    bool any = false;
    // Reading stops once the value reaches 1000000, so at most seven digits are taken. "  128,128"
    // gives 128 and "abc" gives 0.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1000000) {
        v = v * 10 + (s[i] - '0');
        ++i;
        any = true;
    }
    return any ? static_cast<int>(v) : 0;
}

}  // namespace qv::stream

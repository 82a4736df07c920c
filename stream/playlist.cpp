/*
 * Turns playlist bodies into absolute stream URLs and classifies station addresses. parsePlaylist
 * splits the body into lines. Once a PLS marker appears it keeps only the FileN entries, in number
 * order; otherwise it takes every line that is not a comment or a key=value line. Each candidate
 * goes through resolve(), which drops unusable entries and makes relative ones absolute against
 * the playlist URL. Other helpers strip a trailing word from a station text, detect podcast feeds
 * and derive an artwork address.
 */
#include "stream/playlist.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "stream/curl_util.h"

namespace qv::stream {

namespace {
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    // prefix must already be in lower case, because only s is lowered.
    return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

bool hasScheme(const std::string& s) {
    const size_t colon = s.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool usableScheme(const std::string& url) {
    for (const char* p : {"http://", "https://", "mms://", "mmsh://", "mmst://"})
        if (startsWithNoCase(url, p)) return true;
    return false;
}

bool hasControlCharacter(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// An absolute entry as a URL: blanks and the other ASCII characters a URL may never hold are
// percent-encoded; "%", reserved characters and everything else stay as they are.
std::string encodeUnsafe(const std::string& url) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const unsigned char c : url) {
        // "a b.mp3" becomes "a%20b.mp3". An existing "%20" is left as it is, so nothing is encoded
        // twice.
        if (c == ' ' || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string resolve(const std::string& entry, const std::string& base) {
    // An entry with a control character is unusable (and such bytes must not travel on into
    // requests or log lines).
    if (hasControlCharacter(entry)) return {};
    // Absolute entries are kept only for http, https and the mms variants; any other scheme gives
    // "" and the entry is skipped.
    if (hasScheme(entry)) return usableScheme(entry) ? encodeUnsafe(entry) : std::string();
    const size_t schemeEnd = base.find("://");
    if (schemeEnd == std::string::npos) return {};
    // "//host/path": another host, reached with the playlist's scheme (RFC 3986, 5.2.2).
    if (entry.size() > 2 && entry[0] == '/' && entry[1] == '/')
        return encodeUnsafe(base.substr(0, schemeEnd + 1) + entry);
    if (entry.find_first_of(" \"<>\\") != std::string::npos) return {};
    const size_t hostEnd = base.find('/', schemeEnd + 3);
    const std::string origin = hostEnd == std::string::npos ? base : base.substr(0, hostEnd);
    if (!entry.empty() && entry[0] == '/') return origin + entry;
    std::string dir = base.substr(0, base.find_first_of("?#"));
    const size_t slash = dir.rfind('/');
    dir = slash != std::string::npos && slash > schemeEnd + 2 ? dir.substr(0, slash + 1) : origin + "/";
    return dir + entry;
}

// A "Name=value" line of a PLS file (NumberOfEntries=2, Title1=…): the name is a plain word. A
// relative address with a query ("live.mp3?sid=1") is not one.
bool isKeyValueLine(const std::string& line) {
    const size_t eq = line.find('=');
    // "Title1=Jazz" qualifies, but "live.mp3?sid=1" does not, because "." is not allowed before
    // the "=".
    return eq != std::string::npos && eq > 0 && !hasScheme(line) &&
           std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(eq),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ' '; });
}

// The lines of a text, whatever ends them: LF, CR LF or CR alone.
std::vector<std::string> splitLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= body.size()) {
        const size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            if (start < body.size()) lines.push_back(body.substr(start));
            break;
        }
        lines.push_back(body.substr(start, end - start));
        // CR LF counts as one break. Empty lines in the middle are kept, but no empty line is
        // added after a final break.
        start = end + (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

bool looksLikeText(const std::string& body) {
    return std::none_of(body.begin(), body.end(), [](char c) { return c == '\0'; });
}
}  // namespace

std::string usableUrl(const std::string& text) {
    const size_t blank = text.rfind(' ');
    return trim(blank == std::string::npos ? text : text.substr(0, blank));
}

bool isPodcastText(const std::string& text) {
    const size_t last = text.rfind(' ');
    if (last != std::string::npos && last > 0) {
        const size_t prev = text.rfind(' ', last - 1);
        if (prev != std::string::npos && toLower(text.substr(prev + 1, last - prev - 1)) == "podcast") return true;
    }
    const std::string u = toLower(usableUrl(text));
    return u.size() >= 4 && u.compare(u.size() - 4, 4, ".xml") == 0;
}

std::string podcastFeedUrl(const std::string& text) {
    std::string u = usableUrl(text);
    static const std::string kSuffix = " podcast";
    if (u.size() >= kSuffix.size() && toLower(u.substr(u.size() - kSuffix.size())) == kSuffix)
        u = trim(u.substr(0, u.size() - kSuffix.size()));
    return u;
}

bool isPlaylistUrl(const std::string& url) { return urlPathEndsWith(url, ".pls") || urlPathEndsWith(url, ".m3u"); }

bool isPlaylistContentType(const std::string& contentType) {
    const std::string t = toLower(contentType.substr(0, contentType.find(';')));
    // Parameters after ";" are ignored and case does not matter, so "Audio/X-SCPLS; charset=utf-8"
    // matches.
    return t == "audio/x-scpls" || t == "audio/scpls" || t == "audio/x-mpegurl" || t == "audio/mpegurl";
}

bool isDirectUrl(const std::string& url) {
    return urlPathEndsWith(url, ".m3u8") || startsWithNoCase(url, "mms://") || startsWithNoCase(url, "mmsh://") ||
           startsWithNoCase(url, "mmst://");
}

std::vector<std::string> parsePlaylist(const std::string& body, const std::string& baseUrl) {
    std::vector<std::string> out;
    if (!looksLikeText(body)) return out;
    std::map<long, std::string> plsEntries;
    bool pls = false;
    for (std::string line : splitLines(body)) {
        line = trim(line);
        if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = trim(line.substr(3));
        if (line.empty()) continue;
        if (toLower(line) == "[playlist]") {
            pls = true;
            continue;
        }
        if (startsWithNoCase(line, "file")) {
            const size_t eq = line.find('=');
            // In "File12=…" the digits after the four letters give 12. "File=" has no digits,
            // falls through and is then skipped as a key=value line.
            const std::string num = eq == std::string::npos ? std::string() : line.substr(4, eq - 4);
            if (!num.empty() &&
                std::all_of(num.begin(), num.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) &&
                num.size() < 9) {
                // The map orders entries by number, so File10 comes after File2, and a repeated
                // number keeps its last value.
                plsEntries[std::stol(num)] = trim(line.substr(eq + 1));
                pls = true;
                continue;
            }
        }
        // Once PLS is detected, lines that are not File entries are ignored; lines taken before
        // the marker are discarded below.
        if (pls || line[0] == '#' || isKeyValueLine(line)) continue;
        const std::string url = resolve(line, baseUrl);
        if (!url.empty()) out.push_back(url);
    }
    if (pls) {
        out.clear();
        for (const auto& [n, entry] : plsEntries) {
            const std::string url = resolve(entry, baseUrl);
            if (!url.empty()) out.push_back(url);
        }
    }
    return out;
}

std::string artworkUrl(const std::string& url) {
    std::string u = url.substr(0, url.find(" #"));
    const std::string lower = toLower(u);
    const size_t at = lower.find("listen.pls");
    if (at != std::string::npos) return u.replace(at, 10, "playingart");
    if (u.empty()) return {};
    const char last = u.back();
    if (last == '/' || last == '\\') return u + "playingart?sid=1";
    if (last >= '0' && last <= '9') return u + "/playingart?sid=1";
    return {};
}

}  // namespace qv::stream

/*
 * Strict parsers for what an HTTP request carries. Each takes raw bytes or Qt text and returns a
 * value only when the input has exactly the expected form; otherwise it returns nullopt, or
 * Unsatisfiable for ranges. Small helpers in the anonymous namespace do the shared work:
 * parseDigits turns digit runs into uint64_t for parseRange, and decodeComponent percent-decodes
 * each query name and value for parseQuery. fixedDigits reads the fixed-width fields that
 * parseDate and parseLocalDateTime check position by position. No function keeps state between
 * calls.
 */
#include "web_parse.h"

#include <QStringDecoder>
#include <charconv>

namespace qv::web {

namespace {

// Decimal digits only, the whole text, without overflow.
std::optional<uint64_t> parseDigits(std::string_view text) {
    // Twenty characters are enough for every uint64_t value, whose maximum has 20 digits; longer
    // text is refused before any conversion is tried.
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    // The digits were already checked, so from_chars only fails here on overflow, such as a
    // 20-digit value above the maximum; the end check keeps the whole text as one number.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Value of one hexadecimal digit of either case, or -1 for any other character, which
// decodeComponent treats as a bad escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of one name or value; nullopt on a bad escape, a control character or text
// that is not UTF-8.
std::optional<QString> decodeComponent(std::string_view in) {
    QByteArray bytes;
    bytes.reserve(qsizetype(in.size()));
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // '+' becomes a blank, as in form encoding; an escaped %2B stays a plus, since it takes
        // the other branch.
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // An escape needs two more characters, so "%4" at the end or a lone "%" is refused.
            if (i + 2 >= in.size()) return std::nullopt;
            const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Example: "%41" gives 4*16+1 = 65, the byte 'A', and i then skips the two hex digits.
            c = char(hi * 16 + lo);
            i += 2;
        }
        const auto u = static_cast<unsigned char>(c);
        // Checked after decoding, so %00, %0A and a raw tab are all refused; bytes from 0x80 up
        // pass here and are judged as UTF-8 below.
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        bytes.append(c);
    }
    // Stateless decoding of the whole buffer at once, so hasError reports any invalid or truncated
    // UTF-8 sequence anywhere in it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) return std::nullopt;
    return text;
}

// Checked on the decoded name, so %5F is accepted as '_' while upper-case letters are refused.
bool isNameChar(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_'; }

// Exactly `count` ASCII digits at text[at…].
std::optional<int> fixedDigits(QStringView text, qsizetype at, int count) {
    // Too few characters left: nullopt rather than a read past the end.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[at + i];
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

}  // namespace

RangeAnswer parseRange(std::optional<std::string_view> header, uint64_t size) {
    RangeAnswer answer;
    // No header: kind stays Whole. From here on every early return is Unsatisfiable.
    if (!header) return answer;
    answer.kind = RangeAnswer::Unsatisfiable;
    constexpr std::string_view kUnit = "bytes=";
    if (!header->starts_with(kUnit)) return answer;
    const std::string_view bounds = header->substr(kUnit.size());
    const size_t dash = bounds.find('-');
    if (dash == std::string_view::npos) return answer;
    // Several ranges such as "bytes=0-1,5-6" fail here, because b is "1,5-6", which parseDigits
    // refuses.
    const std::string_view a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
    if (a.empty()) {
        // The last n bytes.
        const auto n = parseDigits(b);
        // A suffix of zero bytes, or any suffix of an empty file, is Unsatisfiable. A suffix
        // longer than the file is the whole file: for size 100, "bytes=-500" gives first 0, last
        // 99.
        if (!n || *n == 0 || size == 0) return answer;
        answer.first = size - std::min(*n, size);
        answer.last = size - 1;
    } else {
        const auto first = parseDigits(a);
        // A first byte at or beyond the end is refused, which also makes every range of an empty
        // file Unsatisfiable.
        if (!first || *first >= size) return answer;
        uint64_t last = size - 1;
        if (!b.empty()) {
            const auto end = parseDigits(b);
            if (!end || *end < *first) return answer;
            // Example: size 1000 and "bytes=900-5000" give first 900, last 999.
            last = std::min(*end, size - 1);
        }
        answer.first = *first;
        answer.last = last;
    }
    answer.kind = RangeAnswer::Part;
    return answer;
}

std::optional<QueryParams> parseQuery(std::string_view raw) {
    QueryParams params;
    if (raw.size() > kMaxQueryBytes) return std::nullopt;
    // An empty query is no parameters, not an error.
    if (raw.empty()) return params;
    size_t at = 0;
    // The <= lets the part after the last '&' be read too; a trailing '&' leaves an empty part,
    // which is refused.
    while (at <= raw.size()) {
        size_t amp = raw.find('&', at);
        if (amp == std::string_view::npos) amp = raw.size();
        const std::string_view part = raw.substr(at, amp - at);
        const size_t eq = part.find('=');
        if (part.empty() || eq == std::string_view::npos || eq == 0) return std::nullopt;
        const auto name = decodeComponent(part.substr(0, eq));
        const auto value = decodeComponent(part.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        for (QChar c : *name)
            if (!isNameChar(c)) return std::nullopt;
        // Checked before inserting, so a repeated name or a 17th parameter makes the whole query
        // nullopt.
        if (params.contains(*name) || params.size() >= kMaxQueryParams) return std::nullopt;
        params.insert(*name, *value);
        at = amp + 1;
    }
    return params;
}

Target splitTarget(std::string_view rawTarget) {
    const size_t q = rawTarget.find('?');
    // Only the first '?' splits; any later '?' stays in the query.
    if (q == std::string_view::npos) return {rawTarget, {}};
    return {rawTarget.substr(0, q), rawTarget.substr(q + 1)};
}

std::optional<QDate> parseDate(QStringView text) {
    if (text.size() != 10 || text[4] != u'-' || text[7] != u'-') return std::nullopt;
    const auto y = fixedDigits(text, 0, 4), m = fixedDigits(text, 5, 2), d = fixedDigits(text, 8, 2);
    // Years before 1970 are refused; QDate then rejects days that do not exist, such as month 13
    // or the 31st of a 30-day month.
    if (!y || !m || !d || *y < 1970) return std::nullopt;
    const QDate date(*y, *m, *d);
    if (!date.isValid()) return std::nullopt;
    return date;
}

std::optional<QDateTime> parseLocalDateTime(QStringView text) {
    // 19 characters without milliseconds, 23 with ".mmm".
    if (text.size() != 19 && text.size() != 23) return std::nullopt;
    const auto date = parseDate(text.first(10));
    if (!date || text[10] != u'T' || text[13] != u':' || text[16] != u':') return std::nullopt;
    const auto h = fixedDigits(text, 11, 2), mi = fixedDigits(text, 14, 2), s = fixedDigits(text, 17, 2);
    if (!h || !mi || !s) return std::nullopt;
    int ms = 0;
    if (text.size() == 23) {
        const auto frac = fixedDigits(text, 20, 3);
        if (text[19] != u'.' || !frac) return std::nullopt;
        ms = *frac;
    }
    const QTime time(*h, *mi, *s, ms);
    if (!time.isValid()) return std::nullopt;
    const QDateTime at(*date, time, Qt::LocalTime);
    // Qt moves a time inside the skipped hour of a clock change; such a time never happened here.
    if (!at.isValid() || at.date() != *date || at.time() != time) return std::nullopt;
    return at;
}

std::optional<qint64> parseEntryId(QStringView text) {
    // At most 18 digits, so the value always fits in qint64, whose maximum has 19 digits, and the
    // loop cannot overflow.
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    // "0" is allowed and "007" is not, so each id has exactly one spelling.
    if (text.size() > 1 && text[0] == u'0') return std::nullopt;
    qint64 value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
    std::optional<std::string_view> found;
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view part = header.substr(at, end - at);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        // A part without '=' is skipped. The name is compared exactly and case-sensitively, after
        // blanks and tabs around the part are trimmed.
        const size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) {
            // A second cookie of the same name makes the answer nullopt, whatever the two values
            // are.
            if (found) return std::nullopt;
            found = part.substr(eq + 1);
        }
        // Steps past the ';'; when end is header.size() this ends the loop.
        at = end + 1;
    }
    return found;
}

const char* contentTypeOf(const QString& format) {
    struct Type {
        const char16_t* format;
        const char* type;
    };
    static constexpr Type kTypes[] = {
        {u"mp3", "audio/mpeg"}, {u"ogg", "audio/ogg"}, {u"opus", "audio/ogg"}, {u"flac", "audio/flac"},
        {u"wav", "audio/wav"},  {u"aac", "audio/aac"}, {u"m4a", "audio/mp4"},
    };
    // Case-insensitive, so "MP3" and "mp3" give the same type; the first matching entry wins.
    for (const Type& t : kTypes)
        if (format.compare(QStringView(t.format), Qt::CaseInsensitive) == 0) return t.type;
    return "application/octet-stream";
}

}  // namespace qv::web

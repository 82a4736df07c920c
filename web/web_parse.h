#pragma once
// The web server's own parsers of what a request carries: the Range header, the query string (and
// the login form, which has the same encoding), strict local date/times, cookies and entry ids.
// Each refuses rather than guesses: a value that is not exactly of the expected form is no value.
//
// Threads: plain functions without state, any thread.

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::web {

// The answer to a Range header for a file of `size` bytes.
struct RangeAnswer {
    enum Kind {
        Whole,          // no Range header: 200 with the whole file
        Part,           // 206 with bytes first..last (both included)
        Unsatisfiable,  // 416 with "Content-Range: bytes */size"
    };
    Kind kind = Whole;
    uint64_t first = 0;
    uint64_t last = 0;
};

// Parses a Range header (nullopt: the request has none). One range of bytes only: "bytes=a-b"
// (b beyond the end is cut to the end), "bytes=a-", "bytes=-n" (the last n bytes). Several ranges,
// another unit, signs, blanks, numbers that overflow and ranges that start at or after the end are
// Unsatisfiable.
RangeAnswer parseRange(std::optional<std::string_view> header, uint64_t size);

// Parameters of a query string or an application/x-www-form-urlencoded body, decoded ('+' is a
// blank, %XX a byte; the result must be UTF-8). Names are lower-case ASCII letters, digits and '_'.
// nullopt when anything is off: a repeated name, an empty name or part, a part without '=', a bad
// escape, control characters (NUL included) after decoding, more than kMaxQueryParams parameters or
// more than kMaxQueryBytes of input.
using QueryParams = QHash<QString, QString>;
inline constexpr int kMaxQueryParams = 16;
inline constexpr size_t kMaxQueryBytes = 2048;
std::optional<QueryParams> parseQuery(std::string_view raw);

// The parts of a request target as the request line has it (no decoding): path and query.
struct Target {
    std::string_view path;
    std::string_view query;  // after '?', empty when none
};
Target splitTarget(std::string_view rawTarget);

// "2026-03-03T14:23:10" or "2026-03-03T14:23:10.250" (exactly three digits of milliseconds), local
// time of this computer. nullopt for any other form, a day or time that does not exist, or a
// local time the clock skips (the hour a summer time begins).
std::optional<QDateTime> parseLocalDateTime(QStringView text);
// "2026-03-03", a day that exists.
std::optional<QDate> parseDate(QStringView text);

// An index entry's id: decimal digits only, no sign, no leading zero (except "0"), at most 18
// digits.
std::optional<qint64> parseEntryId(QStringView text);

// The value of cookie `name` in a Cookie header; nullopt when absent, and when the name is there
// twice (a cookie planted beside ours for the same name must not be chosen by order).
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);

// Content type of a recording or an export by its format ("mp3", "ogg" …); unknown formats are
// application/octet-stream.
const char* contentTypeOf(const QString& format);

}  // namespace qv::web

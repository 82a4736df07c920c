// The request parsers against well-formed and hostile input.

#include <gtest/gtest.h>

#include <string>

#include "web_parse.h"

using namespace qv::web;
using namespace std::string_literals;

namespace {

// One row of the table holds the raw Range header (nullopt when the request has none), the file
// size and the expected answer. first and last are inclusive byte positions, and they are compared
// only when the kind is Part.
struct RangeCase {
    std::string name;
    std::optional<std::string> header;
    uint64_t size;
    RangeAnswer::Kind kind;
    uint64_t first = 0, last = 0;
};

// Parameterised over RangeCase, so each row runs as a test of its own, named by the row's name
// field.
class ParseRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRange, AnswersAsHttpWants) {
    const RangeCase& c = GetParam();
    // The optional<string> becomes an optional<string_view> into the row's own string, which
    // outlives the call. An absent header stays nullopt and is not turned into an empty view, and
    // the rows answer the two differently: none is Whole, empty_header is Unsatisfiable.
    const RangeAnswer a = parseRange(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    EXPECT_EQ(a.kind, c.kind);
    // Whole and Unsatisfiable carry no bounds, so first and last are checked only for a part.
    if (c.kind == RangeAnswer::Part) {
        EXPECT_EQ(a.first, c.first);
        EXPECT_EQ(a.last, c.last);
    }
}

// Worked rows: bytes=-10 of a 100-byte file gives 90..99, which is size minus 10 through size
// minus 1. An end past the file, even at the uint64 maximum, is cut to 99. A start at or past the
// size, a zero suffix, two ranges, signs, blanks and non-decimal digits are all Unsatisfiable. The
// name lambda makes each row's name the test's suffix, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRange,
    ::testing::Values(RangeCase{"none", std::nullopt, 100, RangeAnswer::Whole},
                      RangeCase{"first_byte", "bytes=0-0", 100, RangeAnswer::Part, 0, 0},
                      RangeCase{"from_start", "bytes=0-", 100, RangeAnswer::Part, 0, 99},
                      RangeCase{"middle", "bytes=10-19", 100, RangeAnswer::Part, 10, 19},
                      RangeCase{"last_byte", "bytes=99-99", 100, RangeAnswer::Part, 99, 99},
                      RangeCase{"end_cut_to_size", "bytes=90-1000", 100, RangeAnswer::Part, 90, 99},
                      RangeCase{"suffix", "bytes=-10", 100, RangeAnswer::Part, 90, 99},
                      RangeCase{"suffix_longer_than_file", "bytes=-500", 100, RangeAnswer::Part, 0, 99},
                      RangeCase{"end_at_uint64_max", "bytes=5-18446744073709551615", 100, RangeAnswer::Part, 5, 99},
                      RangeCase{"start_at_size", "bytes=100-", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"start_after_size", "bytes=150-160", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"empty_file", "bytes=0-", 0, RangeAnswer::Unsatisfiable},
                      RangeCase{"suffix_of_empty_file", "bytes=-1", 0, RangeAnswer::Unsatisfiable},
                      RangeCase{"suffix_zero", "bytes=-0", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"reversed", "bytes=20-10", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"two_ranges", "bytes=0-1,5-6", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"two_suffixes", "bytes=-1,-2", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"overflow_start", "bytes=18446744073709551616-", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"overflow_suffix", "bytes=-99999999999999999999999", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"negative_start", "bytes=-5-10", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"plus_sign", "bytes=+5-10", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"blank", "bytes= 0-1", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"hex", "bytes=0x10-", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"no_dash", "bytes=5", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"only_dash", "bytes=-", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"empty_spec", "bytes=", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"empty_header", "", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"other_unit", "items=0-1", 100, RangeAnswer::Unsatisfiable},
                      RangeCase{"nul_inside",
                                "bytes=0-1\0"s
                                "9",
                                100, RangeAnswer::Unsatisfiable},
                      RangeCase{"arabic_digits", "bytes=\xd9\xa1-\xd9\xa2", 100, RangeAnswer::Unsatisfiable}),
    [](const auto& i) { return i.param.name; });

// A raw query string, whether it must parse, and for valid ones the exact decoded parameters,
// which are compared whole with ==.
struct QueryCase {
    std::string name;
    std::string raw;
    bool valid;
    QueryParams expected = {};
};

class ParseQuery : public ::testing::TestWithParam<QueryCase> {};

// A refused query must come back as no value at all, not as a partial set of parameters.
TEST_P(ParseQuery, DecodesOrRefuses) {
    const QueryCase& c = GetParam();
    const auto params = parseQuery(c.raw);
    // ASSERT rather than EXPECT, so that an unexpected nullopt stops the test before *params is
    // dereferenced.
    ASSERT_EQ(params.has_value(), c.valid);
    if (c.valid) {
        EXPECT_EQ(*params, c.expected);
    }
}

// Escapes are decoded before names are compared, so %69d=2 collides with id and is refused as a
// repeat. Percent escapes are read as UTF-8 bytes: %C3%A4 is one character, and invalid or
// overlong sequences are refused. A plus in a value becomes a blank. Upper case, a dot or a
// non-ASCII name is refused, as are empty parts and a trailing ampersand. too_long is "p="
// followed by kMaxQueryBytes letters, so it is longer than kMaxQueryBytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQuery,
    ::testing::Values(QueryCase{"empty", "", true, {}},
                      QueryCase{"two",
                                "start=2026-03-03T14:00:00&end=x",
                                true,
                                {{QStringLiteral("start"), QStringLiteral("2026-03-03T14:00:00")},
                                 {QStringLiteral("end"), QStringLiteral("x")}}},
                      QueryCase{"empty_value", "id=", true, {{QStringLiteral("id"), QString()}}},
                      QueryCase{"plus_is_blank", "user=a+b", true, {{QStringLiteral("user"), QStringLiteral("a b")}}},
                      QueryCase{"escapes", "p=%2F%2e%2E%25", true, {{QStringLiteral("p"), QStringLiteral("/..%")}}},
                      QueryCase{"utf8", "p=%C3%A4%E2%82%AC", true, {{QStringLiteral("p"), QString::fromUtf8("ä€")}}},
                      QueryCase{"repeated_name", "id=1&id=2", false},
                      QueryCase{"repeated_name_escaped", "id=1&%69d=2", false}, QueryCase{"nul", "id=1%00", false},
                      QueryCase{"raw_nul",
                                "id=1\0"s
                                "2",
                                false},
                      QueryCase{"newline", "id=1%0A2", false}, QueryCase{"bad_escape", "id=%zz", false},
                      QueryCase{"cut_escape", "id=%4", false}, QueryCase{"lone_percent", "id=%", false},
                      QueryCase{"invalid_utf8", "id=%C3%28", false},
                      QueryCase{"overlong_utf8_slash", "id=%C0%AF", false}, QueryCase{"no_equals", "id", false},
                      QueryCase{"empty_name", "=1", false}, QueryCase{"empty_part", "a=1&&b=2", false},
                      QueryCase{"trailing_amp", "a=1&", false}, QueryCase{"upper_case_name", "ID=1", false},
                      QueryCase{"name_with_dot", "a.b=1", false}, QueryCase{"unicode_name", "%C3%A4=1", false},
                      QueryCase{"too_many",
                                [] {
                                    // Builds p0=1&p1=1&… with every name distinct, so that only
                                    // the number of parameters can cause the refusal.
                                    std::string s;
                                    // The <= runs the loop kMaxQueryParams + 1 times, one
                                    // parameter over the limit.
                                    for (int i = 0; i <= kMaxQueryParams; ++i)
                                        s += (i ? "&p" : "p") + std::to_string(i) + "=1";
                                    return s;
                                }(),
                                false},
                      QueryCase{"too_long", "p=" + std::string(kMaxQueryBytes, 'a'), false}),
    [](const auto& i) { return i.param.name; });

// Only the first '?' splits the target, and later ones stay in the query. A target with no '?'
// gives an empty query.
TEST(ParseTarget, SplitsAtTheFirstQuestionMark) {
    const Target t = splitTarget("/api/file?id=1?x");
    EXPECT_EQ(t.path, "/api/file");
    EXPECT_EQ(t.query, "id=1?x");
    EXPECT_EQ(splitTarget("/api/status").query, "");
}

// The text to parse, whether it must be accepted, and the milliseconds expected when it is.
struct TimeCase {
    std::string name;
    QString text;
    bool valid;
    int ms = 0;
};

class ParseLocalTime : public ::testing::TestWithParam<TimeCase> {};

// The exact form, yyyy-MM-ddTHH:mm:ss with an optional three-digit fraction, must be met, and the
// local time it names must exist.
TEST_P(ParseLocalTime, OnlyTheExactFormOfATimeThatHappened) {
    const TimeCase& c = GetParam();
    const auto at = parseLocalDateTime(c.text);
    ASSERT_EQ(at.has_value(), c.valid) << c.text.toStdString();
    if (c.valid) {
        // Round trip: the accepted value printed in the same form must equal the input's first 19
        // characters, so the parser may not move or normalise the time. The milliseconds are
        // checked apart, because the printed form has none.
        EXPECT_EQ(at->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")), c.text.left(19));
        EXPECT_EQ(at->time().msec(), c.ms);
        // The result must be in local time, not UTC or an offset.
        EXPECT_EQ(at->timeSpec(), Qt::LocalTime);
    }
}

// Rejected rows cover days and clock values that do not exist (29 February 2026, hour 24, second
// 60), zone or offset suffixes, fractions of other than three digits, a blank for the T, short
// fields, a sign, non-ASCII digits, a NUL, and times before 1970.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLocalTime,
    ::testing::Values(TimeCase{"plain", QStringLiteral("2026-03-03T14:23:10"), true},
                      TimeCase{"millis", QStringLiteral("2026-03-03T14:23:10.250"), true, 250},
                      TimeCase{"leap_day", QStringLiteral("2028-02-29T00:00:00"), true},
                      TimeCase{"last_second", QStringLiteral("2026-12-31T23:59:59.999"), true, 999},
                      // The hour before summer time repeats in autumn; both exist.
                      TimeCase{"autumn_hour", QStringLiteral("2026-10-25T02:30:00"), true},
                      TimeCase{"spring_gap", QStringLiteral("2026-03-29T02:30:00"), false},
                      TimeCase{"no_leap_day", QStringLiteral("2026-02-29T00:00:00"), false},
                      TimeCase{"hour_24", QStringLiteral("2026-03-03T24:00:00"), false},
                      TimeCase{"second_60", QStringLiteral("2026-03-03T14:23:60"), false},
                      TimeCase{"blank_separator", QStringLiteral("2026-03-03 14:23:10"), false},
                      TimeCase{"zone_suffix", QStringLiteral("2026-03-03T14:23:10Z"), false},
                      TimeCase{"offset_suffix", QStringLiteral("2026-03-03T14:23:10+01"), false},
                      TimeCase{"one_digit_ms", QStringLiteral("2026-03-03T14:23:10.5"), false},
                      TimeCase{"four_digit_ms", QStringLiteral("2026-03-03T14:23:10.1234"), false},
                      TimeCase{"short_month", QStringLiteral("2026-3-03T14:23:10"), false},
                      TimeCase{"no_seconds", QStringLiteral("2026-03-03T14:23"), false},
                      TimeCase{"signed_year", QStringLiteral("+026-03-03T14:23:10"), false},
                      TimeCase{"before_1970", QStringLiteral("1969-12-31T23:59:59"), false},
                      TimeCase{"fullwidth_digit", QString::fromUtf8("２026-03-03T14:23:10"), false},
                      TimeCase{"nul", QStringLiteral("2026-03-03T14:23:1") + QChar(0), false},
                      TimeCase{"empty", QString(), false}),
    [](const auto& i) { return i.param.name; });

// parseDate accepts only yyyy-MM-dd with two-digit month and day, and only days on the calendar:
// 30 February and month 13 are refused.
TEST(ParseDate, DaysThatExistOnly) {
    EXPECT_EQ(parseDate(u"2026-03-03"), QDate(2026, 3, 3));
    for (const char16_t* bad :
         {u"2026-02-30", u"2026-13-01", u"2026-3-3", u"20260303", u"2026-03-03T", u"", u"2026/03/03"})
        EXPECT_FALSE(parseDate(bad)) << QString::fromUtf16(bad).toStdString();
}

// The text and the id expected from it, nullopt where the text must be refused.
struct IdCase {
    std::string name;
    QString text;
    std::optional<qint64> id;
};

class ParseEntryId : public ::testing::TestWithParam<IdCase> {};

// Each row supplies both the input and the expected optional, so a refusal is checked as equality
// with nullopt.
TEST_P(ParseEntryId, DigitsOnly) { EXPECT_EQ(parseEntryId(GetParam().text), GetParam().id); }

// Accepted ids are canonical decimals of at most 18 digits. 999999999999999999 passes, while
// 1000000000000000000 is refused although it fits in qint64. Zero alone is accepted, but a leading
// zero, sign, exponent, hex prefix, blank, path characters, NUL or non-ASCII digits are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEntryId,
    ::testing::Values(
        IdCase{"zero", QStringLiteral("0"), 0}, IdCase{"small", QStringLiteral("42"), 42},
        IdCase{"eighteen_digits", QStringLiteral("999999999999999999"), 999999999999999999},
        IdCase{"nineteen_digits", QStringLiteral("1000000000000000000"), std::nullopt},
        IdCase{"overflow", QStringLiteral("99999999999999999999"), std::nullopt},
        IdCase{"negative", QStringLiteral("-1"), std::nullopt}, IdCase{"plus", QStringLiteral("+1"), std::nullopt},
        IdCase{"leading_zero", QStringLiteral("01"), std::nullopt},
        IdCase{"exponent", QStringLiteral("1e3"), std::nullopt}, IdCase{"hex", QStringLiteral("0x1"), std::nullopt},
        IdCase{"empty", QString(), std::nullopt}, IdCase{"dots", QStringLiteral(".."), std::nullopt},
        IdCase{"path", QStringLiteral("../1"), std::nullopt}, IdCase{"slash", QStringLiteral("1/"), std::nullopt},
        IdCase{"blank", QStringLiteral(" 1"), std::nullopt},
        IdCase{"nul", QStringLiteral("1") + QChar(0), std::nullopt},
        IdCase{"arabic_digit", QString::fromUtf8("\xd9\xa1"), std::nullopt},
        IdCase{"fullwidth_digit", QString::fromUtf8("１"), std::nullopt}),
    [](const auto& i) { return i.param.name; });

// A Cookie header and the qv_session value expected from it, nullopt when none must be found.
struct CookieCase {
    std::string name;
    std::string header;
    std::optional<std::string> value;
};

class CookieValue : public ::testing::TestWithParam<CookieCase> {};

// Only a single, exactly named qv_session pair yields a value. Anything ambiguous yields none.
TEST_P(CookieValue, FindsOnlyAnUnambiguousCookie) {
    const auto v = cookieValue(GetParam().header, "qv_session");
    // Whatever string type *v has is copied into a std::string, so the result compares directly
    // with the row's optional.
    EXPECT_EQ(v ? std::optional<std::string>(*v) : std::nullopt, GetParam().value);
}

// Pairs are split at ';' with or without a following blank, and the name must match whole, so
// xqv_session does not count. A name without '=' is not a cookie, and an empty value is found as
// "". A second qv_session gives nullopt rather than either value.
INSTANTIATE_TEST_SUITE_P(Cases, CookieValue,
                         ::testing::Values(CookieCase{"alone", "qv_session=abc", "abc"},
                                           CookieCase{"among_others", "a=b; qv_session=abc; c=d", "abc"},
                                           CookieCase{"no_blank", "a=b;qv_session=abc", "abc"},
                                           CookieCase{"empty_value", "qv_session=", ""},
                                           CookieCase{"twice", "qv_session=abc; qv_session=def", std::nullopt},
                                           CookieCase{"absent", "a=b", std::nullopt},
                                           CookieCase{"longer_name", "xqv_session=abc", std::nullopt},
                                           CookieCase{"name_only", "qv_session", std::nullopt},
                                           CookieCase{"empty_header", "", std::nullopt}),
                         [](const auto& i) { return i.param.name; });

// Formats are matched regardless of case, so FLAC is audio/flac. Opus is served as audio/ogg. An
// unknown or empty format falls back to application/octet-stream.
TEST(ContentType, ByFormatAnyCase) {
    EXPECT_STREQ(contentTypeOf(QStringLiteral("mp3")), "audio/mpeg");
    EXPECT_STREQ(contentTypeOf(QStringLiteral("FLAC")), "audio/flac");
    EXPECT_STREQ(contentTypeOf(QStringLiteral("opus")), "audio/ogg");
    EXPECT_STREQ(contentTypeOf(QStringLiteral("exe")), "application/octet-stream");
    EXPECT_STREQ(contentTypeOf(QString()), "application/octet-stream");
}

}  // namespace

// Encoder command lines as text: building, reading back, placeholders and word splitting.

#include <gtest/gtest.h>

#include <QLocale>
#include <clocale>
#include <tuple>

#include "qv_formats.h"
#include "qv_settings.h"

namespace {

using qv::formats::fillCommandLineText;
using qv::formats::fillPlaceholders;
using qv::formats::sampleRateKHz;
using qv::formats::splitCommandLine;

// Format indices 0 to 4 build the lame, oggenc, ffmpeg, flac and opusenc templates in that order.
// lame takes its rate as %SR and the others take %SRh. ::s marks where the output file goes.
TEST(FormatsBuild, ExamplesAndDefault) {
    EXPECT_EQ(BuildEncoderCommandLine(0, 64, 1), QStringLiteral("lame -r -s %SR -b 64 -a -m m - ::s"));
    // The expected text has two spaces after "48k"; the AAC table below matches its tails from the
    // second of them.
    EXPECT_EQ(BuildEncoderCommandLine(2, 48, 2),
              QStringLiteral("ffmpeg -loglevel -8 -f s16le -ac 2 -ar %SRh -i pipe: -f adts -b:a 48k  -c:a "
                             "libfdk_aac -profile:a aac_he_v2 ::s"));
    // Mono Opus still declares --raw-chan=2 and lets opusenc downmix, which matches inputChannels
    // giving 2 for format 4.
    EXPECT_EQ(BuildEncoderCommandLine(4, 32, 1),
              QStringLiteral("opusenc --downmix-mono --framesize 60 --bitrate 32 --raw --raw-bits=16 "
                             "--raw-rate=%SRh --raw-chan=2 --ignorelength --raw-endianness 0 - ::s"));
    EXPECT_EQ(BuildEncoderCommandLine(1, 96, 1),
              QStringLiteral("oggenc -Q --raw --raw-rate=%SRh --raw-chan=2 --raw-bits=16 --downmix -b 96 - -o ::s"));
    // The FLAC line carries no bitrate, so 320 leaves no trace in it.
    EXPECT_EQ(BuildEncoderCommandLine(3, 320, 2),
              QStringLiteral("flac -s -f --channels=2 --bps=16 --sample-rate=%SRh --force-raw-format "
                             "--sign=signed --endian=little -o ::s -"));
    // The default settings start with MP3 at 64 kbps mono.
    EXPECT_EQ(TLoggerIni().curencprs, BuildEncoderCommandLine(0, 64, 1));
    // Any index outside 0 to 4, above or below, builds an empty line.
    EXPECT_TRUE(BuildEncoderCommandLine(5, 64, 1).isEmpty());
    EXPECT_TRUE(BuildEncoderCommandLine(-1, 64, 1).isEmpty());
}

// AAC options by bitrate and channels: the text after "-b:a <B>k ".
class FormatsAacOptions : public ::testing::TestWithParam<std::tuple<int, int, const char*>> {};

// Only the text after the first "-b:a <B>k " is compared, so each row pins down which AAC encoder
// and profile that bitrate and channel count get.
TEST_P(FormatsAacOptions, Tail) {
    const auto [bitrate, channels, tail] = GetParam();
    const QString cl = BuildEncoderCommandLine(fmtAACPlus, bitrate, channels);
    const QString head = QStringLiteral("-b:a %1k ").arg(bitrate);
    ASSERT_TRUE(cl.contains(head)) << cl.toStdString();
    EXPECT_EQ(cl.mid(cl.indexOf(head) + head.size()).toStdString(), tail);
}

// The rows are sample points: 128 and 320 kbps use ffmpeg's aac. Below that, libfdk_aac is used,
// with a cutoff of 18000 at 80 to 112 kbps and HE from 96 down. Stereo at 56 and 10 uses HE v2,
// while mono at 56 stays HE.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatsAacOptions,
    ::testing::Values(std::make_tuple(128, 1, " -c:a aac ::s"), std::make_tuple(320, 2, " -c:a aac ::s"),
                      std::make_tuple(112, 2, " -c:a libfdk_aac -cutoff 18000 ::s"),
                      std::make_tuple(96, 1, " -c:a libfdk_aac -cutoff 18000 -profile:a aac_he ::s"),
                      std::make_tuple(80, 2, " -c:a libfdk_aac -cutoff 18000 -profile:a aac_he ::s"),
                      std::make_tuple(64, 2, " -c:a libfdk_aac -profile:a aac_he ::s"),
                      std::make_tuple(56, 2, " -c:a libfdk_aac -profile:a aac_he_v2 ::s"),
                      std::make_tuple(56, 1, " -c:a libfdk_aac -profile:a aac_he ::s"),
                      std::make_tuple(10, 2, " -c:a libfdk_aac -profile:a aac_he_v2 ::s")));

// Every choice of the settings window reads back as itself (FLAC has no bitrate: 64).
class FormatsRoundTrip : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

// FLAC reads back 64 kbps whatever was asked, and its friendly name has no bitrate, only the
// format and "Mono" or "Stereo".
TEST_P(FormatsRoundTrip, BuildThenParse) {
    const auto [format, bitrate, channels] = GetParam();
    const QString cl = BuildEncoderCommandLine(format, bitrate, channels);
    TCodecParams p;
    const QString ext = qv::formats::parseCommandLine(cl, p);
    EXPECT_EQ(p.FormatIdx, format) << cl.toStdString();
    EXPECT_EQ(p.Bitrate, format == 3 ? 64 : bitrate) << cl.toStdString();
    EXPECT_EQ(p.Channels, channels) << cl.toStdString();
    EXPECT_EQ(ext, FormatExtensions[format]);
    const QString chName = channels == 1 ? QStringLiteral("Mono") : QStringLiteral("Stereo");
    const QString friendly = format == 3
                                 ? FormatNames[format] + QLatin1Char(' ') + chName
                                 : QStringLiteral("%1 %2 kbps %3").arg(FormatNames[format]).arg(bitrate).arg(chName);
    EXPECT_EQ(p.FriendlyName, friendly);
}

// Combine yields kFormatCount times the number of kBitrates times 2 cases.
INSTANTIATE_TEST_SUITE_P(AllChoices, FormatsRoundTrip,
                         ::testing::Combine(::testing::Range(0, kFormatCount),
                                            ::testing::ValuesIn(qv::formats::kBitrates), ::testing::Values(1, 2)));

struct ParseCase {
    const char* line;
    int format, bitrate, channels;
    const char* friendly;
    // When the line is not recognised, the other fields hold the fallback 0, 0 and 1.
    const char* ext;  // "" = not recognised
};

class FormatsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FormatsParse, Reads) {
    const ParseCase& c = GetParam();
    TCodecParams p;
    const QString ext = qv::formats::parseCommandLine(QString::fromUtf8(c.line), p);
    EXPECT_EQ(p.FormatIdx, c.format);
    EXPECT_EQ(p.Bitrate, c.bitrate);
    EXPECT_EQ(p.Channels, c.channels);
    EXPECT_EQ(p.FriendlyName.toStdString(), c.friendly);
    EXPECT_EQ(ext.toStdString(), c.ext);
}

// Program words match in any case, with or without ".exe", and "oggenc2.exe" also counts. oggenc
// without --downmix reads as stereo. Missing keys fall back to 60 kbps for OGG and 64 kbps for
// AAC. "-b 1024" reads as 102. A program given with a folder ("/usr/bin/lame") is not recognised.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatsParse,
    ::testing::Values(
        // Windows program words from an old settings file.
        ParseCase{"lame.exe -r -s %SR -b 64 -a -m m - ::s", 0, 64, 1, "MP3 64 kbps Mono", "mp3"},
        ParseCase{"LAME.EXE -R -S %SR -B 128 -A -M S - ::s", 0, 128, 2, "MP3 128 kbps Stereo", "mp3"},
        ParseCase{"oggenc2.exe -Q --raw --raw-rate=%SRh --raw-chan=2 --raw-bits=16 -b 96 - -o ::s", 1, 96, 2,
                  "OGG 96 kbps Stereo", "ogg"},
        ParseCase{"ffmpeg.exe -loglevel -8 -f s16le -ac 1 -ar %SRh -i pipe: -f adts -b:a 128k  -c:a aac ::s", 2, 128, 1,
                  "AAC+ 128 kbps Mono", "aac"},
        ParseCase{"flac.exe -s -f --channels=1 --bps=16 --sample-rate=%SRh --force-raw-format --sign=signed "
                  "--endian=little -o ::s -",
                  3, 64, 1, "FLAC Mono", "flac"},
        ParseCase{"opusenc.exe --downmix-mono  --bitrate 64 --raw --raw-bits=16 --raw-rate=%SRh --raw-chan=2 "
                  "--ignorelength --raw-endianness 0 - ::s",
                  4, 64, 1, "OPUS 64 kbps Mono", "opus"},
        // Hand-edited lines: missing keys take the defaults, four digits are cut to three,
        // --raw-chan=1 also means mono.
        ParseCase{"oggenc -Q --raw - -o ::s", 1, 60, 2, "OGG 60 kbps Stereo", "ogg"},
        ParseCase{"ffmpeg -f s16le -i pipe: ::s", 2, 64, 2, "AAC+ 64 kbps Stereo", "aac"},
        ParseCase{"lame -r -b 1024 -m s - ::s", 0, 102, 2, "MP3 102 kbps Stereo", "mp3"},
        ParseCase{"opusenc --bitrate 96 --raw --raw-chan=1 - ::s", 4, 96, 1, "OPUS 96 kbps Mono", "opus"},
        // Not one of ours: started anyway, described as MP3 0 kbps Mono.
        ParseCase{"sox -t raw - ::s", 0, 0, 1, "MP3 0 kbps Mono", ""}, ParseCase{"", 0, 0, 1, "MP3 0 kbps Mono", ""},
        ParseCase{"/usr/bin/lame -b 64 - ::s", 0, 0, 1, "MP3 0 kbps Mono", ""}));

// ParseEncoderCommandLine writes the extension into the TLoggerIni it is given only for a
// recognised line. An unrecognised line keeps the earlier "opus" there, yet still returns the MP3
// 0 kbps Mono fallback.
TEST(FormatsParse, SetsExtensionOnlyWhenRecognised) {
    TLoggerIni ini;
    ini.curencext = QStringLiteral("mp3");

    TCodecParams p;
    ParseEncoderCommandLine(BuildEncoderCommandLine(fmtOPUS, 64, 2), p, &ini);
    EXPECT_EQ(ini.curencext, QStringLiteral("opus"));
    EXPECT_EQ(p.FriendlyName, QStringLiteral("OPUS 64 kbps Stereo"));

    const TCodecParams q = ParseEncoderCommandLine(QStringLiteral("cat > ::s"), &ini);
    EXPECT_EQ(ini.curencext, QStringLiteral("opus"));
    EXPECT_EQ(q.FriendlyName, QStringLiteral("MP3 0 kbps Mono"));
}

// inputChannels is what the encoder receives on standard input. Stereo always gets 2. Mono gets 1
// only for formats 2 and 3; the other encoders get 2 and downmix with -a, --downmix or
// --downmix-mono as their built lines say.
TEST(FormatsInput, ChannelsFedToTheEncoder) {
    for (int f = 0; f < kFormatCount; ++f) {
        EXPECT_EQ(qv::formats::inputChannels({QString(), f, 64, 2}), 2) << f;
        EXPECT_EQ(qv::formats::inputChannels({QString(), f, 64, 1}), f == 2 || f == 3 ? 1 : 2) << f;
    }
}

class FormatsSampleRate : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

// sampleRateKHz is the rate in Hz divided by 1000 with every digit kept and at least one decimal:
// 22050 gives "22.05", not "22.1", and 8000 gives "8.0". %SR takes that text, while %SRh takes the
// plain Hz number.
TEST_P(FormatsSampleRate, ExactKilohertz) {
    const auto [hz, khz] = GetParam();
    EXPECT_EQ(sampleRateKHz(hz).toStdString(), khz);
    // %SRh first: "%SRh" must never turn into the kHz value followed by "h".
    EXPECT_EQ(fillPlaceholders(QStringLiteral("-s %SR --rate=%SRh"), QString(), hz),
              QStringLiteral("-s %1 --rate=%2").arg(QString::fromLatin1(khz)).arg(hz));
}

INSTANTIATE_TEST_SUITE_P(Rates, FormatsSampleRate,
                         ::testing::Values(std::make_tuple(8000, "8.0"), std::make_tuple(11025, "11.025"),
                                           std::make_tuple(12000, "12.0"), std::make_tuple(16000, "16.0"),
                                           std::make_tuple(22050, "22.05"), std::make_tuple(24000, "24.0"),
                                           std::make_tuple(32000, "32.0"), std::make_tuple(44100, "44.1"),
                                           std::make_tuple(48000, "48.0"), std::make_tuple(88200, "88.2"),
                                           std::make_tuple(7350, "7.35"), std::make_tuple(0, "0.0")));

// Both the Qt default and the C numeric locale are set to German, where the decimal separator is a
// comma, yet the point must stay. The EXPECTs do not abort the test, so the restoring lines at the
// end always run.
TEST(FormatsSampleRate, PointWhateverTheLocale) {
    const QLocale savedQt;
    const std::string savedC = std::setlocale(LC_NUMERIC, nullptr);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may not be installed; the Qt default is enough then
    EXPECT_EQ(sampleRateKHz(44100), QStringLiteral("44.1"));
    // fillCommandLineText wraps the ::s file name in double quotes; fillPlaceholders, at 259,
    // inserts it bare.
    EXPECT_EQ(fillCommandLineText(QStringLiteral("lame -s %SR ::s"), QStringLiteral("/r/a.mp3"), 22050),
              QStringLiteral("lame -s 22.05 \"/r/a.mp3\""));
    QLocale::setDefault(savedQt);
    std::setlocale(LC_NUMERIC, savedC.c_str());
}

TEST(FormatsFill, DefaultLineAt22050) {
    EXPECT_EQ(fillCommandLineText(BuildEncoderCommandLine(fmtMP3, 64, 1), QStringLiteral("/rec/Log/a.mp3"), 22050),
              QStringLiteral("lame -r -s 22.05 -b 64 -a -m m - \"/rec/Log/a.mp3\""));
}

// Placeholders are replaced in a single pass, so text taken from the path is never scanned again.
// Only the upper-case spellings are placeholders.
TEST(FormatsFill, InsertedTextIsNotFilledAgain) {
    // A file name that itself contains placeholder text keeps it.
    const QString path = QStringLiteral("/rec/%SR %SRh ::s.ogg");
    EXPECT_EQ(fillPlaceholders(QStringLiteral("-o ::s --rate=%SRh"), path, 44100),
              QStringLiteral("-o /rec/%SR %SRh ::s.ogg --rate=44100"));
    // Upper-case only, like the templates.
    EXPECT_EQ(fillPlaceholders(QStringLiteral("%sr %srh ::S"), path, 44100), QStringLiteral("%sr %srh ::S"));
}

// One splitting expectation: the input line and the words it must give, in order.
struct SplitCase {
    const char* line;
    std::vector<const char*> words;
};

class FormatsSplit : public ::testing::TestWithParam<SplitCase> {};

// Spaces, tabs and newlines separate words. Double quotes group text and join with text next to
// them, so x"y z"w gives xy zw, and "" gives an empty word. A backslash escapes only a double
// quote or another backslash and stays literal before anything else, inside quotes or out. Outside
// quotes, \" gives a literal quote that opens no quoted run.
TEST_P(FormatsSplit, LikeAShell) {
    std::vector<QString> words;
    ASSERT_TRUE(splitCommandLine(QString::fromUtf8(GetParam().line), words));
    std::vector<std::string> got;
    for (const QString& w : words) got.push_back(w.toStdString());
    const std::vector<std::string> want(GetParam().words.begin(), GetParam().words.end());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FormatsSplit,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" \t ", {}}, SplitCase{"a  b\tc\n", {"a", "b", "c"}},
                      SplitCase{"  a \"b  c\"  ", {"a", "b  c"}}, SplitCase{"a \"\" b", {"a", "", "b"}},
                      SplitCase{"x\"y z\"w", {"xy zw"}}, SplitCase{"--out=\"::s\"", {"--out=::s"}},
                      SplitCase{R"("say \"hi\" now")", {R"(say "hi" now)"}},
                      SplitCase{R"("a\\b" c\\d)", {R"(a\b)", R"(c\d)"}},
                      SplitCase{R"(a\b "c\d" \x)", {R"(a\b)", R"(c\d)", R"(\x)"}},
                      SplitCase{R"(\"a b\")", {R"("a)", R"(b")"}},
                      // Nothing else is special: no single quotes, no substitution, no operators.
                      SplitCase{"'a b' $(rm -rf x); `id` | y & z > w",
                                {"'a", "b'", "$(rm", "-rf", "x);", "`id`", "|", "y", "&", "z", ">", "w"}}));

// An open quote makes splitting return false and leaves the vector empty, even of the words it
// held before. A backslash before the last quote escapes it, so "a\" is also unterminated.
TEST(FormatsSplit, UnterminatedQuoteFails) {
    std::vector<QString> words{QStringLiteral("stale")};
    EXPECT_FALSE(splitCommandLine(QStringLiteral("lame -o \"a b"), words));
    EXPECT_TRUE(words.empty());
    EXPECT_FALSE(splitCommandLine(QStringLiteral(R"(lame "a\")"), words));
}

}  // namespace

// Encoder argument vectors: program lookup, file names that must stay one argument, and the AAC
// fallback for an ffmpeg without libfdk_aac.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>

#include "qv_formats.h"
#include "qv_settings.h"
#include "support/event_sink.h"

namespace {

using qv::formats::EncoderCommand;

// A private ProgramDir (with an empty Plugins folder) and PATH for one test.
class FormatsPrograms : public ::testing::Test {
protected:
    // Each test gets its own program folder under the temporary directory, with an empty Plugins
    // subfolder, and the current PATH is saved so a test may replace it. The encoder probe cache
    // is cleared so an encoder list probed in an earlier test, from a real or scripted ffmpeg,
    // cannot decide this one.
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        savedPath_ = qgetenv("PATH");
        ProgramDir = tmp_.path() + QStringLiteral("/prog/");
        ASSERT_TRUE(QDir().mkpath(ProgramDir + QStringLiteral("Plugins")));
        qv::formats::resetEncoderProbeCache();
    }
    // PATH is put back, any event receiver a test connected with this fixture as its key is
    // dropped, and the probe cache is cleared again so the next test probes afresh.
    void TearDown() override {
        qputenv("PATH", savedPath_);
        qv::events::disconnectReceiver(this);
        qv::formats::resetEncoderProbeCache();
    }

    // The Plugins folder of this test's program folder, ending in a slash so a program name can be
    // appended directly.
    QString plugins() const { return ProgramDir + QStringLiteral("Plugins/"); }

    // The lookups with this test's program folder.
    QString findEncoderProgram(const QString& programWord) const {
        return qv::formats::findEncoderProgram(programWord, ProgramDir);
    }
    EncoderCommand prepareEncoderCommand(const QString& commandLine, const QString& outputPath,
                                         int sampleRateHz) const {
        return qv::formats::prepareEncoderCommand(commandLine, outputPath, sampleRateHz, ProgramDir);
    }

    // A shell script standing in for a program; executable unless told otherwise.
    static QString writeScript(const QString& path, const QByteArray& body, bool executable = true) {
        // Parent folders are created first, so scripts can go into folders such as a/ or b/ that
        // do not exist yet; Truncate lets a test rewrite the same path, as
        // PluginsFolderComesBeforePath does to take away the execute bit.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("#!/bin/sh\n" + body);
        f.close();
        // Only owner bits are set, after the file is closed; with executable false the file stays
        // readable but cannot be run, which the lookup treats as no program at all.
        QFile::Permissions perm = QFile::ReadOwner | QFile::WriteOwner;
        if (executable) perm |= QFile::ExeOwner;
        f.setPermissions(perm);
        return path;
    }

    // Splits with the library's own splitter and fails the test if the line does not split, then
    // converts to std::string so the words compare directly with EncoderCommand::argv.
    static std::vector<std::string> split(const QString& line) {
        std::vector<QString> words;
        EXPECT_TRUE(qv::formats::splitCommandLine(line, words));
        std::vector<std::string> out;
        for (const QString& w : words) out.push_back(w.toStdString());
        return out;
    }

    // True only when word is a whole element of argv; the same text inside a longer argument does
    // not count.
    static bool has(const std::vector<std::string>& argv, const char* word) {
        return std::find(argv.begin(), argv.end(), word) != argv.end();
    }

    QTemporaryDir tmp_;
    QString ProgramDir;
    QByteArray savedPath_;
};

// Needs a real lame on PATH. The lookup returns that one until a script of the same name sits in
// Plugins; from then on the Plugins copy wins, and a ".exe" suffix in any letter case is ignored
// when matching.
TEST_F(FormatsPrograms, PluginsFolderComesBeforePath) {
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("lame"));
    ASSERT_FALSE(onPath.isEmpty()) << "lame must be installed";
    EXPECT_EQ(findEncoderProgram(QStringLiteral("lame")), onPath);

    const QString mine = writeScript(plugins() + QStringLiteral("lame"), "exit 0\n");
    EXPECT_EQ(findEncoderProgram(QStringLiteral("lame")), mine);
    EXPECT_EQ(findEncoderProgram(QStringLiteral("lame.exe")), mine);
    EXPECT_EQ(findEncoderProgram(QStringLiteral("LAME.EXE")), mine);

    // prepareEncoderCommand resolves the MP3 template's program word through the same lookup, so
    // argv[0] is the full path of the Plugins script rather than the bare word.
    const EncoderCommand cmd =
        prepareEncoderCommand(BuildEncoderCommandLine(fmtMP3, 64, 1), QStringLiteral("/r/a.mp3"), 44100);
    ASSERT_FALSE(cmd.argv.empty()) << cmd.error.toStdString();
    EXPECT_EQ(cmd.argv[0], mine.toStdString());

    // Not executable: not a candidate.
    writeScript(mine, "exit 0\n", false);
    EXPECT_EQ(findEncoderProgram(QStringLiteral("lame")), onPath);
}

// PATH is set to a then b. With qvenc only in b it is found there; once a holds one too, a wins
// because it comes first; a copy in Plugins beats both PATH entries.
TEST_F(FormatsPrograms, PathInOrder) {
    const QString a = tmp_.path() + QStringLiteral("/a/");
    const QString b = tmp_.path() + QStringLiteral("/b/");
    writeScript(b + QStringLiteral("qvenc"), "exit 0\n");
    qputenv("PATH", (a + QLatin1Char(':') + b).toLocal8Bit());
    EXPECT_EQ(findEncoderProgram(QStringLiteral("qvenc.exe")), b + QStringLiteral("qvenc"));
    writeScript(a + QStringLiteral("qvenc"), "exit 0\n");
    EXPECT_EQ(findEncoderProgram(QStringLiteral("qvenc")), a + QStringLiteral("qvenc"));
    writeScript(plugins() + QStringLiteral("qvenc"), "exit 0\n");
    EXPECT_EQ(findEncoderProgram(QStringLiteral("qvenc")), plugins() + QStringLiteral("qvenc"));

    // A folder of the same name is not a program; a word with "/" is a path.
    QDir().mkpath(plugins() + QStringLiteral("dironly"));
    // A folder with the program's name does not count as a program, so nothing is found.
    EXPECT_TRUE(findEncoderProgram(QStringLiteral("dironly")).isEmpty());
    // A word containing "/" is taken as a path and checked as given, without any search: an
    // existing file is returned unchanged, a missing one gives an empty result.
    EXPECT_EQ(findEncoderProgram(a + QStringLiteral("qvenc")), a + QStringLiteral("qvenc"));
    EXPECT_TRUE(findEncoderProgram(a + QStringLiteral("missing")).isEmpty());
}

// The program word oggenc2.exe finds an installed oggenc on PATH when Plugins has no match, but a
// Plugins file named oggenc2 is taken first.
TEST_F(FormatsPrograms, WindowsOggenc2FindsOggenc) {
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("oggenc"));
    ASSERT_FALSE(onPath.isEmpty()) << "oggenc must be installed";
    EXPECT_EQ(findEncoderProgram(QStringLiteral("oggenc2.exe")), onPath);
    const QString mine = writeScript(plugins() + QStringLiteral("oggenc2"), "exit 0\n");
    EXPECT_EQ(findEncoderProgram(QStringLiteral("oggenc2.exe")), mine);
}

// Three ways to fail: a program that cannot be found, whose word must appear in the error; an
// unbalanced quote that stops the split; and a line of blanks with no program word. Each gives an
// empty argv and a non-empty error, so callers can check argv alone.
TEST_F(FormatsPrograms, FailuresAreReported) {
    EncoderCommand cmd =
        prepareEncoderCommand(QStringLiteral("no-such-encoder-qv -o ::s"), QStringLiteral("/r/a"), 44100);
    EXPECT_TRUE(cmd.argv.empty());
    EXPECT_TRUE(cmd.error.contains(QStringLiteral("no-such-encoder-qv"))) << cmd.error.toStdString();

    cmd = prepareEncoderCommand(QStringLiteral("lame \"-o ::s"), QStringLiteral("/r/a"), 44100);
    EXPECT_TRUE(cmd.argv.empty());
    EXPECT_FALSE(cmd.error.isEmpty());

    cmd = prepareEncoderCommand(QStringLiteral("   "), QStringLiteral("/r/a"), 44100);
    EXPECT_TRUE(cmd.argv.empty());
    EXPECT_FALSE(cmd.error.isEmpty());
}

// File names that a shell would split, expand or run: each stays exactly one argument, and the
// text form splits back into the same words.
class FormatsHostileNames : public FormatsPrograms, public ::testing::WithParamInterface<const char*> {};

// Every format's template is filled with each awkward name. A name starting with '-' is expected
// as "./" plus the name, so an encoder cannot read it as an option: "-o --help.mp3" becomes "./-o
// --help.mp3".
TEST_P(FormatsHostileNames, OneArgument) {
    const QString name = QString::fromUtf8(GetParam());
    const QString expected = name.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + name : name;
    for (int f = 0; f < kFormatCount; ++f) {
        // 128 kbit/s: ffmpeg's own AAC, so the words are the template's on every machine.
        const QString line = BuildEncoderCommandLine(f, 128, 2);
        const EncoderCommand cmd = prepareEncoderCommand(line, name, 44100);
        ASSERT_FALSE(cmd.argv.empty()) << cmd.error.toStdString();

        // Same words as the template, with ::s replaced by the name and nothing else moved.
        std::vector<std::string> want = split(qv::formats::fillPlaceholders(line, QStringLiteral("@PATH@"), 44100));
        std::replace(want.begin(), want.end(), std::string("@PATH@"), expected.toStdString());
        std::vector<std::string> got = cmd.argv;
        // The real command carries the resolved program path where the template has its bare word,
        // so the first word is copied over before comparing.
        got[0] = want[0];
        EXPECT_EQ(got, want) << line.toStdString();
        // The name appears exactly once: it was neither split nor repeated elsewhere in the
        // command.
        EXPECT_EQ(std::count(got.begin(), got.end(), expected.toStdString()), 1);

        // The text form gets the already prefixed name; splitting its quoted result must give back
        // the same words as the argv path.
        std::vector<std::string> fromText = split(qv::formats::fillCommandLineText(line, expected, 44100));
        fromText[0] = want[0];
        EXPECT_EQ(fromText, want);
    }
}

// The names carry blanks, double and single quotes, command substitution, a semicolon, backticks,
// backslashes, a tab, redirection characters, a leading dash and non-ASCII letters; "%SR %SRh ::s"
// checks that placeholders inside the name are not expanded a second time.
INSTANTIATE_TEST_SUITE_P(Names, FormatsHostileNames,
                         ::testing::Values("/rec/with space/a b.mp3", "/rec/\"quoted\" name.mp3",
                                           "/rec/$(touch /tmp/qv-pwned).mp3", "/rec/a; rm -rf ~.mp3", "/rec/`id` x.mp3",
                                           "/rec/back\\slash\\\" x.mp3", "/rec/it's 'single'.mp3",
                                           "/rec/tab\there & | > x.mp3", "-o --help.mp3", "/rec/%SR %SRh ::s.mp3",
                                           "/rec/ünï €.mp3"));

// Placeholders are filled inside a quoted word and as part of a word: ::s in "--out=::s" keeps the
// blank of "a b.x" inside one argument, %SRh gives the rate in Hz and %SR in kHz, so 22050 becomes
// "22050" and "22.05".
TEST_F(FormatsPrograms, PlaceholderInsideAQuotedWord) {
    writeScript(plugins() + QStringLiteral("qvenc"), "exit 0\n");
    const EncoderCommand cmd = prepareEncoderCommand(QStringLiteral("qvenc \"--out=::s\" --rate=%SRh -s %SR"),
                                                     QStringLiteral("/r/a b.x"), 22050);
    ASSERT_FALSE(cmd.argv.empty()) << cmd.error.toStdString();
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{QString(plugins() + QStringLiteral("qvenc")).toStdString(),
                                                  "--out=/r/a b.x", "--rate=22050", "-s", "22.05"}));
}

// Debian's ffmpeg has no libfdk_aac: the line falls back to AAC-LC, said once.
TEST_F(FormatsPrograms, AacFallbackWithInstalledFfmpeg) {
    // Needs an installed ffmpeg whose encoder list includes its own aac; if it also lists
    // libfdk_aac there is nothing to fall back from, so the test is skipped.
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    ASSERT_FALSE(ffmpeg.isEmpty()) << "ffmpeg must be installed";
    bool ok = false;
    const std::vector<QString> encoders = qv::formats::ffmpegAudioEncoders(ffmpeg, &ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(std::find(encoders.begin(), encoders.end(), QStringLiteral("aac")), encoders.end());
    if (std::find(encoders.begin(), encoders.end(), QStringLiteral("libfdk_aac")) != encoders.end())
        GTEST_SKIP() << "this ffmpeg has libfdk_aac";

    std::vector<QString> notes;
    // Every event message is kept, so the count afterwards shows how often the fallback was
    // announced across several commands.
    qv::events::connectReceiver(this, [&notes](const QString& s) { notes.push_back(s); });

    // At each of three low bitrates the AAC template is rewritten to exactly this argv: raw 16-bit
    // stereo from the pipe at 44100 Hz, ADTS out, the requested bitrate in kbit/s (80 gives "80k")
    // and ffmpeg's aac encoder.
    for (int bitrate : {48, 80, 112}) {
        const EncoderCommand cmd =
            prepareEncoderCommand(BuildEncoderCommandLine(fmtAACPlus, bitrate, 2), QStringLiteral("/r/a.aac"), 44100);
        ASSERT_FALSE(cmd.argv.empty()) << cmd.error.toStdString();
        EXPECT_TRUE(cmd.aacFallback);
        const std::vector<std::string> want = {ffmpeg.toStdString(),
                                               "-loglevel",
                                               "-8",
                                               "-f",
                                               "s16le",
                                               "-ac",
                                               "2",
                                               "-ar",
                                               "44100",
                                               "-i",
                                               "pipe:",
                                               "-f",
                                               "adts",
                                               "-b:a",
                                               std::to_string(bitrate) + "k",
                                               "-c:a",
                                               "aac",
                                               "/r/a.aac"};
        EXPECT_EQ(cmd.argv, want);
    }
    // One note for three commands, so it is not repeated per command; it names both libfdk_aac and
    // AAC-LC and is not worded as an error.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].contains(QStringLiteral("libfdk_aac"))) << notes[0].toStdString();
    EXPECT_TRUE(notes[0].contains(QStringLiteral("AAC-LC"))) << notes[0].toStdString();
    EXPECT_FALSE(notes[0].contains(QStringLiteral("error"), Qt::CaseInsensitive));

    // ffmpeg's own encoder needs no fallback.
    const EncoderCommand own =
        prepareEncoderCommand(BuildEncoderCommandLine(fmtAACPlus, 128, 1), QStringLiteral("/r/a.aac"), 44100);
    EXPECT_FALSE(own.aacFallback);
    EXPECT_TRUE(has(own.argv, "aac"));
    EXPECT_EQ(notes.size(), 1u);
}

TEST_F(FormatsPrograms, NoFallbackWhenFfmpegHasLibfdk) {
    // A scripted ffmpeg answers only "-hide_banner -encoders" and exits 1 for anything else; its
    // list names libfdk_aac among the audio encoders next to a video line. With libfdk_aac present
    // the template is kept as written: libfdk_aac, -cutoff and aac_he stay, with no fallback and
    // no note.
    writeScript(plugins() + QStringLiteral("ffmpeg"),
                "[ \"$1\" = -hide_banner ] && [ \"$2\" = -encoders ] || exit 1\n"
                "echo 'Encoders:'\necho ' A..... = Audio'\necho ' ------'\n"
                "echo ' A....D aac                  AAC (Advanced Audio Coding)'\n"
                "echo ' A..... libfdk_aac           Fraunhofer FDK AAC (codec aac)'\n"
                "echo ' V....D libx264              H.264'\n");
    int notes = 0;
    qv::events::connectReceiver(this, [&notes](const QString&) { ++notes; });
    const QString line = BuildEncoderCommandLine(fmtAACPlus, 80, 2);
    const EncoderCommand cmd = prepareEncoderCommand(line, QStringLiteral("/r/a.aac"), 44100);
    ASSERT_FALSE(cmd.argv.empty()) << cmd.error.toStdString();
    EXPECT_EQ(cmd.argv[0], QString(plugins() + QStringLiteral("ffmpeg")).toStdString());
    EXPECT_FALSE(cmd.aacFallback);
    EXPECT_TRUE(has(cmd.argv, "libfdk_aac"));
    EXPECT_TRUE(has(cmd.argv, "-cutoff"));
    EXPECT_TRUE(has(cmd.argv, "aac_he"));
    EXPECT_EQ(notes, 0);
}

TEST_F(FormatsPrograms, FfmpegThatCannotTellIsLeftAlone) {
    // A scripted ffmpeg that always fails: probing gives an empty list with ok false. An unknown
    // answer is not taken to mean libfdk_aac is missing, so the command keeps libfdk_aac and no
    // fallback is flagged.
    writeScript(plugins() + QStringLiteral("ffmpeg"), "echo broken >&2\nexit 1\n");
    bool ok = true;
    EXPECT_TRUE(qv::formats::ffmpegAudioEncoders(plugins() + QStringLiteral("ffmpeg"), &ok).empty());
    EXPECT_FALSE(ok);
    const EncoderCommand cmd =
        prepareEncoderCommand(BuildEncoderCommandLine(fmtAACPlus, 48, 2), QStringLiteral("/r/a.aac"), 44100);
    ASSERT_FALSE(cmd.argv.empty());
    EXPECT_FALSE(cmd.aacFallback);
    EXPECT_TRUE(has(cmd.argv, "libfdk_aac"));
}

// applyAacFallback on its own: libfdk_aac after -acodec becomes aac, the -profile:a aac_low pair
// stays, the -cutoff 15000 pair is removed and unrelated options such as -metadata keep their
// place. Skipped unless probing worked and libfdk_aac is absent.
TEST_F(FormatsPrograms, FallbackKeepsLowComplexityProfileAndOtherOptions) {
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    ASSERT_FALSE(ffmpeg.isEmpty());
    bool ok = false;
    const auto encoders = qv::formats::ffmpegAudioEncoders(ffmpeg, &ok);
    if (!ok || std::find(encoders.begin(), encoders.end(), QStringLiteral("libfdk_aac")) != encoders.end())
        GTEST_SKIP() << "needs an ffmpeg without libfdk_aac";
    std::vector<QString> words;
    ASSERT_TRUE(qv::formats::splitCommandLine(
        QStringLiteral("ffmpeg -i pipe: -acodec libfdk_aac -profile:a aac_low -cutoff 15000 -metadata title=x out.aac"),
        words));
    EXPECT_TRUE(qv::formats::applyAacFallback(ffmpeg, words));
    std::vector<std::string> got;
    for (const QString& w : words) got.push_back(w.toStdString());
    EXPECT_EQ(got, (std::vector<std::string>{"ffmpeg", "-i", "pipe:", "-acodec", "aac", "-profile:a", "aac_low",
                                             "-metadata", "title=x", "out.aac"}));
}

}  // namespace

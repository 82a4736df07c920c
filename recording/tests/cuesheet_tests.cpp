/*
 * Tests the cue sheet written beside a recording. The sheet is built in memory as tracks are added
 * and is written only when the TCueSheet is destroyed, as UTF-8 with a byte order mark and CRLF
 * line ends. Each test uses a fresh temporary folder. The expected byte strings pin down quoting,
 * track numbering, index times and the FILE type taken from the recording's extension.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "audio_cuesheet.h"

namespace {

class CueSheetTest : public ::testing::Test {
protected:
    // Paths inside the temporary folder, which is removed together with the fixture.
    QString path(const QString& Rel) const { return tmp_.path() + QLatin1Char('/') + Rel; }
    static QByteArray readAll(const QString& Name) {
        QFile f(Name);
        // A missing or unreadable file yields empty bytes, so the comparison fails instead of
        // throwing.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Expected sheets are written with \n and converted here, to match the CRLF line ends of the
    // written file.
    static QByteArray crlf(const char* Lines) { return QByteArray(Lines).replace("\n", "\r\n"); }

    QTemporaryDir tmp_;
    // Fixed creation time; only its year reaches the sheet, in REM DATE.
    const QDateTime created_{QDate(2025, 3, 31), QTime(9, 0)};
};

}  // namespace

TEST_F(CueSheetTest, WritesTheExactSheetWhenFreed) {
    const QString rec = path(QStringLiteral("20250331-090000.mp3"));
    {
        TCueSheet cue(rec, QStringLiteral("Created in Quorvel"), created_);
        cue.AddTrack(QStringLiteral("stream ready"), 0);
        // 205 s is written as 03:25:00, that is minutes, seconds and frames.
        cue.AddTrack(QStringLiteral("Artist - Song"), 205);
        cue.AddTrack(QStringLiteral("Artist - Song"), 300);  // same title again: no TITLE line
        // 2 h 3 min 4 s gives 123:04:00, so minutes are not wrapped into hours; the quotes inside
        // the title stay as they are, and ä becomes its UTF-8 bytes.
        cue.AddTrack(QStringLiteral("Say \"hi\" \u00e4"), 2 * 3600 + 3 * 60 + 4);
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("20250331-090000.cue"))));  // nothing before the end
    }
    EXPECT_EQ(readAll(path(QStringLiteral("20250331-090000.cue"))),
              "\xEF\xBB\xBF" + crlf("REM DATE 2025\n"
                                    "REM COMMENT  \"Created in Quorvel\"\n"
                                    "FILE \"20250331-090000.mp3\" MP3\n"
                                    "  TRACK 01 AUDIO\n"
                                    "    TITLE \"stream ready\"\n"
                                    "    INDEX 01 00:00:00\n"
                                    "  TRACK 02 AUDIO\n"
                                    "    TITLE \"Artist - Song\"\n"
                                    "    INDEX 01 03:25:00\n"
                                    "  TRACK 03 AUDIO\n"
                                    "    INDEX 01 05:00:00\n"
                                    "  TRACK 04 AUDIO\n"
                                    "    TITLE \"Say \"hi\" \xC3\xA4\"\n"
                                    "    INDEX 01 123:04:00\n"));
}

TEST_F(CueSheetTest, TrackNumbersGoPastNinetyNine) {
    TCueSheet cue(path(QStringLiteral("a.ogg")), QStringLiteral("c"), created_);
    // Track i starts at i seconds, so the 101st starts at 100 s and shows as 01:40:00; numbers
    // keep two digits up to 99 and then widen to three.
    for (int i = 0; i < 101; ++i) cue.AddTrack(QStringLiteral("t%1").arg(i), i);
    const QStringList& lines = cue.Lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("  TRACK 09 AUDIO")));
    EXPECT_TRUE(lines.contains(QStringLiteral("  TRACK 99 AUDIO")));
    EXPECT_TRUE(lines.contains(QStringLiteral("  TRACK 100 AUDIO")));
    // The FILE type is the extension in upper case, as MP3 is in the first test.
    EXPECT_EQ(lines.at(2), QStringLiteral("FILE \"a.ogg\" OGG"));
    EXPECT_EQ(lines.last(), QStringLiteral("    INDEX 01 01:40:00"));
    EXPECT_EQ(cue.TrackCount(), 101);
}

TEST_F(CueSheetTest, EmptyFirstTitleAndNameWithoutExtension) {
    const QString rec = path(QStringLiteral("noext"));
    {
        TCueSheet cue(rec, QStringLiteral("c"), created_);
        // An empty title writes no TITLE line, and CR and LF inside a title each become a space,
        // giving two spaces here.
        cue.AddTrack(QString(), 0);
        cue.AddTrack(QStringLiteral("line\r\nbreak"), 1);
        // Without an extension, .cue is appended to the whole name and the FILE line ends with an
        // empty type.
        EXPECT_EQ(cue.CueFileName(), rec + QStringLiteral(".cue"));
    }
    EXPECT_EQ(readAll(rec + QStringLiteral(".cue")),
              "\xEF\xBB\xBF" + crlf("REM DATE 2025\nREM COMMENT  \"c\"\nFILE \"noext\" \n"
                                    "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                    "  TRACK 02 AUDIO\n    TITLE \"line  break\"\n    INDEX 01 00:01:00\n"));
}

TEST_F(CueSheetTest, NoTracksNoFileAndWriteFailuresAreSilent) {
    { TCueSheet cue(path(QStringLiteral("quiet.flac")), QStringLiteral("c"), created_); }
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("quiet.cue"))));

    auto cue = std::make_unique<TCueSheet>(path(QStringLiteral("missing/folder/x.mp3")), QStringLiteral("c"), created_);
    cue->AddTrack(QStringLiteral("t"), 0);
    // Destroying the sheet is what triggers the write.
    cue.reset();  // saving into a folder that does not exist must not raise
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("missing/folder/x.cue"))));

    // An existing sheet is replaced, not appended to.
    const QString rec = path(QStringLiteral("again.mp3"));
    // Two sheets are made in turn for the same recording; the second must overwrite the first.
    for (int round = 0; round < 2; ++round) {
        TCueSheet sheet(rec, QStringLiteral("c"), created_);
        sheet.AddTrack(QStringLiteral("t"), 0);
    }
    EXPECT_EQ(readAll(path(QStringLiteral("again.cue"))).count("TRACK"), 1);
}

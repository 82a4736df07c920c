/*
 * Checks the archive's day-number time values and the index file. It covers how a DT is converted
 * to and from QDateTime, written as text and parsed back, and the exact bytes Save writes to the
 * index and to its .bak copy. It also covers how Load and parseArchiveText cope with empty,
 * missing, truncated, damaged and foreign files. Damage is measured through ParsedArchive: items
 * are the entries that could still be read, and damaged tells whether anything was lost. Recovery
 * through the backup shows up as restored entries and as lines in events_.
 */
#include <random>

#include "archive_fixture.h"

using namespace qv::archive;

namespace {

// The expected file texts are written here with plain newlines and turned into the CRLF line ends
// that the saved index holds.
QByteArray crlf(const char* Lines) { return QByteArray(Lines).replace("\n", "\r\n"); }

}  // namespace

TEST(ArchiveDT, MatchesTheDayNumberOfTheDateFormat) {
    const QDateTime t(QDate(2024, 1, 1), QTime(13, 0));
    // Day 0 is 1899-12-30 (checked at the end of this test), which makes 2024-01-01 day 45292.
    // Thirteen o'clock adds 13/24 = 0.541666…
    EXPECT_NEAR(dateTimeToDT(t), 45292.0 + 13.0 / 24.0, 1e-9);
    // The value is written with 15 significant digits (5 before the point, 10 after), and the last
    // digit is rounded up.
    EXPECT_EQ(formatDT(dateTimeToDT(t)), QStringLiteral("45292.5416666667"));
    EXPECT_EQ(dtToDateTime(dateTimeToDT(t)), t);
    // The 15-digit text stored in a file is close enough to read back to exactly 13:00:00, so the
    // rounding loses less than a second.
    EXPECT_EQ(dtToDateTime(45292.5416666667), t);  // what a file holds reads back to the same second
    EXPECT_EQ(dateTimeToDT(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
}

struct DTCase {
    double value;
    const char* text;
};
class ArchiveDTFormat : public ::testing::TestWithParam<DTCase> {};

TEST_P(ArchiveDTFormat, WritesFifteenDigitsWithAPointAndNoExponent) {
    EXPECT_EQ(formatDT(GetParam().value), QString::fromLatin1(GetParam().text));
}
// Each case is written with at most 15 significant digits, trailing zeros are dropped, whole
// numbers have no point, and 9.9999999999999999 is already the double 10.
INSTANTIATE_TEST_SUITE_P(Values, ArchiveDTFormat,
                         ::testing::Values(DTCase{45292.5416666666667, "45292.5416666667"}, DTCase{45292, "45292"},
                                           DTCase{0, "0"}, DTCase{-1, "-1"}, DTCase{0.25, "0.25"},
                                           DTCase{0.00001, "0.00001"},  // no exponent even when tiny
                                           DTCase{123456.123456789012, "123456.123456789"},
                                           DTCase{9.9999999999999999, "10"}));

// parseDT trims spaces and takes a point or a comma as the decimal mark. Anything else gives -1:
// an empty string, mixed separators, trailing text, nan and inf.
TEST(ArchiveDT, ReadsPointOrCommaAndRejectsTheRest) {
    EXPECT_EQ(parseDT(QStringLiteral("45292.5")), 45292.5);
    EXPECT_EQ(parseDT(QStringLiteral("45292,5")), 45292.5);
    EXPECT_EQ(parseDT(QStringLiteral(" 45292 ")), 45292.0);
    for (const char* bad : {"", "abc", "1,234.5", "45292.5x", "nan", "inf"})
        EXPECT_EQ(parseDT(QString::fromLatin1(bad)), -1) << bad;
}

// Pending is set on the first entry, yet its line is still written; only the flag itself is left
// out of the file.
TEST_F(ArchiveFixture, SaveWritesTheExactFileAndItsBackup) {
    const QDateTime t(QDate(2024, 1, 1), QTime(13, 0));
    TArchiveItem a = item(dateTimeToDT(t), 3600, QStringLiteral("/rec/a&b.mp3"));
    a.Pending = true;  // never stored
    archive_.Items() << a << item(45292, 0, QStringLiteral("/rec/b.mp3"));
    archive_.Save(DataDir);
    // The expected file starts with a UTF-8 byte-order mark. Attributes are written with spaces
    // around each equals sign, and the ampersand in the name is written as &amp;.
    const QByteArray expected =
        "\xEF\xBB\xBF" + crlf(
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<TracksList xmlns=\"tracks\">\n"
                             "<Version version=\"1\"/>\n"
                             "<Item DateTime = \"45292.5416666667\" Len = \"3600\" FN = \"/rec/a&amp;b.mp3\" />\n"
                             "<Item DateTime = \"45292\" Len = \"0\" FN = \"/rec/b.mp3\" />\n"
                             "</TracksList>\n");
    EXPECT_EQ(readAll(ArchiveFileName()), expected);
    // The .bak copy written by the same Save must match the index byte for byte.
    EXPECT_EQ(readAll(ArchiveFileName() + QStringLiteral(".bak")), expected);
    EXPECT_EQ(ArchiveFileName(), DataDir + QStringLiteral("Log/QuorvelArchive.xml"));
}

TEST_F(ArchiveFixture, EmptyListStillWritesHeaderAndClosingTag) {
    // Removing the whole data folder shows that Save creates the folders it needs.
    QDir(DataDir).removeRecursively();  // the folder is created on save
    archive_.Save(DataDir);
    EXPECT_EQ(readAll(ArchiveFileName()),
              "\xEF\xBB\xBF" + crlf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TracksList xmlns=\"tracks\">\n"
                                    "<Version version=\"1\"/>\n</TracksList>\n"));
    // A file with a header and no entries loads successfully and adds nothing.
    EXPECT_TRUE(archive_.Load(DataDir));
    EXPECT_TRUE(archive_.Items().isEmpty());
}

TEST_F(ArchiveFixture, SaveAndLoadGiveTheSameEntries) {
    // The name holds the XML special characters, a tab, CR, LF, a character outside the Basic
    // Multilingual Plane and other non-ASCII text. All of these must survive the round trip,
    // unlike the control characters dropped in ControlCharactersAreDroppedFromTheFile.
    const QString odd =
        QStringLiteral("/rec/&<>\"' \t\r\n") + QString::fromUtf8("\xF0\x9F\x8E\xB5 \xC3\xA4\xE2\x82\xAC.mp3");
    TArchiveItem a = item(45292.5416666667, 3600, odd);
    a.Playing = true;
    // A DT and a Length of -1 and an empty file name are stored and read back unchanged.
    archive_.Items() << a << item(-1, -1, QStringLiteral("/rec/plain.ogg")) << item(45000.125, 0, QString());
    const QList<TArchiveItem> written = archive_.Items();
    archive_.Save(DataDir);
    archive_.Items().clear();
    ASSERT_TRUE(archive_.Load(DataDir));
    ASSERT_EQ(archive_.Items().size(), written.size());
    for (qsizetype i = 0; i < written.size(); ++i) {
        EXPECT_EQ(archive_.Items()[i].Filename, written[i].Filename) << i;
        EXPECT_DOUBLE_EQ(archive_.Items()[i].DT, written[i].DT) << i;
        EXPECT_EQ(archive_.Items()[i].Length, written[i].Length) << i;
        // Pending and Playing are not stored. Entry 0 had Playing set before Save and still loads
        // with it false.
        EXPECT_FALSE(archive_.Items()[i].Pending);
        EXPECT_FALSE(archive_.Items()[i].Playing);
    }
}

TEST_F(ArchiveFixture, LargeIndexWithDamageReadsEverythingElse) {
    // Many entries with characters outside the Basic Multilingual Plane, over many reading chunks.
    const QString odd = QString::fromUtf8("\xF0\x9F\x8E\xB5\xC3\xA4 & file.mp3");
    QList<TArchiveItem> items;
    // DT steps of 0.25 are exact in binary, so the comparison of whole lists below does not depend
    // on rounding.
    for (int i = 0; i < 20000; ++i) items << item(45000 + i * 0.25, i, QStringLiteral("/rec/%1/").arg(i) + odd);
    QByteArray text = archiveText(items);
    ParsedArchive p = parseArchiveText(text);
    EXPECT_FALSE(p.damaged);
    EXPECT_EQ(p.items, items);

    // Every hundredth entry damaged: all others are still read, in order.
    QList<TArchiveItem> expected;
    for (int i = 0; i < items.size(); ++i) {
        // A '<' inside an attribute value breaks the XML of that one element. Entries 50, 150, …
        // are lost and the damaged flag is set. A Len that is merely not a number loads as -1
        // without damage (see LoadReadsCommaOrPointAndMarksUnreadableNumbers).
        if (i % 100 == 50)
            text.replace(QByteArray("Len = \"" + QByteArray::number(i) + "\""), QByteArray("Len = \"<bad\""));
        else
            expected << items[i];
    }
    p = parseArchiveText(text);
    EXPECT_TRUE(p.damaged);
    EXPECT_EQ(p.items, expected);
}

TEST_F(ArchiveFixture, ControlCharactersAreDroppedFromTheFile) {
    archive_.Items() << item(1, 1,
                             QStringLiteral("/rec/a") + QChar(1) + QStringLiteral("b") + QChar(0x1F) + QChar(0xFFFE) +
                                 QStringLiteral(".mp3"));
    archive_.Save(DataDir);
    EXPECT_TRUE(readAll(ArchiveFileName()).contains("FN = \"/rec/ab.mp3\""));
    archive_.Items().clear();
    ASSERT_TRUE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items().at(0).Filename, QStringLiteral("/rec/ab.mp3"));
}

// Only elements named exactly Item count, even when nested in another element. A missing or
// unreadable DateTime or Len becomes -1, and character references are decoded. None of this counts
// as damage, since no event line is reported.
TEST_F(ArchiveFixture, LoadReadsCommaOrPointAndMarksUnreadableNumbers) {
    writeAll(
        ArchiveFileName(),
        crlf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TracksList xmlns=\"tracks\">\n<Version version=\"1\"/>\n"
             "<Item DateTime = \"45292,5\" Len = \"12\" FN = \"a\" />\n"
             "<Item DateTime = \"45292.25\" Len = \"abc\" FN = \"b\" />\n"
             "<Item DateTime = \"x\" FN = \"c&#39;&apos;&#x1F3B5;\" />\n"
             "<item DateTime = \"1\" Len = \"1\" FN = \"lower case: not an entry\" />\n"
             "<Group><Item Len=\"7\" FN='nested'/></Group>\n"
             "</TracksList>\n"));
    ASSERT_TRUE(archive_.Load(DataDir));
    ASSERT_EQ(archive_.Items().size(), 4);
    EXPECT_EQ(archive_.Items()[0].DT, 45292.5);
    EXPECT_EQ(archive_.Items()[0].Length, 12);
    EXPECT_EQ(archive_.Items()[1].DT, 45292.25);
    EXPECT_EQ(archive_.Items()[1].Length, -1);
    EXPECT_EQ(archive_.Items()[2].DT, -1);
    EXPECT_EQ(archive_.Items()[2].Length, -1);
    EXPECT_EQ(archive_.Items()[2].Filename, QStringLiteral("c''") + QString::fromUtf8("\xF0\x9F\x8E\xB5"));
    EXPECT_EQ(archive_.Items()[3].DT, -1);
    EXPECT_EQ(archive_.Items()[3].Filename, QStringLiteral("nested"));
    EXPECT_TRUE(events_.isEmpty());
}

// Load adds to what is already in memory: the one entry kept in the list plus the one read from
// the file makes 2.
TEST_F(ArchiveFixture, LoadAppendsToTheList) {
    archive_.Items() << item(1, 1, QStringLiteral("a"));
    archive_.Save(DataDir);
    ASSERT_TRUE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items().size(), 2);
}

// When the index is empty or missing, it is rebuilt from the .bak copy, and the index file is
// rewritten with the saved bytes. When both files are gone, or the index is empty with no backup,
// Load returns false, leaves the list alone and reports nothing.
TEST_F(ArchiveFixture, MissingOrEmptyIndexIsRestoredFromItsBackup) {
    archive_.Items() << item(1, 1, QStringLiteral("a")) << item(2, 2, QStringLiteral("b"));
    archive_.Save(DataDir);
    const QByteArray saved = readAll(ArchiveFileName());

    writeAll(ArchiveFileName(), QByteArray());
    archive_.Items().clear();
    ASSERT_TRUE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items().size(), 2);
    EXPECT_EQ(readAll(ArchiveFileName()), saved);

    QFile::remove(ArchiveFileName());
    archive_.Items().clear();
    ASSERT_TRUE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items().size(), 2);

    QFile::remove(ArchiveFileName());
    QFile::remove(ArchiveFileName() + QStringLiteral(".bak"));
    archive_.Items().clear();
    archive_.Items() << item(3, 3, QStringLiteral("kept"));
    EXPECT_FALSE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items().size(), 1);  // left unchanged
    writeAll(ArchiveFileName(), QByteArray());
    EXPECT_FALSE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items().size(), 1);
    EXPECT_TRUE(events_.isEmpty());
}

TEST_F(ArchiveFixture, TruncatedIndexKeepsTheEntriesInFront) {
    QList<TArchiveItem> items;
    for (int i = 0; i < 5; ++i) items << item(45000 + i, i, QStringLiteral("/rec/f&%1.mp3").arg(i));
    const QByteArray text = archiveText(items);
    // Every cut of the file: what is read is exactly the entries that were complete before the cut.
    for (qsizetype len = 0; len <= text.size(); ++len) {
        const ParsedArchive p = parseArchiveText(text.left(len));
        ASSERT_LE(p.items.size(), items.size()) << len;
        EXPECT_EQ(p.items, items.mid(0, p.items.size())) << len;
        if (len < text.size() - 2) {
            EXPECT_TRUE(p.damaged) << len;
        }
    }
    // No backup exists here, so the entries before the cut are kept and a single line containing
    // Error is reported.
    const qsizetype cut = text.indexOf("f&amp;3");
    writeAll(ArchiveFileName(), text.left(cut));
    ASSERT_TRUE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items(), items.mid(0, 3));
    ASSERT_EQ(events_.size(), 1);
    EXPECT_TRUE(events_[0].contains(QStringLiteral("Error"))) << events_[0].toStdString();
}

TEST_F(ArchiveFixture, DamageInTheMiddleLosesOnlyTheDamagedEntry) {
    QByteArray text = archiveText(
        {item(1, 1, QStringLiteral("a")), item(2, 2, QStringLiteral("b")), item(3, 3, QStringLiteral("c"))});
    // Replacing the closing quote of b's name with "<<" and a control byte breaks only that
    // element; a and c on either side are still read.
    text.replace("FN = \"b\"", "FN = \"b<<\x01");
    const ParsedArchive p = parseArchiveText(text);
    EXPECT_TRUE(p.damaged);
    EXPECT_EQ(p.items, QList<TArchiveItem>({item(1, 1, QStringLiteral("a")), item(3, 3, QStringLiteral("c"))}));
}

TEST_F(ArchiveFixture, DamagedIndexIsReadFromAGoodBackup) {
    archive_.Items() << item(1, 1, QStringLiteral("a")) << item(2, 2, QStringLiteral("b"));
    archive_.Save(DataDir);
    const QList<TArchiveItem> saved = archive_.Items();
    const QByteArray text = readAll(ArchiveFileName());
    // The index is cut inside the second entry. The intact .bak from the same Save supplies both
    // entries, and one event mentioning the backup is reported.
    writeAll(ArchiveFileName(), text.left(text.indexOf("FN = \"b\"")));
    archive_.Items().clear();
    ASSERT_TRUE(archive_.Load(DataDir));
    EXPECT_EQ(archive_.Items(), saved);
    ASSERT_EQ(events_.size(), 1);
    EXPECT_TRUE(events_[0].contains(QStringLiteral("backup")));
}

TEST_F(ArchiveFixture, ForeignFilesNeverCrash) {
    // The inputs are binary bytes, JSON, a lone '<', nested entity definitions that would expand
    // the name to 100 000 characters, and a UTF-16LE file with its byte-order mark. The 28 bytes
    // are the 14 UTF-16 units of the element, without the terminator. The only requirements are no
    // crash and at most one entry.
    for (const QByteArray& junk :
         {QByteArray("\x00\x01\x02garbage", 10), QByteArray("{\"json\": true}"), QByteArray("<"),
          QByteArray("<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                     "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                     "<x><Item FN=\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"/></x>"),
          QByteArray(QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(u"<Item FN=\"u\"/>"), 28))}) {
        writeAll(ArchiveFileName(), junk);
        // Removing the backup each round makes Load work on the junk itself rather than fall back
        // to a copy.
        QFile::remove(ArchiveFileName() + QStringLiteral(".bak"));
        archive_.Items().clear();
        archive_.Load(DataDir);
        EXPECT_LE(archive_.Items().size(), 1);
    }
    // The UTF-16 file with its byte-order mark is decoded, not taken for damage.
    ASSERT_EQ(archive_.Items().size(), 1);
    EXPECT_EQ(archive_.Items()[0].Filename, QStringLiteral("u"));

    // Random damage anywhere in a real index.
    const QByteArray good = archiveText({item(1, 1, QStringLiteral("a&b")), item(2, 2, QStringLiteral("c")),
                                         item(3, 3, QStringLiteral("d")), item(4, 4, QStringLiteral("e"))});
    // The fixed seed makes the random damage the same on every run. Each round overwrites 1 to 4
    // random bytes, cycling with the round number.
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; ++round) {
        QByteArray bad = good;
        for (int k = 0; k < 1 + round % 4; ++k) bad[rng() % bad.size()] = static_cast<char>(rng() % 256);
        const ParsedArchive p = parseArchiveText(bad);
        EXPECT_LE(p.items.size(), 8);
    }
}

TEST_F(ArchiveFixture, SaveRaisesWhenTheIndexCannotBeWritten) {
    // A plain file named Log where the folder should be makes the index impossible to create, and
    // Save must throw EArchiveSave.
    QDir(DataDir + QStringLiteral("Log")).removeRecursively();
    writeAll(DataDir + QStringLiteral("Log"), "a file where the folder should be");
    archive_.Items() << item(1, 1, QStringLiteral("a"));
    EXPECT_THROW(archive_.Save(DataDir), EArchiveSave);
}

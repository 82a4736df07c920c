/*
 * Tests how recording file names are built from a folder, a template with % placeholders and an
 * extension, and how MakeRecordFileName avoids existing files. The fixture points the logger
 * settings at a temporary folder. It replaces the clock with a lambda that returns now_ and counts
 * reads, so tests can fix the time or make it advance on each read. Serial-number tests check both
 * the in-memory SerNumValue and the value read back from the settings file, because a non-preview
 * name saves the advanced number at once.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <ostream>

#include "qv_filenames.h"
#include "settings/qv_settings.h"

// Lets gtest print QString values in failure messages.
inline void PrintTo(const QString& S, std::ostream* Os) { *Os << '"' << S.toStdString() << '"'; }

using namespace qv::recording;

namespace {

class FileNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        DataDir = tmp_.path() + QStringLiteral("/data/");
        QDir().mkpath(DataDir);
        // Settings for the data folder; storedSerial reads back the file they save to.
        ini_ = TLoggerIni(DataDir);
        LoggerIni->SaveFolder = tmp_.path() + QStringLiteral("/Rec/Log");
        LoggerIni->curencext = QStringLiteral("mp3");
        // Default clock: returns the fixed now_ and counts reads, so a test can check that one
        // name takes one reading.
        clock_ = [this] {
            ++clockReads_;
            return now_;
        };
    }

    // The names with this test's settings.
    QString ExpandFileName(const QString& Folder, const QString& Template, const QString& Ext, bool Preview,
                           const QDateTime& At = QDateTime()) {
        // Passes the fixture's settings and clock; the default, invalid At lets the name come from
        // a clock reading.
        return ::ExpandFileName(LoggerIni, Folder, Template, Ext, Preview, At, clock_);
    }
    QString MakeRecordFileName(const QDateTime& At = QDateTime()) { return ::MakeRecordFileName(ini_, At, clock_); }

    // SerNumValue as the settings file on disk holds it.
    QString storedSerial() const {
        QFile f(LoggerIni->FileName());
        if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<no file>");
        // A fresh settings object parses the saved text, so the result reflects the file and not
        // ini_ in memory.
        TLoggerIni fresh(DataDir);
        EXPECT_TRUE(fresh.ApplyComponentText(f.readAll()));
        return fresh.SerNumValue;
    }
    static void create(const QString& Name) {
        QFile f(Name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    QTemporaryDir tmp_;
    QString DataDir;
    TLoggerIni ini_;
    TLoggerIni* const LoggerIni = &ini_;
    QDateTime now_{QDate(2025, 3, 31), QTime(9, 5, 7)};  // a Monday
    int clockReads_ = 0;
    Clock clock_;  // the clock names are made from
};

struct TemplateCase {
    const char* tmpl;
    const char* expected;
};
class FileNameTemplate : public FileNameTest, public ::testing::WithParamInterface<TemplateCase> {};

}  // namespace

TEST_P(FileNameTemplate, ReplacesEveryPlaceholderInAnyCase) {
    LoggerIni->SerNumValue = QStringLiteral("0041");
    // Preview mode, so the serial is shown without being advanced.
    const QString name = ExpandFileName(QStringLiteral("/r"), QString::fromUtf8(GetParam().tmpl), QString(), true);
    QString expected = QStringLiteral("/r/") + QString::fromUtf8(GetParam().expected);
    // Weekday names follow the system locale, so the expected text takes day 1, Monday, in short
    // form from QLocale.
    expected.replace(QStringLiteral("<Mon>"), QLocale::system().dayName(1, QLocale::ShortFormat));
    EXPECT_EQ(name, expected);
    // All placeholders in one template come from a single clock reading.
    EXPECT_EQ(clockReads_, 1);
}
INSTANTIATE_TEST_SUITE_P(
    Templates, FileNameTemplate,
    ::testing::Values(TemplateCase{"%y%m%d-%hh%mm%ss", "20250331-090507"}, TemplateCase{"%Y-%M-%D", "2025-03-31"},
                      TemplateCase{"%HH%MM%SS", "090507"}, TemplateCase{"%hH.%Mm.%sS", "09.05.07"},
                      TemplateCase{"%mm%m", "0503"},  // minutes go first
                      TemplateCase{"%sn_%y", "0041_2025"}, TemplateCase{"%SN-%Sn", "0041-0041"},
                      TemplateCase{"%wd %WD", "<Mon> <Mon>"}, TemplateCase{"%y/%m/%d/%hh", "2025/03/31/09"},
                      TemplateCase{"no placeholders", "no placeholders"}, TemplateCase{"100% %x %", "100% %x %"},
                      TemplateCase{"a\\b:c*?\"<>|", "a\\b:c*?\"<>|"}));

TEST_F(FileNameTest, FolderAndExtension) {
    EXPECT_EQ(ExpandFileName(QStringLiteral("/r/"), QStringLiteral("x"), QStringLiteral("ogg"), true),
              QStringLiteral("/r/x.ogg"));
    // An empty folder still gets a separator, giving /x, and an empty extension adds no dot.
    EXPECT_EQ(ExpandFileName(QString(), QStringLiteral("x"), QString(), true), QStringLiteral("/x"));
    // The folder is itself a template, expanded from the same reading as the name.
    EXPECT_EQ(ExpandFileName(QStringLiteral("/rec/%y-%M"), QStringLiteral("%d"), QStringLiteral("flac"), true),
              QStringLiteral("/rec/2025-03/31.flac"));
}

TEST_F(FileNameTest, OneClockReadingPerName) {
    // A clock that moves a second per reading: all fields must still come from one reading.
    now_ = QDateTime(QDate(2025, 3, 31), QTime(23, 59, 59));
    clock_ = [this] {
        const QDateTime t = now_;
        now_ = now_.addSecs(1);
        return t;
    };
    // Each call reads the clock once, so the second name moves wholly to the next day instead of
    // mixing fields from two readings.
    EXPECT_EQ(ExpandFileName(QStringLiteral("/r"), QStringLiteral("%y%m%d-%hh%mm%ss"), QString(), true),
              QStringLiteral("/r/20250331-235959"));
    EXPECT_EQ(ExpandFileName(QStringLiteral("/r"), QStringLiteral("%y%m%d-%hh%mm%ss"), QString(), true),
              QStringLiteral("/r/20250401-000000"));
}

struct SerialCase {
    const char* before;
    const char* after;
};
class SerialNumber : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumber, AdvancesKeepingItsWidth) {
    EXPECT_EQ(nextSerialNumber(QString::fromLatin1(GetParam().before)), QString::fromLatin1(GetParam().after));
}
// The width is kept when the result fits and grows on a carry, as 0099 becomes 0100 and 999
// becomes 1000. Non-numeric or negative input restarts at 1, padded to the old length, so "abc"
// gives 001 and "-5" gives 01. The 20-digit case carries past the 64-bit range.
INSTANTIATE_TEST_SUITE_P(Values, SerialNumber,
                         ::testing::Values(SerialCase{"0001", "0002"}, SerialCase{"9", "10"},
                                           SerialCase{"0099", "0100"}, SerialCase{"999", "1000"}, SerialCase{"0", "1"},
                                           SerialCase{"abc", "001"}, SerialCase{"", "1"}, SerialCase{"12a", "001"},
                                           SerialCase{"-5", "01"},
                                           SerialCase{"99999999999999999999", "100000000000000000000"}));

TEST_F(FileNameTest, SerialNumberAdvancesAndIsSavedAtOnce) {
    LoggerIni->SerNumValue = QStringLiteral("0041");
    // A real name uses the current number, 0041, then advances it to 0042 and saves it.
    EXPECT_EQ(ExpandFileName(QStringLiteral("/r"), QStringLiteral("%sn_%y"), QStringLiteral("mp3"), false),
              QStringLiteral("/r/0041_2025.mp3"));
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0042"));
    EXPECT_EQ(storedSerial(), QStringLiteral("0042"));

    // Without %sn in the template the number still advances.
    ExpandFileName(QStringLiteral("/r"), QStringLiteral("%hh"), QString(), false);
    EXPECT_EQ(storedSerial(), QStringLiteral("0043"));

    // A preview shows the stored number and changes nothing.
    EXPECT_EQ(ExpandFileName(QStringLiteral("/r"), QStringLiteral("%sn"), QString(), true), QStringLiteral("/r/0043"));
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0043"));

    // With auto-increment off, a real name leaves the number unchanged.
    LoggerIni->SerNumAutoIncrement = false;
    ExpandFileName(QStringLiteral("/r"), QStringLiteral("%sn"), QString(), false);
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0043"));
}

TEST_F(FileNameTest, BadCharactersGiveAUsableName) {
    LoggerIni->SerNumValue = QStringLiteral("1/2");  // not a number, and a separator inside a name part
    // The NUL inside the template is dropped and the / from the serial becomes _, giving ab_1_2.
    // The non-numeric serial then advances to 001, padded to its three characters.
    const QString name = ExpandFileName(QStringLiteral("/r"), QStringLiteral("a") + QChar(0) + QStringLiteral("b_%sn"),
                                        QStringLiteral("mp3"), false);
    EXPECT_EQ(name, QStringLiteral("/r/ab_1_2.mp3"));
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("001"));
}

TEST_F(FileNameTest, MakeRecordFileNameNeverReturnsAnExistingFile) {
    const QString first = MakeRecordFileName();
    // With the default template the first name is the bare timestamp, and the missing save folder
    // is created.
    EXPECT_EQ(first, tmp_.path() + QStringLiteral("/Rec/Log/20250331-090507.mp3"));
    EXPECT_TRUE(QFileInfo(tmp_.path() + QStringLiteral("/Rec/Log")).isDir());
    create(first);
    // A second start in the same second.
    const QString second = MakeRecordFileName();
    // A taken name gets a " (n)" suffix before the extension.
    EXPECT_EQ(second, tmp_.path() + QStringLiteral("/Rec/Log/20250331-090507 (1).mp3"));
    create(second);
    EXPECT_EQ(MakeRecordFileName(), tmp_.path() + QStringLiteral("/Rec/Log/20250331-090507 (2).mp3"));
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0007"));  // 1 + 2 + 3 tries, each took a number
}

TEST_F(FileNameTest, NewMonthCreatesItsFolder) {
    // Both the folder and the name hold placeholders, and the name adds a subfolder of its own.
    LoggerIni->SaveFolder = tmp_.path() + QStringLiteral("/Rec/%y-%m");
    LoggerIni->SaveFilename = QStringLiteral("%d/%hh%mm");
    now_ = QDateTime(QDate(2025, 3, 31), QTime(23, 59, 59));
    create(MakeRecordFileName());
    now_ = now_.addSecs(1);
    // One second later the month and day change, so the folder 2025-04/01 must exist by the time
    // the name is returned.
    const QString name = MakeRecordFileName();
    EXPECT_EQ(name, tmp_.path() + QStringLiteral("/Rec/2025-04/01/0000.mp3"));
    EXPECT_TRUE(QFileInfo(tmp_.path() + QStringLiteral("/Rec/2025-04/01")).isDir());
}

TEST_F(FileNameTest, RetryThatCrossesIntoANewFolderCreatesIt) {
    LoggerIni->SaveFilename = QStringLiteral("%hh%mm/%ss");
    now_ = QDateTime(QDate(2025, 3, 31), QTime(9, 59, 59));
    create(MakeRecordFileName());
    // From here the clock advances a second on each reading, so a retry after a taken name gets a
    // fresh reading.
    clock_ = [this] {
        const QDateTime t = now_;
        now_ = now_.addSecs(1);
        return t;
    };
    const QString name = MakeRecordFileName();  // first reading 09:59:59 (taken), retry at 10:00:00
    // The retry keeps the (1) suffix even though 10:00:00 gives a new name in a new folder, and
    // that folder is created.
    EXPECT_EQ(name, tmp_.path() + QStringLiteral("/Rec/Log/1000/00 (1).mp3"));
    EXPECT_TRUE(QFileInfo(QFileInfo(name).absolutePath()).isDir());
}

/*
 * Tests TLoggerIni's settings file logger.xml in the data folder: the exact text ToComponentText
 * writes, how ApplyComponentText and Read parse it back, and what Read does with empty, missing or
 * damaged files. Save writes the file plus a .bak copy; Read falls back to that copy, moves each
 * damaged file aside under a timestamped name and adds a line per problem to ReadReport. SetUp
 * captures message boxes, so tests can check that reading shows none and that Save(false) shows
 * one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "settings/qv_settings.h"
#include "support/nq_utils.h"

namespace {

// Gives an empty array when the file cannot be opened, so a missing file and an empty one read the
// same.
QByteArray readAll(const QString& fn) {
    QFile f(fn);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& fn, const QByteArray& data) {
    QDir().mkpath(QFileInfo(fn).absolutePath());
    QFile f(fn);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        ProgramDir = tmp_.path() + QStringLiteral("/prog/");
        DataDir = tmp_.path() + QStringLiteral("/data/");
        QDir().mkpath(ProgramDir);
        QDir().mkpath(DataDir);
        // Each box's text is recorded and IDOK returned at once, so no test waits on a user.
        SetMessageBoxHandler([this](const QString& text, const QString&, int) {
            boxes_ << text;
            return IDOK;
        });
    }
    // Removed so no later caller reaches this fixture's boxes_ after it is gone.
    void TearDown() override { SetMessageBoxHandler(nullptr); }

    QString settingsFile() const { return DataDir + QStringLiteral("logger.xml"); }
    QString backupFile() const { return settingsFile() + QStringLiteral(".bak"); }

    // Files that Read moved aside, by name.
    QStringList asideFiles() const {
        // Matches the aside copies of both logger.xml and logger.xml.bak, sorted by name so lists
        // from two calls compare equal.
        return QDir(DataDir).entryList({QStringLiteral("*.damaged-*")}, QDir::Files, QDir::Name);
    }

    // A station's settings, far from the defaults, saved as the program saves them.
    TLoggerIni stationSettings() const {
        // Schedule gets 168 characters, 84 ones then 84 zeros, the same length the defaults write.
        TLoggerIni ini(DataDir);
        ini.FirstRun = false;
        ini.InstanceName = QStringLiteral("Studio B");
        ini.iSplitMin = 15;
        ini.Schedule = QString(84, QLatin1Char('1')) + QString(84, QLatin1Char('0'));
        ini.SaveFolder = QStringLiteral("/srv/rec");
        ini.SampleRate = 48000;
        ini.EmailService = esSMTP;
        ini.LangDir = QStringLiteral("En");
        return ini;
    }

    QTemporaryDir tmp_;
    QStringList boxes_;
    // The instance's folders, as the settings are handed them.
    QString ProgramDir;
    QString DataDir;
};

// DataDir is set to a fixed path so the whole text can be compared byte for byte: every default in
// a fixed order, CRLF endings, strings in apostrophes, the save folder as DataDir plus Log, and
// the 168-character schedule as pieces of 64, 64 and 40 joined by " +".
TEST_F(SettingsStore, DefaultsAreWrittenExactlyInComponentText) {
    DataDir = QStringLiteral("/srv/Rec/");
    TLoggerIni ini(DataDir);
    const QByteArray expected =
        "object TLoggerIni\r\n"
        "  FirstRun = True\r\n"
        "  DevID = ':defloopback'\r\n"
        "  DevType = 1\r\n"
        "  AsioChan0 = 0\r\n"
        "  AsioChan1 = 0\r\n"
        "  EventDriven = False\r\n"
        "  SourceType = 0\r\n"
        "  PlayDev = 1\r\n"
        "  SampleRate = 44100\r\n"
        "  curencprs = 'lame -r -s %SR -b 64 -a -m m - ::s'\r\n"
        "  SaveFolder = '/srv/Rec/Log'\r\n"
        "  SaveFilename = '%y%m%d-%hh%mm%ss'\r\n"
        "  RecLifetime = 365\r\n"
        "  iSplitMin = 60\r\n"
        "  SplitRecords = True\r\n"
        "  SerNumValue = '0001'\r\n"
        "  SerNumAutoIncrement = True\r\n"
        "  ShowButtonOnTaskbar = True\r\n"
        "  RecDeleteOld = True\r\n"
        "  LimitStreamRate = True\r\n"
        "  Schedule = \r\n"
        "    '0000000000000000000000000000000000000000000000000000000000000000' +\r\n"
        "    '0000000000000000000000000000000000000000000000000000000000000000' +\r\n"
        "    '0000000000000000000000000000000000000000'\r\n"
        "  SchedulerEnabled = True\r\n"
        "  AskOnClose = True\r\n"
        "  BottomdB = -24\r\n"
        "  LangDir = '/'\r\n"
        "  State2 = -1\r\n"
        "  X = 0\r\n"
        "  Y = 0\r\n"
        "  W2 = 0\r\n"
        "  H2 = 0\r\n"
        "  IsWatchdog = False\r\n"
        "  AutoCheckUpdates = True\r\n"
        "  PreventSleep = True\r\n"
        "  UseNotifications = False\r\n"
        "  NotificationsRecordingOnly = True\r\n"
        "  EmailSubj = 'Quorvel - Silence'\r\n"
        "  EmailFromName = 'Quorvel'\r\n"
        "  EmailService = esZelm\r\n"
        "  SMTPPort = 465\r\n"
        "  SMTPTLS = True\r\n"
        "  SilenceSec = 10\r\n"
        "  SilenceThreshold = -60\r\n"
        "end\r\n";
    EXPECT_EQ(ini.ToComponentText(), expected);
}

// How single string values are written, and that each comes back unchanged.
struct StringCase {
    const char* name;
    QString value;
    QByteArray written;  // what follows "  SMTPPassword = "
};

class StringValues : public SettingsStore, public ::testing::WithParamInterface<StringCase> {};

// The value is cut out between its marker and the next property, SMTPTLS, then compared with the
// expected writing. Every byte of the text must be printable ASCII, CR or LF, so other characters
// must appear as # codes; reading the text back must restore the exact value.
TEST_P(StringValues, WrittenAsGivenAndReadBack) {
    TLoggerIni ini(DataDir);
    ini.SMTPPassword = GetParam().value;
    const QByteArray text = ini.ToComponentText();
    const QByteArray marker = "  SMTPPassword = ";
    const qsizetype at = text.indexOf(marker);
    ASSERT_GE(at, 0);
    const qsizetype end = text.indexOf("\r\n  SMTPTLS", at);
    EXPECT_EQ(text.mid(at + marker.size(), end - at - marker.size()), GetParam().written);
    for (char c : text) EXPECT_TRUE((c >= 32 && c <= 126) || c == '\r' || c == '\n');

    TLoggerIni back(DataDir);
    ASSERT_TRUE(back.ApplyComponentText(text));
    EXPECT_EQ(back.SMTPPassword, GetParam().value);
}

// 64 characters fit on the property's line; 65 start on a new line, split into a piece of 64 and
// the rest.
const QString k64 = QString(64, QLatin1Char('a'));
const QString k65 = QString(65, QLatin1Char('b'));

// An apostrophe becomes #39 between quoted pieces and other characters become # plus their UTF-16
// unit. Each code counts as one unit toward 64: 63 c's plus two é make 65 units, so the first line
// holds the c's and one #233 and the next line the other. A character outside the BMP is written
// as two surrogate units.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringValues,
    ::testing::Values(StringCase{"apostrophe", QStringLiteral("it's"), "'it'#39's'"},
                      StringCase{"leading_apostrophe", QStringLiteral("'x"), "#39'x'"},
                      StringCase{"cyrillic", QString(QChar(0x0411)) + QStringLiteral("ab"), "#1041'ab'"},
                      StringCase{"tab_and_cr", QStringLiteral("a\tb\r"), "'a'#9'b'#13"},
                      StringCase{"latin1_high", QStringLiteral("caf\u00e9"), "'caf'#233"},
                      StringCase{"exactly_64_on_one_line", k64, "'" + k64.toLatin1() + "'"},
                      StringCase{"65_starts_on_next_line", k65, "\r\n    '" + QByteArray(64, 'b') + "' +\r\n    'b'"},
                      StringCase{"codes_count_as_one_unit",
                                 QString(63, QLatin1Char('c')) + QStringLiteral("\u00e9\u00e9"),
                                 "\r\n    '" + QByteArray(63, 'c') + "'#233 +\r\n    #233"},
                      StringCase{"outside_bmp", QString::fromUtf8("\xF0\x9F\x8E\xB5"), "#55356#57269"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// "No device" (an empty DevID) must survive a restart instead of turning back into the default
// loopback device; other empty strings are still left out of the file.
TEST_F(SettingsStore, EmptyDeviceIsStoredAndReadBackEmpty) {
    // An empty DevID is written as '' while an empty EmailSubj is left out entirely; reading must
    // then give an empty DevID, not the default.
    TLoggerIni ini(DataDir);
    ini.DevID.clear();
    ini.EmailSubj.clear();
    const QByteArray text = ini.ToComponentText();
    EXPECT_TRUE(text.contains("\r\n  DevID = ''\r\n")) << text.constData();
    EXPECT_FALSE(text.contains("EmailSubj")) << text.constData();
    TLoggerIni back(DataDir);
    ASSERT_TRUE(back.ApplyComponentText(text));
    EXPECT_TRUE(back.DevID.isEmpty());
}

// 100 ones and 68 zeros split by position only: 64 ones, then 36 ones with 28 zeros, then 40
// zeros.
TEST_F(SettingsStore, ScheduleIsWrittenAs64Plus64Plus40) {
    TLoggerIni ini(DataDir);
    ini.Schedule = QString(100, QLatin1Char('1')) + QString(68, QLatin1Char('0'));
    const QByteArray text = ini.ToComponentText();
    const QByteArray expected = "  Schedule = \r\n    '" + QByteArray(64, '1') + "' +\r\n    '" + QByteArray(36, '1') +
                                QByteArray(28, '0') + "' +\r\n    '" + QByteArray(40, '0') + "'\r\n";
    EXPECT_TRUE(text.contains(expected)) << text.constData();
    TLoggerIni back(DataDir);
    ASSERT_TRUE(back.ApplyComponentText(text));
    EXPECT_EQ(back.Schedule, ini.Schedule);
}

// Values with quotes, an ampersand, an apostrophe and a negative coordinate must survive
// Save(true) and Read unchanged; the last save error must be empty after success.
TEST_F(SettingsStore, SaveThenReadGivesTheSameObject) {
    TLoggerIni ini(DataDir);
    ini.DevType = 2;
    ini.DevName = QStringLiteral("Capture \"Main\" & Co");
    ini.SampleRate = 48000;
    ini.EmailService = esSMTP;
    ini.AskOnClose = false;
    ini.X = -1200;
    ini.SaveFolder = QStringLiteral("/srv/rec/it's here/");
    ASSERT_TRUE(ini.Save(true)) << ini.LastSaveError.toStdString();
    EXPECT_TRUE(ini.LastSaveError.isEmpty());

    TLoggerIni back(DataDir);
    back.Read(ProgramDir);
    back.LangDir = ini.LangDir;  // Read settles "/" into a language
    EXPECT_TRUE(back == ini);

    // Raw mode bits through stat: the file and its backup must both be 0600, read and write for
    // the owner only, identical, and no .tmp file may be left behind.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(settingsFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(settingsFile() + QStringLiteral(".bak")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readAll(settingsFile()), readAll(settingsFile() + QStringLiteral(".bak")));
    EXPECT_FALSE(QFileInfo::exists(settingsFile() + QStringLiteral(".tmp")));
}

// The reader takes more than the writer makes: a "Name: Type" header, LF endings, unknown
// properties of any value kind, a property sharing a line, '' inside a string as one apostrophe
// and a + #33 join, which gives "Don't!". A value of the wrong kind or one too large for an int
// keeps the default: DevType 1, SMTPPort 465.
TEST_F(SettingsStore, ReaderAcceptsWhatTheWriterDoesNotProduce) {
    writeAll(settingsFile(),
             "object LoggerIni: TLoggerIni\n"
             "  NoSuchProperty = 'x' +\n 'y'\n"
             "  Another = 12\n"
             "  Nested = SomeIdent\n"
             "SampleRate=\n 22050 EmailSubj = 'Don''t' + #33\n"
             "  DevType = 'not a number'\n"
             "  SMTPTLS = 7\n"
             "  SMTPPort = 99999999999\n"
             "end");
    TLoggerIni ini(DataDir);
    ini.Read(ProgramDir);
    EXPECT_EQ(ini.SampleRate, 22050);
    EXPECT_EQ(ini.EmailSubj, QStringLiteral("Don't!"));
    EXPECT_EQ(ini.DevType, 1);  // wrong kind of value: default kept
    EXPECT_TRUE(ini.SMTPTLS);
    EXPECT_EQ(ini.SMTPPort, 465);
}

// Each line of a read report is one error for the event list, naming the files it is about.
void expectErrorLine(const QString& Line, const QStringList& Paths) {
    // The line must say "error" in any letter case and name every given path.
    EXPECT_TRUE(Line.contains(QLatin1String("error"), Qt::CaseInsensitive)) << Line.toStdString();
    for (const QString& p : Paths) EXPECT_TRUE(Line.contains(p)) << Line.toStdString() << "\nlacks " << p.toStdString();
}

// Files that do not parse as a whole, with no backup: every setting at its default, the start
// goes on without a box, and the damaged file is moved aside so that saving cannot destroy it.
struct DamagedCase {
    const char* name;
    QByteArray content;
    bool damaged;  // false: a file that parses, only with nothing in it
};
class DamagedFiles : public SettingsStore, public ::testing::WithParamInterface<DamagedCase> {};

// With one file and no backup, Read leaves every setting at its default (LangDir copied because
// Read settles it) and shows no box. For damaged content there is exactly one aside copy, named
// logger.xml.damaged- plus date and time to the second, and one report line naming both paths and
// mentioning defaults; a later Save leaves that copy as it was and makes no second one.
TEST_P(DamagedFiles, FallBackToDefaultsAndKeepTheFileAside) {
    writeAll(settingsFile(), GetParam().content);
    TLoggerIni ini(DataDir);
    ini.Read(ProgramDir);
    TLoggerIni defaults(DataDir);
    defaults.LangDir = ini.LangDir;
    EXPECT_TRUE(ini == defaults);
    EXPECT_TRUE(boxes_.isEmpty());

    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), GetParam().damaged ? 1 : 0);
    ASSERT_EQ(ini.ReadReport.size(), GetParam().damaged ? 1 : 0);
    if (!GetParam().damaged) return;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^logger\\.xml\\.damaged-\\d{8}-\\d{6}$")).match(aside[0]).hasMatch())
        << aside[0].toStdString();
    const QString kept = DataDir + aside[0];
    expectErrorLine(ini.ReadReport[0], {settingsFile(), kept});
    EXPECT_TRUE(ini.ReadReport[0].contains(QLatin1String("default"))) << ini.ReadReport[0].toStdString();

    ASSERT_TRUE(ini.Save(true));
    EXPECT_EQ(readAll(kept), GetParam().content);
    EXPECT_EQ(asideFiles(), aside);
}

// Only the header-and-end case parses, with no properties, so nothing is moved aside. The others
// are cut off inside a string, lack end, have text after end, are binary, are XML, leave a string
// open, or use a # code the reader rejects.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFiles,
    ::testing::Values(DamagedCase{"header_and_end_only", "object TLoggerIni\r\nend\r\n", false},
                      DamagedCase{"truncated", "object TLoggerIni\r\n  SampleRate = 48000\r\n  DevID = ':def", true},
                      DamagedCase{"no_end", "object TLoggerIni\r\n  SampleRate = 48000\r\n", true},
                      DamagedCase{"text_after_end", "object TLoggerIni\r\n  SampleRate = 48000\r\nend\r\nend\r\n",
                                  true},
                      DamagedCase{"binary", QByteArray("\x00\x01\xff\xfeobject\x00\x9c", 12), true},
                      DamagedCase{"xml", "<?xml version=\"1.0\"?><settings><a/></settings>", true},
                      DamagedCase{"unterminated_string", "object TLoggerIni\r\n  DevID = 'abc\r\nend\r\n", true},
                      DamagedCase{"bad_code", "object TLoggerIni\r\n  DevID = #99999999\r\nend\r\n", true}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The hand edit people actually make: one apostrophe lost from a path in a good file.
QByteArray withUnquotedSaveFolder(QByteArray Text) {
    // "  SaveFolder = " is 15 characters long, so at + 15 is the opening apostrophe, which is
    // removed; if the property is not found the text comes back unchanged.
    const qsizetype at = Text.indexOf("  SaveFolder = '");
    if (at >= 0) Text.remove(at + 15, 1);
    return Text;
}

// A good Save, then the main file hand-edited: Read takes the settings from the backup, keeps the
// edited file aside and reports one error naming the file, the backup and the aside copy. The next
// Save rewrites both files from the recovered settings, so both equal the first good text.
TEST_F(SettingsStore, HandEditedFileIsReadFromItsBackup) {
    TLoggerIni station = stationSettings();
    ASSERT_TRUE(station.Save(true));  // logger.xml and its backup
    const QByteArray good = readAll(settingsFile());
    const QByteArray edited = withUnquotedSaveFolder(good);
    // Exactly one byte shorter, which shows the marker was found and the apostrophe removed.
    ASSERT_EQ(edited.size(), good.size() - 1);
    writeAll(settingsFile(), edited);

    TLoggerIni ini(DataDir);
    ini.Read(ProgramDir);
    EXPECT_TRUE(ini == station) << ini.ToComponentText().constData();
    EXPECT_TRUE(boxes_.isEmpty());
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1);
    const QString kept = DataDir + aside[0];
    EXPECT_EQ(readAll(kept), edited);  // what the user typed is still there
    ASSERT_EQ(ini.ReadReport.size(), 1);
    expectErrorLine(ini.ReadReport[0], {settingsFile(), backupFile(), kept});

    ASSERT_TRUE(ini.Save(true));
    EXPECT_EQ(readAll(settingsFile()), good);
    EXPECT_EQ(readAll(backupFile()), good);
    EXPECT_EQ(readAll(kept), edited);

    ini.Read(ProgramDir);  // a good file again: nothing to report, nothing more set aside
    EXPECT_TRUE(ini.ReadReport.isEmpty()) << ini.ReadReport.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(asideFiles(), aside);
}

// With no backup to fall back on, neither damaged file is written over by the defaults.
TEST_F(SettingsStore, DamagedFileAndBackupAreBothKeptAside) {
    // The damaged main file is the station's text with the lost apostrophe; the damaged backup
    // ends inside a string.
    const QByteArray damagedMain = withUnquotedSaveFolder(stationSettings().ToComponentText());
    const QByteArray damagedBak = "object TLoggerIni\r\n  InstanceName = 'Studio";
    struct Case {
        const char* name;
        bool mainThere;
        int reportLines;
    };
    // Both damaged gives two report lines, the first about the main file and the last about the
    // backup; with the main file missing only the damaged backup is reported. Each case starts
    // from an emptied DataDir.
    for (const Case c : {Case{"both damaged", true, 2}, Case{"missing file, damaged backup", false, 1}}) {
        SCOPED_TRACE(c.name);
        QDir(DataDir).removeRecursively();
        QDir().mkpath(DataDir);
        if (c.mainThere) writeAll(settingsFile(), damagedMain);
        writeAll(backupFile(), damagedBak);

        TLoggerIni ini(DataDir);
        ini.Read(ProgramDir);
        TLoggerIni defaults(DataDir);
        defaults.LangDir = ini.LangDir;
        EXPECT_TRUE(ini == defaults);
        EXPECT_TRUE(boxes_.isEmpty());
        ASSERT_EQ(ini.ReadReport.size(), c.reportLines);

        QString keptMain;
        QString keptBak;
        for (const QString& name : asideFiles())
            (name.startsWith(QLatin1String("logger.xml.bak.damaged-")) ? keptBak : keptMain) = DataDir + name;
        EXPECT_EQ(keptMain.isEmpty(), !c.mainThere);
        ASSERT_FALSE(keptBak.isEmpty());
        if (c.mainThere) expectErrorLine(ini.ReadReport[0], {settingsFile(), keptMain});
        expectErrorLine(ini.ReadReport.last(), {backupFile(), keptBak});

        // Saved twice, so the backup is rewritten as well; the aside copies keep their content and
        // their number stays the same.
        ASSERT_TRUE(ini.Save(true));
        ASSERT_TRUE(ini.Save(true));
        if (c.mainThere) {
            EXPECT_EQ(readAll(keptMain), damagedMain);
        }
        EXPECT_EQ(readAll(keptBak), damagedBak);
        EXPECT_EQ(asideFiles().size(), c.mainThere ? 2 : 1);
    }
}

// Aside names carry a timestamp to the second; copies for this second and the next two already
// exist, so whichever second Read uses, that plain name is taken. None of the three may be
// overwritten, and the new copy must end in "-2".
TEST_F(SettingsStore, KeepingAsideNeverReplacesAnEarlierAsideFile) {
    // Earlier aside files for this second and the next two: Read cannot miss them all.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList earlier;
    for (int s = 0; s < 3; ++s) {
        const QString name =
            settingsFile() + QStringLiteral(".damaged-") + now.addSecs(s).toString(QStringLiteral("yyyyMMdd-hhmmss"));
        writeAll(name, "earlier " + QByteArray::number(s));
        earlier << name;
    }
    writeAll(settingsFile(), "not settings at all");
    TLoggerIni ini(DataDir);
    ini.Read(ProgramDir);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(readAll(earlier[s]), "earlier " + QByteArray::number(s));
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 4);
    QString kept;
    for (const QString& name : aside)
        if (!earlier.contains(DataDir + name)) kept = DataDir + name;
    EXPECT_TRUE(kept.endsWith(QLatin1String("-2"))) << kept.toStdString();
    EXPECT_EQ(readAll(kept), "not settings at all");
    ASSERT_EQ(ini.ReadReport.size(), 1);
    expectErrorLine(ini.ReadReport[0], {kept});
}

// After a Save the main file is first emptied and then removed. Either way Read takes the settings
// from the backup and writes them back to the main file, so both files are equal; that is not
// counted as damage, so nothing is reported or moved aside.
TEST_F(SettingsStore, EmptyOrMissingFileIsRestoredFromBackup) {
    TLoggerIni saved(DataDir);
    saved.SampleRate = 32000;
    saved.InstanceName = QStringLiteral("Studio B");
    ASSERT_TRUE(saved.Save(true));
    for (bool remove : {false, true}) {
        if (remove)
            QFile::remove(settingsFile());
        else
            writeAll(settingsFile(), QByteArray());
        TLoggerIni ini(DataDir);
        ini.Read(ProgramDir);
        EXPECT_EQ(ini.SampleRate, 32000);
        EXPECT_EQ(ini.InstanceName, QStringLiteral("Studio B"));
        EXPECT_EQ(readAll(settingsFile()), readAll(settingsFile() + QStringLiteral(".bak")));
        EXPECT_TRUE(ini.ReadReport.isEmpty());  // an empty or missing file is no damage
        EXPECT_TRUE(asideFiles().isEmpty());
    }
}

// A folder below a regular file can never be created, so Save fails. Save(true) sets LastSaveError
// with a fixed prefix and a final period but shows no box; Save(false) shows exactly one box with
// that same text.
TEST_F(SettingsStore, UnwritableFolderReportsTheError) {
    writeAll(tmp_.path() + QStringLiteral("/plainfile"), "x");
    DataDir = tmp_.path() + QStringLiteral("/plainfile/sub/");  // a folder below a file: never writable
    TLoggerIni ini(DataDir);
    EXPECT_FALSE(ini.Save(true));
    EXPECT_TRUE(ini.LastSaveError.startsWith(QStringLiteral("Error saving settings (logger.xml): ")));
    EXPECT_TRUE(ini.LastSaveError.endsWith(QLatin1Char('.')));
    EXPECT_TRUE(boxes_.isEmpty());
    EXPECT_FALSE(ini.Save(false));
    ASSERT_EQ(boxes_.size(), 1);
    EXPECT_EQ(boxes_.first(), ini.LastSaveError);
}

// setup.ini's Language is used only when that folder exists under Lang in the program folder; a
// missing folder, no file, unreadable content or a name with ".." give En. A LangDir already saved
// in logger.xml is kept even though no Lang/Fr folder exists.
TEST_F(SettingsStore, LanguageFolderSettlesFromSetupIni) {
    struct Case {
        QByteArray setup;  // empty: no setup.ini
        bool folder;
        QString expected;
    };
    const Case cases[] = {
        {"[Setup]\r\nLanguage=De\r\n", true, QStringLiteral("De")},
        {"[Setup]\r\nLanguage=De\r\n", false, QStringLiteral("En")},
        {"", true, QStringLiteral("En")},
        {"garbage \x01\x02 no sections", true, QStringLiteral("En")},
        {"[Setup]\r\nLanguage=../../etc\r\n", true, QStringLiteral("En")},
    };
    for (const Case& c : cases) {
        QDir(ProgramDir).removeRecursively();
        QDir().mkpath(ProgramDir);
        if (!c.setup.isEmpty()) writeAll(ProgramDir + QStringLiteral("setup.ini"), c.setup);
        if (c.folder) QDir().mkpath(ProgramDir + QStringLiteral("Lang/De"));
        TLoggerIni ini(DataDir);
        ini.Read(ProgramDir);
        EXPECT_EQ(ini.LangDir, c.expected) << c.setup.constData();
    }
    // A language chosen earlier is kept.
    writeAll(settingsFile(), "object TLoggerIni\r\n  LangDir = 'Fr'\r\nend\r\n");
    TLoggerIni ini(DataDir);
    ini.Read(ProgramDir);
    EXPECT_EQ(ini.LangDir, QStringLiteral("Fr"));
}

}  // namespace

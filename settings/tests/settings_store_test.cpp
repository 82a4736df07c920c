#include "settings/qv_settings.h"
#include "support/nq_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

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
        SetMessageBoxHandler([this](const QString& text, const QString&, int) {
            boxes_ << text;
            return IDOK;
        });
    }
    void TearDown() override { SetMessageBoxHandler(nullptr); }

    QString settingsFile() const { return DataDir + QStringLiteral("logger.xml"); }

    QTemporaryDir tmp_;
    QStringList boxes_;
};

TEST_F(SettingsStore, DefaultsAreWrittenExactlyInComponentText) {
    DataDir = QStringLiteral("/srv/Rec/");
    TLoggerIni ini;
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

TEST_P(StringValues, WrittenAsGivenAndReadBack) {
    TLoggerIni ini;
    ini.SMTPPassword = GetParam().value;
    const QByteArray text = ini.ToComponentText();
    const QByteArray marker = "  SMTPPassword = ";
    const qsizetype at = text.indexOf(marker);
    ASSERT_GE(at, 0);
    const qsizetype end = text.indexOf("\r\n  SMTPTLS", at);
    EXPECT_EQ(text.mid(at + marker.size(), end - at - marker.size()), GetParam().written);
    for (char c : text) EXPECT_TRUE((c >= 32 && c <= 126) || c == '\r' || c == '\n');

    TLoggerIni back;
    ASSERT_TRUE(back.ApplyComponentText(text));
    EXPECT_EQ(back.SMTPPassword, GetParam().value);
}

const QString k64 = QString(64, QLatin1Char('a'));
const QString k65 = QString(65, QLatin1Char('b'));

INSTANTIATE_TEST_SUITE_P(
    Cases, StringValues,
    ::testing::Values(
        StringCase{"apostrophe", QStringLiteral("it's"), "'it'#39's'"},
        StringCase{"leading_apostrophe", QStringLiteral("'x"), "#39'x'"},
        StringCase{"cyrillic", QString(QChar(0x0411)) + QStringLiteral("ab"), "#1041'ab'"},
        StringCase{"tab_and_cr", QStringLiteral("a\tb\r"), "'a'#9'b'#13"},
        StringCase{"latin1_high", QStringLiteral("caf\u00e9"), "'caf'#233"},
        StringCase{"exactly_64_on_one_line", k64, "'" + k64.toLatin1() + "'"},
        StringCase{"65_starts_on_next_line", k65,
                   "\r\n    '" + QByteArray(64, 'b') + "' +\r\n    'b'"},
        StringCase{"codes_count_as_one_unit", QString(63, QLatin1Char('c')) + QStringLiteral("\u00e9\u00e9"),
                   "\r\n    '" + QByteArray(63, 'c') + "'#233 +\r\n    #233"},
        StringCase{"outside_bmp", QString::fromUtf8("\xF0\x9F\x8E\xB5"), "#55356#57269"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SettingsStore, ScheduleIsWrittenAs64Plus64Plus40) {
    TLoggerIni ini;
    ini.Schedule = QString(100, QLatin1Char('1')) + QString(68, QLatin1Char('0'));
    const QByteArray text = ini.ToComponentText();
    const QByteArray expected = "  Schedule = \r\n    '" + QByteArray(64, '1') + "' +\r\n    '" +
                                QByteArray(36, '1') + QByteArray(28, '0') + "' +\r\n    '" + QByteArray(40, '0') +
                                "'\r\n";
    EXPECT_TRUE(text.contains(expected)) << text.constData();
    TLoggerIni back;
    ASSERT_TRUE(back.ApplyComponentText(text));
    EXPECT_EQ(back.Schedule, ini.Schedule);
}

TEST_F(SettingsStore, SaveThenReadGivesTheSameObject) {
    TLoggerIni ini;
    ini.DevType = 2;
    ini.DevName = QStringLiteral("Capture \"Main\" & Co");
    ini.SampleRate = 48000;
    ini.EmailService = esSMTP;
    ini.AskOnClose = false;
    ini.X = -1200;
    ini.SaveFolder = QStringLiteral("/srv/rec/it's here/");
    ASSERT_TRUE(ini.Save(true)) << ini.LastSaveError.toStdString();
    EXPECT_TRUE(ini.LastSaveError.isEmpty());

    TLoggerIni back;
    back.Read();
    back.LangDir = ini.LangDir;  // Read settles "/" into a language
    EXPECT_TRUE(back == ini);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(settingsFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(settingsFile() + QStringLiteral(".bak")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readAll(settingsFile()), readAll(settingsFile() + QStringLiteral(".bak")));
    EXPECT_FALSE(QFileInfo::exists(settingsFile() + QStringLiteral(".tmp")));
}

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
    TLoggerIni ini;
    ini.Read();
    EXPECT_EQ(ini.SampleRate, 22050);
    EXPECT_EQ(ini.EmailSubj, QStringLiteral("Don't!"));
    EXPECT_EQ(ini.DevType, 1);  // wrong kind of value: default kept
    EXPECT_TRUE(ini.SMTPTLS);
    EXPECT_EQ(ini.SMTPPort, 465);
}

// Files that do not parse as a whole leave every setting at its default and never stop the start.
struct DamagedCase {
    const char* name;
    QByteArray content;
};
class DamagedFiles : public SettingsStore, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFiles, FallBackToDefaults) {
    writeAll(settingsFile(), GetParam().content);
    TLoggerIni ini;
    ini.Read();
    TLoggerIni defaults;
    defaults.LangDir = ini.LangDir;
    EXPECT_TRUE(ini == defaults);
    EXPECT_TRUE(boxes_.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFiles,
    ::testing::Values(DamagedCase{"header_and_end_only", "object TLoggerIni\r\nend\r\n"},
                      DamagedCase{"truncated", "object TLoggerIni\r\n  SampleRate = 48000\r\n  DevID = ':def"},
                      DamagedCase{"no_end", "object TLoggerIni\r\n  SampleRate = 48000\r\n"},
                      DamagedCase{"binary", QByteArray("\x00\x01\xff\xfeobject\x00\x9c", 12)},
                      DamagedCase{"xml", "<?xml version=\"1.0\"?><settings><a/></settings>"},
                      DamagedCase{"unterminated_string", "object TLoggerIni\r\n  DevID = 'abc\r\nend\r\n"},
                      DamagedCase{"bad_code", "object TLoggerIni\r\n  DevID = #99999999\r\nend\r\n"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(SettingsStore, EmptyOrMissingFileIsRestoredFromBackup) {
    TLoggerIni saved;
    saved.SampleRate = 32000;
    saved.InstanceName = QStringLiteral("Studio B");
    ASSERT_TRUE(saved.Save(true));
    for (bool remove : {false, true}) {
        if (remove)
            QFile::remove(settingsFile());
        else
            writeAll(settingsFile(), QByteArray());
        TLoggerIni ini;
        ini.Read();
        EXPECT_EQ(ini.SampleRate, 32000);
        EXPECT_EQ(ini.InstanceName, QStringLiteral("Studio B"));
        EXPECT_EQ(readAll(settingsFile()), readAll(settingsFile() + QStringLiteral(".bak")));
    }
}

TEST_F(SettingsStore, UnwritableFolderReportsTheError) {
    writeAll(tmp_.path() + QStringLiteral("/plainfile"), "x");
    DataDir = tmp_.path() + QStringLiteral("/plainfile/sub/");  // a folder below a file: never writable
    TLoggerIni ini;
    EXPECT_FALSE(ini.Save(true));
    EXPECT_TRUE(ini.LastSaveError.startsWith(QStringLiteral("Error saving settings (logger.xml): ")));
    EXPECT_TRUE(ini.LastSaveError.endsWith(QLatin1Char('.')));
    EXPECT_TRUE(boxes_.isEmpty());
    EXPECT_FALSE(ini.Save(false));
    ASSERT_EQ(boxes_.size(), 1);
    EXPECT_EQ(boxes_.first(), ini.LastSaveError);
}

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
        TLoggerIni ini;
        ini.Read();
        EXPECT_EQ(ini.LangDir, c.expected) << c.setup.constData();
    }
    // A language chosen earlier is kept.
    writeAll(settingsFile(), "object TLoggerIni\r\n  LangDir = 'Fr'\r\nend\r\n");
    TLoggerIni ini;
    ini.Read();
    EXPECT_EQ(ini.LangDir, QStringLiteral("Fr"));
}

TEST_F(SettingsStore, DevIdxUsesTheInstalledLookup) {
    TLoggerIni ini;
    EXPECT_EQ(ini.DevIdx(), -1);
    SetDevIdxResolver([](int type, const QString& id, const QString&) { return id == QLatin1String("x") ? type : -1; });
    ini.DevID = QStringLiteral("x");
    ini.DevType = 2;
    EXPECT_EQ(ini.DevIdx(), 2);
    ini.DevType = 7;
    EXPECT_EQ(ini.DevIdx(), -1);
    SetDevIdxResolver(nullptr);
}

}  // namespace

/*
 * Checks how LoadSettings chooses an instance's data folder and its language strings from a
 * program folder. A UID from uid.ini or from the QUORVEL_UID variable moves the data into a folder
 * under XDG_DATA_HOME, which SetUp points into the test's temporary directory; without a usable
 * UID the program folder holds the data itself. Each LoadSettings call starts over, so tests call
 * it again after changing files or the environment.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <utility>

#include "settings/qv_settings.h"

namespace {

// Creates missing parent folders, then replaces the file's content; if opening fails the test is
// marked failed and only this helper returns.
void writeAll(const QString& fn, const QByteArray& data) {
    QDir().mkpath(QFileInfo(fn).absolutePath());
    QFile f(fn);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

class SettingsModule : public ::testing::Test {
protected:
    // XDG_DATA_HOME is saved for TearDown and redirected, so no test creates folders in the user's
    // real data home.
    void SetUp() override {
        prog_ = tmp_.path() + QStringLiteral("/prog/");
        QDir().mkpath(prog_);
        oldXdg_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(tmp_.path() + QStringLiteral("/xdg")));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", oldXdg_); }
    QTemporaryDir tmp_;
    QString prog_;
    QByteArray oldXdg_;
};

// Four uid.ini contents that give no UID: no file, a Settings section without UID, unreadable
// bytes, and UID in another section. In every case the data folder is the program folder, the save
// folder its Log, and nothing is created under the data home.
TEST_F(SettingsModule, WithoutUidTheProgramFolderHoldsTheData) {
    for (const QByteArray& uid : {QByteArray(), QByteArray("[Settings]\r\n"), QByteArray("\xff\xfe\x00garbage", 10),
                                  QByteArray("[Other]\r\nUID=abc\r\n")}) {
        // Removed first so each case starts without the previous case's file.
        QFile::remove(prog_ + QStringLiteral("uid.ini"));
        if (!uid.isEmpty()) writeAll(prog_ + QStringLiteral("uid.ini"), uid);
        const auto settings = LoadSettings(prog_);
        EXPECT_EQ(settings->InstanceUID(), QString());
        EXPECT_EQ(settings->DataDir(), prog_);
        EXPECT_EQ(settings->Ini().SaveFolder, prog_ + QStringLiteral("Log"));
    }
    EXPECT_FALSE(QFileInfo::exists(tmp_.path() + QStringLiteral("/xdg")));
}

// A UID of Studio1 gives a folder ending in "_Studio1" under the data home, created together with
// a Log subfolder.
TEST_F(SettingsModule, UidSelectsItsOwnFolderUnderTheDataHome) {
    writeAll(prog_ + QStringLiteral("uid.ini"), "[Settings]\r\nUID=Studio1\r\n");
    const auto settings = LoadSettings(prog_);
    const QString expected = tmp_.path() + QStringLiteral("/xdg/Brindlework/Quorvel_Studio1/");
    EXPECT_EQ(settings->InstanceUID(), QStringLiteral("Studio1"));
    EXPECT_EQ(settings->DataDir(), expected);
    EXPECT_TRUE(QFileInfo(expected + QStringLiteral("Log")).isDir());

    // An existing instance folder without Log is left as it is.
    QDir(expected + QStringLiteral("Log")).removeRecursively();
    // The instance folder already exists, so this load does not create Log again.
    LoadSettings(prog_);
    EXPECT_FALSE(QFileInfo::exists(expected + QStringLiteral("Log")));
}

// A service instance names its station in the environment; a name that would leave the data
// home is ignored like one in uid.ini.
TEST_F(SettingsModule, UidFromTheEnvironmentComesBeforeTheProgramFolders) {
    writeAll(prog_ + QStringLiteral("uid.ini"), "[Settings]\r\nUID=Studio1\r\n");
    // A plain name from the environment wins over uid.ini; "..", a path that climbs out with "..",
    // and an empty value are all ignored, leaving uid.ini's Studio1.
    for (const auto& [env, uid] : {std::pair{"Studio2", "Studio2"}, std::pair{"..", "Studio1"},
                                   std::pair{"a/../../etc", "Studio1"}, std::pair{"", "Studio1"}}) {
        qputenv("QUORVEL_UID", env);
        const auto settings = LoadSettings(prog_);
        EXPECT_EQ(settings->InstanceUID(), QLatin1String(uid)) << env;
        EXPECT_EQ(settings->DataDir(),
                  tmp_.path() + QStringLiteral("/xdg/Brindlework/Quorvel_") + QLatin1String(uid) + QLatin1Char('/'));
    }
    // Unset so later tests see no UID from the environment.
    qunsetenv("QUORVEL_UID");
}

// Without a translation file the language file path still points to Lang/En/logger.ini and four
// built-in strings are used. A translation replaces the whole set: its Strings section with two
// keys gives exactly two strings, not two merged into four, and a leading byte-order mark and the
// Form section do not get in the way.
TEST_F(SettingsModule, LanguageStringsFromTheTranslationOrTheFourDefaults) {
    const auto settings = LoadSettings(prog_);
    EXPECT_EQ(settings->LanguageFile(), prog_ + QStringLiteral("Lang/En/logger.ini"));
    ASSERT_EQ(settings->LangStrings().size(), 4);
    EXPECT_EQ(settings->LangString(QStringLiteral("confirm")), QStringLiteral("Are you sure?"));
    EXPECT_EQ(settings->LangString(QStringLiteral("days")), QStringLiteral("days"));
    EXPECT_EQ(settings->LangString(QStringLiteral("hours")), QStringLiteral("hours"));
    EXPECT_TRUE(settings->LangString(QStringLiteral("firstrun")).startsWith(QStringLiteral("This is the first time")));

    writeAll(prog_ + QStringLiteral("Lang/En/logger.ini"),
             "\xEF\xBB\xBF[Form]\r\nx=y\r\n[Strings]\r\nconfirm=Sicher, wirklich?\r\ndays=Tage\r\n");
    const auto translated = LoadSettings(prog_);
    ASSERT_EQ(translated->LangStrings().size(), 2);
    EXPECT_EQ(translated->LangString(QStringLiteral("confirm")), QStringLiteral("Sicher, wirklich?"));
}

}  // namespace

/*
 * Tests the small helpers of nq_utils: XML escaping, CUE time stamps, level to decibels, file-name
 * and ampersand cleaning, the version string, the application data folder, and backup and restore
 * of a file beside its .bak copy. The backup tests install a message-box handler that records
 * text, caption and flags, so a test can assert that no box or exactly one box appeared.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "support/nq_utils.h"

namespace {

TEST(Utils, XmlEscape) {
    EXPECT_EQ(XmlEscape(QStringLiteral("a&b<c>d\"e'f")), QStringLiteral("a&amp;b&lt;c&gt;d&quot;e&#39;f"));
    // Carriage return, line feed and tab survive as numeric character references instead of being
    // dropped.
    EXPECT_EQ(XmlEscape(QStringLiteral("1\r2\n3\t4")), QStringLiteral("1&#13;2&#10;3&#09;4"));
    // Other control characters, U+FFFE/U+FFFF and lone surrogates are dropped; pairs are kept.
    QString in = QStringLiteral("x");
    in += QChar(char16_t(1));
    in += QChar(char16_t(0x1F));
    in += QChar(char16_t(0xFFFE));
    in += QChar(char16_t(0xFFFF));
    in += QChar(char16_t(0xD800));  // lone high surrogate
    in += QStringLiteral("y");
    in += QChar(char16_t(0xDC00));  // lone low surrogate
    in += QString::fromUtf8("\xF0\x9F\x8E\xB5\xC3\xA9\xEF\xBF\xBD");
    EXPECT_EQ(XmlEscape(in), QStringLiteral("xy") + QString::fromUtf8("\xF0\x9F\x8E\xB5\xC3\xA9\xEF\xBF\xBD"));
}

TEST(Utils, MsToCueTime) {
    // Minutes:seconds:frames at 75 frames a second, rounded. 1500 ms leaves 500 ms, which is 37.5
    // frames, shown as 38. 1020 gives 1.5, shown as 2. Minutes do not wrap into hours, so 7384000
    // ms gives 123.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"},    {205000, "03:25:00"}, {7384000, "123:04:00"}, {1500, "00:01:38"},
        {1020, "00:01:02"}, {1013, "00:01:01"},   {59999, "00:59:75"},    {6000000, "100:00:00"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(MsToCueTime(ms), QString::fromLatin1(text)) << ms;
}

TEST(Utils, SmallTextHelpers) {
    // Zero and negative levels give the floor of -101 dB instead of minus infinity.
    EXPECT_DOUBLE_EQ(LevelToDb(32768, 0), -101);
    EXPECT_DOUBLE_EQ(LevelToDb(32768, -5), -101);
    EXPECT_DOUBLE_EQ(LevelToDb(32768, 32768), 0);
    // Half the reference: 20 × log10(0.5) ≈ -6.0206 dB.
    EXPECT_NEAR(LevelToDb(32768, 16384), -6.0206, 1e-4);
    // Removes the quote, star, angle brackets, question mark and bar, but keeps slash and colon.
    EXPECT_EQ(StripFileNameChars(QStringLiteral("a\"b*c<d>e?f|g/h:i")), QStringLiteral("abcdefg/h:i"));
    // Every & is doubled, so an existing && becomes four.
    EXPECT_EQ(EscapeAmpersands(QStringLiteral("Rock & Roll && more")), QStringLiteral("Rock && Roll &&&& more"));
    // Even an empty file name yields four dotted numbers.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"))
                    .match(GetFileVersionString(QString()))
                    .hasMatch());
}

TEST(Utils, SpecialFolderFollowsXdgDataHome) {
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/srv/data");
    // An absolute XDG_DATA_HOME is used as it stands, with a trailing slash added.
    EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA), QStringLiteral("/srv/data/"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA), QDir::homePath() + QStringLiteral("/.local/share/"));
    qputenv("XDG_DATA_HOME", "relative/ignored");
    // A relative value is ignored as if unset, and the home default applies.
    EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA), QDir::homePath() + QStringLiteral("/.local/share/"));
    // Restores the caller's environment; an empty old value is treated as unset.
    qputenv("XDG_DATA_HOME", old);
    if (old.isEmpty()) qunsetenv("XDG_DATA_HOME");
}

class Backups : public ::testing::Test {
protected:
    void SetUp() override {
        // Records each box as text|caption|flags and answers IDOK, so a backup never waits for a
        // user.
        SetMessageBoxHandler([this](const QString& t, const QString& c, int f) {
            boxes_ << t + QLatin1Char('|') + c + QLatin1Char('|') + QString::number(f);
            return IDOK;
        });
    }
    // Removes the handler so that later tests fall back to the default.
    void TearDown() override { SetMessageBoxHandler(nullptr); }
    static void put(const QString& fn, const QByteArray& d) {
        QFile f(fn);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(d);
    }
    static QByteArray get(const QString& fn) {
        QFile f(fn);
        // A marker distinct from any content, so a missing file cannot pass as an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QTemporaryDir tmp_;
    QStringList boxes_;
};

TEST_F(Backups, BackupAndRestore) {
    const QString fn = tmp_.filePath(QStringLiteral("index.xml"));
    put(fn, "v1");
    BackupFile(fn);
    EXPECT_EQ(get(fn + QStringLiteral(".bak")), "v1");
    put(fn, "v2");
    RestoreFileFromBackup(fn, false);  // a usable file is left alone
    EXPECT_EQ(get(fn), "v2");
    put(fn, "");
    // An empty file counts as unusable and is replaced from the .bak copy.
    RestoreFileFromBackup(fn, false);
    EXPECT_EQ(get(fn), "v1");
    QFile::remove(fn);
    // A missing file is restored too; even with Reraise true nothing is raised for it and no box
    // appears.
    RestoreFileFromBackup(fn, true);
    EXPECT_EQ(get(fn), "v1");
    EXPECT_TRUE(boxes_.isEmpty());

    // Restoring into a missing folder is a file-system error: ignored silently.
    const QString gone = tmp_.filePath(QStringLiteral("nofolder/x.xml"));
    RestoreFileFromBackup(gone, true);
    EXPECT_TRUE(boxes_.isEmpty());
}

TEST_F(Backups, FailedBackupShowsCopyFailed) {
    const QString fn = tmp_.filePath(QStringLiteral("x.xml"));
    put(fn, "data");
    QDir().mkpath(fn + QStringLiteral(".bak.tmp"));  // the temporary name is taken by a folder
    BackupFile(fn);
    ASSERT_EQ(boxes_.size(), 1);
    // The message names the .bak target and gives the reason in parentheses.
    EXPECT_TRUE(boxes_.first().startsWith(QStringLiteral("Copy failed: ") + fn + QStringLiteral(".bak (")))
        << boxes_.first().toStdString();
    // The empty caption sits between the two bars; 16 is MB_ICONERROR.
    EXPECT_TRUE(boxes_.first().endsWith(QStringLiteral(")||16")));
}

}  // namespace

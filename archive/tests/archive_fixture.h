/*
 * Gives every test a fresh temporary data folder that already has its Log subfolder, a settings
 * object built on that folder, an empty TArchive and a list of the event lines reported while the
 * test runs. SetUp must finish in the order shown. The folder has to exist before TLoggerIni is
 * built on it, and the event sink is reset before this fixture subscribes, so no line from an
 * earlier test leaks into events_. TearDown unsubscribes again. The helpers create, read and
 * overwrite files under the temporary folder and build archive entries for the tests to compare.
 */
#pragma once
// A data folder of its own for every test, with settings and an empty archive.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <ostream>

#include "qv_archive.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"

// These PrintTo overloads make gtest show strings and entries readably in failure messages instead
// of as raw bytes.
inline void PrintTo(const QString& S, std::ostream* Os) { *Os << '"' << S.toStdString() << '"'; }
inline void PrintTo(const TArchiveItem& I, std::ostream* Os) {
    *Os << "{DT " << qv::archive::formatDT(I.DT).toStdString() << ", Len " << I.Length << ", FN \""
        << I.Filename.toStdString() << "\"}";
}

class ArchiveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        DataDir = tmp_.path() + QStringLiteral("/data/");
        QDir().mkpath(DataDir + QStringLiteral("Log"));
        ini_ = TLoggerIni(DataDir);
        qv::events::reset();
        // Every reported event line is collected, so a test can assert that loading reported
        // nothing or reported exactly one line.
        qv::events::connectReceiver(this, [this](const QString& Line) { events_ << Line; });
    }
    void TearDown() override { qv::events::disconnectReceiver(this); }

    // The index of this test's data folder.
    QString ArchiveFileName() const { return ::ArchiveFileName(DataDir); }

    QString path(const QString& Rel) const { return tmp_.path() + QLatin1Char('/') + Rel; }

    // Creates a file (and its folders) with a little content.
    QString touch(const QString& Rel) const {
        const QString p = path(Rel);
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return p;
    }

    static QByteArray readAll(const QString& Name) {
        QFile f(Name);
        // A file that cannot be opened reads as an empty array, so a missing file compares equal
        // to an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void writeAll(const QString& Name, const QByteArray& Data) {
        QFile f(Name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(Data);
    }

    static TArchiveItem item(double DT, int Length, const QString& Name) {
        TArchiveItem i;
        i.DT = DT;
        i.Length = Length;
        i.Filename = Name;
        return i;
    }

    QTemporaryDir tmp_;
    QString DataDir;
    TLoggerIni ini_;
    TLoggerIni* const LoggerIni = &ini_;
    QStringList events_;
    qv::archive::TArchive archive_;
};

#pragma once
// Recordings made as the recorder makes them: consecutive one-minute files through the format
// table's encoder command line, fed 16-bit stereo PCM that continues exactly from file to file,
// named by the recorder's file-name rule after their start minute and entered in an index. The
// signal is a frame counter (left: its low 16 bits, right: its high bits), so every exported
// frame tells which recorded frame it is.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "archive/qv_archive.h"
#include "recording/qv_filenames.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"

namespace qv::exporting::testing {

// Left and right of counter frame n.
inline int16_t counterLeft(int64_t n) { return static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFF)); }
inline int16_t counterRight(int64_t n) { return static_cast<int16_t>(static_cast<uint16_t>((n >> 16) & 0xFFFF)); }
inline int64_t counterOf(int16_t l, int16_t r) {
    return static_cast<int64_t>(static_cast<uint16_t>(l)) | (static_cast<int64_t>(static_cast<uint16_t>(r)) << 16);
}

// Runs an encoder command line of the format table on `pcm` (16-bit interleaved) writing `path`.
inline bool encodeWith(const QString& commandLine, const QString& path, int rate, const std::vector<int16_t>& pcm) {
    const qv::formats::EncoderCommand cmd = qv::formats::prepareEncoderCommand(commandLine, path, rate, QString());
    if (cmd.argv.empty()) return false;
    QStringList args;
    for (size_t i = 1; i < cmd.argv.size(); ++i) args << QString::fromStdString(cmd.argv[i]);
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QString::fromStdString(cmd.argv[0]), args);
    if (!p.waitForStarted()) return false;
    p.write(reinterpret_cast<const char*>(pcm.data()), static_cast<qint64>(pcm.size() * 2));
    p.closeWriteChannel();
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// 16-bit interleaved samples of a WAV file written by the export (empty when it is none).
inline std::vector<int16_t> readWav(const QString& path, int* rate = nullptr, int* channels = nullptr) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray b = f.readAll();
    if (b.size() < 44 || !b.startsWith("RIFF") || b.mid(8, 8) != "WAVEfmt " || b.mid(36, 4) != "data") return {};
    const auto le = [&](int at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
        return v;
    };
    if (rate) *rate = static_cast<int>(le(24, 4));
    if (channels) *channels = static_cast<int>(le(22, 2));
    const uint32_t data = le(40, 4);
    if (data != static_cast<uint32_t>(b.size() - 44)) return {};
    std::vector<int16_t> s(data / 2);
    std::memcpy(s.data(), b.constData() + 44, s.size() * 2);
    return s;
}

// Any audio file decoded by the ffmpeg program to 16-bit interleaved samples at its own rate.
inline std::vector<int16_t> decodeWithFfmpeg(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-i"), path,
                                       QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-")});
    p.waitForFinished(120000);
    const QByteArray pcm = p.readAllStandardOutput();
    std::vector<int16_t> s(static_cast<size_t>(pcm.size()) / 2);
    if (!s.empty()) std::memcpy(s.data(), pcm.constData(), s.size() * 2);
    return s;
}

// A data folder with the recorder's settings, and counter recordings in it.
class Recordings {
public:
    explicit Recordings(const QString& root) : root_(root) { useDataDir(root_ + QStringLiteral("/data/")); }
    // The data folder (with its Log folder) and the recordings' folder in it.
    void useDataDir(const QString& Folder) {
        DataDir = Folder;
        QDir().mkpath(DataDir + QStringLiteral("Log"));
        // The serial number a file name takes is saved with the settings: in this data folder.
        ini_ = TLoggerIni(DataDir);
        LoggerIni->SaveFolder = DataDir + QStringLiteral("rec/");
    }
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    // Records `minutes` consecutive one-minute files from `start` (a minute) on, the counter
    // going on from `firstFrame`; format: a TFormatIdx. Returns false when an encoder failed.
    // signal: left and right of frame n, else the counter.
    using Signal = std::function<std::pair<int16_t, int16_t>(int64_t n)>;
    bool record(const QDateTime& start, int minutes, int rate, int64_t firstFrame = 0, int format = fmtFLAC,
                int bitrate = 0, const Signal& signal = {}) {
        LoggerIni->curencext = FormatExtensions[format];
        const QString line = BuildEncoderCommandLine(format, bitrate, 2);
        int64_t n = firstFrame;
        for (int m = 0; m < minutes; ++m) {
            const QDateTime at = start.addSecs(60LL * m);
            const QString name = MakeRecordFileName(ini_, at);
            std::vector<int16_t> pcm(static_cast<size_t>(60 * rate) * 2);
            for (size_t f = 0; f < pcm.size() / 2; ++f, ++n) {
                const auto [l, r] = signal ? signal(n) : std::pair{counterLeft(n), counterRight(n)};
                pcm[2 * f] = l;
                pcm[2 * f + 1] = r;
            }
            if (!encodeWith(line, name, rate, pcm)) return false;
            TArchiveItem item;
            item.DT = qv::archive::dateTimeToDT(at);
            item.Length = 60;
            item.Filename = name;
            items_ << item;
        }
        return true;
    }
    QList<TArchiveItem>& items() { return items_; }
    // Writes the index file of the data folder.
    bool saveIndex() const {
        QFile f(ArchiveFileName(DataDir));
        return f.open(QIODevice::WriteOnly) && f.write(qv::archive::archiveText(items_)) > 0;
    }
    QString dataDir() const { return DataDir; }

private:
    QString root_;
    QString DataDir;
    TLoggerIni ini_;
    TLoggerIni* const LoggerIni = &ini_;
    QList<TArchiveItem> items_;
};

// A local instant on the test day.
inline QDateTime at(const char* hms) {
    return QDateTime::fromString(QStringLiteral("2026-03-03T") + QLatin1String(hms), Qt::ISODateWithMs);
}

}  // namespace qv::exporting::testing

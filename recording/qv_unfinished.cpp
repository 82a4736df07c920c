/*
 * Finds recordings that the index still lists with length 0, measures their audio play time with
 * an external ffprobe process, and writes rounded lengths back into the archive.
 * UnfinishedRecordings picks candidates from the end of the index.
 * CompleteUnfinishedRecordingsLater runs MeasureRecordingSeconds for each candidate on a worker
 * thread, then queues CompleteUnfinishedRecordings onto the main thread, which fills in the
 * matching entries and saves the index once. The worker never dereferences the archive; it only
 * carries the pointer into the queued call.
 */
#include "qv_unfinished.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <algorithm>
#include <cmath>
#include <limits>

#include "archive/qv_archive.h"
#include "settings/qv_formats.h"
#include "support/event_sink.h"
#include "support/nq_thread.h"
#include "support/nq_utils.h"

namespace qv::recording {

QStringList UnfinishedRecordings(const qv::archive::TArchive& Archive) {
    QStringList out;
    const QList<TArchiveItem>& items = Archive.Items();
    // Only the last kUnfinishedLookBack entries are scanned. With 40 items and a look-back of 16
    // the scan starts at index 24; with fewer than 16 items the max clamps the start to 0.
    const qsizetype first = std::max<qsizetype>(0, items.size() - kUnfinishedLookBack);
    for (qsizetype i = first; i < items.size(); ++i) {
        const TArchiveItem& item = items[i];
        // Pending entries are skipped, and so are entries whose file is gone from disk, so a
        // missing file is never measured.
        if (item.Length == 0 && !item.Pending && QFileInfo::exists(item.Filename)) out << item.Filename;
    }
    return out;
}

std::optional<double> MeasureRecordingSeconds(const QString& Ffprobe, const QString& File, int TimeoutMs) {
    if (Ffprobe.isEmpty()) return std::nullopt;
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    // One line per packet of the first audio stream: "<pts_time>,<duration_time>".
    p.start(Ffprobe,
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("a:0"),
             QStringLiteral("-show_entries"), QStringLiteral("packet=pts_time,duration_time"), QStringLiteral("-of"),
             QStringLiteral("csv=p=0"), File});
    // On timeout the child is killed and awaited, so the QProcess is not destroyed while the child
    // still runs; the length stays unknown.
    if (!p.waitForFinished(TimeoutMs)) {
        p.kill();
        p.waitForFinished();
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    // start begins at the largest double so the first packet's pts replaces it. Packets
    // "0.000,0.026" through "12.000,0.026" give 12.026 - 0.000 = 12.026.
    double start = std::numeric_limits<double>::max();
    double end = 0;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        bool okPts = false;
        bool okDuration = false;
        const double pts = fields.value(0).toDouble(&okPts);
        const double duration = fields.value(1).toDouble(&okDuration);
        // A line without a parseable pts is skipped, such as the empty one after the final
        // newline; a missing duration counts as zero.
        if (!okPts) continue;
        start = std::min(start, pts);
        end = std::max(end, pts + (okDuration ? duration : 0.0));
    }
    // When no packet was usable, end stays 0 and start stays at the maximum, and this check
    // rejects it.
    if (end <= 0 || start > end) return std::nullopt;
    return end - start;
}

int CompleteUnfinishedRecordings(qv::archive::TArchive& Archive, const QList<TMeasuredFile>& Files,
                                 const QString& DataDir) {
    int done = 0;
    QList<TArchiveItem>& items = Archive.Items();
    for (const TMeasuredFile& file : Files) {
        // Zero or negative measurements are not entered, so the entry stays listed as unfinished.
        if (file.Seconds <= 0) continue;
        // Searching from the end hits the newest matching entry, and the break enters each
        // measurement into one entry only.
        for (qsizetype i = items.size() - 1; i >= 0; --i) {
            TArchiveItem& item = items[i];
            if (item.Filename != file.Filename || item.Length != 0 || item.Pending) continue;
            // Rounded to the nearest second with a floor of 1, so 0.4 s becomes 1 and 12.6 s
            // becomes 13; a stored 0 would leave the entry looking unfinished.
            item.Length = std::max<int32_t>(1, static_cast<int32_t>(std::nearbyint(file.Seconds)));
            ++done;
            break;
        }
    }
    if (done == 0) return 0;
    try {
        Archive.Save(DataDir);
    } catch (const EArchiveSave& e) {
        qv::events::report(QStringLiteral("Error saving the archive index: ") + QString::fromUtf8(e.what()));
    }
    return done;
}

void CompleteUnfinishedRecordingsLater(qv::archive::TArchive& Archive, QObject* Context, const QStringList& Files,
                                       const QString& ProgramDir, const QString& DataDir) {
    if (Files.isEmpty()) return;
    const QString ffprobe = qv::formats::findEncoderProgram(QStringLiteral("ffprobe"), ProgramDir);
    qv::archive::TArchive* archive = &Archive;
    // Made here, on the main thread; the worker only copies it on.
    TThreadEx* worker =
        TNqThread::CreateAnonymousThread([ffprobe, Files, archive, DataDir, context = QPointer<QObject>(Context)] {
            QList<TMeasuredFile> measured;
            for (const QString& f : Files)
                if (const std::optional<double> s = MeasureRecordingSeconds(ffprobe, f)) measured.append({f, *s});
            // When nothing could be measured, no main-thread call is queued.
            if (measured.isEmpty()) return;
            // Context is looked at on the main thread, where it is destroyed; Archive outlives it.
            QueueToMainThread([archive, context, measured, DataDir] {
                // A null context means its owner is gone, and the lengths are dropped without
                // touching the archive.
                if (context) CompleteUnfinishedRecordings(*archive, measured, DataDir);
            });
        });
    worker->StartPlatform();
}

}  // namespace qv::recording

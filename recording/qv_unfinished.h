#pragma once
// Files a logger left unfinished when it ended without closing in order (killed by the guard,
// crashed): the index lists them with length 0, because their length is entered only when they
// end. Their encoders run in their own process group and finish the file when the logger's end
// closes their input, so the next start measures each such file and enters its length.
//
// The measuring is ffprobe's (from the ffmpeg package, like the encoders: Plugins/ first, then
// PATH), on a worker thread, so the logger itself never maps FFmpeg.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class QObject;

namespace qv::archive {
class TArchive;
}

namespace qv::recording {

// Main thread, after the archive was loaded. The recordings among the last kUnfinishedLookBack
// entries of Archive that have length 0 and exist on disk.
inline constexpr int kUnfinishedLookBack = 16;
QStringList UnfinishedRecordings(const qv::archive::TArchive& Archive);

// Any thread; blocks while ffprobe reads the file (demuxing only, no decoding; at most TimeoutMs).
// The play time in seconds, from the first packet's start to the last packet's end, or nothing
// when the file holds no audio ffprobe can read, or Ffprobe is empty or fails.
std::optional<double> MeasureRecordingSeconds(const QString& Ffprobe, const QString& File, int TimeoutMs = 60000);

struct TMeasuredFile {
    QString Filename;
    double Seconds = 0;
};

// Main thread. Enters each measured length (rounded, at least 1 s) into the entry of that file
// that is still listed with length 0 in Archive, and saves the index (of the data folder DataDir)
// when something changed. Returns how many entries were completed.
int CompleteUnfinishedRecordings(qv::archive::TArchive& Archive, const QList<TMeasuredFile>& Files,
                                 const QString& DataDir);

// Main thread; returns at once. Measures Files on a worker thread and completes their entries in
// Archive on the main thread afterwards (nothing when none could be measured). Context is a
// main-thread object that Archive outlives (the controller): when it is gone by then, the lengths
// are dropped, so the worker never reaches an archive that no longer exists. ffprobe is looked up
// with ProgramDir's Plugins folder first; the index is the one of DataDir.
void CompleteUnfinishedRecordingsLater(qv::archive::TArchive& Archive, QObject* Context, const QStringList& Files,
                                       const QString& ProgramDir, const QString& DataDir);

}  // namespace qv::recording

#pragma once
// Exports a time range of the archive as one file: finds the recordings that cover it, decodes
// each with the FFmpeg decoder module (whose decoders trim what a file declares: the LAME tag's
// delay and padding, Opus pre-skip, Vorbis granules), cuts at the exact sample (a file's first
// sample is at its start instant), joins them and writes WAV or FLAC (libFLAC) here, or MP3, Ogg
// Vorbis, Opus or AAC through the encoder program of the format table. 16-bit sources exported to WAV or FLAC come back
// bit for bit.
//
// Gaps are told, never hidden: where nothing was recorded (the logger was off, a file is missing
// or cannot be read, a file ends early) the result and a text file beside the export name the
// instant and length; by default nothing is inserted, with fillGaps silence keeps every position
// wall-clock true. A file at another rate or channel count is converted with libsoxr to the
// output's (the first readable file's), and the note says where.
//
// Memory stays the same whatever the range: one decoded packet and one block of output at a time.
//
// Threads: exportRange runs on the caller's thread (a worker or a command-line program) and blocks
// until done; it reads only its arguments and the files, never the global archive list, so it may
// run beside a recording logger. The progress callback runs on that thread; `cancel` may be set
// from any thread.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>

#include "export/export_text.h"

struct TArchiveItem;

namespace qv::exporting {

// One recording as the index knows it.
struct ExportSource {
    QDateTime start;       // instant of its first sample (local time, milliseconds)
    qint64 lengthMs = -1;  // from the index; -1 unknown (being recorded, or unreadable entry)
    QString file;
};
// The index entries as sources, in order of their start (entries with unreadable start left out).
QList<ExportSource> sourcesFromIndex(const QList<TArchiveItem>& items);

struct ExportRequest {
    QDateTime from;  // first instant of the range (included)
    QDateTime to;    // end of the range (excluded)
    QString outFile;
    // "wav" or "flac" (written here), or "mp3", "ogg", "opus", "aac" (through their encoders).
    QString format = QStringLiteral("wav");
    int bitrate = 0;        // kbit/s for the lossy formats; 0: the format's usual one
    bool fillGaps = false;  // silence where nothing was recorded
    qint64 maxSeconds = 24 * 3600;
    // The program's folder, whose Plugins/ is searched for the encoders before PATH; empty: PATH.
    QString programDir;
    // The front end's language for every text of the result and the receipt (English when empty).
    Translate translate;
};

struct ExportGap {
    QDateTime at;  // wall-clock instant where the gap begins
    qint64 frames = 0;
    double seconds = 0;
    QString reason;  // "no recording", or the files that should have covered it and why not (translated)
};

struct ExportResult {
    enum Status {
        Done = 0,
        BadRange = 1,          // end before start, too long, or nothing recorded in the range
        SourceUnreadable = 2,  // a file of the range is missing or damaged (the export is still made)
        OutputFailed = 3,      // the output could not be written (or the encoder failed)
        Cancelled = 4,
    };
    Status status = Done;
    QString error;  // what went wrong, for a person, in the request's language
    QList<ExportGap> gaps;
    QStringList unreadable;  // files of the range that could not be read, with the reason
    QStringList notes;       // format changes and what was converted
    QStringList used;        // files that gave audio, in order
    qint64 frames = 0;       // frames written to the output (silence included)
    int rate = 0;
    int channels = 0;
    QString reportFile;  // the text file beside the export
};

// Gaps shorter than this are joined over without a report (and filled with fillGaps).
inline constexpr int kReportedGapMs = 10;

using ExportProgress = std::function<void(qint64 doneFrames, qint64 totalFrames)>;

ExportResult exportRange(const QList<ExportSource>& sources, const ExportRequest& request,
                         const ExportProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);

// A format name of the command line ("wav", "flac", "mp3" …) or a file name's extension, lower
// case; empty when it is none the export writes.
QString exportFormatOf(const QString& nameOrFile);

}  // namespace qv::exporting

#pragma once
// Files a logger left unfinished when it ended without closing in order (killed by the guard,
// crashed): the index lists them with length 0, because their length is entered only when they
// end. Their encoders run in their own process group and finish the file when the logger's end
// closes their input, so the next start measures each such file and enters its length.

#include <QString>
#include <QStringList>
#include <optional>

namespace qv::recording {

// Main thread, after LoadArchive. The recordings among the last entries of ArchiveList that have
// length 0 and exist on disk (at most kUnfinishedLookBack entries are looked at).
inline constexpr int kUnfinishedLookBack = 16;
QStringList UnfinishedRecordings();

// Any thread; reads the file. Its play time in seconds from the container (the stream header,
// else the sum of its packets), or nothing when it is not a readable audio file.
std::optional<double> MeasureRecordingSeconds(const QString& File);

// Main thread. Enters the measured length (rounded, at least 1 s for a file with audio) for
// each of Files that is still listed with length 0 and saves the index when something changed.
// Returns how many entries were completed. Files not readable as audio keep length 0.
int CompleteUnfinishedRecordings(const QStringList& Files);

}  // namespace qv::recording

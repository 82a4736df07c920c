#pragma once
// The retention clean-up: while RecDeleteOld is on, the recordings of the archive whose start lies
// more than RecLifetime whole days back are deleted through TArchive::Delete. The controller owns
// the timer ArchiveChecker and its re-entrance flag and calls archiveCheckerTick on every tick.
//
// Main thread only. A tick deletes files synchronously (small file operations).

#include <QDateTime>
#include <functional>

class QTimer;
class TLoggerIni;

namespace qv::archive {

class TArchive;

// ArchiveChecker runs every 2 s until the first clean-up, hourly afterwards.
constexpr int kArchiveCheckerFirstInterval = 2000;
constexpr int kArchiveCheckerInterval = 3600000;

using Clock = std::function<QDateTime()>;

// One tick. Interval is the timer's current interval; the result is the interval it must have
// from now on. InArchiveCheckerTimer is the controller's re-entrance flag (set while the tick runs,
// cleared again even when the tick ends by an exception). Now defaults to the local clock and is
// read anew for every entry. Entries whose start is unreadable (DT < 0), lies in the future or
// that are being recorded are never deleted.
// Ini gives RecDeleteOld and RecLifetime.
int archiveCheckerTick(TArchive& Archive, const TLoggerIni& Ini, int Interval, bool& InArchiveCheckerTimer,
                       const Clock& Now = {});
// The same, applied to the controller's timer.
void archiveCheckerTick(TArchive& Archive, const TLoggerIni& Ini, QTimer& ArchiveChecker, bool& InArchiveCheckerTimer,
                        const Clock& Now = {});

// Whole days between Start (a DT) and Now: the difference in ms divided by 86 400 000, remainder
// dropped (negative for a start in the future).
qint64 ageInDays(double Start, const QDateTime& Now);

}  // namespace qv::archive

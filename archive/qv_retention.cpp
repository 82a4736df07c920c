#include "qv_retention.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

#include "qv_archive.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"

namespace qv::archive {

qint64 ageInDays(double Start, const QDateTime& Now) {
    const double diffMs = (dateTimeToDT(Now) - Start) * 86400000.0;
    return static_cast<qint64>(std::llround(diffMs)) / 86400000;
}

int archiveCheckerTick(TArchive& Archive, const TLoggerIni& Ini, int Interval, bool& InArchiveCheckerTimer,
                       const Clock& Now) {
    if (!Ini.RecDeleteOld || InArchiveCheckerTimer) return Interval;
    TReentranceGuard guard(InArchiveCheckerTimer);
    const int next = Interval == kArchiveCheckerFirstInterval ? kArchiveCheckerInterval : Interval;
    // A negative lifetime from a hand-edited settings file would otherwise delete today's files.
    const qint64 lifetime = std::max(0, Ini.RecLifetime);
    // From the newest down, so that removals never shift an index still to be visited.
    const QList<TArchiveItem>& items = Archive.Items();
    for (qsizetype i = items.size() - 1; i >= 0; --i) {
        if (i >= items.size()) continue;
        const TArchiveItem& item = items.at(i);
        // An unreadable start time says nothing about the recording's age; the file being recorded
        // is never old (a clock that jumped forward must not delete it under the encoder).
        if (!(item.DT >= 0) || item.Pending) continue;
        const QDateTime now = Now ? Now() : QDateTime::currentDateTime();
        if (item.DT > dateTimeToDT(now)) continue;  // in the future
        if (ageInDays(item.DT, now) > lifetime) Archive.Delete(static_cast<int>(i), false);
    }
    return next;
}

void archiveCheckerTick(TArchive& Archive, const TLoggerIni& Ini, QTimer& ArchiveChecker, bool& InArchiveCheckerTimer,
                        const Clock& Now) {
    if (!Ini.RecDeleteOld || InArchiveCheckerTimer) return;
    // The interval changes before the walk, as the first thing of the first real run.
    const int interval = ArchiveChecker.interval();
    if (interval == kArchiveCheckerFirstInterval) ArchiveChecker.setInterval(kArchiveCheckerInterval);
    archiveCheckerTick(Archive, Ini, interval, InArchiveCheckerTimer, Now);
}

}  // namespace qv::archive

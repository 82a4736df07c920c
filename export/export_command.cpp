/*
 * Turns the words of an export command line into an ExportRequest, runs the range export over the
 * archive index of the data folder, and reports the outcome. runExportCommand reads the options
 * and exactly three positional words, checks both times and the format, then hands the index to
 * exportRange. readIndex reads the index and sourcesFromIndex converts it first. A progress
 * callback redraws one percentage line on standard error. Gaps, notes and the exported length go
 * to standard output and the error text to standard error. The result's status becomes the exit
 * status.
 */
#include "export/export_command.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "archive/qv_archive.h"
#include "export/range_export.h"

namespace qv::exporting {

namespace {

void say(FILE* to, const QString& text) { std::fprintf(to, "%s\n", qUtf8Printable(text)); }

// Takes the first of the index and its ".bak" that parses readable, undamaged and non-empty.
QList<TArchiveItem> readIndex(const QString& dataDir) {
    // Read only: a logger of this installation may be writing the index right now; its backup
    // stands in for a file caught half-written or damaged.
    const QString fileName = ArchiveFileName(dataDir);
    for (const QString& name : QStringList{fileName, fileName + QStringLiteral(".bak")}) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const archive::ParsedArchive p = archive::parseArchiveText(f.readAll());
        if (p.readable && !p.damaged && !p.items.isEmpty()) return p.items;
    }
    // Neither copy was sound: whatever the main file still yields is used, even from a damaged
    // parse, and an empty list when it cannot be opened.
    QFile f(fileName);
    if (f.open(QIODevice::ReadOnly)) return archive::parseArchiveText(f.readAll()).items;
    return {};
}

}  // namespace

QDateTime parseLocalTime(const QString& text) {
    QString t = text.trimmed();
    // A space or a "T" between date and time reaches the same formats below.
    t.replace(QLatin1Char(' '), QLatin1Char('T'));
    // A fraction of a second of one to three digits ("…:30.5" is half a second).
    int ms = 0;
    if (const qsizetype dot = t.indexOf(QLatin1Char('.')); dot >= 0) {
        const QString frac = t.mid(dot + 1);
        bool ok = !frac.isEmpty() && frac.size() <= 3;
        for (const QChar c : frac) ok = ok && c.isDigit();
        // An empty fraction, more than three digits or any non-digit makes the whole text invalid.
        if (!ok) return {};
        // Padding then cutting to three digits scales the fraction to milliseconds: ".5" gives
        // "500" (500 ms), ".05" gives "050" (50 ms), ".123" gives 123.
        ms = QString(frac + QStringLiteral("00")).left(3).toInt();
        t.truncate(dot);
    }
    // The form with seconds is tried first; a text with only minutes falls to the second form.
    for (const QString& form : QStringList{QStringLiteral("yyyy-MM-ddTHH:mm:ss"), QStringLiteral("yyyy-MM-ddTHH:mm")}) {
        const QDateTime d = QDateTime::fromString(t, form);
        if (d.isValid()) return d.addMSecs(ms);
    }
    return {};
}

int runExportCommand(const QStringList& args, const QString& programDir, const QString& dataDir) {
    static const char* const kUsage =
        "Usage: quorvel --export FROM TO OUTFILE [--format NAME] [--bitrate KBITS] [--fill-gaps] [--max-hours H]\n"
        "  FROM, TO  local time \"yyyy-MM-dd HH:mm:ss[.zzz]\"\n"
        "  --format  wav, flac, mp3, ogg, opus or aac (default: OUTFILE's extension)";
    QStringList pos;
    ExportRequest req;
    QString format;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const auto value = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == QStringLiteral("--export")) continue;
        if (a == QStringLiteral("--fill-gaps")) {
            req.fillGaps = true;
        } else if (a == QStringLiteral("--format")) {
            format = value();
        } else if (a == QStringLiteral("--bitrate")) {
            req.bitrate = value().toInt();
        } else if (a == QStringLiteral("--max-hours")) {
            // Fractional hours are allowed: 1.5 gives 5400 seconds.
            req.maxSeconds = static_cast<qint64>(value().toDouble() * 3600);
        } else if (a.startsWith(QStringLiteral("--"))) {
            say(stderr, QStringLiteral("Unknown option %1").arg(a));
            say(stderr, QString::fromLatin1(kUsage));
            return ExportResult::BadRange;
        } else {
            pos << a;
        }
    }
    if (pos.size() != 3) {
        say(stderr, QString::fromLatin1(kUsage));
        return ExportResult::BadRange;
    }
    req.from = parseLocalTime(pos[0]);
    req.to = parseLocalTime(pos[1]);
    req.outFile = QFileInfo(pos[2]).absoluteFilePath();
    req.programDir = programDir;
    // Checks FROM, then TO, so the message names the first word that is not a time.
    for (int k = 0; k < 2; ++k) {
        if (!(k == 0 ? req.from : req.to).isValid()) {
            say(stderr, QStringLiteral("Not a time: %1 (yyyy-MM-dd HH:mm:ss)").arg(pos[k]));
            return ExportResult::BadRange;
        }
    }
    // An explicit --format wins; otherwise OUTFILE's extension decides, so "out.FLAC" gives
    // "flac".
    req.format = exportFormatOf(format.isEmpty() ? pos[2] : format);
    if (req.format.isEmpty()) {
        say(stderr, QStringLiteral("Unknown export format: %1").arg(format.isEmpty() ? pos[2] : format));
        return ExportResult::BadRange;
    }

    // Progress is drawn only for a terminal, so redirected standard error gets no carriage-return
    // lines.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    int lastPercent = -1;
    const ExportProgress progress = [&](qint64 done, qint64 total) {
        // A zero total counts as done. The line is redrawn only when the whole percent changes,
        // and "\r" overwrites it in place.
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (!terminal || percent == lastPercent) return;
        lastPercent = percent;
        std::fprintf(stderr, "\rExporting: %3d %%", percent);
        std::fflush(stderr);
    };
    const ExportResult r = exportRange(sourcesFromIndex(readIndex(dataDir)), req, progress);
    // Ends the progress line only if one was drawn, so the following messages start on a fresh
    // line.
    if (terminal && lastPercent >= 0) std::fprintf(stderr, "\n");
    for (const ExportGap& g : r.gaps)
        say(stdout, QStringLiteral("Gap at %1: %2 s (%3)")
                        .arg(g.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                        .arg(g.seconds, 0, 'f', 3)
                        .arg(g.reason));
    for (const QString& n : r.notes) say(stdout, n);
    if (!r.error.isEmpty()) say(stderr, r.error);
    if (r.frames > 0)
        say(stdout, QStringLiteral("Exported %1 s to %2")
                        .arg(static_cast<double>(r.frames) / r.rate, 0, 'f', 3)
                        .arg(req.outFile));
    // 3 is the launcher's "module could not be loaded": an output that could not be written is 4.
    return r.status == ExportResult::OutputFailed ? 4 : r.status;
}

}  // namespace qv::exporting

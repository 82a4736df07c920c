#include "export/range_export.h"

#include <soxr.h>

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "archive/qv_archive.h"
#include "export/pcm_sink.h"
#include "settings/qv_formats.h"
#include "stream/stream_decoder.h"

namespace qv::exporting {

namespace {

constexpr size_t kSilenceBlock = 4096;

QString instantText(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")); }

// Frames in `ms` milliseconds at `rate`, rounded to the nearest frame.
qint64 framesIn(qint64 ms, int rate) {
    return static_cast<qint64>(std::llround(static_cast<double>(ms) * rate / 1000.0));
}

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

struct Decoder {
    std::atomic<bool> stop{false};
    std::unique_ptr<stream::StreamDecoder> dec;
    QString why;  // empty when open
};

std::unique_ptr<Decoder> openDecoder(const QString& file, const Translate& tr) {
    auto d = std::make_unique<Decoder>();
    if (!QFileInfo(file).isFile()) {
        d->why = textOf(tr, "missing");
        return d;
    }
    std::string why;
    d->dec = stream::CreateStreamDecoder(d->stop, &why);
    if (!d->dec) {
        d->why = textOf(tr, "the decoder module cannot be loaded: %1").arg(QString::fromStdString(why));
        return d;
    }
    const int r = d->dec->openUrl("file:" + QFile::encodeName(file).toStdString(), 5000, {});
    if (r != 0) {
        d->dec.reset();
        d->why = r == 44                                   ? textOf(tr, "no decoder for its format")
                 : r == 2 && !QFileInfo(file).isReadable() ? textOf(tr, "cannot be opened")
                                                           : textOf(tr, "damaged or not audio");
    }
    return d;
}

// How far from the end of the file before a file may start and still be taken as its
// continuation: 50 ms, and 200 ppm of that file's length for the drift of its sound card's clock.
qint64 joinTolerance(qint64 previousFrames, int rate) { return rate * 50LL / 1000 + previousFrames / 5000; }

// Formats whose decoded frames carry exact positions: a frame lost to damage leaves a gap at its
// place instead of pulling the rest of the file forward.
bool exactPositions(const stream::StreamDecoder& d) {
    const std::string f = d.formatName();
    return f == "flac" || f == "wav";
}

class Exporter {
public:
    Exporter(const ExportRequest& req, const ExportProgress& progress, const std::atomic<bool>* cancel)
        : req_(req), progress_(progress), cancel_(cancel) {}

    ExportResult run(const QList<ExportSource>& sources);

private:
    QString T(const char* english) const { return textOf(req_.translate, english); }
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
    QDateTime instantAt(qint64 frame) const {
        return req_.from.addMSecs(static_cast<qint64>(std::floor(static_cast<double>(frame) * 1000.0 / res_.rate)));
    }
    bool gap(qint64 until);
    bool emit(qint64 at, const float* data, size_t frames);
    bool exportFile(const ExportSource& src, Decoder& d);
    void writeReport();
    void trouble(const QString& file, const QString& why) {
        res_.unreadable << QStringLiteral("%1: %2").arg(file, why);
        pending_ << QStringLiteral("%1 %2").arg(QFileInfo(file).fileName(), why);
    }

    const ExportRequest& req_;
    const ExportProgress& progress_;
    const std::atomic<bool>* cancel_;
    ExportResult res_;
    std::unique_ptr<PcmSink> sink_;
    qint64 total_ = 0;   // frames of the range at the output rate
    qint64 cursor_ = 0;  // position in the range reached so far
    bool failed_ = false;
    // Where the file before ended in the range and how long it was, when it was decoded to its
    // end; -1: no such file (the first, or one after an unreadable file).
    qint64 joinEnd_ = -1;
    qint64 joinLength_ = 0;
    QStringList pending_;  // why the next gap is there, when a file should have covered it
    std::vector<float> work_;
};

bool Exporter::gap(qint64 until) {
    until = std::min(until, total_);
    const qint64 len = until - cursor_;
    if (len <= 0) return true;
    if (len * 1000 >= static_cast<qint64>(kReportedGapMs) * res_.rate) {
        ExportGap g;
        g.at = instantAt(cursor_);
        g.frames = len;
        g.seconds = static_cast<double>(len) / res_.rate;
        g.reason = pending_.isEmpty() ? T("no recording") : pending_.join(QStringLiteral("; "));
        res_.gaps << g;
    }
    if (req_.fillGaps) {
        const std::vector<float> zero(kSilenceBlock * static_cast<size_t>(res_.channels), 0.0f);
        for (qint64 left = len; left > 0;) {
            const auto n = static_cast<size_t>(std::min<qint64>(left, kSilenceBlock));
            if (!sink_->write(zero.data(), n)) {
                failed_ = true;
                return false;
            }
            left -= static_cast<qint64>(n);
            res_.frames += static_cast<qint64>(n);
        }
    }
    cursor_ = until;
    return true;
}

// Places `frames` frames whose first belongs at position `at` of the range: a gap before them is
// told, what lies before the position reached (an overlap) or beyond the end is dropped. False
// once nothing more is wanted (the end reached, cancelled, or the output failed).
bool Exporter::emit(qint64 at, const float* data, size_t frames) {
    if (cursor_ >= total_ || failed_) return false;
    if (at > cursor_ && !gap(at)) return false;
    if (cursor_ >= total_) return false;
    if (at < cursor_) {
        const qint64 drop = cursor_ - at;
        if (drop >= static_cast<qint64>(frames)) return true;
        data += static_cast<size_t>(drop) * static_cast<size_t>(res_.channels);
        frames -= static_cast<size_t>(drop);
    }
    const auto n = static_cast<size_t>(std::min<qint64>(static_cast<qint64>(frames), total_ - cursor_));
    if (n > 0) {
        if (!sink_->write(data, n)) {
            failed_ = true;
            return false;
        }
        pending_.clear();
        cursor_ += static_cast<qint64>(n);
        res_.frames += static_cast<qint64>(n);
    }
    if (progress_) progress_(cursor_, total_);
    return cursor_ < total_ && !cancelled();
}

bool Exporter::exportFile(const ExportSource& src, Decoder& d) {
    stream::StreamDecoder& dec = *d.dec;
    const int rate = dec.sampleRate();
    const int chans = dec.channels();
    qint64 offset = framesIn(req_.from.msecsTo(src.start), res_.rate);  // may be negative
    // Files the recorder split follow each other sample for sample, but the index places each at
    // its clock instant: to the millisecond, and by the system clock, which a sound card's clock
    // drifts from by up to a few hundred ppm. A file that starts within that much of where the
    // one before it ended goes right after it, so nothing is dropped or doubled at the join; a
    // longer distance is the gap (or overlap) the index says.
    if (joinEnd_ >= 0 && std::llabs(offset - joinEnd_) <= joinTolerance(joinLength_, res_.rate)) offset = joinEnd_;
    joinEnd_ = -1;
    const bool convert = rate != res_.rate || chans != res_.channels;
    if (convert)
        res_.notes << T("%1: %2 (%3 Hz, %4 channels) converted to %5 Hz, %6 channels")
                          .arg(instantText(src.start), QFileInfo(src.file).fileName())
                          .arg(rate)
                          .arg(chans)
                          .arg(res_.rate)
                          .arg(res_.channels);
    const bool exact = !convert && exactPositions(dec);
    // A long way into a file with exact positions: seek near the first wanted frame instead of
    // decoding up to it; the positions of what follows say how much of the packet to drop.
    const qint64 into = cursor_ - offset;
    if (exact && into > 10LL * rate) dec.seekFrame(into - rate);

    SoxrPtr soxr;
    if (rate != res_.rate) {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr.reset(soxr_create(rate, res_.rate, static_cast<unsigned>(res_.channels), &err, &io, &q, nullptr));
        if (!soxr || err) {
            trouble(src.file, T("cannot be converted: %1").arg(QString::fromLatin1(err ? err : "soxr")));
            return true;
        }
    }
    std::vector<float> mapped;
    std::vector<float> resampled;
    qint64 filePos = 0;  // frames of this file handed on so far, at the output rate when converted
    bool more = true;
    const auto place = [&](const float* data, size_t n) -> bool {
        more = emit(offset + filePos, data, n);
        filePos += static_cast<qint64>(n);
        return more;
    };
    const auto resampleOut = [&](const float* in, size_t n) -> bool {
        if (!soxr) return place(in, n);
        resampled.resize((static_cast<size_t>(std::ceil(static_cast<double>(n) * res_.rate / rate)) + 64) *
                         static_cast<size_t>(res_.channels));
        size_t usedIn = 0;
        do {
            size_t idone = 0, odone = 0;
            soxr_process(soxr.get(), in ? in + usedIn * static_cast<size_t>(res_.channels) : nullptr, n - usedIn,
                         &idone, resampled.data(), resampled.size() / static_cast<size_t>(res_.channels), &odone);
            usedIn += idone;
            if (odone > 0 && !place(resampled.data(), odone)) return false;
            if (!in && odone == 0) break;
        } while (usedIn < n || !in);
        return true;
    };
    const stream::StreamDecoder::FrameSink sink = [&](const float* data, size_t n) -> bool {
        if (exact && dec.frameStart() >= 0) filePos = dec.frameStart();
        if (!convert) return place(data, n);
        // Channels first (mono repeated, more channels averaged), then the rate.
        mapped.resize(n * static_cast<size_t>(res_.channels));
        for (size_t f = 0; f < n; ++f) {
            const float* s = data + f * static_cast<size_t>(chans);
            float* o = mapped.data() + f * static_cast<size_t>(res_.channels);
            if (chans == res_.channels) {
                std::copy(s, s + chans, o);
            } else if (chans == 1) {
                std::fill(o, o + res_.channels, s[0]);
            } else {
                float sum = 0;
                for (int c = 0; c < chans; ++c) sum += s[c];
                if (res_.channels == 1) {
                    o[0] = sum / static_cast<float>(chans);
                } else {
                    for (int c = 0; c < res_.channels; ++c) o[c] = c < chans ? s[c] : sum / static_cast<float>(chans);
                }
            }
        }
        return resampleOut(mapped.data(), n);
    };
    while (more && dec.decodeNext(sink, {})) {
        if (cancelled()) return false;
    }
    if (more && soxr) resampleOut(nullptr, 0);
    if (more && !failed_ && !cancelled()) {
        joinEnd_ = offset + filePos;
        joinLength_ = filePos;
    }
    res_.used << src.file;
    return !failed_ && !cancelled();
}

void Exporter::writeReport() {
    res_.reportFile = req_.outFile + QStringLiteral(".txt");
    QFile f(res_.reportFile);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        res_.reportFile.clear();
        return;
    }
    QTextStream o(&f);
    o << T("Export of %1 to %2 (local time)").arg(instantText(req_.from), instantText(req_.to)) << '\n';
    o << T("File: %1, %2, %3 Hz, %4 channels, %5 frames (%6 s)")
             .arg(QFileInfo(req_.outFile).fileName(), req_.format)
             .arg(res_.rate)
             .arg(res_.channels)
             .arg(res_.frames)
             .arg(QString::number(static_cast<double>(res_.frames) / res_.rate, 'f', 3))
      << '\n';
    o << (req_.fillGaps ? T("Gaps filled with silence:") : T("Gaps left out (the file is shorter by their length):"))
      << '\n';
    if (res_.gaps.isEmpty()) o << "  " << T("none") << '\n';
    for (const ExportGap& g : res_.gaps)
        o << "  "
          << T("%1  %2 s  %3 frames  (%4)")
                 .arg(instantText(g.at), QString::number(g.seconds, 'f', 3))
                 .arg(g.frames)
                 .arg(g.reason)
          << '\n';
    if (!res_.unreadable.isEmpty()) {
        o << T("Files that could not be read:") << '\n';
        for (const QString& u : res_.unreadable) o << "  " << u << '\n';
    }
    if (!res_.notes.isEmpty()) {
        o << T("Format changes:") << '\n';
        for (const QString& n : res_.notes) o << "  " << n << '\n';
    }
    o << T("Recordings used:") << '\n';
    for (const QString& u : res_.used) o << "  " << u << '\n';
}

ExportResult Exporter::run(const QList<ExportSource>& sources) {
    const auto bad = [this](ExportResult::Status s, const QString& why) {
        res_.status = s;
        res_.error = why;
        return res_;
    };
    if (!req_.from.isValid() || !req_.to.isValid())
        return bad(ExportResult::BadRange, T("The range is not a valid time."));
    const qint64 ms = req_.from.msecsTo(req_.to);
    if (ms <= 0)
        return bad(ExportResult::BadRange, T("The end of the range (%1) is not after its start (%2).")
                                               .arg(instantText(req_.to), instantText(req_.from)));
    if (ms > req_.maxSeconds * 1000)
        return bad(ExportResult::BadRange, T("The range is longer than %1 hours; a longer one must be asked for.")
                                               .arg(static_cast<double>(req_.maxSeconds) / 3600.0));
    const QString fmt = exportFormatOf(req_.format);
    int formatIdx = -1;
    if (fmt != QStringLiteral("wav")) {
        for (int i = 0; i < kFormatCount; ++i)
            if (FormatExtensions[i] == fmt) formatIdx = i;
        if (formatIdx < 0) return bad(ExportResult::BadRange, T("Unknown export format: %1").arg(req_.format));
    }

    // A slip of the keyboard must never cost a recording: the output is none of them.
    const QString outPath = QFileInfo(req_.outFile).absoluteFilePath();
    for (const ExportSource& s : sources) {
        const QFileInfo f(s.file);
        if (f.absoluteFilePath() == outPath ||
            (f.exists() && f.canonicalFilePath() == QFileInfo(outPath).canonicalFilePath()))
            return bad(ExportResult::BadRange, T("The export would overwrite the recording %1.").arg(s.file));
    }

    // The recordings that may hold part of the range: an entry of known length ends there (the
    // index keeps whole seconds, so a second more); one of unknown length up to the next start.
    QList<ExportSource> list = sources;
    std::stable_sort(list.begin(), list.end(),
                     [](const ExportSource& a, const ExportSource& b) { return a.start < b.start; });
    QList<ExportSource> cover;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const ExportSource& s = list[i];
        if (!s.start.isValid()) continue;
        QDateTime end;
        if (s.lengthMs > 0)
            end = s.start.addMSecs(s.lengthMs + 1000);
        else if (i + 1 < list.size())
            end = list[i + 1].start;
        if (s.start < req_.to && (!end.isValid() || end > req_.from)) cover << s;
    }
    if (cover.isEmpty())
        return bad(ExportResult::BadRange,
                   T("Nothing was recorded between %1 and %2.").arg(instantText(req_.from), instantText(req_.to)));

    // The output takes the rate and channels of the first readable recording.
    std::vector<std::unique_ptr<Decoder>> opened(static_cast<size_t>(cover.size()));
    for (qsizetype i = 0; i < cover.size() && res_.rate == 0; ++i) {
        opened[static_cast<size_t>(i)] = openDecoder(cover[i].file, req_.translate);
        if (const auto& d = opened[static_cast<size_t>(i)]; d->dec) {
            res_.rate = d->dec->sampleRate();
            res_.channels = d->dec->channels();
        }
    }
    if (res_.rate == 0) {
        for (qsizetype i = 0; i < cover.size(); ++i)
            res_.unreadable << QStringLiteral("%1: %2").arg(cover[i].file, opened[static_cast<size_t>(i)]->why);
        return bad(ExportResult::SourceUnreadable,
                   T("No recording of the range could be read: %1").arg(res_.unreadable.join(QStringLiteral("; "))));
    }
    QString err;
    const int bitrate = req_.bitrate > 0 ? req_.bitrate : formatIdx == fmtOPUS ? 96 : 128;
    if (formatIdx < 0)
        sink_ = makeWavSink(req_.outFile, res_.rate, res_.channels, &err, req_.translate);
    else if (formatIdx == fmtFLAC)
        sink_ = makeFlacSink(req_.outFile, res_.rate, res_.channels, &err, req_.translate);
    else
        sink_ = makeEncoderSink(formatIdx, bitrate, req_.outFile, res_.rate, res_.channels, req_.programDir, &err,
                                req_.translate);
    if (!sink_) return bad(ExportResult::OutputFailed, err);
    total_ = framesIn(ms, res_.rate);

    for (qsizetype i = 0; i < cover.size() && cursor_ < total_ && !failed_; ++i) {
        auto& d = opened[static_cast<size_t>(i)];
        if (!d) d = openDecoder(cover[i].file, req_.translate);
        if (!d->dec) {
            joinEnd_ = -1;
            // What lies before the unreadable file's start had no recording at all: a gap of its own.
            gap(framesIn(req_.from.msecsTo(cover[i].start), res_.rate));
            trouble(cover[i].file, d->why);
        } else if (!exportFile(cover[i], *d)) {
            if (failed_ || cancelled()) break;
        }
        d.reset();  // one decoder at a time
        if (cancelled()) break;
    }
    if (!failed_ && !cancelled()) gap(total_);
    const bool finished = sink_->finish() && !failed_;
    if (!finished) err = sink_->error();
    if (cancelled() || !finished || res_.frames == 0) {
        sink_.reset();
        QFile::remove(req_.outFile);
        if (cancelled()) return bad(ExportResult::Cancelled, T("The export was cancelled."));
        if (!finished) return bad(ExportResult::OutputFailed, err);
        return bad(res_.unreadable.isEmpty() ? ExportResult::BadRange : ExportResult::SourceUnreadable,
                   T("Nothing was recorded between %1 and %2.").arg(instantText(req_.from), instantText(req_.to)) +
                       (res_.unreadable.isEmpty()
                            ? QString()
                            : QLatin1Char(' ') + T("Unreadable: %1").arg(res_.unreadable.join(QStringLiteral("; ")))));
    }
    writeReport();
    if (!res_.unreadable.isEmpty())
        return bad(
            ExportResult::SourceUnreadable,
            T("Some recordings of the range could not be read: %1").arg(res_.unreadable.join(QStringLiteral("; "))));
    return res_;
}

}  // namespace

QList<ExportSource> sourcesFromIndex(const QList<TArchiveItem>& items) {
    QList<ExportSource> out;
    for (const TArchiveItem& it : items) {
        if (it.DT < 0 || it.Filename.isEmpty()) continue;
        ExportSource s;
        s.start = archive::dtToDateTime(it.DT);
        s.lengthMs = it.Length > 0 ? static_cast<qint64>(it.Length) * 1000 : -1;
        s.file = it.Filename;
        out << s;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ExportSource& a, const ExportSource& b) { return a.start < b.start; });
    return out;
}

QString exportFormatOf(const QString& nameOrFile) {
    QString f = nameOrFile.toLower();
    if (const qsizetype dot = f.lastIndexOf(QLatin1Char('.')); dot >= 0) f = f.mid(dot + 1);
    if (f == QStringLiteral("wav")) return f;
    if (f == QStringLiteral("aac+")) f = QStringLiteral("aac");
    for (int i = 0; i < kFormatCount; ++i)
        if (FormatExtensions[i] == f) return f;
    return {};
}

ExportResult exportRange(const QList<ExportSource>& sources, const ExportRequest& request,
                         const ExportProgress& progress, const std::atomic<bool>* cancel) {
    return Exporter(request, progress, cancel).run(sources);
}

}  // namespace qv::exporting

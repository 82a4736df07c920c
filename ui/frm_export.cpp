/*
 * Runs the export dialog over the archive. The constructor fills the format and bitrate lists and
 * wires the controls. StartExport builds a request from the controls, a translated text table and
 * a snapshot of the archive index, then starts a std::thread that runs exportRange. That thread
 * writes its progress and, last, its result into a shared Job. A 100 ms timer runs Poll, which
 * copies the progress to the bar; once the job has finished, Poll joins the thread, keeps the
 * result in last_ and shows it.
 */
#include "frm_export.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <atomic>

#include "archive/archive_model.h"
#include "export/range_export.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "ui/qv_translate.h"
#include "ui_frm_export.h"

namespace {

using qv::exporting::ExportResult;

// Shown name and the engine's format name; the encoder formats take a bitrate.
const struct {
    const char* caption;
    const char* format;
    // Decides whether the bitrate box is enabled, which in turn decides whether the request
    // carries a bitrate.
    bool lossy;
} kFormats[] = {{"WAV", "wav", false}, {"FLAC", "flac", false}, {"MP3", "mp3", true},
                {"OGG", "ogg", true},  {"AAC+", "aac", true},   {"OPUS", "opus", true}};
const int kBitrates[] = {32, 48, 64, 96, 128, 160, 192, 256, 320};

// The English text is both the lookup key and the fallback, so an untranslated string shows as
// written.
QString langText(const TLoggerSettings& Settings, const char* Text) {
    const QString t = QString::fromUtf8(Text);
    return TranslationString(Settings, t, t);
}

QDateTime toSecond(const QDateTime& T) {
    QDateTime r = T.addMSecs(500);
    r.setTime(QTime(r.time().hour(), r.time().minute(), r.time().second()));
    return r;
}

// Keeps the milliseconds, so gaps less than a second apart stay distinguishable in the result.
QString instantText(const QDateTime& T) { return T.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")); }

}  // namespace

// What the worker and the window share: the worker writes progress and, last, the result; the
// window reads the result only after `finished` (acquire) has been seen.
struct TExportFrm::Job {
    // Set by CancelExport, reject and the destructor; the engine gets a pointer to it.
    std::atomic<bool> cancel{false};
    // Relaxed loads and stores are enough here, because these values only drive the progress bar.
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
    std::atomic<bool> finished{false};
    // Written only by the worker before the release store of finished; Poll moves it out after the
    // join.
    ExportResult result;
};

TExportFrm::TExportFrm(const qv::archive::TArchive& Archive, const TLoggerSettings& Settings, QWidget* parent)
    : QDialog(parent), archive_(Archive), settings_(Settings), ui_(std::make_unique<Ui::ExportFrm>()) {
    ui_->setupUi(this);
    dtFrom = ui_->dtFrom;
    dtTo = ui_->dtTo;
    lbLength = ui_->lbLength;
    cbFormat = ui_->cbFormat;
    cbBitrate = ui_->cbBitrate;
    edFile = ui_->edFile;
    btBrowse = ui_->btBrowse;
    cbFillGaps = ui_->cbFillGaps;
    pbProgress = ui_->pbProgress;
    meResult = ui_->meResult;
    btExport = ui_->btExport;
    btCancel = ui_->btCancel;
    btClose = ui_->btClose;
    for (const auto& f : kFormats) cbFormat->addItem(QString::fromLatin1(f.caption), QString::fromLatin1(f.format));
    for (int b : kBitrates) cbBitrate->addItem(QString::number(b), b);
    cbBitrate->setCurrentIndex(cbBitrate->findData(128));
    cbFormat->setCurrentIndex(1);  // FLAC: the recorded samples as they are
    // Room for the longest length text, so the layout does not move while the range is edited.
    lbLength->setMinimumWidth(lbLength->fontMetrics().horizontalAdvance(QStringLiteral("(000:00:00)")));
    meResult->setMinimumHeight(meResult->fontMetrics().lineSpacing() * 5);
    edFile->setMinimumWidth(edFile->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 40);

    connect(cbFormat, &QComboBox::currentIndexChanged, this, &TExportFrm::FormatChanged);
    connect(dtFrom, &QDateTimeEdit::dateTimeChanged, this, &TExportFrm::RangeChanged);
    connect(dtTo, &QDateTimeEdit::dateTimeChanged, this, &TExportFrm::RangeChanged);
    connect(btBrowse, &QPushButton::clicked, this, &TExportFrm::Browse);
    connect(btExport, &QPushButton::clicked, this, &TExportFrm::StartExport);
    connect(btCancel, &QPushButton::clicked, this, &TExportFrm::CancelExport);
    connect(btClose, &QPushButton::clicked, this, &TExportFrm::reject);
    ChooseFile = [this](const QString& Current, const QString& Filter) {
        return QFileDialog::getSaveFileName(this, windowTitle(), Current, Filter);
    };
    poll_ = new QTimer(this);
    poll_->setObjectName(QStringLiteral("PollTimer"));
    poll_->setInterval(100);
    connect(poll_, &QTimer::timeout, this, &TExportFrm::Poll);
    // setCurrentIndex above ran before the connect, so the bitrate state and the file suffix have
    // to be brought in line by hand.
    FormatChanged();
    // Enables the entry widgets, disables Cancel and sets the bitrate box from the format.
    SetRunning(false);
}

// A joinable std::thread must not be destroyed, so the thread is joined here; the flag is set
// first so the join waits only until the engine notices it. job_ is non-null whenever thread_ is
// joinable.
TExportFrm::~TExportFrm() {
    if (thread_.joinable()) {
        job_->cancel.store(true);
        thread_.join();
    }
}

QPair<QDateTime, QDateTime> TExportFrm::RangeOfRows(const QList<TArchiveItem>& Items, QList<int> Rows,
                                                    const QDateTime& Now) {
    // Rows is taken by value, so dropping indexes outside Items does not touch the caller's list.
    Rows.erase(std::remove_if(Rows.begin(), Rows.end(), [&](int r) { return r < 0 || r >= Items.size(); }), Rows.end());
    if (Rows.isEmpty() && !Items.isEmpty()) Rows << static_cast<int>(Items.size()) - 1;
    QDateTime from, to;
    for (int r : Rows) {
        const TArchiveItem& it = Items.at(r);
        // Entries with a negative DT give neither a start nor an end.
        if (it.DT < 0) continue;
        const QDateTime start = qv::archive::dtToDateTime(it.DT);
        QDateTime end = start;
        if (it.Pending)
            end = std::max(Now, start);
        else if (it.Length > 0)
            end = start.addSecs(it.Length);
        else if (r + 1 < Items.size() && Items.at(r + 1).DT >= 0)
            end = std::max(start, qv::archive::dtToDateTime(Items.at(r + 1).DT));
        if (!from.isValid() || start < from) from = start;
        if (!to.isValid() || end > to) to = end;
    }
    // No usable entry at all: the hour up to Now.
    if (!from.isValid()) return {toSecond(Now.addSecs(-3600)), toSecond(Now)};
    return {toSecond(from), toSecond(to)};
}

QString TExportFrm::Format() const { return cbFormat->currentData().toString(); }

void TExportFrm::SetRange(const QDateTime& From, const QDateTime& To) {
    // While an export runs the controls are disabled, and the range must keep matching the running
    // request.
    if (Running()) return;
    dtFrom->setDateTime(From);
    dtTo->setDateTime(To);
    QString folder = QFileInfo(edFile->text()).absolutePath();
    // The current file's folder is kept only while it exists; otherwise the Music location is
    // used, and if that is missing, the home folder.
    if (edFile->text().isEmpty() || !QFileInfo(folder).isDir()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
    }
    // The last export's result stays until the next one starts.
    edFile->setText(QDir(folder).filePath(From.toString(QStringLiteral("'export_'yyyy-MM-dd_HH-mm-ss.")) + Format()));
}

void TExportFrm::Translate() { TranslateForm(this, settings_.LanguageFile(), QStringLiteral("Export")); }

void TExportFrm::FormatChanged() {
    const int i = cbFormat->currentIndex();
    // A combo box with no current item has index -1, so the table is not read for it.
    const bool lossy = i >= 0 && kFormats[i].lossy;
    ui_->lbBitrate->setEnabled(lossy);
    cbBitrate->setEnabled(lossy);
    // Any change to a lossy format resets the bitrate, to 96 for opus and 128 otherwise, replacing
    // the user's earlier choice.
    if (lossy) cbBitrate->setCurrentIndex(cbBitrate->findData(Format() == QStringLiteral("opus") ? 96 : 128));
    // The file name follows the format when it ends in one of the export formats (or in none).
    QString name = edFile->text();
    if (name.isEmpty()) return;
    const QFileInfo fi(name);
    // With MP3 chosen, "a.flac" becomes "a.mp3", "a" becomes "a.mp3", and "a.txt" is left as it
    // is.
    if (!qv::exporting::exportFormatOf(fi.fileName()).isEmpty())
        name.chop(fi.suffix().size() + 1);
    else if (!fi.suffix().isEmpty())
        return;
    edFile->setText(name + QLatin1Char('.') + Format());
}

void TExportFrm::RangeChanged() {
    const qint64 s = dtFrom->dateTime().secsTo(dtTo->dateTime());
    // A range whose end is not after its start shows no length.
    lbLength->setText(s > 0 ? QLatin1Char('(') + qv::archive::lengthText(s) + QLatin1Char(')') : QString());
}

void TExportFrm::Browse() {
    QStringList filters;
    for (const auto& f : kFormats)
        if (QString::fromLatin1(f.format) == Format())
            filters << QStringLiteral("%1 (*.%2)").arg(QString::fromLatin1(f.caption), QString::fromLatin1(f.format));
    const QString chosen = ChooseFile(edFile->text(), filters.join(QStringLiteral(";;")));
    // An empty answer means the dialog was cancelled, so the current name stays.
    if (!chosen.isEmpty()) edFile->setText(chosen);
}

void TExportFrm::SetRunning(bool Running) {
    for (QWidget* w : std::initializer_list<QWidget*>{dtFrom, dtTo, cbFormat, edFile, btBrowse, cbFillGaps, btExport})
        w->setEnabled(!Running);
    // Staying disabled for a lossless format matters: StartExport reads isEnabled to decide
    // whether to send a bitrate.
    cbBitrate->setEnabled(!Running && kFormats[std::max(cbFormat->currentIndex(), 0)].lossy);
    btCancel->setEnabled(Running);
}

void TExportFrm::StartExport() {
    if (Running()) return;
    QString out = edFile->text().trimmed();
    if (out.isEmpty()) {
        MyMessageBox(langText(settings_, "Choose the file to export to."), windowTitle(), MB_ICONWARNING);
        return;
    }
    // A relative name is placed in the Music folder, or the home folder, not in the working
    // directory.
    if (QFileInfo(out).isRelative()) {
        const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        out = QDir(QFileInfo(music).isDir() ? music : QDir::homePath()).filePath(out);
    }
    if (QFileInfo::exists(out) &&
        MyMessageBox(langText(settings_, "%1 exists. Replace it?").replace(QStringLiteral("%1"), out), windowTitle(),
                     MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    // Shows the absolute path that will actually be written.
    edFile->setText(out);

    qv::exporting::ExportRequest req;
    req.from = dtFrom->dateTime();
    req.to = dtTo->dateTime();
    req.outFile = out;
    req.format = Format();
    // 0 for the lossless formats, whose bitrate box SetRunning keeps disabled.
    req.bitrate = cbBitrate->isEnabled() ? cbBitrate->currentData().toInt() : 0;
    req.fillGaps = cbFillGaps->isChecked();
    req.programDir = settings_.ProgramDir();
    // The engine's texts in the window's language, looked up here: the worker never reads the
    // language file.
    QHash<QString, QString> texts;
    for (const char* t : qv::exporting::kExportTexts) texts.insert(QString::fromUtf8(t), langText(settings_, t));
    // The map is moved into the closure, so the worker reads only its own copy; strings missing
    // from it come back unchanged.
    req.translate = [texts = std::move(texts)](const QString& english) { return texts.value(english, english); };
    // The index as it is now: the worker never reads the list the logger keeps changing.
    QList<qv::exporting::ExportSource> sources = qv::exporting::sourcesFromIndex(archive_.Items());

    // A fresh Job for each export, assigned before the thread starts so that Running() implies
    // job_ is set.
    job_ = std::make_shared<Job>();
    lastFile_ = QFileInfo(out).fileName();
    meResult->setPlainText(langText(settings_, "Exporting..."));
    pbProgress->setValue(0);
    SetRunning(true);
    // The thread holds its own shared_ptr, so the Job outlives Poll's reset and the window itself.
    thread_ = std::thread([job = job_, sources = std::move(sources), req = std::move(req)] {
        // Behind the logger and its encoders for the CPU; the encoder started here inherits it.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        job->result = qv::exporting::exportRange(
            sources, req,
            [&job](qint64 done, qint64 total) {
                job->done.store(done, std::memory_order_relaxed);
                job->total.store(total, std::memory_order_relaxed);
            },
            &job->cancel);
        // Must come after the result is assigned: Poll's acquire load then sees the complete
        // result.
        job->finished.store(true, std::memory_order_release);
    });
    poll_->start();
}

void TExportFrm::CancelExport() {
    // Only raises the flag; the thread ends on its own, and Poll collects the result.
    if (job_ && Running()) job_->cancel.store(true);
}

void TExportFrm::Poll() {
    if (!job_) return;
    const qint64 total = job_->total.load(std::memory_order_relaxed);
    // Progress is scaled per mille of total, so 3 done of 4 gives 750.
    if (total > 0) pbProgress->setValue(static_cast<int>(job_->done.load(std::memory_order_relaxed) * 1000 / total));
    if (!job_->finished.load(std::memory_order_acquire)) return;
    // Short wait: setting finished is the thread's last step.
    thread_.join();
    poll_->stop();
    // Kept for LastResult and ShowResult after the Job is released.
    last_ = std::make_unique<ExportResult>(std::move(job_->result));
    job_.reset();
    SetRunning(false);
    ShowResult();
    Q_EMIT Finished();
}

void TExportFrm::ShowResult() {
    const ExportResult& r = *last_;
    QStringList lines;
    // A partial export whose remaining source became unreadable still counts as written if it has
    // frames.
    const bool written = r.status == ExportResult::Done || (r.status == ExportResult::SourceUnreadable && r.frames > 0);
    if (written) {
        pbProgress->setValue(pbProgress->maximum());
        // Frames are converted to seconds, rounded to nearest: 66150 frames at 44100 give
        // (66150+22050)/44100 = 2.
        const qint64 secs = r.rate > 0 ? (r.frames + r.rate / 2) / r.rate : 0;
        lines << langText(settings_, "Exported %1 of audio to %2.")
                     .replace(QStringLiteral("%1"), qv::archive::lengthText(secs))
                     .replace(QStringLiteral("%2"), lastFile_);
        if (r.gaps.isEmpty()) {
            lines << langText(settings_, "No gaps.");
        } else {
            // The checkbox was disabled during the run, so it still shows what the request used.
            lines << (cbFillGaps->isChecked() ? langText(settings_, "Gaps, filled with silence:")
                                              : langText(settings_, "Gaps, left out:"));
            for (const auto& g : r.gaps)
                lines << QStringLiteral("  %1  %2 s  (%3)")
                             .arg(instantText(g.at), QString::number(g.seconds, 'f', 3), g.reason);
        }
        if (!r.unreadable.isEmpty()) {
            lines << langText(settings_, "Could not be read:");
            for (const QString& u : r.unreadable) lines << QStringLiteral("  ") + u;
        }
        for (const QString& n : r.notes) lines << n;
        if (!r.reportFile.isEmpty())
            lines << langText(settings_, "Details in %1").replace(QStringLiteral("%1"), r.reportFile);
    } else if (r.status == ExportResult::Cancelled) {
        pbProgress->setValue(0);
        lines << langText(settings_, "The export was cancelled.");
    } else {
        pbProgress->setValue(0);
        // The engine's error goes on its own line under the heading.
        lines << langText(settings_, "Nothing was exported:") << r.error;
    }
    meResult->setPlainText(lines.join(QLatin1Char('\n')));
}

void TExportFrm::reject() {
    CancelExport();
    // The window only hides; its timer keeps polling, so the result is collected and shown when
    // the window is opened again.
    QDialog::reject();
}

#pragma once
// The export window TExportFrm: a time range of the archive (from/to to the second, by default
// what the archive window's selection covers), a format (WAV, FLAC, or an encoder format at a
// bitrate), the output file, a progress bar, cancel, and the result: what was written, every gap
// with its instant and length, the files that could not be read (export/range_export.h).
//
// The export runs on a worker thread of its own at a lower priority than the logger, with a copy
// of the archive index taken when it starts; the window's timer reads its progress and, when it
// ends, shows the result. Closing the window while it runs cancels it (the engine removes the
// unfinished file); the result is still shown when the window is opened again. The archive window
// makes one and keeps it.
//
// Main thread only. The destructor cancels a running export and waits for its end (the engine
// looks at the flag after every decoded packet).

#include <QDateTime>
#include <QDialog>
#include <QPair>
#include <functional>
#include <memory>
#include <thread>

#include "archive/qv_archive.h"

namespace Ui {
class ExportFrm;
}
namespace qv::exporting {
struct ExportResult;
}
class QCheckBox;
class TLoggerSettings;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

class TExportFrm : public QDialog {
    Q_OBJECT
public:
    // Archive (the index the export copies when it starts) and Settings (the run's: the program
    // folder and the language) outlive the window.
    TExportFrm(const qv::archive::TArchive& Archive, const TLoggerSettings& Settings, QWidget* parent = nullptr);
    ~TExportFrm() override;

    // The range the rows of Items cover: the earliest start to the latest end. A row's end is its
    // start plus its length; for the file being recorded Now, for an entry of unknown length the
    // next entry's start. Without rows the last entry; without entries the hour before Now.
    // Both rounded to the second.
    static QPair<QDateTime, QDateTime> RangeOfRows(const QList<TArchiveItem>& Items, QList<int> Rows,
                                                   const QDateTime& Now);
    // Sets the range and a file name after it (in the folder of the current one); does nothing
    // while an export runs. The last result stays shown.
    void SetRange(const QDateTime& From, const QDateTime& To);
    // The "Export" section of the language file.
    void Translate();

    // The Export button: checks the file name (asks before replacing a file), then starts the
    // export of the range from the archive index as it is now.
    void StartExport();
    // The Cancel button: asks the running export to stop.
    void CancelExport();
    bool Running() const { return thread_.joinable(); }
    // The result of the last export that ended; nullptr before the first.
    const qv::exporting::ExportResult* LastResult() const { return last_.get(); }

    // Asks the user for the output file (tests replace it): the current name, the file filter.
    std::function<QString(const QString& Current, const QString& Filter)> ChooseFile;

    // Components, by the names the language file's "Export" section uses.
    QDateTimeEdit* dtFrom = nullptr;
    QDateTimeEdit* dtTo = nullptr;
    QLabel* lbLength = nullptr;
    QComboBox* cbFormat = nullptr;
    QComboBox* cbBitrate = nullptr;
    QLineEdit* edFile = nullptr;
    QPushButton* btBrowse = nullptr;
    QCheckBox* cbFillGaps = nullptr;
    QProgressBar* pbProgress = nullptr;
    QPlainTextEdit* meResult = nullptr;
    QPushButton* btExport = nullptr;
    QPushButton* btCancel = nullptr;
    QPushButton* btClose = nullptr;

Q_SIGNALS:
    // An export ended (done, refused, failed or cancelled) and its result is shown.
    void Finished();

public Q_SLOTS:
    // Closing cancels a running export.
    void reject() override;

private:
    struct Job;
    void FormatChanged();
    void RangeChanged();
    void Browse();
    void Poll();
    void ShowResult();
    void SetRunning(bool Running);
    QString Format() const;

    const qv::archive::TArchive& archive_;
    const TLoggerSettings& settings_;
    std::unique_ptr<Ui::ExportFrm> ui_;
    QTimer* poll_ = nullptr;
    std::shared_ptr<Job> job_;
    std::thread thread_;
    std::unique_ptr<qv::exporting::ExportResult> last_;
    QString lastFile_;
};

#pragma once
// The archive window TArchiveFrm: every recording of the archive index, newest at the bottom, with
// a player (play, pause, stop, seek bar, time), the folder of a recording in the file manager, and
// deletion with or without the files. Made once by the main window and kept for the run; closing
// it hides it and stops the player.
//
// The list is a table over TArchiveModel (archive/archive_model.h) of the logger's archive index
// (the controller's, TdmMain::Archive), which keeps the model in step (TArchive::RegisterView). The player decodes the
// file with FFmpeg (stream/file_channel.h) and plays it on the output device PlayDev (audio/output.h), pulled by the
// output's own thread; the device is taken on the first play and given back on stop (prelisten may share it).
//
// Main thread only.

#include <QDialog>
#include <QMenu>
#include <QTimer>
#include <functional>
#include <memory>

#include "archive/archive_model.h"
#include "stream/file_channel.h"

namespace Ui {
class ArchiveFrm;
}
class QIdentityProxyModel;
class QLabel;
class QTableView;
class QToolButton;
class TExportFrm;
class TLoggerSettings;
class TTBar;

class TArchiveFrm : public QDialog {
    Q_OBJECT
public:
    // Archive: the index the window shows and deletes from; Settings: the run's (playback device,
    // language, program folder); both outlive the window. RecordedSec: seconds recorded in the
    // file being recorded (the controller's); empty: 0.
    TArchiveFrm(qv::archive::TArchive& Archive, const TLoggerSettings& Settings, QWidget* parent = nullptr,
                std::function<int64_t()> RecordedSec = {});
    ~TArchiveFrm() override;

    // Once after start-up: the texts, the rows of the index, the last row in view.
    void Init();
    // The "Archive" section of the language file and the column captions of "Archive.Columns".
    void Translate();

    void PlaySelected();
    void StopPlayback();
    void PauseClick();
    // The 50 ms tick: time label and seek bar.
    void PlayerTimerTimer();
    // The 1 s tick: the Length of the file being recorded.
    void PendingTimerTimer();
    // The menu's deletions; KeepFile leaves the recordings on disk.
    void DeleteSelected(bool KeepFile);
    void OpenContainingFolder();
    // "Export range...": the export window (made on first use, then kept) over the range of the
    // selected rows, unless an export is running, which it then shows.
    void ExportSelected();

    // Components, by the names the language file's "Archive" section uses.
    QTableView* lvHistory = nullptr;
    QToolButton* btPlay = nullptr;
    QToolButton* btPause = nullptr;
    QToolButton* btStop = nullptr;
    TTBar* TBar1 = nullptr;
    QLabel* lbTime = nullptr;
    QMenu* pmHsLst = nullptr;
    QTimer* PlayerTimer = nullptr;
    QTimer* PendingTimer = nullptr;
    TExportFrm* ExportFrm = nullptr;

    qv::archive::TArchiveModel& Model() { return model_; }
    // The file being played; nullptr when none.
    qv::stream::FileChannel* PlayerStream() const { return player_.get(); }
    // True while the seek bar follows the playing position (not while the user holds it).
    bool FollowPlayback = true;
    // Opens a folder in the desktop's file manager (tests replace it).
    std::function<void(const QString& Folder)> OpenFolder;

public Q_SLOTS:
    void reject() override;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void SeekPressed();
    void SeekReleased();
    int FirstSelectedRow() const;
    void ClearPlaying();

    qv::archive::TArchive& archive_;
    const TLoggerSettings& settings_;
    std::unique_ptr<Ui::ArchiveFrm> ui_;
    qv::archive::TArchiveModel model_;
    QIdentityProxyModel* rowStyle_ = nullptr;
    std::unique_ptr<qv::stream::FileChannel> player_;
    int playDev_ = 0;
    bool deviceTaken_ = false;  // InitPlaybackDevice succeeded and FreePlaybackDevice not yet called
};

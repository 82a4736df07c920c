#pragma once
// The main window: what is recorded (source, format, time in the current file, how long the
// output drive lasts), the stereo level meter, the recording lamp and the event list; Rec/Stop and
// the automatic-recording switch; the menus, the tray icon and its menu. The form is mainfrm.ui,
// whose objectNames are the names the language files address.
//
// The session does the work: its one-time start-up once the window is shown, its orderly close
// (with the window's placement) when the window closes. The window reads the controller's and the
// recorder's state on its timers and switches automatic recording through the controller.
//
// Tray mode (ShowButtonOnTaskbar off): the tray icon is shown and a minimized window goes to the
// tray instead of the task bar; where the desktop has no tray the window keeps its task-bar entry
// (logged once). The program's event loop ends when this window has closed in order, never
// because the last visible window (prelisten, a message box) closed while this one is in the tray.
//
// Main thread only.

#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/qv_session.h"
#include "eventlog/qv_log.h"
#include "ui/frm_prelisten.h"

namespace Ui {
class TMainForm;
}
class TSchedulerFrm;
class TArchiveFrm;

// The source line while the source cannot be opened (short: the line is one row of a small window).
inline constexpr const char16_t* kSourceLineHint = u"Choose the source: Settings \u2192 Source";

// The event list as the event log sees it. Lines with "error" in any case are red.
class TLogListAdapter : public TLogListControl {
public:
    explicit TLogListAdapter(QListWidget* list) : list_(list) {}
    void BeginUpdate() override { list_->setUpdatesEnabled(false); }
    void EndUpdate() override {
        list_->setUpdatesEnabled(true);
        list_->update();
    }
    void AppendEntry(const QString& Text) override;
    int Count() const override { return list_->count(); }
    void DeleteFirst() override { delete list_->takeItem(0); }

private:
    QListWidget* list_;
};

// The remaining-time line for a number of free bytes and a format's bitrate (kbit/s, one kilobit
// counted as 1024 bits). Low is true below two whole days; Text is empty when the bitrate is 0
// (the line keeps what it showed).
struct TRemainingText {
    QString Text;
    bool Low = false;
};
TRemainingText RemainingText(int64_t FreeBytes, int BitrateKbit, const QString& Days, const QString& Hours);
// The recorded time: "mm:ss" below an hour, else "h:mm:ss".
QString RecordedText(int64_t Seconds);

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // Session is not owned and outlives the window.
    explicit TMainForm(TLoggerSession& Session, QWidget* parent = nullptr);
    ~TMainForm() override;

    void UpdateCaption();
    void UpdateStatusLamp();
    void SetAutoRecord(bool Value);
    bool AutoRecord() const;
    void UpdateTaskbarMode();
    // Brings the window to the front from wherever it is (tray, minimized, behind others).
    void RestoreApp();
    // Closes in order without asking first (a close signal: a station's server shuts the logger
    // down). Whether the close went through.
    bool CloseWithoutConfirm();

    // The form's parts, by the names the language files use.
    Ui::TMainForm* ui() const { return ui_.get(); }
    QSystemTrayIcon* TrayIcon1 = nullptr;
    // The scheduler window, made once and kept for the run (not modal).
    TSchedulerFrm* SchedulerFrm = nullptr;
    // The archive window, made with the main window and kept for the run (not modal).
    TArchiveFrm* ArchiveFrm = nullptr;
    // Opens the prelisten window on the recording mixer unless it is open (the Prelisten button).
    void OpenPrelisten();
    // The open prelisten window, or null.
    TPrelistenFrm* Prelisten() const { return prelisten_; }
    QMenu* TrayMenu = nullptr;
    QTimer LabelsUpdate;
    QTimer VuMeterTmr;
    QTimer TmrSourceStatus;
    QTimer tmrFirstRun;

    // The timers' ticks.
    void LabelsUpdateTimer();
    // The meter's timer runs while the window is visible and not minimized: a meter nobody sees
    // costs twelve wake-ups a second.
    void UpdateMeterTimer();
    void VuMeterTmrTimer();
    void TmrSourceStatusTimer();

    // Opens a help page of the current language (tests replace it).
    std::function<void(const QString& Page)> OpenHelp;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void InitializeOnce();
    void PrepareWindow();
    void TranslateMainWindow();
    void BuildTrayMenu();
    // The switch and the buttons as automatic recording is (on: no Rec/Stop).
    void ShowAutoRecord(bool Value);
    void tmrFirstRunTimer();
    void ShowRemainingLow(bool Low);
    void btRecClick();
    void btStopClick();
    void chAutoRecClick();
    void About1Click();
    void btSchedulerClick();
    void btArchiveClick();
    void Settings2Click();
    // Closes and re-opens the input (the recording chain); a file that was being recorded ends
    // and the next one starts on the new chain.
    void ReopenSource();
    // The orderly end: everything stopped, saved and written before the window goes.
    void CloseSequence();

    std::unique_ptr<Ui::TMainForm> ui_;
    TLoggerSession& session_;
    TLoggerSettings& settings_;  // the session's
    TdmMain& dm_;
    std::unique_ptr<TLogListAdapter> logList_;
    QString FSourceName;
    bool firstRun_ = false;
    qint64 createdMs_ = 0;
    bool noTrayLogged_ = false;
    bool remainingLow_ = false;
    bool sourceReopened_ = false;
    bool closeWithoutConfirm_ = false;
    // Frees itself when closed.
    QPointer<TPrelistenFrm> prelisten_;
};

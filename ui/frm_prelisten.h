#pragma once
// The prelisten window TPrelistenFrm: plays what flows through the recording mixer (as the
// controller gives it) on the output device PlayDev, as long as the window is open. The main
// window opens one at most; it frees itself when closed (hold it in a QPointer). The audio is copied by a tap on the
// mixer (audio/prelisten.h) and played once 0.3 s is buffered; the recording itself is never touched. The device is
// shared with the archive player (InitPlaybackDevice counts its users).
//
// The recorder makes a new mixer on a format or source change and frees the old one: the window's
// timer sees the mixer change and moves the tap to the new mixer (buffering again), or waits while
// there is none. "Playing input stream..." is shown only while the output plays; an output device
// that cannot be opened or a play that fails is said in the window, which then stays quiet until
// closed.
//
// Main thread only.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

#include "audio/prelisten.h"

namespace Ui {
class PrelistenFrm;
}
class TLoggerSettings;

class TPrelistenFrm : public QDialog {
    Q_OBJECT
public:
    // The mixer the recording is made from (the controller's), read by the window's timer; 0 while
    // there is none.
    using TMixerSource = std::function<qv::audio::Handle()>;
    // A window on Mixer with the playback device and the language of Settings (the run's, which
    // outlive the window); Alt+` and Ctrl+Tab in it call FocusMainWindow (may be empty). Made
    // with new and shown by its opener; it deletes itself when closed.
    TPrelistenFrm(TMixerSource Mixer, const TLoggerSettings& Settings, std::function<void()> FocusMainWindow = {});
    // Brings the window to the front.
    void Focus();

    QLabel* lbStatus = nullptr;
    QPushButton* btStop = nullptr;
    QTimer* tmrPrebuf = nullptr;

    // The tap while it runs (tests).
    qv::audio::PrelistenTap* Tap() const { return tap_.get(); }

public Q_SLOTS:
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    ~TPrelistenFrm() override;
    TMixerSource mixer_;
    std::function<void()> focusMainWindow_;
    const TLoggerSettings& settings_;
    // The window's message to itself once shown: StartPrelisten, or the error box and closing.
    void WMApp();
    void StartPrelisten();
    void StopPrelisten();
    // Every 100 ms while the window runs: follows the recording mixer, starts the output once buffered,
    // notices an output that stopped.
    void tmrPrebufTimer();
    // Ends the tap and its output; the device stays taken.
    void StopTap();
    // Stops everything but the window, which shows Text until closed.
    void ShowFailure(const QString& Text);

    std::unique_ptr<Ui::PrelistenFrm> ui_;
    std::unique_ptr<qv::audio::PrelistenTap> tap_;
    int playDev_ = 0;
    bool deviceTaken_ = false;  // InitPlaybackDevice succeeded and FreePlaybackDevice not yet called
    bool started_ = false;
    bool playing_ = false;  // the tap's output was started
    bool failed_ = false;   // the output cannot play: the window says so
};

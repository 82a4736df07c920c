#pragma once
// The source wizard TfrmSourceWizard: the modal dialog in which the operator chooses what the
// logger records and at which sample rate. Three sources:
//   "Capture playback"  the monitor source of a PulseAudio sink (what the sink plays),
//   "Sound card input"  a capture device of a driver (ALSA, PulseAudio, JACK: the capture
//                       back-ends of input/capture_backend.h, in their table's order), with a
//                       channel pair where the driver has numbered inputs,
//   "Network stream"    an Internet stream by URL.
// Showing the dialog reads the stored settings and lists the devices anew (so devices plugged in meanwhile
// appear); OK writes the choice into them and saves the settings file; Cancel leaves both
// untouched. A sample rate below 8000 Hz is refused with a message (the window stays open); text
// that is no whole number is taken as 44100 Hz. The dialog opens no device: listing a JACK server's channels only asks
// the server for its ports.
//
// Main thread only; filling the lists blocks while the sound servers answer (milliseconds).

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <memory>

namespace Ui {
class SourceWizardFrm;
}
class TLoggerSettings;

class TfrmSourceWizard : public QDialog {
    Q_OBJECT
public:
    // Settings are the run's (they outlive the window): what it shows and stores.
    explicit TfrmSourceWizard(TLoggerSettings& Settings, QWidget* parent = nullptr);
    ~TfrmSourceWizard() override;

    // The radio buttons' ids in the group, which are also the pages of cpDev.
    enum TSourceKind : int { skCapture = 0, skInput = 1, skNetwork = 2 };
    // The pages of cpDevOpt, by the driver's capabilities: the channel pair (JACK), the fragment
    // request check box (PulseAudio), nothing (ALSA).
    enum TOptionCard : int { ocChannels = 0, ocFragments = 1, ocNone = 2 };

    // Components, by the names the language file's "Source" section uses.
    QLabel* Label1 = nullptr;
    QRadioButton* rbCapture = nullptr;
    QRadioButton* rbInput = nullptr;
    QRadioButton* rbNetwork = nullptr;
    QLabel* Label7 = nullptr;
    QComboBox* cbMixerFreq = nullptr;
    QStackedWidget* cpDev = nullptr;
    QComboBox* cbCaptureDevice = nullptr;
    QCheckBox* chCaptureEventDrivenWASAPI = nullptr;
    QComboBox* cbDriver = nullptr;
    QComboBox* cbDevice = nullptr;
    QStackedWidget* cpDevOpt = nullptr;
    QComboBox* cbAsioChan0 = nullptr;
    QComboBox* cbAsioChan1 = nullptr;
    QCheckBox* chEventDrivenWASAPI = nullptr;
    QLineEdit* edNetworkUrl = nullptr;
    QPushButton* Button1 = nullptr;  // OK
    QPushButton* Button2 = nullptr;  // Cancel

    // The device index (a position in the driver's full device list, as GetDevIdx counts) of the selected entry of a
    // device list; -1 when nothing is selected.
    static int SelectedDevice(const QComboBox* List);
    // The identity stored for the selected entry; empty when nothing is selected.
    static QString SelectedDeviceId(const QComboBox* List);

    // The handlers, public so that the window can be driven as its events would.
    void FormShow();
    void rbCaptureClick(int Tag);
    void cbDriverChange();
    void cbDeviceChange();
    void Button1Click();

protected:
    void showEvent(QShowEvent* e) override;

private:
    TLoggerSettings& settings_;
    std::unique_ptr<Ui::SourceWizardFrm> ui_;
    QButtonGroup* sourceGroup_ = nullptr;
};

// Shows the source wizard modally over Parent for Settings. Returns true when OK was pressed
// and the recording source (driver, device, channels, fragment request, source type, URL or
// sample rate) now differs from what it was; the caller then re-creates the recording chain.
bool ShowSourceWizard(QWidget* Parent, TLoggerSettings& Settings);

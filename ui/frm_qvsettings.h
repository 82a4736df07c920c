#pragma once
// The settings window TfrmSettings: recording format, output folder and file-name template,
// splitting and automatic deletion, playback device, silence alerts and the general options on its
// first page; the web server's settings (web.ini of the data folder: on or off, address, port, the
// TLS files, the users with their password hashes) on its "Web access" page. It reads the stored
// settings and web.ini when it is shown (Load) and, on OK, writes web.ini when its page was changed
// (StoreWeb), writes the controls back, maintains the "Start on login" entry and saves the settings
// file (Store). A stored number the boxes cannot show stays as it is unless its box is changed.
// Cancel stores nothing; only what the source wizard and the e-mail settings window stored
// themselves stays. Passwords are never shown: the page holds only their stored form.
//
// The source wizard and the e-mail settings window are separate windows the caller opens through
// the hooks below, so this window does not depend on them.
//
// Main thread only; modal.

#include <QDialog>
#include <QMessageBox>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

#include "settings/qv_web_settings.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QToolButton;
class TLoggerSettings;
class TNqNumberBox;

namespace Ui {
class frmSettings;
}

class TfrmSettings : public QDialog {
    Q_OBJECT
public:
    // Settings (the run's, which outlive the window) are what it shows and stores. The controls are
    // filled when the window is first shown (or by Load), so the hooks below can be set first.
    explicit TfrmSettings(TLoggerSettings& Settings, QWidget* parent = nullptr);
    ~TfrmSettings() override;

    // Raised by user actions only; all three are false after Load.
    bool NeedRestart = false;   // the source wizard was closed with OK: the source must be re-opened
    bool NeedRestart2 = false;  // the guard option was clicked: it acts at the next start
    bool CodecChanged = false;  // format, rate, bitrate or channels changed: re-create the channel
    bool WebChanged = false;    // web.ini was written: the running web server must take it

    // --- Hooks the caller sets (each may be left empty) -------------------------------------
    // Shows the source wizard modally over the given window; true when it was closed with OK (it
    // has then stored and saved the source settings itself).
    std::function<bool(QWidget* Parent)> OpenSourceWizard;
    // Shows the e-mail settings window modally with the address being edited (for its test mail);
    // true when it was closed with OK and has copied its values into the stored settings.
    std::function<bool(QWidget* Parent, const QString& EmailTo)> OpenEmailSettings;
    // After OK when NeedRestart: stop the file, re-open the source, update the source line and
    // reset the current hour slot.
    std::function<void()> RestartSource;
    // After OK: the new format line for the main window (the FriendlyName of the new format).
    std::function<void(const QString& FriendlyName)> FormatLineChanged;
    // The recording source as the main window's source line shows it (the controller's
    // description); nothing is shown when empty. Read by Load and after the source wizard.
    std::function<QString()> SourceDescription;
    // The names of the output devices in PlayDev order; when empty: "No sound", "Default" and the
    // PulseAudio sinks. Read by Load.
    std::function<QStringList()> OutputDevices;
    // Asks for a web user (Name empty: a new one, whose name may not be one of Taken; else a new
    // password for Name); true with the name and the password's stored form on OK. The web user
    // dialog (frm_webuser.h) when empty.
    std::function<bool(QWidget* Parent, const QStringList& Taken, const QString& Name, QString* NewName,
                       QByteArray* Hash)>
        AskWebUser;
    // Every message box of this window goes through here (tests replace it).
    std::function<void(QMessageBox::Icon Icon, const QString& Title, const QString& Text)> ShowMessage;
    // The executable the autostart entry starts; QCoreApplication::applicationFilePath() when empty.
    QString ExecutablePath;

    // Fills the controls from the stored settings and web.ini and clears the four flags. Showing the
    // window runs it unless it has run already.
    void Load();
    // The OK action: StoreWeb, then (when it succeeded) writes the controls into the stored settings,
    // sets or clears the autostart entry and saves the settings file. An autostart failure is
    // reported and does not keep the settings from being saved. Returns whether everything was
    // stored.
    bool Store();
    // Writes the web page's settings to web.ini when they differ from what Load read (or the last
    // write) and sets WebChanged. A failed write is shown in a message box and leaves web.ini as it
    // was; OK then keeps the window open. Returns false only for a failed write.
    bool StoreWeb();
    // The web page's settings as the controls show them.
    TWebSettings WebSettingsShown() const;

    // Components, by the names the language file's "Settings" section uses.
    QGroupBox *GroupBox1, *GroupBox2, *GroupBox3, *GroupBox4, *GroupBox5, *GroupBox6, *GroupBox7;
    QLabel* Label1;
    QPushButton* Button4;
    QComboBox *cbFormat, *cbRate, *cbBitrate, *cbChannels;
    QLabel* Label17;
    QLineEdit *edFolder, *edFile, *Edit3;
    QToolButton *Button3, *btInfo;
    QCheckBox* CheckBox1;
    QLabel* lbFilename;
    QCheckBox* chSplitRecs;
    TNqNumberBox* nbSplitMin;
    QCheckBox* Label10;
    TNqNumberBox* nbRecLt;
    QComboBox* cbMainDev;
    QCheckBox *chNotifications, *chSilenceRecordingOnly;
    TNqNumberBox *nbSilenceSec, *nbThreshold;
    QLineEdit* edEmailTo;
    QPushButton* btEmailSettings;
    QCheckBox *cbAutostart, *chAskOnClose, *chShowTaksbar, *chWatchdog, *chPreventSleep;
    QLineEdit* edInstanceName;
    QLabel* MacroHint;
    QPushButton *Button1, *Button2, *Button6;
    QTabWidget* PageControl1;
    QCheckBox* chWebEnabled;
    QLineEdit *edWebAddress, *edWebCertificate, *edWebKey;
    TNqNumberBox* nbWebPort;
    QToolButton *btWebCertificate, *btWebKey;
    QListWidget* lvWebUsers;
    QPushButton *btWebAddUser, *btWebPassword, *btWebRemoveUser;
    QLabel *lbWebUrl, *lbWebWarning, *lbWebFile;

    // The text of the template help (MacroHint with its tabs turned into line breaks).
    QString TemplateHelpText() const;
    // The full name the file-name preview stands for (lbFilename shows it shortened).
    QString PreviewName() const { return previewName_; }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    void edFolderChange();
    void ShowPreview();
    // Fills the rate box from the stored settings (a stored rate the list does not offer is added).
    void ShowRate();
    // What OK stores for a number box: the stored value while the box still shows what Load put
    // there, so a value outside the box's range survives (a threshold of -100, digital silence
    // only, is not made -90); else the box's value.
    int NumberToStore(const TNqNumberBox* Box, int Stored) const;
    void cbFormatChange();
    void Button1Click();
    void Button3Click();
    void Button4Click();
    void Button6Click();
    void btInfoClick();
    void btEmailSettingsClick();
    void ShowOnlyNumbersTip();
    // The users' list, the address the pages will have and the warnings, from the controls.
    void ShowWebState();
    void btWebAddUserClick();
    void btWebPasswordClick();
    void btWebRemoveUserClick();
    void ChooseWebFile(QLineEdit* Edit);
    bool AskUser(const QString& Name, QString* NewName, QByteArray* Hash);
    QString Tr(const QString& Text) const;
    void Message(QMessageBox::Icon Icon, const QString& Title, const QString& Text);

    TLoggerSettings& settings_;
    std::unique_ptr<Ui::frmSettings> ui_;
    QString previewName_;
    bool loaded_ = false;
    // What each number box showed after Load.
    std::map<const TNqNumberBox*, double> loadedNumbers_;
    // web.ini as Load read it (or as it was last written), and the users the page shows.
    TWebSettings webStored_;
    QList<QPair<QString, QByteArray>> webUsers_;
};

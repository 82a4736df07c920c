#pragma once
// The e-mail settings window TfrmEmailSettings: how alert mails are sent (the web mail service or
// an SMTP server), the sender, the subject and the transport's details, and a test mail. The web
// mail service is on offer only while the system settings of the run (TLoggerSettings::System)
// give its address.
//
// The values are the mail channel's settings (qv::alerts::TMailSettings), and the test mail goes
// through the channel's notifier for them, the one an alert with these settings would take.
// The test mail runs on a worker thread of its own with a copy of the values: the window stays
// usable, may be closed or destroyed while it runs, and the result reaches the user as a message
// box on the main thread (MyMessageBox) whenever the send ends.
//
// Main thread only.

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <memory>

#include "alerts/mail_notifier.h"
#include "settings/qv_settings.h"

namespace Ui {
class frmEmailSettings;
}

class TfrmEmailSettings : public QDialog {
    Q_OBJECT
public:
    // Settings give the language of its texts and the system settings of the mail; they outlive
    // the window.
    explicit TfrmEmailSettings(const TLoggerSettings& Settings, QWidget* parent = nullptr);
    ~TfrmEmailSettings() override;

    // Fills every field from Ini and shows the card of its service.
    void LoadSettings(const TLoggerIni& Ini);
    // Copies every field into Ini (what OK stores); the recipients are not the window's.
    void StoreSettings(TLoggerIni& Ini) const;
    // The same through the mail settings: shows Mail; what the fields hold now, with EmailTo as
    // the recipients.
    void ShowValues(const qv::alerts::TMailSettings& Mail);
    qv::alerts::TMailSettings Values() const;
    // The service the radio buttons choose.
    TEmailServiceType Service() const;
    // Shows the key card for the web mail service, the SMTP card for SMTP.
    void ShowServiceCard();
    // Offers the web mail service only while it has an address (MailServiceURL of the settings'
    // system settings): without one its choice is disabled, with a hint that says how to set it up, and
    // SMTP is chosen. The stored setting changes only when OK stores the window.
    void ShowServiceAvailability();
    // The Test button: asks for the recipients (starting from EmailTo) and sends the test mail.
    void Button5Click();

    // The recipient list the test starts from; the settings window hands its current text.
    QString EmailTo;

    // Components, by the names the language file's "Email" section uses.
    QLabel* lbEmailFrom = nullptr;
    QLineEdit* edFromName = nullptr;
    QLabel* lbSubject = nullptr;
    QLineEdit* edSubject = nullptr;
    QRadioButton* rbEmailZelm = nullptr;
    QRadioButton* rbEmailSmtp = nullptr;
    QStackedWidget* CardPanel1 = nullptr;
    QWidget* cService = nullptr;  // card 0
    QLabel* lbEmailKey = nullptr;
    QLineEdit* edEmailKey = nullptr;
    QWidget* cSmtp = nullptr;  // card 1
    QLabel* lbServer = nullptr;
    QLineEdit* edServer = nullptr;
    QLabel* lbPort = nullptr;
    QSpinBox* nbPort = nullptr;
    QLabel* lbUsername = nullptr;
    QLineEdit* edUsername = nullptr;
    QLabel* lbPassword = nullptr;
    QLineEdit* edPassword = nullptr;
    QLabel* lbFromEmail = nullptr;
    QLineEdit* edFromEmail = nullptr;
    QCheckBox* chUseTLS = nullptr;
    QPushButton* Button5 = nullptr;  // Test
    QPushButton* Button1 = nullptr;  // OK
    QPushButton* Button2 = nullptr;  // Cancel

private:
    void StartTestMail(const QString& Recipients);

    const TLoggerSettings& settings_;
    std::unique_ptr<Ui::frmEmailSettings> ui_;
};

// Shows the window modally over Parent for Settings' stored values, translated with the "Email"
// section, with EmailTo as the test's recipients. On OK the values go into Settings.Ini() (saved
// with the settings' next save) and the result is true; on Cancel nothing changes.
bool ShowEmailSettings(QWidget* Parent, TLoggerSettings& Settings, const QString& EmailTo);
// The same with the stored recipients, Settings.Ini().EmailTo.
bool ShowEmailSettings(QWidget* Parent, TLoggerSettings& Settings);

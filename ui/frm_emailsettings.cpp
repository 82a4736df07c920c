#include "frm_emailsettings.h"

#include <QDateTime>
#include <memory>
#include <optional>

#include "alerts/mail_notifier.h"
#include "alerts/nq_email.h"
#include "settings/qv_settings.h"
#include "support/nq_thread.h"
#include "support/nq_utils.h"
#include "ui/frm_myinputquery.h"
#include "ui/qv_translate.h"
#include "ui_frm_emailsettings.h"

namespace {

// Everything the test mail needs, copied on the main thread: the worker never looks at the window
// (which may be gone by the time the send ends) nor at the language file.
struct TTestMail {
    std::shared_ptr<qv::alerts::TSendingNotifier> Notifier;  // holds its copy of the window's values
    // The result boxes, already translated.
    QString Caption;
    QString SentText;
    QString ErrorText;  // "%s" stands for the transport's message
};

// Worker thread: blocks until the transport is done, then posts the result box to the main thread.
void SendTestMail(const TTestMail& M) {
    const qv::alerts::TAlert test{qv::alerts::ntTest, QDateTime::currentDateTime(),
                                  QStringLiteral("Quorvel notification - test message")};
    std::optional<QString> error;
    try {
        M.Notifier->Send(test);
    } catch (const qv::alerts::EMailError& e) {
        error = e.Message();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    if (error)
        MyMessageBox(QString(M.ErrorText).replace(QLatin1String("%s"), *error), M.Caption, MB_OK | MB_ICONERROR);
    else
        MyMessageBox(M.SentText, M.Caption, MB_OK | MB_ICONINFORMATION);
}

QString Translated(const TLoggerSettings& Settings, const char* Text) {
    const QString text = QString::fromUtf8(Text);
    return TranslationString(Settings, text, text);
}

constexpr const char* kServiceNotSetUp =
    "Not set up on this computer: the web mail service needs its address as MailServiceURL in the [System] "
    "section of %s; start Quorvel again after setting it.";

}  // namespace

TfrmEmailSettings::TfrmEmailSettings(const TLoggerSettings& Settings, QWidget* parent)
    : QDialog(parent), settings_(Settings), ui_(std::make_unique<Ui::frmEmailSettings>()) {
    ui_->setupUi(this);
    lbEmailFrom = ui_->lbEmailFrom;
    edFromName = ui_->edFromName;
    lbSubject = ui_->lbSubject;
    edSubject = ui_->edSubject;
    rbEmailZelm = ui_->rbEmailZelm;
    rbEmailSmtp = ui_->rbEmailSmtp;
    CardPanel1 = ui_->CardPanel1;
    cService = ui_->cService;
    lbEmailKey = ui_->lbEmailKey;
    edEmailKey = ui_->edEmailKey;
    cSmtp = ui_->cSmtp;
    lbServer = ui_->lbServer;
    edServer = ui_->edServer;
    lbPort = ui_->lbPort;
    nbPort = ui_->nbPort;
    lbUsername = ui_->lbUsername;
    edUsername = ui_->edUsername;
    lbPassword = ui_->lbPassword;
    edPassword = ui_->edPassword;
    lbFromEmail = ui_->lbFromEmail;
    edFromEmail = ui_->edFromEmail;
    chUseTLS = ui_->chUseTLS;
    Button5 = ui_->Button5;
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;

    rbEmailZelm->setChecked(true);
    ShowServiceAvailability();
    connect(rbEmailZelm, &QRadioButton::toggled, this, &TfrmEmailSettings::ShowServiceCard);
    connect(Button5, &QPushButton::clicked, this, &TfrmEmailSettings::Button5Click);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    ShowServiceCard();
}

TfrmEmailSettings::~TfrmEmailSettings() = default;

void TfrmEmailSettings::LoadSettings(const TLoggerIni& Ini) {
    ShowValues(qv::alerts::TMailSettings::FromIni(Ini, settings_.System()));
}

void TfrmEmailSettings::StoreSettings(TLoggerIni& Ini) const { Values().StoreTo(Ini); }

void TfrmEmailSettings::ShowValues(const qv::alerts::TMailSettings& Mail) {
    (Mail.Service == esSMTP ? rbEmailSmtp : rbEmailZelm)->setChecked(true);
    edFromName->setText(Mail.FromName);
    edSubject->setText(Mail.Subject);
    edEmailKey->setText(Mail.ServiceKey);
    edServer->setText(Mail.Server);
    edUsername->setText(Mail.Username);
    nbPort->setValue(Mail.Port);
    edFromEmail->setText(Mail.FromEmail);
    edPassword->setText(Mail.Password);
    chUseTLS->setChecked(Mail.UseTLS);
    ShowServiceAvailability();
    ShowServiceCard();
}

qv::alerts::TMailSettings TfrmEmailSettings::Values() const {
    qv::alerts::TMailSettings mail;
    mail.Service = Service();
    mail.ToList = EmailTo;
    mail.Subject = edSubject->text();
    mail.FromName = edFromName->text();
    mail.FromEmail = edFromEmail->text();
    mail.ServiceKey = edEmailKey->text();
    mail.Server = edServer->text();
    mail.Port = nbPort->value();
    mail.Username = edUsername->text();
    mail.Password = edPassword->text();
    mail.UseTLS = chUseTLS->isChecked();
    mail.System = qv::alerts::MailSystemFrom(settings_.System());
    return mail;
}

TEmailServiceType TfrmEmailSettings::Service() const { return rbEmailZelm->isChecked() ? esZelm : esSMTP; }

void TfrmEmailSettings::ShowServiceAvailability() {
    const qv::alerts::MailSystemSettings system = qv::alerts::MailSystemFrom(settings_.System());
    const bool available = system.ServiceAvailable();
    rbEmailZelm->setEnabled(available);
    QString hint;
    if (!available) {
        const QString where = system.IniName();
        // As rich text the tip is wrapped to a readable width.
        hint = QStringLiteral("<p>") +
               Translated(settings_, kServiceNotSetUp).replace(QLatin1String("%s"), where).toHtmlEscaped() +
               QStringLiteral("</p>");
        rbEmailSmtp->setChecked(true);
    }
    rbEmailZelm->setToolTip(hint);
}

void TfrmEmailSettings::ShowServiceCard() { CardPanel1->setCurrentIndex(Service() == esZelm ? 0 : 1); }

void TfrmEmailSettings::Button5Click() {
    // Window-modal and without a nested event loop: the window may close (with its prompt) at any
    // time without a loop left running on a destroyed object.
    auto* prompt = new TRenameFrm(settings_, this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->Prepare(Translated(settings_, "Test Email"), Translated(settings_, "Email:"), EmailTo);
    connect(prompt, &QDialog::accepted, this, [this, prompt] { StartTestMail(prompt->edString->text()); });
    prompt->open();
}

void TfrmEmailSettings::StartTestMail(const QString& Recipients) {
    // The values in the fields, not the stored ones: the test shows what OK would store. The mail
    // goes the way an alert would, with a subject of its own.
    qv::alerts::TMailSettings values = Values();
    values.ToList = Recipients;
    values.Subject = QStringLiteral("Quorvel Test Email");
    TTestMail mail;
    mail.Notifier = qv::alerts::MakeMailNotifier(values);
    mail.Caption = Translated(settings_, "Email test");
    mail.SentText = Translated(settings_, "A test email was sent successfully!");
    mail.ErrorText = Translated(settings_, "Error sending email: %s");
    TNqThread::CreateAnonymousThread([mail] { SendTestMail(mail); })->StartPlatform();
}

bool ShowEmailSettings(QWidget* Parent, TLoggerSettings& Settings, const QString& EmailTo) {
    TfrmEmailSettings frm(Settings, Parent);
    TranslateForm(&frm, Settings.LanguageFile(), QStringLiteral("Email"));
    frm.EmailTo = EmailTo;
    frm.LoadSettings(Settings.Ini());
    if (frm.exec() != QDialog::Accepted) return false;
    frm.StoreSettings(Settings.Ini());
    return true;
}

bool ShowEmailSettings(QWidget* Parent, TLoggerSettings& Settings) {
    return ShowEmailSettings(Parent, Settings, Settings.Ini().EmailTo);
}

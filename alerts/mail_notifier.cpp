/*
 * Turns the logger's e-mail settings into a notifier. FromIni copies the mail fields of the
 * settings object, plus the machine's mail values through MailSystemFrom, into a TMailSettings
 * that StoreTo writes back. MakeMailNotifier picks the SMTP notifier for esSMTP and the web mail
 * service notifier for any other Service. Each notifier's SetupProblem checks what its transport
 * would refuse, and Send hands the copied fields to SendMailService or SendMailSmtp.
 */
#include "alerts/mail_notifier.h"

#include "alerts/nq_email.h"

namespace qv::alerts {

namespace {

// Both transports refuse to send without a recipient.
QString RecipientProblem(const TMailSettings& S) {
    // SplitAddresses is the splitting SendMailSmtp uses, so a list such as " , ," counts as empty:
    // both blank parts are trimmed away.
    if (SplitAddresses(S.ToList).isEmpty()) return QStringLiteral("no e-mail address to send them to is set");
    return {};
}

}  // namespace

MailSystemSettings MailSystemFrom(const TSystemSettings& System) {
    return {System.MailServiceUrl, System.MailCAFile, System.IniPath};
}

TMailSettings TMailSettings::FromIni(const TLoggerIni& Ini, const TSystemSettings& System) {
    TMailSettings s;
    s.Service = Ini.EmailService;
    s.ToList = Ini.EmailTo;
    s.Subject = Ini.EmailSubj;
    s.FromName = Ini.EmailFromName;
    s.FromEmail = Ini.EmailFrom;
    s.ServiceKey = Ini.EmailServiceKey;
    s.Server = Ini.SMTPServer;
    s.Port = Ini.SMTPPort;
    s.Username = Ini.SMTPUsername;
    s.Password = Ini.SMTPPassword;
    s.UseTLS = Ini.SMTPTLS;
    s.System = MailSystemFrom(System);
    return s;
}

// System is not written back: it comes from the machine's system settings, not from Ini.
void TMailSettings::StoreTo(TLoggerIni& Ini) const {
    Ini.EmailService = Service;
    Ini.EmailSubj = Subject;
    Ini.EmailFromName = FromName;
    Ini.EmailFrom = FromEmail;
    Ini.EmailServiceKey = ServiceKey;
    Ini.SMTPServer = Server;
    Ini.SMTPPort = Port;
    Ini.SMTPUsername = Username;
    Ini.SMTPPassword = Password;
    Ini.SMTPTLS = UseTLS;
}

QString TMailServiceNotifier::SetupProblem() const {
    // The missing service address is checked first, so it is the problem reported even when the
    // recipients are missing too.
    if (!settings_.System.ServiceAvailable()) {
        return QStringLiteral(
                   "the web mail service has no address; choose an SMTP server in the e-mail "
                   "settings, or set MailServiceURL in the [System] section of %1")
            .arg(settings_.System.IniName());
    }
    return RecipientProblem(settings_);
}

void TMailServiceNotifier::Send(const TAlert& Alert) const {
    const TMailSettings& s = settings_;
    SendMailService(s.Subject, s.ToList, Alert.Text, s.ServiceKey, s.FromName, s.System);
}

QString TSmtpNotifier::SetupProblem() const {
    // trimmed() matches SendMailSmtp, which trims Server, so a server of blanks only counts as
    // none.
    if (settings_.Server.trimmed().isEmpty()) return QStringLiteral("no SMTP server is set in the e-mail settings");
    // SendMailSmtp refuses to send without a login.
    if (settings_.Username.isEmpty()) return QStringLiteral("no SMTP user name is set in the e-mail settings");
    return RecipientProblem(settings_);
}

void TSmtpNotifier::Send(const TAlert& Alert) const {
    const TMailSettings& s = settings_;
    // Port goes as stored; SendMailSmtp itself moves 25 or 465 to 587 when UseTLS is set.
    SendMailSmtp(s.Subject, s.ToList, Alert.Text, s.UseTLS, s.Port, s.Password, s.Username, s.Server, s.FromName,
                 s.FromEmail, s.System);
}

std::shared_ptr<TSendingNotifier> MakeMailNotifier(const TMailSettings& Settings) {
    if (Settings.Service == esSMTP) return std::make_shared<TSmtpNotifier>(Settings);
    return std::make_shared<TMailServiceNotifier>(Settings);
}

// The row of the channel table (notifier.cpp). Mail is the channel every logger has: on whenever
// alerts are.
std::shared_ptr<TNotifier> MakeMailChannel(const TLoggerIni& Ini, const TSystemSettings& System) {
    return MakeMailNotifier(TMailSettings::FromIni(Ini, System));
}

}  // namespace qv::alerts

#pragma once
// The mail channel: its settings, read from and stored into the settings object in one place,
// and its two transports as notifiers, the web mail service (SendMailService) and an SMTP server
// (SendMailSmtp). The e-mail settings window edits a TMailSettings and sends its test mail through
// the same notifiers the silence detector's alerts go through.

#include <QString>
#include <memory>

#include "alerts/notifier.h"
#include "alerts/nq_email.h"
#include "settings/qv_settings.h"

namespace qv::alerts {

// What a mail needs, copied out of the settings (and the machine's system settings) on the main
// thread: a notifier and a test mail hold their own copy and never look at the settings object (or
// a window) again.
struct TMailSettings {
    TEmailServiceType Service = esZelm;  // the transport, stored as esZelm / esSMTP
    QString ToList;                      // EmailTo: addresses separated by commas
    QString Subject;
    QString FromName;
    QString FromEmail;   // SMTP only
    QString ServiceKey;  // web mail service only
    // SMTP only
    QString Server;
    int Port = 0;
    QString Username;
    QString Password;
    bool UseTLS = true;
    // The machine's part: the web mail service's address, the CA file, where system.ini is.
    MailSystemSettings System;

    static TMailSettings FromIni(const TLoggerIni& Ini, const TSystemSettings& System);
    // Every field into Ini but the recipients: EmailTo is edited in the settings window.
    void StoreTo(TLoggerIni& Ini) const;
};

// The web mail service: one HTTPS request with the account's key.
class TMailServiceNotifier final : public TSendingNotifier {
public:
    explicit TMailServiceNotifier(TMailSettings Settings) : settings_(std::move(Settings)) {}
    QString SetupProblem() const override;
    void Send(const TAlert& Alert) const override;

private:
    const TMailSettings settings_;
};

// An SMTP server: STARTTLS when UseTLS, AUTH LOGIN, one message per recipient.
class TSmtpNotifier final : public TSendingNotifier {
public:
    explicit TSmtpNotifier(TMailSettings Settings) : settings_(std::move(Settings)) {}
    QString SetupProblem() const override;
    void Send(const TAlert& Alert) const override;

private:
    const TMailSettings settings_;
};

// The mail values of the system settings.
MailSystemSettings MailSystemFrom(const TSystemSettings& System);

// The notifier of the transport Settings choose. Any thread.
std::shared_ptr<TSendingNotifier> MakeMailNotifier(const TMailSettings& Settings);

}  // namespace qv::alerts

#pragma once
// The notification mail: two blocking transports for worker threads (never the main thread; they
// wait up to their time-outs). Both throw EMailError with a message for the station on any
// failure and return normally only when the mail was handed over.
//
// SendMailSmtp: smtp:// on libcurl. With UseTLS the connection starts in plain text and must
// switch with STARTTLS before anything else is sent (a server that offers no STARTTLS is refused:
// the password never travels readable), and port 25 or 465 becomes 587; without UseTLS it is plain
// text on the given port. Certificates are verified against the system store and the CA file of
// the mail system settings handed in; TLS 1.2 at least. Login is AUTH LOGIN; a refused login or an
// empty user name gives "E-mail authentication error.". ToList is split at commas, blanks trimmed,
// empty parts skipped; every address gets a message of its own, in list order, on one connection.
//
// SendMailService: one HTTPS GET to the web mail service, whose base URL is a system setting
// handed in (MailServiceURL in [System] of system.ini, empty by default: sending then fails with a
// message that names the setting): <base>/emailservice?key=…&to=…&subject=…&body=…&fromname=….
//
// Any thread; re-entrant (every call has its own connection and touches no shared state).

#include <QString>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::alerts {

class EMailError : public std::runtime_error {
public:
    explicit EMailError(const QString& Message) : std::runtime_error(Message.toStdString()), FMessage(Message) {}
    QString Message() const { return FMessage; }

private:
    QString FMessage;
};

// The mail part of the machine's system settings (TSystemSettings, read by the process set-up and
// handed down with the mail settings).
struct MailSystemSettings {
    std::string ServiceUrl;  // base URL of the web mail service, e.g. https://mail.example.org
    std::string CAFile;      // extra CA certificates (PEM) for the SMTP server and the web service
    std::string IniPath;     // where the settings file is, for error messages

    // Whether the web mail service has an address to send to: without one SendMailService always
    // fails, and the windows offer SMTP only.
    bool ServiceAvailable() const { return !ServiceUrl.empty(); }
    // The settings file as messages name it: IniPath, else "system.ini".
    QString IniName() const;
};

// Time-outs and test hooks. The program uses the defaults.
struct MailOptions {
    long ConnectTimeoutMs = 25000;
    long ResponseTimeoutMs = 25000;  // SMTP: each server response; HTTP: no data for this long
    // libcurl CONNECT_TO entries ("host:port:connect-host:connect-port"): the connection goes
    // elsewhere while the protocol still names the original host and port. Tests use it to see
    // which port a call chose.
    std::vector<std::string> ConnectTo;
};

void SendMailSmtp(const QString& Subject, const QString& ToList, const QString& Body, bool UseTLS, int Port,
                  const QString& Password, const QString& Username, const QString& Server, const QString& FromName,
                  const QString& FromEmail, const MailSystemSettings& System, const MailOptions& Options = {});

void SendMailService(const QString& Subject, const QString& ToList, const QString& Body, const QString& Key,
                     const QString& FromName, const MailSystemSettings& System, const MailOptions& Options = {});

// ---- parts the transports are made of (tested on their own) ------------------------------------

// The port SendMailSmtp connects to.
int SmtpPort(int Port, bool UseTLS);
// The web service's URL encoding: letters, digits and @ ! $ ' ( ) * - . _ kept, blank → "+",
// every other byte of the UTF-8 form → %XX (upper case).
QByteArray ServiceUrlEncode(const QString& Text);
// The addresses of a list: split at commas, trimmed, empty parts dropped.
QStringList SplitAddresses(const QString& ToList);

}  // namespace qv::alerts

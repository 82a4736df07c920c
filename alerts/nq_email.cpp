#include "alerts/nq_email.h"
namespace qv::alerts {
void SetMailSystemSettings(const MailSystemSettings&) {}
MailSystemSettings GetMailSystemSettings() { return {}; }
void SendMailSmtp(const QString&, const QString&, const QString&, bool, int, const QString&, const QString&,
                  const QString&, const QString&, const QString&, const MailOptions&) {
    throw EMailError(QStringLiteral("stub"));
}
void SendMailService(const QString&, const QString&, const QString&, const QString&, const QString&,
                     const MailOptions&) {
    throw EMailError(QStringLiteral("stub"));
}
}  // namespace qv::alerts

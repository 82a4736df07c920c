#include "alerts/notifier.h"

#include <exception>
#include <iterator>

#include "alerts/nq_email.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_thread.h"

namespace qv::alerts {

// The channels' factories, each defined in its channel's file; each returns null while its channel
// is off in Ini.
std::shared_ptr<TNotifier> MakeMailChannel(const TLoggerIni& Ini, const TSystemSettings& System);  // mail_notifier.cpp

namespace {

// The channel table: every channel an alert can go to, in the order they are sent to.
using TChannelFactory = std::shared_ptr<TNotifier> (*)(const TLoggerIni& Ini, const TSystemSettings& System);
constexpr TChannelFactory kChannels[] = {
    MakeMailChannel,
};

void ReportFailure(const QString& Message) {
    qv::events::report(QStringLiteral("Error sending notification: %1").arg(Message));
}

}  // namespace

void TSendingNotifier::Notify(const TAlert& Alert) {
    TNqThread::CreateAnonymousThread([self = shared_from_this(), Alert] {
        try {
            self->Send(Alert);
        } catch (const EMailError& e) {
            ReportFailure(e.Message());
        } catch (const std::exception& e) {
            ReportFailure(QString::fromUtf8(e.what()));
        }
    })->StartPlatform();
}

TNotifierList MakeNotifiers(const TLoggerIni& Ini, const TSystemSettings& System) {
    TNotifierList list;
    list.reserve(std::size(kChannels));
    for (const TChannelFactory make : kChannels)
        if (std::shared_ptr<TNotifier> n = make(Ini, System)) list.push_back(std::move(n));
    return list;
}

QString AlertSetupProblem(const TLoggerIni& Ini, const TSystemSettings& System) {
    if (!Ini.UseNotifications) return {};
    for (const std::shared_ptr<TNotifier>& n : MakeNotifiers(Ini, System))
        if (QString problem = n->SetupProblem(); !problem.isEmpty()) return problem;
    return {};
}

}  // namespace qv::alerts

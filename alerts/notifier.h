#pragma once
// Alert channels. An alert (silence, the return of audio, a test) goes to a list of notifiers,
// one per channel the settings turn on; each notifier holds its own copy of its settings, taken
// on the main thread when it was built, so it never reads the settings object afterwards.
//
// A new channel is one file in this folder: a class that implements TNotifier (usually through
// TSendingNotifier, which runs a blocking Send on a worker thread of its own) and a factory
// Make<Name>Channel(const TLoggerIni&, const TSystemSettings&) that copies its settings and returns null while the
// channel is off; the factory gets its row in the channel table of notifier.cpp.

#include <QDateTime>
#include <QString>
#include <memory>
#include <vector>

class TLoggerIni;
struct TSystemSettings;

namespace qv::alerts {

enum TNotificationType {
    ntSilence,  // silence for SilenceSec seconds
    ntAudio,    // audio back after a silence that was notified
    ntTest,     // a test from the settings windows
};

struct TAlert {
    TNotificationType Type = ntSilence;
    QDateTime At;  // when it was detected (local time)
    QString Text;  // the message for people: "Silence detected at …" (NotificationBody)
};

class TNotifier {
public:
    virtual ~TNotifier() = default;
    // Hands Alert to the channel and returns at once. Main thread. A channel that fails later
    // reports it to the event log itself; one that throws here is reported by the caller, and
    // the other notifiers of the list get the alert all the same.
    virtual void Notify(const TAlert& Alert) = 0;
    // What keeps this channel from ever delivering with its settings, in words for the event log
    // and the status ("no SMTP server is set in the e-mail settings"); empty when it has all it
    // needs (whether the far end then takes the alert shows only when one is sent). Any thread.
    virtual QString SetupProblem() const = 0;
};

// A notifier whose delivery blocks (a network call): Notify starts a short-lived worker thread
// that runs Send and turns its failure into "Error sending notification: …" in the event log.
// Nothing waits for that thread; it keeps the notifier alive until it ends, so a notifier of this
// kind is always owned by a std::shared_ptr (the factories make it so).
class TSendingNotifier : public TNotifier, public std::enable_shared_from_this<TSendingNotifier> {
public:
    void Notify(const TAlert& Alert) final;
    // Delivers Alert; returns once the far end took it, throws (EMailError or another
    // std::exception, with a message for the station) on any failure. Blocks up to the channel's
    // time-outs: never the main thread. Any other thread, several at once.
    virtual void Send(const TAlert& Alert) const = 0;
};

using TNotifierList = std::vector<std::shared_ptr<TNotifier>>;

// The notifiers of every channel Ini turns on, in the order of the channel table, each with what it
// needs of the machine's System settings (the run's, TLoggerSettings::System). Any thread that may
// read Ini (the main thread in the program).
TNotifierList MakeNotifiers(const TLoggerIni& Ini, const TSystemSettings& System);

// Why the alerts of Ini cannot be sent as they are set: the first channel's SetupProblem that is
// not empty; empty when alerts are off or every channel has what it needs. Any thread that may
// read Ini.
QString AlertSetupProblem(const TLoggerIni& Ini, const TSystemSettings& System);

}  // namespace qv::alerts

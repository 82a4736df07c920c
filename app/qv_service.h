#pragma once
// TServiceLink: what a running logger tells the outside once a second, with or without a window:
// its status line for `quorvel --status` (handed to Publish, the local socket), and, when systemd
// started it (NOTIFY_SOCKET set), READY=1 once the session has started (the audio chain is built)
// and WATCHDOG=1 from the main thread's event loop, so a hung logger is restarted by systemd, and
// STOPPING=1 when the session's orderly close begins (the window's close, a signal, the headless
// program's end). Without NOTIFY_SOCKET nothing is sent.
//
// Main thread only.

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <functional>

class TLoggerSession;
struct TLoggerStatus;

class TServiceLink : public QObject {
public:
    // Starts the timer: every second, or at half the watchdog period when that is shorter.
    // The session's close notice is this link's Stopping while the link lives.
    // Complete adds what the status collection cannot know (the web server's address) before
    // the line is made; empty adds nothing.
    TServiceLink(TLoggerSession& Session, std::function<void(const QByteArray& StatusLine)> Publish,
                 std::function<void(TLoggerStatus&)> Complete = {}, QObject* Parent = nullptr);
    ~TServiceLink() override;
    TServiceLink(const TServiceLink&) = delete;
    TServiceLink& operator=(const TServiceLink&) = delete;
    // Tells systemd that the logger is stopping (STOPPING=1), once.
    void Stopping();

    // The timer's body: publish, READY=1 once the session has started, WATCHDOG=1.
    void Tick();
    int IntervalMs() const { return timer_.interval(); }

private:
    TLoggerSession& session_;
    std::function<void(const QByteArray&)> publish_;
    std::function<void(TLoggerStatus&)> complete_;
    QTimer timer_;
    bool ready_ = false;
    bool stopping_ = false;
    bool watchdog_ = false;
};

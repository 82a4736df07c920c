/*
 * Collects lines reported from any thread and passes each one, on the main thread, to the receiver
 * connected last. One process-wide Sink, guarded by its mutex, holds the stack of receivers, the
 * lines kept before the first receiver and a count of those that did not fit. connectReceiver
 * replays what was kept. flush asks the top receiver's Flusher. Receivers and flushers are copied
 * out under the lock and called after it is released.
 */
#include "event_sink.h"

#include <QStringList>
#include <mutex>
#include <utility>
#include <vector>

#include "nq_utils.h"

namespace qv::events {

namespace {

struct Connected {
    const void* owner;
    Receiver receive;
    Flusher flush;
};

struct Sink {
    // Guards everything below. Never held while a receiver runs: a receiver may report itself.
    std::mutex lock;
    std::vector<Connected> receivers;
    // Set by the first connect and cleared only by reset; when there are no receivers, it tells
    // the end of the program (drop the line) from the start-up (keep it).
    bool everConnected = false;
    QStringList held;
    int lost = 0;
};

Sink& sink() {
    static Sink s;
    return s;
}

// Main thread.
void deliver(const QString& Line) {
    Sink& s = sink();
    Receiver receive;
    {
        std::lock_guard g(s.lock);
        if (s.receivers.empty()) {
            if (s.everConnected) return;
            if (s.held.size() < kHeldLines)
                s.held << Line;
            else
                ++s.lost;
            return;
        }
        receive = s.receivers.back().receive;
    }
    receive(Line);
}

}  // namespace

void report(const QString& Line) {
    if (IsMainThread())
        deliver(Line);
    else
        QueueToMainThread([Line] { deliver(Line); });
}

void connectReceiver(const void* Owner, Receiver Receive, Flusher Flush) {
    Sink& s = sink();
    QStringList held;
    int lost = 0;
    {
        std::lock_guard g(s.lock);
        s.receivers.push_back({Owner, Receive, std::move(Flush)});
        s.everConnected = true;
        held.swap(s.held);
        // The held lines and the count are taken out under the lock, so they are replayed only
        // once: with 1003 lines before the first connect, 1000 are replayed and then the note for
        // 3.
        std::swap(lost, s.lost);
    }
    for (const QString& line : std::as_const(held)) Receive(line);
    if (lost > 0) Receive(QStringLiteral("%1 more lines of the start-up were not kept.").arg(lost));
}

void disconnectReceiver(const void* Owner) {
    Sink& s = sink();
    std::lock_guard g(s.lock);
    // Removes every entry with that Owner; the receiver connected before it takes the lines again.
    std::erase_if(s.receivers, [Owner](const auto& r) { return r.owner == Owner; });
}

bool flush(int MaxMs) {
    Sink& s = sink();
    Flusher flush;
    {
        std::lock_guard g(s.lock);
        if (!s.receivers.empty()) flush = s.receivers.back().flush;
    }
    return flush ? flush(MaxMs) : true;
}

void reset() {
    Sink& s = sink();
    std::lock_guard g(s.lock);
    s.receivers.clear();
    s.everConnected = false;
    s.held.clear();
    s.lost = 0;
}

}  // namespace qv::events

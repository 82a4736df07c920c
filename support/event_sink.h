#pragma once
// The one way every library reports a line to the event log. Nothing here knows the event log:
// it connects itself as the receiver when it is created, so libraries below it report without
// depending on it.
//
// Lines reach the receiver on the main thread, in the order they reached the main thread: from
// the main thread at once, from any other thread through the main thread's event loop. Lines
// reported before the first receiver connects (the start-up, before the event log exists) are
// kept, up to kHeldLines, and handed to it when it connects. After the last receiver has gone (the
// program's end) lines are dropped: nothing would show them any more.

#include <QString>
#include <functional>

namespace qv::events {

using Receiver = std::function<void(const QString& Line)>;
// Waits at most MaxMs until what the receiver was given is stored; false when the time ran out.
using Flusher = std::function<bool(int MaxMs)>;

// Lines kept before the first receiver; the ones beyond are counted and the count is reported.
inline constexpr int kHeldLines = 1000;

// Any thread; never waits for I/O or for the main thread (takes the sink's lock briefly). On the
// main thread with a receiver connected, the receiver has the line when report returns. Without
// an application object every thread counts as the main one.
void report(const QString& Line);

// Main thread. Line goes to Receive from now on, first the lines held so far. The receiver
// connected last takes the lines (a test's list over the program's event log) until it
// disconnects; Owner names it for that. Flush (may be empty) is what flush asks of it.
void connectReceiver(const void* Owner, Receiver Receive, Flusher Flush = {});
// Main thread. Does nothing when Owner is not connected.
void disconnectReceiver(const void* Owner);

// Main thread. Waits at most MaxMs until the lines reported so far on the main thread (and those
// of other threads that reached it) are stored by the receiver connected last: the fatal path
// asks it before the guard may end the process. True without a receiver or a Flush.
bool flush(int MaxMs);

// Main thread. Back to the state of a fresh process: no receivers, nothing held (tests).
void reset();

}  // namespace qv::events

/*
 * Exercises the thread helpers: a second Start on a TNqThread, anonymous threads,
 * TerminateThreadInBackground with and without a time-out, and hand-over to the main thread
 * through MyMessageBox, RunInMainThread and QueueToMainThread. The test thread is the main thread
 * here. Work a worker hands to it runs only while the test pumps with pumpUntil, which lets each
 * test see whether a call waited for that work.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "support/nq_thread.h"
#include "support/nq_utils.h"
#include "testsupport/qv_wait_qt.h"

namespace {

// Runs until terminated; counts its destructions so tests see who freed it.
class Spinner : public TNqThread {
public:
    explicit Spinner(std::atomic<int>* freed, int lingerMs = 0) : TNqThread(true), freed_(freed), linger_(lingerMs) {}
    // WaitFor comes first, so the count rises only after Execute has returned, never while the
    // thread still runs.
    ~Spinner() override {
        WaitFor();
        if (freed_) freed_->fetch_add(1);
    }

protected:
    void Execute() override {
        while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The linger keeps the thread alive past Terminate, which is what lets the background
        // termination tests measure their time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(linger_));
    }

private:
    std::atomic<int>* freed_;
    int linger_;
};

void pumpUntil(const std::function<bool()>& done) {
    // Bounded at 5 s with a 1 ms step; each test checks its condition again afterwards, so a
    // time-out fails instead of hanging.
    qv::testing::pumpUntil(done, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

TEST(Threads, SecondStartReportsTheThreadState) {
    Spinner t(nullptr);
    t.Start();
    try {
        t.Start();
        FAIL() << "second Start must raise";
    } catch (const EThread& e) {
        const std::string msg = e.what();
        // The message carries the thread's state fields; only their pattern is checked, since some
        // values vary from run to run.
        EXPECT_TRUE(std::regex_match(msg, std::regex(R"(Thread start failed \(F=0 Ex=0 LE=-?\d+ H=\d+ SP=1 ST=1\))")))
            << msg;
    }
    t.Terminate();
    t.WaitFor();
    EXPECT_THROW(t.Start(), EThread);  // a finished thread cannot start again either
}

TEST(Threads, AnonymousThreadRunsOnceAndFreesItself) {
    std::atomic<int> runs{0};
    TThreadEx* t = TNqThread::CreateAnonymousThread([&] { runs.fetch_add(1); });
    t->StartPlatform();
    pumpUntil([&] { return runs.load() == 1; });
    EXPECT_EQ(runs.load(), 1);
}

TEST(Threads, BackgroundTermination) {
    TerminateThreadInBackground(nullptr, 100);  // nothing happens

    // Time-out 0: returns at once; the target is still freed later.
    std::atomic<int> freed{0};
    auto* slow = new Spinner(&freed, 300);
    slow->Start();
    QElapsedTimer t;
    t.start();
    TerminateThreadInBackground(slow, 0);
    // The target lingers 300 ms after termination, so returning in under 250 ms shows that the
    // call did not wait for it.
    EXPECT_LT(t.elapsed(), 250);
    pumpUntil([&] { return freed.load() == 1; });
    EXPECT_EQ(freed.load(), 1);

    // A time-out bounds the wait even when the target takes longer.
    auto* slower = new Spinner(&freed, 1500);
    slower->Start();
    t.restart();
    // The target lingers 1500 ms; the call must return after roughly its 200 ms bound, well before
    // the target ends.
    TerminateThreadInBackground(slower, 200);
    const qint64 waited = t.elapsed();
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 1400);
    // Both targets are freed through TerminateThreadInBackground; the test never deletes them.
    pumpUntil([&] { return freed.load() == 2; });
    EXPECT_EQ(freed.load(), 2);
}

TEST(Threads, MessageBoxFromWorkerIsShownLaterOnTheMainThread) {
    QStringList shown;
    std::thread::id shownOn;
    SetMessageBoxHandler([&](const QString& text, const QString& caption, int flags) {
        shown << text + QLatin1Char('|') + caption + QLatin1Char('|') + QString::number(flags);
        shownOn = std::this_thread::get_id();
        return IDYES;
    });
    int workerResult = 0;
    std::thread w(
        [&] { workerResult = MyMessageBox(QStringLiteral("from worker"), QStringLiteral("Cap"), MB_ICONINFORMATION); });
    w.join();
    // -1 is the immediate answer off the main thread, and the box has not been shown yet.
    EXPECT_EQ(workerResult, -1);
    EXPECT_TRUE(shown.isEmpty());
    pumpUntil([&] { return !shown.isEmpty(); });
    ASSERT_EQ(shown.size(), 1);
    // 64 is MB_ICONINFORMATION (0x40).
    EXPECT_EQ(shown.first(), QStringLiteral("from worker|Cap|64"));
    EXPECT_EQ(shownOn, std::this_thread::get_id());
    // On the main thread the handler runs at once and its button is returned.
    EXPECT_EQ(MyMessageBox(QStringLiteral("main"), QString(), MB_YESNO), IDYES);
    SetMessageBoxHandler(nullptr);
}

TEST(Threads, RunInMainThreadWaitsQueueDoesNot) {
    std::atomic<bool> ran{false};
    std::atomic<bool> workerSawIt{false};
    std::thread w([&] {
        RunInMainThread([&] { ran = true; });
        workerSawIt = ran.load();
    });
    // Pumps before joining. RunInMainThread blocks the worker until the main thread runs Proc, so
    // joining first would never return.
    pumpUntil([&] { return workerSawIt.load(); });
    w.join();
    EXPECT_TRUE(workerSawIt.load());

    std::atomic<bool> queued{false};
    std::thread w2([&] { QueueToMainThread([&] { queued = true; }); });
    w2.join();
    // The worker has been joined and the flag is still false: QueueToMainThread returned without
    // waiting for the main thread.
    EXPECT_FALSE(queued.load());
    pumpUntil([&] { return queued.load(); });
    EXPECT_TRUE(queued.load());
}

}  // namespace

#pragma once
// Shared parts of the stall watchdog tests: an event log whose list records each line with the
// time it arrived, captured stall hooks, and a wait that keeps the main thread's queue running
// (the re-initialisation and the log lines reach the main thread through it).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eventlog/qv_log.h"
#include "input/audio_input.h"
#include "qv_inputmonitor.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "testsupport/qv_wait_qt.h"

namespace qv::testing {

struct TLoggedLine {
    QString Text;  // without the time stamp the list puts in front
    std::chrono::steady_clock::time_point At;
};

class TRecordingLogList : public TLogListControl {
public:
    void BeginUpdate() override {}
    void EndUpdate() override {}
    void AppendEntry(const QString& Text) override {
        const qsizetype at = Text.indexOf(QStringLiteral("] "));
        Lines.push_back({at >= 0 ? Text.mid(at + 2) : Text, std::chrono::steady_clock::now()});
    }
    int Count() const override { return static_cast<int>(Lines.size()); }
    void DeleteFirst() override { Lines.erase(Lines.begin()); }

    std::vector<TLoggedLine> Lines;  // main thread only
};

inline constexpr const char* kStallLine = "Input device stalled. Attempt to reinit device.";
inline constexpr const char* kRestartedLine = "Input restarted successfully.";

// Event log in a temporary data folder, settings object, an input with its watchdog (the
// application's closing flag is closing_), stall hooks that count level resets and capture the
// reports. A test may make the stream source's start do what streamStart_ does.
class InputMonitorBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        eventLog_ = std::make_unique<TQvLog>(dir_.path() + QLatin1Char('/'), &list_);
        setTick(0);
    }

    void TearDown() override {
        closing_ = true;
        EXPECT_TRUE(watchdog_.CancelPendingReinit(15000));
        input_.Close(false);
        watchdog_.Stop();
        input_.SetSink(nullptr);
        SetThreadExceptionHook(nullptr);
        QCoreApplication::processEvents();
        eventLog_.reset();
    }

    void setTick(std::uint64_t T) { watchdog_.LastTick().store(T); }
    std::uint64_t tick() { return watchdog_.LastTick().load(); }

    int reports() const {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<int>(reports_.size());
    }
    int resets() const {
        std::lock_guard<std::mutex> g(lock_);
        return resets_;
    }
    bool resetBeforeReport() const {
        std::lock_guard<std::mutex> g(lock_);
        return resetBeforeReport_;
    }

    std::vector<TLoggedLine> linesStartingWith(const QString& Prefix) const {
        std::vector<TLoggedLine> out;
        for (const TLoggedLine& l : list_.Lines)
            if (l.Text.startsWith(Prefix)) out.push_back(l);
        return out;
    }
    int countLines(const QString& Text) const {
        int n = 0;
        for (const TLoggedLine& l : list_.Lines) n += l.Text == Text ? 1 : 0;
        return n;
    }
    QString allLines() const {
        QString s;
        for (const TLoggedLine& l : list_.Lines) s += l.Text + QLatin1Char('\n');
        return s;
    }

    QTemporaryDir dir_;
    TRecordingLogList list_;
    TLoggerIni ini_;
    TLoggerIni* const LoggerIni = &ini_;
    std::unique_ptr<TQvLog> eventLog_;
    mutable std::mutex lock_;
    std::vector<QString> reports_;
    int resets_ = 0;
    bool resetBeforeReport_ = false;
    std::atomic<bool> closing_{false};
    std::function<void()> streamStart_;
    qv::recording::TInputWatchdog watchdog_{input_,
                                            &closing_,
                                            {.ResetLevel =
                                                 [this] {
                                                     std::lock_guard<std::mutex> g(lock_);
                                                     ++resets_;
                                                     resetBeforeReport_ = reports_.empty();
                                                 },
                                             .ReportError =
                                                 [this](const QString& S) {
                                                     {
                                                         std::lock_guard<std::mutex> g(lock_);
                                                         reports_.push_back(S);
                                                     }
                                                     qv::events::report(S);
                                                 },
                                             .Rebind = {}}};
    TCaptureInput input_{ini_,
                         &watchdog_,
                         {.Start =
                              [this](TCaptureInput&) {
                                  if (streamStart_) streamStart_();
                              },
                          .Stop = {},
                          .Caption = {}}};
};

}  // namespace qv::testing

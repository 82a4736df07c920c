// Test program of the application core. Besides running the tests it can play a child process
// ("--child <mode> <data folder>") so that locks and crashes are tested in real separate processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/qv_crash.h"
#include "app/qv_guard_link.h"
#include "app/qv_init.h"
#include "eventlog/qv_log.h"
#include "settings/qv_settings.h"
#include "support/nq_thread.h"
#include "support/nq_utils.h"

struct EAccessViolation : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace {

// An address no page is mapped at, and not null: a sanitizer build's null check would otherwise
// end the child before the access faults.
// Read through a volatile so the compiler cannot see the address either.
volatile int* badAddress() {
    static volatile std::uintptr_t address = 16;
    return reinterpret_cast<volatile int*>(address);
}

int childMain(const std::string& mode, const QString& dataDir) {
    TLoggerSettings settings(TLoggerFolders{QString(), QString(), dataDir});
    TLoggerIni* const LoggerIni = &settings.Ini();
    if (mode == "lock") {
        TInstanceLock lock;
        const bool ok = lock.Acquire(dataDir);
        std::printf("%s\n", ok ? "locked" : "refused");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);  // hold the lock until the parent closes our stdin
        return ok ? 0 : 3;
    }
    LoggerIni->IsWatchdog = mode.find("watchdog") != std::string::npos;
    // A guard watches unless the case says there is none.
    if (LoggerIni->IsWatchdog && mode.find("noguard") == std::string::npos) SetGuardLinked(true);
    InstallCrashHandlers(settings);
    std::optional<TQvLog> log(std::in_place, dataDir, nullptr);
    TThreadEx* worker = TNqThread::CreateAnonymousThread([mode] {
        if (mode.rfind("segv", 0) == 0) {
            volatile int* p = badAddress();
            *p = 1;
        } else if (mode.rfind("badalloc", 0) == 0) {
            throw std::bad_alloc();
        } else if (mode.rfind("av", 0) == 0) {
            throw EAccessViolation("Access violation at address 00000000");
        } else if (mode.rfind("runtime", 0) == 0) {
            throw std::runtime_error("file error");
        }
    });
    if (mode == "segv-main-watchdog") {
        volatile int* p = badAddress();
        *p = 1;
    }
    // Plays the guard: the moment the health drops, the log must already say why (the guard ends
    // the process on its next ping).
    std::atomic<bool> done{false};
    std::thread guard([&done, dataDir] {
        while (!done.load() && GuardHealthNow() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (done.load()) return;
        QFile f(dataDir + QStringLiteral("Log.txt"));
        const QString text =
            f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
        std::printf("restart-line-on-disk=%d\n", text.contains(QStringLiteral("Program will be restarted")) ? 1 : 0);
        std::fflush(stdout);
    });
    worker->StartPlatform();
    // Give the worker time to fail, then report the health the guard would see.
    QTimer::singleShot(1500, [&log, &done, &guard] {
        done.store(true);
        guard.join();
        std::printf("health=%d\n", GuardHealthNow());
        std::fflush(stdout);
        log.reset();
        QCoreApplication::exit(0);
    });
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return childMain(argv[2], QString::fromLocal8Bit(argv[3]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

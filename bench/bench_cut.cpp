// Where the split files begin, on a quiet and on a busy machine.
//
// A private PulseAudio plays a sample counter (frame n carries n) into a null sink; the real
// headless program records the sink's monitor into FLAC with a split every minute, its clock
// started 10 s before a minute (libfaketime), so the first split comes soon. For every split file
// it prints how far from its minute the file's first sample was played, as the player's own
// stream timing tells it (the cut offset; the logger aims at 0).
//
// With "load" busy loops at normal priority run on each of the machine's cores for the whole
// run, and the sound server and the signal's player run at real-time priority (SCHED_FIFO 20, as
// a station's server does), so only the logger competes with the loops. It also prints the scheduling policy each of
// the logger's threads ran at.
//
// Usage: qv_bench_cut [splits=3] [load]

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "archive/qv_archive.h"
#include "logger_program.h"
#include "testsupport/qv_counter_player.h"
#include "testsupport/qv_services.h"

namespace {

using namespace std::chrono_literals;

std::uint32_t frameValue(const int16_t* lr) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(lr[0])) |
           (static_cast<std::uint32_t>(static_cast<std::uint16_t>(lr[1])) << 16);
}

std::int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Every thread of pid (but `except`) at real-time priority `priority` (SCHED_FIFO); false when
// not allowed.
bool makeRealTime(pid_t pid, int priority, pid_t except = 0) {
    bool ok = true;
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (tid.toInt() == except) continue;
        sched_param p{};
        p.sched_priority = priority;
        ok = sched_setscheduler(tid.toInt(), SCHED_FIFO, &p) == 0 && ok;
    }
    return ok;
}

// "name: policy" for each thread of pid.
QString threadPolicies(pid_t pid) {
    QStringList out;
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : tid;
        const int policy = sched_getscheduler(tid.toInt());
        sched_param p{};
        sched_getparam(tid.toInt(), &p);
        out << name + QStringLiteral(" ") +
                   (policy == SCHED_FIFO ? QStringLiteral("FIFO %1").arg(p.sched_priority)
                    : policy == SCHED_RR ? QStringLiteral("RR %1").arg(p.sched_priority)
                                         : QStringLiteral("normal"));
    }
    return out.join(QStringLiteral(", "));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int splits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool load = argc > 2 && std::strcmp(argv[2], "load") == 0;
    if (!qv::testing::faketimeAvailable()) {
        std::fprintf(stderr, "libfaketime is needed (faketime)\n");
        return 1;
    }

    qv::testing::PulseDaemon pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "the private PulseAudio did not start\n");
        return 1;
    }
    if (load && !makeRealTime(pulse.pid(), 20))
        std::fprintf(stderr, "note: the sound server could not be made real-time (not permitted)\n");
    qv::testing::PulseCounterPlayer player("rec_sink", 44100, 1, 500);
    if (!player.ok()) {
        std::fprintf(stderr, "player: %s\n", player.error().c_str());
        return 1;
    }
    while (!player.timed()) std::this_thread::sleep_for(50ms);

    std::vector<pid_t> loops;
    if (load)
        for (long i = 0, n = sysconf(_SC_NPROCESSORS_ONLN); i < n; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                std::atomic<unsigned long> spin{0};
                for (;;) spin.fetch_add(1, std::memory_order_relaxed);
            }
            loops.push_back(child);
        }

    QTemporaryDir tmp;
    tmp.setAutoRemove(qEnvironmentVariableIsEmpty("QV_BENCH_KEEP"));  // set: the recordings stay
    qv::testing::LoggerProgram logger(tmp.path());
    logger.setHeadless(true);
    if (!logger.ok() || !qv::testing::minuteFilesSettings(logger.dataDir()).Save(true)) {
        std::fprintf(stderr, "cannot set up the program's folders\n");
        return 1;
    }
    QProcessEnvironment env;
    qv::testing::usePrivatePulse(env, tmp.path(), pulse.server());
    // Starts 10 s before a minute (UTC), so the first split comes soon.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(120);
    const QString fakeStart = start.toString(QStringLiteral("yyyy-MM-dd HH:mm:50"));
    if (!logger.start(fakeStart, env)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const pid_t loggerPid = static_cast<pid_t>(logger.process().processId());
    // The signal's player too (its threads; not this main thread, whose policy a program started
    // from it would inherit): a player that falls behind would move the signal against its own
    // timing line.
    if (load && !makeRealTime(getpid(), 20, getpid()))
        std::fprintf(stderr, "note: the player could not be made real-time (not permitted)\n");
    std::printf("%s machine: %d split(s), 10 s into the first file\n",
                load ? "busy (a busy loop per core; sound server and player real-time)" : "quiet", splits);
    std::fflush(stdout);
    const bool recorded = qv::testing::waitUntil(
        [&] { return qv::testing::recordingsOf(logger.dataDir()).size() >= static_cast<qsizetype>(splits + 2); },
        std::chrono::seconds(75 * (splits + 1)), {}, 1s);
    const QString policies = threadPolicies(loggerPid);
    logger.stop();
    for (pid_t child : loops) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (!recorded) {
        std::fprintf(stderr, "the splits did not come:\n%s\n", qPrintable(logger.log()));
        return 1;
    }
    std::printf("logger threads: %s\n", qPrintable(policies));
    if (!tmp.autoRemove()) std::printf("recordings kept in %s\n", qPrintable(logger.dataDir()));

    // Every file but the first (which began when recording did) starts at a split.
    const QStringList files = qv::testing::recordingsOf(logger.dataDir());
    std::vector<double> offsets;
    for (qsizetype i = 1; i + 1 < files.size(); ++i) {
        const std::vector<int16_t> pcm = qv::testing::decodeFlacSamples(files[i]);
        if (pcm.size() < 2) continue;
        const std::int64_t playedNs = player.playedAtNs(frameValue(pcm.data()));
        const double realMs = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) +
                              static_cast<double>(playedNs - monotonicNs()) / 1e6 +
                              static_cast<double>(logger.fakeOffsetSec()) * 1000.0;
        const QDateTime named =
            QDateTime::fromString(QFileInfo(files[i]).fileName().left(15), QStringLiteral("yyyyMMdd-HHmmss"));
        const double offset =
            realMs - static_cast<double>(QDateTime(named.date(), named.time(), Qt::UTC).toMSecsSinceEpoch());
        offsets.push_back(offset);
        std::printf("split %lld: first sample played %+.1f ms from its minute (%s)\n", static_cast<long long>(i),
                    offset, qPrintable(QFileInfo(files[i]).fileName()));
    }
    double worst = 0;
    for (double o : offsets) worst = std::max(worst, std::fabs(o));
    std::printf("worst cut offset: %.1f ms over %zu split(s)\n", worst, offsets.size());
    return offsets.empty() ? 1 : 0;
}

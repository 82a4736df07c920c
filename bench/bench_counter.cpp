// The sample counter of the end-to-end tests for the Python benchmarks: plays it into a PulseAudio
// sink (PULSE_SERVER) in real time, so the split files of a logger that records the sink's monitor
// can be checked sample for sample across their joins and each file's first frame dated, and
// records the monitor beside the logger as a reference, so a break the sound server made (the
// player ran dry on a busy machine) is told from one the logger made.
//
// Frame n carries n (from 1 on; testsupport/qv_counter_player.h). Standard output: once a second
// "line NS", the CLOCK_MONOTONIC time in nanoseconds at which frame 1 played (frame n played
// (n - 1) / rate seconds later). When standard input ends: "reference FRAMES PLACES" and for each
// of the first 100 places where the monitor's counter did not go on by one a line "break BEFORE
// AFTER FRAMES": the last value other than zero before it, the value after it and how many frames
// broke there (a run of silence breaks at every frame), then it exits.
//
// Usage: qv_bench_counter [SINK=rec_sink] [RATE=44100] [LATENCY_MS=1000]

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/qv_counter_player.h"

int main(int argc, char** argv) {
    const std::string sink = argc > 1 ? argv[1] : "rec_sink";
    const auto rate = static_cast<std::uint32_t>(argc > 2 ? std::atoi(argv[2]) : 44100);
    const auto latencyMs = static_cast<std::uint32_t>(argc > 3 ? std::atoi(argv[3]) : 1000);

    qv::testing::PulseCounterRecorder reference(sink + ".monitor", rate, 10);
    if (!reference.ok()) {
        std::fprintf(stderr, "qv_bench_counter: cannot record %s.monitor: %s\n", sink.c_str(),
                     reference.error().c_str());
        return 1;
    }
    qv::testing::PulseCounterPlayer player(sink, rate, 1, latencyMs);
    if (!player.ok()) {
        std::fprintf(stderr, "qv_bench_counter: cannot play into %s: %s\n", sink.c_str(), player.error().c_str());
        return 1;
    }
    // Standard input is only watched for its end; the line is printed between the waits.
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 1000) > 0) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
        }
        if (player.timed()) {
            std::printf("line %lld\n", static_cast<long long>(player.playedAtNs(1)));
            std::fflush(stdout);
        }
    }
    // The reference first: after the player it would record the silence that follows.
    reference.stop();
    player.stop();
    // The breaks of one place share the value before them.
    struct Place {
        std::uint32_t before, after, frames;
    };
    std::vector<Place> places;
    for (const auto& b : reference.breaks()) {
        if (!places.empty() && places.back().before == b.before)
            ++places.back().frames;
        else
            places.push_back({b.before, b.after, 1});
    }
    std::printf("reference %llu %zu\n", static_cast<unsigned long long>(reference.frames()), places.size());
    for (std::size_t i = 0; i < places.size() && i < 100; ++i)
        std::printf("break %u %u %u\n", places[i].before, places[i].after, places[i].frames);
    return 0;
}

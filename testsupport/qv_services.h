#pragma once
// Real services for the tests: child processes started without a shell, and private PulseAudio
// and JACK daemons in a temporary folder. Main thread of a test program unless said otherwise.
//
// A daemon costs one to two seconds to stop, so a suite starts one for all its cases
// (SharedDaemonTest, or startSharedDaemon in SetUpTestSuite) and CTest runs such a suite in one
// process (see cmake/QuorvelTests.cmake).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/qv_require.h"

namespace qv::testing {

namespace fs = std::filesystem;

// True when `program` is an executable in a folder of PATH.
bool onPath(const std::string& program);

// A new private folder under the system's temporary folder (empty path on failure).
fs::path makeTempDir(const std::string& tag);

// One child process, started without a shell; stdout/stderr go to `logFile` when given.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::string& logFile = {}) { start(argv, logFile); }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Env: variables ("NAME=value") added to, or replacing, the test program's own environment.
    bool start(const std::vector<std::string>& argv, const std::string& logFile = {},
               const std::vector<std::string>& env = {});
    // Waits for the child to end by itself; returns its exit status or -1.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // SIGTERM, then SIGKILL after 5 s.
    void stop();
    bool alive() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Runs a program to its end and returns its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv, const std::string& logFile = {},
        const std::vector<std::string>& env = {});

// A private X server (Xvfb) on the first free display, for window tests that need a real X
// server rather than Qt's offscreen platform. It ends with this object, and with the test program
// if that dies first (a crashed test leaves no server behind).
class XServer {
public:
    XServer() = default;
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Starts Xvfb and waits until it accepts clients; false when it is missing or fails.
    bool start();
    // ":<n>" once started.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A private PulseAudio daemon: null sink "rec_sink" (RecSink, 44.1 kHz stereo) as the default
// sink, a paced null source "silence" and a sine source. PULSE_SERVER and friends point at it
// for the whole process while it lives.
class PulseDaemon {
public:
    static bool available() { return onPath("pulseaudio") && onPath("pactl") && onPath("pacat"); }
    static constexpr const char* kMissing = "pulseaudio/pactl/pacat not installed";

    PulseDaemon() = default;
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;
    ~PulseDaemon();

    // Starts the daemon and waits until pactl reaches it.
    bool start();

    const fs::path& dir() const { return dir_; }
    const std::string& server() const { return server_; }
    pid_t pid() const { return daemon_.pid(); }

    // Loads a module with pactl and returns its index (-1 on failure).
    int loadModule(const std::vector<std::string>& args);
    bool unloadModule(int index);

private:
    fs::path dir_;
    std::string server_;
    Child daemon_;
};

// A private PipeWire as a desktop runs it: pipewire, WirePlumber (which links the streams) and
// pipewire-pulse (the PulseAudio protocol), in a private runtime folder with a private D-Bus
// session bus (WirePlumber needs one). The graph runs at 48 kHz on its dummy driver, paced by
// CLOCK_MONOTONIC. PULSE_SERVER points at its pulse socket for the whole process while it lives.
class PipeWireDaemon {
public:
    static bool available() {
        return onPath("pipewire") && onPath("wireplumber") && onPath("pipewire-pulse") && onPath("dbus-daemon") &&
               onPath("pactl");
    }
    static constexpr const char* kMissing = "pipewire/wireplumber/pipewire-pulse/dbus-daemon not installed";

    PipeWireDaemon() = default;
    PipeWireDaemon(const PipeWireDaemon&) = delete;
    PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;
    ~PipeWireDaemon();

    // Starts the four processes and waits until pactl reaches pipewire-pulse.
    bool start();

    const fs::path& dir() const { return dir_; }
    // "unix:<dir>/pulse/native".
    const std::string& server() const { return server_; }
    // The environment its processes run in (their runtime folder, bus and pulse socket).
    std::vector<std::string> env() const;

    // Loads a module of pipewire-pulse with pactl and returns its index (-1 on failure).
    int loadModule(const std::vector<std::string>& args);

private:
    fs::path dir_;
    std::string server_;
    Child bus_;
    Child pipewire_;
    Child wireplumber_;
    Child pulse_;
};

// jackd with the dummy driver under a private server name (JACK_DEFAULT_SERVER points at it).
class JackDaemon {
public:
    static bool available() { return onPath("jackd") && onPath("jack_lsp"); }
    static constexpr const char* kMissing = "jackd/jack_lsp not installed";

    JackDaemon() = default;
    JackDaemon(const JackDaemon&) = delete;
    JackDaemon& operator=(const JackDaemon&) = delete;
    ~JackDaemon();

    // Makes this server the process's default (JACK_DEFAULT_SERVER) when `makeDefault`. A name
    // starts a server under that name (one that ended and comes back), else a new one is made.
    // Returns once the server lists its capture ports.
    bool start(int rate = 48000, bool makeDefault = true, const std::string& name = {});

    const std::string& name() const { return name_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    std::string name_;
    Child daemon_;
};

// A started daemon of the given kind, or nullptr when it is not installed or would not start.
template <class Daemon>
Daemon* startSharedDaemon() {
    if (!Daemon::available()) return nullptr;
    auto* daemon = new Daemon;
    if (!daemon->start()) {
        delete daemon;
        return nullptr;
    }
    return daemon;
}

// A fixture whose tests share one private daemon of the given kind, started for the suite.
// Daemon provides available(), start() and a kMissing text for the skip message.
template <class Daemon>
class SharedDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon_ = startSharedDaemon<Daemon>(); }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(Daemon::available(), Daemon::kMissing);
        ASSERT_NE(daemon_, nullptr) << "the private sound server did not start";
    }

    static inline Daemon* daemon_ = nullptr;
};

}  // namespace qv::testing

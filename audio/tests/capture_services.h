#pragma once
// Test helpers: private PulseAudio and JACK daemons in a temporary folder, child processes
// started without a shell, and the known test pattern with its checker.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::testing {

namespace fs = std::filesystem;

inline bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t end = p.find(':', start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

// One child process, started without a shell; stdout/stderr go to `logFile` when given.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::string& logFile = {}) { start(argv, logFile); }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& logFile = {})
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = logFile.empty() ? std::string("/dev/null") : logFile;
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            pid_ = -1;
        return pid_ > 0;
    }

    // Waits for the child to end by itself; returns its exit status or -1.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int st = 0;
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (std::chrono::steady_clock::now() > until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Runs a program to its end and returns its exit status (-1 when it could not run).
inline int run(const std::vector<std::string>& argv, const std::string& logFile = {})
{
    Child c(argv, logFile);
    return c.wait();
}

inline fs::path makeTempDir(const std::string& tag)
{
    std::string templ = (fs::temp_directory_path() / ("qv-" + tag + "-XXXXXX")).string();
    char* made = mkdtemp(templ.data());
    return made != nullptr ? fs::path(made) : fs::path();
}

// A private PulseAudio daemon: null sink "rec_sink" (RecSink, 44.1 kHz stereo) as the default
// sink, a paced null source "silence" and a sine source. PULSE_SERVER and friends point at it
// for the whole process while it lives.
class PulseDaemon {
public:
    static bool available() { return onPath("pulseaudio") && onPath("pactl") && onPath("pacat"); }
    static constexpr const char* kMissing = "pulseaudio/pactl/pacat not installed";

    bool start()
    {
        dir_ = makeTempDir("pulse");
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "state");
        const std::string d = dir_.string();
        std::ofstream pa(dir_ / "test.pa");
        pa << "load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" << d
           << "/native\n"
           << "load-module module-null-sink sink_name=rec_sink sink_properties=device.description=RecSink "
              "rate=44100 channels=2\n"
           << "load-module module-null-source source_name=silence max_latency_msec=20\n"
           << "load-module module-sine-source source_name=sine440 rate=44100 frequency=440\n"
           << "set-default-sink rec_sink\n"
           << "set-default-source silence\n";
        pa.close();
        setenv("PULSE_RUNTIME_PATH", (d + "/run").c_str(), 1);
        setenv("PULSE_STATE_PATH", (d + "/state").c_str(), 1);
        setenv("PULSE_COOKIE", (d + "/cookie").c_str(), 1);
        server_ = "unix:" + d + "/native";
        setenv("PULSE_SERVER", server_.c_str(), 1);
        if (!daemon_.start({"pulseaudio", "-n", "-F", d + "/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                            "--use-pid-file=no", "--log-target=file:" + d + "/pulse.log"},
                           d + "/pulse.out"))
            return false;
        for (int i = 0; i < 200; ++i) {
            if (run({"pactl", "info"}) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    ~PulseDaemon()
    {
        daemon_.stop();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    const fs::path& dir() const { return dir_; }
    const std::string& server() const { return server_; }

    // Loads a module with pactl and returns its index (-1 on failure).
    int loadModule(const std::vector<std::string>& args)
    {
        const std::string out = (dir_ / "pactl.out").string();
        std::error_code ec;
        fs::remove(out, ec);
        std::vector<std::string> argv{"pactl", "load-module"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (run(argv, out) != 0)
            return -1;
        std::ifstream in(out);
        int idx = -1;
        in >> idx;
        return idx;
    }
    bool unloadModule(int index) { return run({"pactl", "unload-module", std::to_string(index)}) == 0; }

private:
    fs::path dir_;
    std::string server_;
    Child daemon_;
};

// jackd with the dummy driver under a private server name (JACK_DEFAULT_SERVER points at it).
class JackDaemon {
public:
    static bool available() { return onPath("jackd") && onPath("jack_lsp"); }
    static constexpr const char* kMissing = "jackd/jack_lsp not installed";

    // Makes this server the process's default (JACK_DEFAULT_SERVER) when `makeDefault`. A name
    // starts a server under that name (one that ended and comes back), else a new one is made.
    bool start(int rate = 48000, bool makeDefault = true, const std::string& name = {})
    {
        dir_ = makeTempDir("jack");
        static int serial = 0;
        name_ = !name.empty() ? name : "qvtest" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        if (makeDefault)
            setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        if (!daemon_.start({"jackd", "-n", name_, "-d", "dummy", "-r", std::to_string(rate), "-p", "1024"},
                           (dir_ / "jackd.log").string()))
            return false;
        const std::string out = (dir_ / "lsp.out").string();
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            fs::remove(out, ec);
            if (run({"jack_lsp", "-s", name_}, out) == 0) {
                std::ifstream in(out);
                std::string line;
                while (std::getline(in, line))
                    if (line == "system:capture_1")
                        return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    ~JackDaemon()
    {
        daemon_.stop();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    const std::string& name() const { return name_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    std::string name_;
    Child daemon_;
};

// A started daemon of the given kind, or nullptr when it is not installed or would not start.
template <class Daemon>
Daemon* startSharedDaemon()
{
    if (!Daemon::available())
        return nullptr;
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
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override
    {
        if (!Daemon::available())
            GTEST_SKIP() << Daemon::kMissing;
        ASSERT_NE(daemon_, nullptr) << "the private sound server did not start";
    }

    static inline Daemon* daemon_ = nullptr;
};

// The known signal: 16-bit stereo whose left channel is a ramp that rises by kStep per frame
// (wrapping) and whose right channel is its bitwise complement, so that channels, order and
// gaps can all be told from the samples themselves.
constexpr int kPatternStep = 7;

inline std::int16_t patternLeft(std::uint32_t frame)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(frame * kPatternStep + 1000u));
}

inline void writePatternFile(const fs::path& file, std::uint32_t frames)
{
    std::vector<std::int16_t> data(static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        data[2 * i] = patternLeft(i);
        data[2 * i + 1] = static_cast<std::int16_t>(~patternLeft(i));
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 2));
}

// Longest run of consecutive stereo frames that follow the pattern (any starting phase).
inline std::size_t longestPatternRun(const std::vector<std::int16_t>& interleaved)
{
    std::size_t best = 0, run = 0;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int16_t l = interleaved[2 * i];
        const std::int16_t r = interleaved[2 * i + 1];
        const bool pair = r == static_cast<std::int16_t>(~l);
        const bool follows = i > 0 && static_cast<std::uint16_t>(l - interleaved[2 * (i - 1)]) == kPatternStep;
        if (pair && follows && run > 0)
            ++run;
        else
            run = pair ? 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Left sample of the last frame that is not silence (0 when all is silence).
inline std::int16_t lastPatternLeft(const std::vector<std::int16_t>& interleaved)
{
    for (std::size_t i = interleaved.size() / 2; i-- > 0;)
        if (interleaved[2 * i] != 0 || interleaved[2 * i + 1] != 0)
            return interleaved[2 * i];
    return 0;
}

inline std::int16_t floatToS16(float v)
{
    const long s = std::lround(static_cast<double>(v) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(s, -32768L, 32767L));
}

// Collects captured blocks into a buffer sized in advance: the capture callback only copies.
class BlockCollector {
public:
    explicit BlockCollector(std::size_t capacityBytes) : data_(capacityBytes) {}

    static void callback(void* self, const void* data, std::uint32_t bytes)
    {
        auto* me = static_cast<BlockCollector*>(self);
        const std::size_t at = me->size_.load(std::memory_order_relaxed);
        const std::size_t n = std::min<std::size_t>(bytes, me->data_.size() - at);
        std::memcpy(me->data_.data() + at, data, n);
        me->size_.store(at + n, std::memory_order_release);
        me->blocks_.fetch_add(1, std::memory_order_relaxed);
        if (bytes % me->frameBytes_ != 0)
            me->ragged_.store(true, std::memory_order_relaxed);
    }

    void setFrameBytes(std::uint32_t b) { frameBytes_ = b; }
    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    std::size_t blocks() const { return blocks_.load(std::memory_order_relaxed); }
    bool ragged() const { return ragged_.load(std::memory_order_relaxed); }
    const std::uint8_t* data() const { return data_.data(); }

    // Polls until `bytes` have arrived or `limit` has passed; true when they arrived.
    bool waitFor(std::size_t bytes, std::chrono::milliseconds limit) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (size() < bytes) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::vector<std::int16_t> asS16FromFloat() const
    {
        const std::size_t n = size() / 4;
        std::vector<std::int16_t> out(n);
        const auto* f = reinterpret_cast<const float*>(data_.data());
        for (std::size_t i = 0; i < n; ++i)
            out[i] = floatToS16(f[i]);
        return out;
    }
    std::vector<std::int16_t> asS16() const
    {
        std::vector<std::int16_t> out(size() / 2);
        std::memcpy(out.data(), data_.data(), out.size() * 2);
        return out;
    }

private:
    std::vector<std::uint8_t> data_;
    std::atomic<std::size_t> size_{0};
    std::atomic<std::size_t> blocks_{0};
    std::atomic<bool> ragged_{false};
    std::uint32_t frameBytes_ = 1;
};

} // namespace qv::testing

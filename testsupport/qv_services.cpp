/*
 * Starts, waits for and stops the processes the tests need. Child wraps posix_spawnp and a polling
 * waitpid, and run() is a Child started and then waited for; the daemon classes build on both.
 * Each daemon makes a private folder with makeTempDir, launches its processes with their logs
 * there, then polls a client tool (pactl info or jack_lsp) until it answers. The Pulse and
 * PipeWire daemons set PULSE_SERVER in this process's own environment, and JackDaemon may set
 * JACK_DEFAULT_SERVER. Destructors stop the children and remove the folder.
 */
#include "qv_services.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace qv::testing {

// Splits PATH on ':' and checks each non-empty folder for an executable; an empty entry, as in
// "a::b" or a trailing ':', is skipped rather than taken as the current folder. Without PATH,
// /usr/bin and /bin are searched.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t end = p.find(':', start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

fs::path makeTempDir(const std::string& tag) {
    // mkdtemp replaces the six X in place and creates the folder, so the buffer must be writable;
    // it returns null on failure, which gives an empty path.
    std::string templ = (fs::temp_directory_path() / ("qv-" + tag + "-XXXXXX")).string();
    char* made = mkdtemp(templ.data());
    return made != nullptr ? fs::path(made) : fs::path();
}

bool Child::start(const std::vector<std::string>& argv, const std::string& logFile,
                  const std::vector<std::string>& env) {
    // The environment: ours, with each of `env` replacing a variable of the same name.
    std::vector<std::string> vars;
    // Matching on the name plus '=' keeps FOO from being taken for FOOBAR: for "HOME=/x" the name
    // is "HOME=", and the variable is dropped when an entry of env starts with it.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('=') + 1);
        bool replaced = false;
        for (const auto& v : env) replaced = replaced || v.compare(0, name.size(), name) == 0;
        if (!replaced) vars.push_back(var);
    }
    // The given variables go after the inherited ones they replaced.
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // envp and args point into vars and argv, so those must live until the spawn returns.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads /dev/null and appends stdout to the log, creating it if needed; fd 2 is then
    // duplicated from fd 1, so both streams go into one file.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = logFile.empty() ? std::string("/dev/null") : logFile;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawnp searches PATH for args[0] and returns an error number rather than setting
    // errno; on failure pid_ is reset so that start() returns false.
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
}

// Polls with WNOHANG every 20 ms until the child is reaped or the limit passes. A reaped child
// clears pid_, so a later stop() does nothing. A death by signal and a timeout both give -1, and a
// timeout leaves pid_ set.
int Child::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// When the child dies of SIGTERM, wait() gives -1 but has already cleared pid_, so no SIGKILL
// follows. Only a child still unreaped after 5 s is killed and then reaped with a blocking
// waitpid.
void Child::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool Child::alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

// The wait uses the default limit of 20 s.
int run(const std::vector<std::string>& argv, const std::string& logFile, const std::vector<std::string>& env) {
    Child c;
    if (!c.start(argv, logFile, env)) return -1;
    return c.wait();
}

// Uses fork and exec rather than Child so that the child can keep the pipe's write end as fd 3 for
// -displayfd and ask for a signal when its parent dies.
bool XServer::start() {
    if (!onPath("Xvfb")) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Taken before fork: if the parent dies before prctl takes effect, getppid() no longer matches
    // and the child exits instead of outliving it.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when exec failed; _exit skips atexit handlers and the stdio buffers copied
        // by fork.
        _exit(127);
    }
    // The parent closes its write end before reading, so when the child exits without writing,
    // read returns 0 and the loop ends.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return false;
    }
    // Xvfb writes the display number once it listens.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads until a newline arrives, 10 s pass or the pipe closes; the 200 ms poll timeout keeps
    // the deadline checked.
    while (std::chrono::steady_clock::now() < until && number.find('\n') == std::string::npos) {
        if (poll(&pfd, 1, 200) <= 0) continue;
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const std::size_t nl = number.find('\n');
    // No newline, or nothing before it, means Xvfb failed or was too slow, so it is killed and
    // reaped. For output "1\n" display_ becomes ":1".
    if (nl == std::string::npos || nl == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }
    display_ = ":" + number.substr(0, nl);
    return true;
}

XServer::~XServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

bool PulseDaemon::start() {
    dir_ = makeTempDir("pulse");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "state");
    const std::string d = dir_.string();
    // -n skips the default configuration, so this script is all the daemon loads; the socket
    // allows anonymous clients, so none needs a cookie.
    std::ofstream pa(dir_ / "test.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" << d << "/native\n"
       << "load-module module-null-sink sink_name=rec_sink sink_properties=device.description=RecSink "
          "rate=44100 channels=2\n"
       << "load-module module-null-source source_name=silence max_latency_msec=20\n"
       << "load-module module-sine-source source_name=sine440 rate=44100 frequency=440\n"
       << "set-default-sink rec_sink\n"
       << "set-default-source silence\n";
    pa.close();
    // setenv changes this process's environment, so pactl below and every client created later in
    // the tests reach this daemon.
    setenv("PULSE_RUNTIME_PATH", (d + "/run").c_str(), 1);
    setenv("PULSE_STATE_PATH", (d + "/state").c_str(), 1);
    setenv("PULSE_COOKIE", (d + "/cookie").c_str(), 1);
    server_ = "unix:" + d + "/native";
    setenv("PULSE_SERVER", server_.c_str(), 1);
    if (!daemon_.start({"pulseaudio", "-n", "-F", d + "/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                        "--use-pid-file=no", "--log-target=file:" + d + "/pulse.log"},
                       d + "/pulse.out"))
        return false;
    // pactl info succeeds only once the socket accepts clients; 200 tries 50 ms apart give the
    // daemon at least ten seconds.
    for (int i = 0; i < 200; ++i) {
        if (run({"pactl", "info"}) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

PulseDaemon::~PulseDaemon() {
    daemon_.stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// pactl prints the new module's index. The output file is removed first because the log is opened
// for appending, and >> would otherwise read an earlier call's index. A failed pactl or output
// that is not a number gives -1.
int PulseDaemon::loadModule(const std::vector<std::string>& args) {
    const std::string out = (dir_ / "pactl.out").string();
    std::error_code ec;
    fs::remove(out, ec);
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (run(argv, out) != 0) return -1;
    std::ifstream in(out);
    int idx = -1;
    in >> idx;
    return idx;
}

bool PulseDaemon::unloadModule(int index) { return run({"pactl", "unload-module", std::to_string(index)}) == 0; }

// Every child gets these variables, so the bus, pipewire, WirePlumber, pipewire-pulse and pactl
// all find their sockets in the private folder.
std::vector<std::string> PipeWireDaemon::env() const {
    const std::string d = dir_.string();
    return {"XDG_RUNTIME_DIR=" + d,           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + "/bus",
            "XDG_STATE_HOME=" + d + "/state", "XDG_CONFIG_HOME=" + d + "/config",
            "PIPEWIRE_REMOTE=pipewire-0",     "PULSE_SERVER=" + server_};
}

// The bus comes first because WirePlumber needs it, then pipewire. Each waits up to about 2 s for
// its socket file and goes on either way; WirePlumber and pipewire-pulse follow.
bool PipeWireDaemon::start() {
    dir_ = makeTempDir("pipewire");
    if (dir_.empty()) return false;
    const std::string d = dir_.string();
    server_ = "unix:" + d + "/pulse/native";
    const std::vector<std::string> vars = env();
    if (!bus_.start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + d + "/bus"}, d + "/dbus.log",
                    vars))
        return false;
    for (int i = 0; i < 200 && !fs::exists(dir_ / "bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!pipewire_.start({"pipewire"}, d + "/pipewire.log", vars)) return false;
    for (int i = 0; i < 200 && !fs::exists(dir_ / "pipewire-0"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!wireplumber_.start({"wireplumber"}, d + "/wireplumber.log", vars) ||
        !pulse_.start({"pipewire-pulse"}, d + "/pipewire-pulse.log", vars))
        return false;
    // Set only after the children have started; they get server_ through vars instead.
    setenv("PULSE_SERVER", server_.c_str(), 1);
    for (int i = 0; i < 200; ++i) {
        // Runs pactl in the private environment, so it looks for the socket in this folder.
        if (run({"pactl", "info"}, {}, vars) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

PipeWireDaemon::~PipeWireDaemon() {
    // Clients first, the graph after them, the bus last.
    pulse_.stop();
    wireplumber_.stop();
    pipewire_.stop();
    bus_.stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// The same as PulseDaemon::loadModule, except that pactl runs in this daemon's environment.
int PipeWireDaemon::loadModule(const std::vector<std::string>& args) {
    const std::string out = (dir_ / "pactl.out").string();
    std::error_code ec;
    fs::remove(out, ec);
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (run(argv, out, env()) != 0) return -1;
    std::ifstream in(out);
    int idx = -1;
    in >> idx;
    return idx;
}

bool JackDaemon::start(int rate, bool makeDefault, const std::string& name) {
    dir_ = makeTempDir("jack");
    static int serial = 0;
    // The static serial keeps every server name in one process distinct, and the pid keeps test
    // programs apart: qvtest1234_0, then qvtest1234_1.
    name_ = !name.empty() ? name : "qvtest" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    if (makeDefault) setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // The dummy driver needs no sound card; -p 1024 sets 1024-frame periods.
    if (!daemon_.start({"jackd", "-n", name_, "-d", "dummy", "-r", std::to_string(rate), "-p", "1024"},
                       (dir_ / "jackd.log").string()))
        return false;
    const std::string out = (dir_ / "lsp.out").string();
    // The server counts as ready once it lists system:capture_1, not merely once jack_lsp
    // connects. The output file is removed on each try because the log is appended.
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        fs::remove(out, ec);
        if (run({"jack_lsp", "-s", name_}, out) == 0) {
            std::ifstream in(out);
            std::string line;
            while (std::getline(in, line))
                if (line == "system:capture_1") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

JackDaemon::~JackDaemon() {
    daemon_.stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

}  // namespace qv::testing

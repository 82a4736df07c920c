"""What the Python benchmarks share: readings of a running process from /proc, a private
PulseAudio daemon with a null sink, and an installation of the logger of its own (program folder
and data folder) in a work folder."""
import os
import shutil
import subprocess
import time

CLK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    """(own CPU s, CPU s of reaped children) of a running process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
        return (utime + stime) / CLK, (cutime + cstime) / CLK
    except (OSError, IndexError, ValueError):
        return None


def proc_status_kib(pid, key):
    """A "key: N kB" line of /proc/PID/status (VmHWM, VmRSS, RssAnon), or 0."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def proc_hwm_kib(pid):
    return proc_status_kib(pid, "VmHWM")


def rss_split_kib(pid):
    """(RssAnon, RssFile, {library: resident KiB}) of a running process: its own memory, the pages
    of the program and its shared libraries, and the libraries that hold most of the latter."""
    anon = file = 0
    libs = {}
    regions = []  # resident KiB of each anonymous mapping (heap, thread arenas, stacks)
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
                elif line.startswith("RssFile:"):
                    file = int(line.split()[1])
        name = None
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    name = os.path.basename(head[5]) if len(head) > 5 and head[5].startswith("/") else None
                elif head[0] == "Rss:" and name:
                    libs[name] = libs.get(name, 0) + int(head[1])
                elif head[0] == "Anonymous:" and not name and int(head[1]) >= 256:
                    regions.append(int(head[1]))
    except (OSError, ValueError, IndexError):
        pass
    return anon, file, libs, sorted(regions, reverse=True)


def thread_cpu(pid):
    """{thread name: CPU s} of a running process."""
    out = {}
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                raw = f.read()
            name = raw[raw.index("(") + 1:raw.rindex(")")]
            fields = raw.rsplit(")", 1)[1].split()
            out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / CLK
    except (OSError, ValueError):
        pass
    return out


def thread_switches(pid):
    """{tid: (thread name, context switches)} of a running process: each voluntary switch is the
    thread going to sleep, each involuntary one the scheduler taking the CPU from it, so their sum
    over a stretch counts the thread's wake-ups."""
    out = {}
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            name, switches = "?", 0
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
            out[t] = (name, switches)
    except (OSError, ValueError, IndexError):
        pass
    return out


def wakeups_per_second(first, last, seconds):
    """[(thread name, wake-ups per second)] of the threads alive at both readings, busiest first;
    threads of the same name are summed and counted."""
    rates = {}
    for tid, (name, n) in last.items():
        if tid in first:
            total, count = rates.get(name, (0.0, 0))
            rates[name] = (total + (n - first[tid][1]) / seconds, count + 1)
    return sorted(((f"{name} x{c}" if c > 1 else name, r) for name, (r, c) in rates.items()), key=lambda kv: -kv[1])


def children(pid):
    out = []
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def start_pulse(work, env):
    """A PulseAudio daemon private to this run in WORK/pa, with a null sink rec_sink (44100 Hz
    stereo, the default sink). Adds what its clients need to ENV; returns the daemon's process."""
    pa = os.path.join(work, "pa")
    os.makedirs(pa + "/run")
    os.makedirs(pa + "/state")
    with open(pa + "/test.pa", "w") as f:
        f.write(f"load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket={pa}/native\n"
                "load-module module-null-sink sink_name=rec_sink rate=44100 channels=2\n"
                "set-default-sink rec_sink\n")
    with open(pa + "/client.conf", "w") as f:
        f.write("autospawn = no\n")  # a client that misses the daemon must not start one of its own
    env.update(PULSE_SERVER=f"unix:{pa}/native", PULSE_RUNTIME_PATH=pa + "/run",
               PULSE_STATE_PATH=pa + "/state", PULSE_COOKIE=pa + "/cookie", PULSE_CLIENTCONFIG=pa + "/client.conf")
    daemon = subprocess.Popen(["pulseaudio", "-n", "-F", pa + "/test.pa", "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=file:" + pa + "/log"],
                              env=env, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
            break
        time.sleep(0.05)
    return daemon


def install_logger(bindir, work):
    """The logger on an installation of its own under WORK: its program folder (the launcher, the
    two modules it loads and the stream decoder module, a uid.ini) and its data folder under a
    private XDG home. Returns (program path, data folder ending in "/", environment variables that
    point the program at them)."""
    prog = os.path.join(work, "prog")
    os.makedirs(prog)
    for name in ("quorvel", "libquorvel_desktop.so", "libquorvel_headless.so", "libqv_ffmpeg.so"):
        if os.path.exists(os.path.join(bindir, name)):
            shutil.copy2(os.path.join(bindir, name), prog)
    with open(os.path.join(prog, "uid.ini"), "w") as f:
        f.write("[Settings]\r\nUID=bench\r\n")
    data = os.path.join(work, "xdg", "Brindlework", "Quorvel_bench") + "/"
    os.makedirs(os.path.join(data, "Log"))
    env = {"XDG_DATA_HOME": os.path.join(work, "xdg"), "XDG_CONFIG_HOME": os.path.join(work, "config")}
    return os.path.join(prog, "quorvel"), data, env

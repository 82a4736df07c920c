#!/usr/bin/python3
"""Web load benchmark: what serving the archive costs the headless logger while it records.

`quorvel --headless`, on an installation and data folder of its own, records a private PulseAudio
null sink's monitor into FLAC with a split every minute. The sink plays the tests' sample counter
(qv_bench_counter: frame n carries n, and its play time is known), so each split file's first
frame can be dated against its minute and the files checked for continuing each other sample for
sample. Its archive also holds sixty one-minute FLAC recordings of pink noise (export_bench.py's,
about 5 MB each, linked into the recordings folder and indexed). web.ini turns the web server on
at 127.0.0.1 with one user.

For MINUTES (default 3) the logger runs without web load, then clients log in (a session each)
and for MINUTES more 50 clients fetch random byte ranges of the archive files (`/api/file`, a
`Range` of up to 256 KiB, from a point to the end, or a suffix; every answer compared with the
file on disk) over keep-alive connections, while 5 clients ask for one-minute FLAC exports of the
archive over and over (the server runs one export at a time and answers the others 503; they ask
again a second later). Both stretches begin 5 s after a minute, so each holds MINUTES splits.

The server takes 32 connections and 8 from one address. The clients come from addresses of their
own in 127.0.0.0/8, at most 8 on one (file clients 127.0.0.2 to .8, exporters .10), so no address
is refused; of the 55 clients only 32 can hold a connection at a time, and libmicrohttpd closes a
connection beyond that as soon as it has accepted it, without an answer. Such a refused client
tries again 0.1 s later (logins as well), and a file client closes its connection after a visit
of 5 to 40 requests and opens a new one, as a browser does, so the refused ones get their turn.
The refusals are counted; the time to first byte of a request on a new connection counts from its
connect.

The server's connection threads, the exports and the logger's recording share the machine's cores
with the clients (Python, several processes) and with whatever else runs: the machine's CPU use
over each stretch is printed beside the figures.

Printed: requests per second and time to first byte (median, p95, max) of the range requests and
the exports, refusals and errors; for the stretch without and with load the logger's CPU seconds
per audio hour (the process; its FLAC encoders are separate processes), its peak memory, its
threads' wake-ups and how busy the machine was; its memory every minute under load beside the
number of answers served by then; per split the stretch it fell in, when the new file appeared
after its minute, where its first frame was played (ms from the minute), and whether it continues
the file before it sample for sample; and the breaks a reference client recording the same
monitor saw (breaks of the sound server, not of the logger).

    python3 bench/web_load_bench.py [MINUTES] [BUILD_BIN_DIR] [--files FILES_DIR]
"""
import array
import collections
import datetime
import json
import multiprocessing
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (install_logger, proc_cpu, proc_hwm_kib, proc_status_kib, start_pulse,  # noqa: E402
                          thread_switches, wakeups_per_second)
from export_bench import DAY, RATE, index_xml, make_files  # noqa: E402

ARCHIVE_FILES = 60
FILE_CLIENTS = 50
EXPORT_CLIENTS = 5
THREADS_PER_PROCESS = 10
PER_ADDRESS = 8  # the server's limit of connections from one address
USER, PASSWORD = "bench", "load bench"
MAX_RANGE = 256 * 1024
FMT = "%Y-%m-%dT%H:%M:%S"


class Closed(Exception):
    """The server closed the connection before its answer began: `fresh` when it had just been
    opened (refused), else a kept connection the server had closed meanwhile."""

    def __init__(self, fresh):
        super().__init__("closed" + (" at once" if fresh else " while kept"))
        self.fresh = fresh


class Connection:
    """HTTP/1.1 with keep-alive over one socket bound to a source address of the client's own;
    just enough for the API's answers, which all carry a Content-Length."""

    def __init__(self, source, port, timeout):
        self.source, self.port, self.timeout = source, port, timeout
        self.sock = None
        self.opened = 0

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    def request(self, target, headers=(), method="GET", body=b"", keep=True):
        """(status, headers, body or its length, seconds to the first byte, whether on a new
        connection). The time to the first byte counts from the connect on a new connection."""
        fresh = self.sock is None
        start = time.monotonic()
        if fresh:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.settimeout(self.timeout)
            self.sock.bind((self.source, 0))
            self.opened += 1
            try:
                self.sock.connect(("127.0.0.1", self.port))
            except (ConnectionRefusedError, ConnectionResetError):
                self.close()
                raise Closed(True) from None
        head = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", *headers]
        if body:
            head.append(f"Content-Length: {len(body)}")
        try:
            self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
            buf = bytearray()
            first = None
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    break
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise Closed(fresh)
                first = first or time.monotonic()
                buf += chunk
        except (Closed, ConnectionResetError, BrokenPipeError):
            self.close()
            raise Closed(fresh) from None
        lines = buf[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = 0 if method == "HEAD" else int(fields.get("content-length", "0"))
        rest = buf[end + 4:]
        got = len(rest)
        data = rest if keep else None
        while got < length:
            chunk = self.sock.recv(min(1 << 20, length - got))
            if not chunk:
                self.close()
                raise OSError("the answer ended early")
            got += len(chunk)
            if keep:
                data += chunk
        if got > length:
            raise OSError("more bytes than the answer's length")
        if fields.get("connection", "").lower() == "close":
            self.close()
        return status, fields, bytes(data) if keep else length, first - start, fresh


def client(kind, index, source, port, files, go, stop, ready, served, out):
    """One client's thread: logs in, waits for the start, then fetches ranges (kind "file") or
    exports (kind "export") until told to stop; puts its figures on `out`."""
    rng = random.Random(index)
    r = {"kind": kind, "requests": 0, "answers": collections.Counter(), "refused": 0, "server_closed": 0,
         "errors": collections.Counter(), "wrong": 0, "bytes": 0, "ttfb_new": [], "ttfb_kept": [],
         "login_s": None, "login_refused": 0, "connections": 0, "export_ttfb": {}}
    conn = Connection(source, port, timeout=180)
    try:
        t = time.monotonic()
        status = None
        for _ in range(600):
            try:
                status, fields, _, _, _ = conn.request(
                    "/api/login", ["Content-Type: application/x-www-form-urlencoded"], "POST",
                    f"user={USER}&password={urllib.parse.quote(PASSWORD)}".encode())
                break
            except Closed:  # the server's connections are all taken: again in a moment
                r["login_refused"] += 1
                time.sleep(0.1)
        r["login_s"] = time.monotonic() - t
        if status != 200:
            raise OSError(f"login answered {status}")
        cookie = "Cookie: " + fields["set-cookie"].split(";")[0]
    except (OSError, KeyError, Closed) as e:
        r["errors"][f"login: {e}"] += 1
        ready.release()
        out.put(r)
        return
    conn.close()  # held idle, it would keep another client's login waiting for a free connection
    ready.release()
    go.wait()
    fds = {path: os.open(path, os.O_RDONLY) for _, path, _ in files}
    visit = 0
    while not stop.is_set():
        if kind == "file":
            if visit <= 0:
                conn.close()
                visit = rng.randint(5, 40)
            visit -= 1
            entry, path, size = rng.choice(files)
            pick = rng.random()
            if pick < 0.8:
                first = rng.randrange(size)
                last = min(size - 1, first + rng.randint(1, MAX_RANGE) - 1)
                byte_range = f"{first}-{last}"
            elif pick < 0.9:
                first, last = rng.randrange(size), size - 1
                byte_range = f"{first}-"
            else:
                n = rng.randint(1, MAX_RANGE)
                first, last = max(0, size - n), size - 1
                byte_range = f"-{n}"
            target, headers = f"/api/file?id={entry}", [cookie, f"Range: bytes={byte_range}"]
        else:
            start = DAY + datetime.timedelta(seconds=rng.randrange((ARCHIVE_FILES - 1) * 60))
            end = start + datetime.timedelta(seconds=60)
            target, headers = f"/api/export?start={start.strftime(FMT)}&end={end.strftime(FMT)}&format=flac", [cookie]
        r["requests"] += 1
        try:
            status, fields, body, ttfb, fresh = conn.request(target, headers, keep=kind == "file")
        except Closed as e:
            # The next round asks again on a new connection, after a moment when it was refused.
            r["refused" if e.fresh else "server_closed"] += 1
            r["connections"] = conn.opened
            if e.fresh:
                stop.wait(0.1)
            continue
        except (OSError, ValueError, IndexError) as e:
            conn.close()
            r["errors"][type(e).__name__ + ": " + str(e)[:60]] += 1
            continue
        r["connections"] = conn.opened
        r["answers"][status] += 1
        (r["ttfb_new"] if fresh else r["ttfb_kept"]).append(ttfb)
        if kind == "export":
            r["export_ttfb"].setdefault(status, []).append(ttfb)
        if kind == "file":
            r["bytes"] += len(body)
            if status != 206 or fields.get("content-range") != f"bytes {first}-{last}/{size}" \
                    or body != os.pread(fds[path], last - first + 1, first):
                r["wrong"] += 1
            served[index] += 1
        else:
            r["bytes"] += body
            if status == 200:
                served[index] += 1
            elif status == 503:
                stop.wait(1.0)
    conn.close()
    for fd in fds.values():
        os.close(fd)
    out.put(r)


def client_process(specs, port, files, go, stop, ready, served, out):
    threads = [threading.Thread(target=client, args=(kind, index, source, port, files, go, stop, ready, served, out))
               for kind, index, source in specs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def machine_busy():
    """(busy, total) jiffies of all CPUs."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


class Stretch:
    """Readings of the logger over one stretch, sampled once a second."""

    def __init__(self, pid, served=None):
        self.pid, self.served = pid, served
        self.start = time.time()
        self.cpu0 = proc_cpu(pid)[0]
        self.switches0 = thread_switches(pid)
        self.busy0 = machine_busy()
        self.peak = 0
        self.minutes = []  # (minute, VmRSS KiB, RssAnon KiB, answers served by then)

    def run(self, minutes):
        end = self.start + minutes * 60
        next_minute = self.start
        while True:
            now = time.time()
            self.peak = max(self.peak, proc_status_kib(self.pid, "VmRSS"))
            if now >= next_minute:
                self.minutes.append((round((now - self.start) / 60), proc_status_kib(self.pid, "VmRSS"),
                                     proc_status_kib(self.pid, "RssAnon"), sum(self.served) if self.served else 0))
                next_minute += 60
            if now >= end:
                break
            time.sleep(min(1.0, end - now))
        if self.minutes[-1][0] < minutes:
            self.minutes.append((minutes, proc_status_kib(self.pid, "VmRSS"), proc_status_kib(self.pid, "RssAnon"),
                                 sum(self.served) if self.served else 0))
        self.end = time.time()
        self.cpu = proc_cpu(self.pid)[0] - self.cpu0
        self.wakeups = wakeups_per_second(self.switches0, thread_switches(self.pid), self.end - self.start)
        busy = machine_busy()
        self.busy = (busy[0] - self.busy0[0]) / max(1, busy[1] - self.busy0[1])
        self.hwm = proc_hwm_kib(self.pid)


def wait_until_second(second):
    """Sleeps until `second` past the next minute, at least 10 s from now."""
    now = time.time()
    target = (now // 60) * 60 + second
    while target < now + 10:
        target += 60
    time.sleep(target - now)


def decode(path):
    """A FLAC file's frames as 32-bit words: the counter's values (left the low, right the high
    16 bits, little-endian)."""
    pcm = subprocess.run(["flac", "-d", "-s", "-c", "--force-raw-format", "--endian=little", "--sign=signed", path],
                         capture_output=True).stdout
    a = array.array("I")
    a.frombytes(pcm[:len(pcm) // 4 * 4])
    if sys.byteorder != "little":
        a.byteswap()
    return a


def break_places(frames):
    """[(last value other than zero before, value after, frames broken)] where the counter in
    `frames` does not go on by one; a run of silence is one place."""
    places = []
    sound = frames[0]
    for i in range(1, len(frames)):
        v = frames[i]
        if v != frames[i - 1] + 1:
            if places and places[-1][0] == sound:
                places[-1][2] += 1
            else:
                places.append([sound, v, 1])
        if v:
            sound = v
    return places


def counter_line(proc, state):
    """Reads qv_bench_counter's output into `state`: the latest line (ns), every line with the
    time it came, the reference's figures."""
    for raw in proc.stdout:
        words = raw.split()
        if words[:1] == ["line"]:
            v = int(words[1])
            state["line"] = v
            state["lines"].append((time.time(), v))
        elif words[:1] == ["reference"]:
            state["reference"] = (int(words[1]), int(words[2]))
        elif words[:1] == ["break"]:
            state["breaks"].append(tuple(int(w) for w in words[1:4]))


def main():
    args = sys.argv[1:]
    files_dir = os.path.join(tempfile.gettempdir(), "qv-export-bench-files")
    if "--files" in args:
        i = args.index("--files")
        files_dir = args[i + 1]
        del args[i:i + 2]
    minutes = float(args[0]) if args else 3.0
    bindir = os.path.abspath(args[1] if len(args) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    for tool in ("sox", "flac", "pulseaudio", "pactl", "stat"):
        if not subprocess.run(["which", tool], capture_output=True).stdout:
            sys.exit(f"{tool} is not installed")
    counter_program = os.path.join(bindir, "qv_bench_counter")
    if not os.path.exists(counter_program):
        sys.exit(f"{counter_program} is missing: ninja -C build qv_bench_counter")

    print(f"making {ARCHIVE_FILES} one-minute FLAC files in {files_dir} (once) ...", flush=True)
    archive = make_files(files_dir, ARCHIVE_FILES)
    work = tempfile.mkdtemp(prefix="qv-web-bench-", dir=os.path.dirname(files_dir))
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY", "QUORVEL_UID"):
        env.pop(name, None)
    procs = []
    workers = []
    logger = None
    try:
        procs.append(start_pulse(work, env))
        counter = subprocess.Popen([counter_program, "rec_sink", str(RATE), "1000"], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        procs.append(counter)
        state = {"line": None, "lines": [], "reference": None, "breaks": []}
        reader = threading.Thread(target=counter_line, args=(counter, state), daemon=True)
        reader.start()
        for _ in range(100):
            if state["line"]:
                break
            time.sleep(0.1)
        if not state["line"]:
            sys.exit("the counter does not play")

        program, data, dirs = install_logger(bindir, work)
        env.update(dirs, XDG_RUNTIME_DIR=os.path.join(work, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        rec = data + "rec/"
        # The archive files inside the recordings folder (the server serves no other), indexed.
        os.makedirs(rec + "archive")
        linked = []
        for t, name in archive:
            target = rec + "archive/" + os.path.basename(name)
            try:
                os.link(name, target)
            except OSError:
                subprocess.run(["cp", name, target], check=True)
            linked.append((t, target))
        with open(os.path.join(data, "Log", "QuorvelArchive.xml"), "w", encoding="utf-8", newline="") as f:
            f.write(index_xml(linked))
        with open(os.path.join(data, "logger.xml"), "w", newline="") as f:
            f.write("object TLoggerIni\r\n  DevType = 1\r\n  DevID = 'rec_sink.monitor'\r\n  SampleRate = 44100\r\n"
                    "  curencprs = 'flac -s -f --channels=2 --bps=16 --sample-rate=%SRh --force-raw-format "
                    "--sign=signed --endian=little -o ::s -'\r\n"
                    f"  SaveFolder = '{rec}'\r\n  iSplitMin = 1\r\n  SplitRecords = True\r\n"
                    "  Schedule = " + " + ".join(["'" + "1" * 56 + "'"] * 3) + "\r\n"
                    "  SchedulerEnabled = True\r\n  PreventSleep = False\r\n  RecDeleteOld = False\r\nend\r\n")
        hashed = subprocess.run([program, "--web-password-hash", USER], input=PASSWORD + "\n", env=env,
                                capture_output=True, text=True, check=True).stdout.strip()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        ini = os.path.join(data, "web.ini")
        with open(os.open(ini, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"[web]\nenabled=true\naddress=127.0.0.1\nport={port}\n[users]\n{hashed}\n")

        out = open(os.path.join(work, "logger.out"), "w")
        logger = subprocess.Popen([program, "--headless"], env=env, stdout=out, stderr=subprocess.STDOUT)
        logger_started = time.time()
        # Ready once a login answers and the first file is being written.
        main_conn = Connection("127.0.0.1", port, 30)
        cookie = None
        for _ in range(300):
            try:
                if not cookie:
                    status, fields, _, _, _ = main_conn.request(
                        "/api/login", ["Content-Type: application/x-www-form-urlencoded"], "POST",
                        f"user={USER}&password={urllib.parse.quote(PASSWORD)}".encode())
                    if status == 200:
                        cookie = "Cookie: " + fields["set-cookie"].split(";")[0]
            except (OSError, Closed):
                main_conn.close()
            if cookie and any(n.endswith(".flac") for n in os.listdir(rec)):
                break
            time.sleep(0.2)
        if not cookie or logger.poll() is not None:
            sys.exit("the logger does not record or serve:\n" + open(os.path.join(work, "logger.out")).read()[-3000:])
        # The archive's entry ids, by the files' starts.
        day = DAY.strftime(FMT)
        status, _, body, _, _ = main_conn.request(
            f"/api/entries?start={day}&end={(DAY + datetime.timedelta(hours=2)).strftime(FMT)}", [cookie])
        main_conn.close()
        starts = {t.strftime(FMT) + ".000": path for t, path in linked}
        files = [(e["id"], starts[e["start"]], os.path.getsize(starts[e["start"]]))
                 for e in json.loads(body) if e["start"] in starts]
        if len(files) != ARCHIVE_FILES:
            sys.exit(f"the server lists {len(files)} of the {ARCHIVE_FILES} archive files")

        # Without load.
        wait_until_second(5)
        print(f"without web load for {minutes:g} min from {time.strftime('%H:%M:%S')} ...", flush=True)
        idle = Stretch(logger.pid)
        idle.run(minutes)

        # The clients: processes of THREADS_PER_PROCESS threads, each from an address of its own.
        ctx = multiprocessing.get_context("fork")
        go, stop, ready = ctx.Event(), ctx.Event(), ctx.Semaphore(0)
        results = ctx.Queue()
        served = ctx.RawArray("q", FILE_CLIENTS + EXPORT_CLIENTS)
        specs = [("file", i, f"127.0.0.{2 + i // PER_ADDRESS}") for i in range(FILE_CLIENTS)]
        specs += [("export", FILE_CLIENTS + i, "127.0.0.10") for i in range(EXPORT_CLIENTS)]
        groups = [specs[i:i + THREADS_PER_PROCESS] for i in range(0, FILE_CLIENTS, THREADS_PER_PROCESS)]
        groups.append(specs[FILE_CLIENTS:])
        workers = [ctx.Process(target=client_process, args=(g, port, files, go, stop, ready, served, results))
                   for g in groups]
        login_start = time.time()
        for w in workers:
            w.start()
        for _ in specs:
            if not ready.acquire(timeout=300):
                sys.exit("the clients did not log in within 5 minutes")
        logins_s = time.time() - login_start
        wait_until_second(5)
        print(f"with web load for {minutes:g} min from {time.strftime('%H:%M:%S')} ...", flush=True)
        go.set()
        load = Stretch(logger.pid, served)
        load.run(minutes)
        stop.set()
        stopped = time.time()
        clients = [results.get(timeout=300) for _ in specs]
        for w in workers:
            w.join()
        drain_s = time.time() - stopped

        time.sleep(3)
        logger.send_signal(signal.SIGTERM)
        logger.wait(timeout=120)
        counter.stdin.close()
        counter.wait(timeout=30)
        reader.join(timeout=10)

        # The recorded files, oldest first (their names start with the time).
        recorded = sorted((os.path.join(d, n) for d, _, names in os.walk(rec) if not d.startswith(rec + "archive")
                           for n in names if n.endswith(".flac")), key=os.path.basename)
        mono_to_wall = time.time() - time.monotonic()
        line = state["line"]
        splits = []  # (file name, stretch, file created after the minute ms, first frame ms, joins exactly)
        broken = []  # (file, [break places]) where the counter does not go on by one inside a file
        previous = None
        for path in recorded:
            frames = decode(path)
            name = os.path.basename(path)
            if not frames:
                broken.append((name, []))
            elif frames != array.array("I", range(frames[0], frames[0] + len(frames))):
                broken.append((name, break_places(frames)))
            if previous is not None and frames:
                born = float(subprocess.run(["stat", "--format=%.9W", path], capture_output=True, text=True).stdout)
                # The player's line moves when the machine holds the player or the sound server up
                # (by the silence played when it ran dry): each first frame is dated with the lines
                # printed from 5 s before its minute to 2 s after.
                minute = round((mono_to_wall + (line + (frames[0] - 1) * 1e9 / RATE) / 1e9) / 60) * 60
                near = sorted(v for t, v in state["lines"] if minute - 5 <= t <= minute + 2) or [line]
                played = mono_to_wall + (near[len(near) // 2] + (frames[0] - 1) * 1e9 / RATE) / 1e9
                stretch = "idle" if idle.start <= minute <= idle.end else "load" if load.start <= minute <= load.end \
                    else "-"
                splits.append((name, stretch, (born - minute) * 1000, (played - minute) * 1000,
                               bool(previous) and frames[0] == previous[-1] + 1))
            previous = frames

        hours = minutes / 60
        print(f"\n{FILE_CLIENTS} clients fetching random ranges of {ARCHIVE_FILES} archive files (FLAC, "
              f"{sum(s for _, _, s in files) / len(files) / 1e6:.1f} MB on average), {EXPORT_CLIENTS} exporting one "
              f"minute to FLAC; {len(specs)} logins took {logins_s:.1f} s (the slowest "
              f"{max(r['login_s'] or 0 for r in clients):.1f} s); the clients ended {drain_s:.1f} s after the "
              "stop\n")
        print("| requests under load | answered | per s | first byte median ms | p95 ms | max ms |")
        print("|---|---:|---:|---:|---:|---:|")
        window = load.end - load.start

        def row(name, ttfb):
            print(f"| {name} | {len(ttfb)} | {len(ttfb) / window:.1f} | {percentile(ttfb, 50) * 1000:.1f} | "
                  f"{percentile(ttfb, 95) * 1000:.1f} | {max(ttfb, default=float('nan')) * 1000:.1f} |")

        fc = [r for r in clients if r["kind"] == "file"]
        ec = [r for r in clients if r["kind"] == "export"]
        kept = [t for r in fc for t in r["ttfb_kept"]]
        new = [t for r in fc for t in r["ttfb_new"]]
        row("file ranges, all", kept + new)
        row("file ranges, kept connection", kept)
        row("file ranges, new connection", new)
        row("exports done (200; its first byte once exported)", [t for r in ec for t in r["export_ttfb"].get(200, [])])
        row("exports refused while one runs (503)", [t for r in ec for t in r["export_ttfb"].get(503, [])])
        answers = collections.Counter()
        errors = collections.Counter()
        for r in clients:
            answers.update({f"{r['kind']} {k}": v for k, v in r["answers"].items()})
            errors.update(r["errors"])
        print(f"\nanswers: {dict(sorted(answers.items()))}; file bytes {sum(r['bytes'] for r in fc) / 1e6:.0f} MB "
              f"({sum(r['bytes'] for r in fc) / 1e6 / window:.1f} MB/s), export bytes {sum(r['bytes'] for r in ec) / 1e6:.0f} MB")
        print(f"connections opened {sum(r['connections'] for r in clients)}; refused (closed without an answer on a new "
              f"connection) {sum(r['refused'] for r in clients)}, at the logins {sum(r['login_refused'] for r in clients)}; closed by the server between requests "
              f"{sum(r['server_closed'] for r in clients)}; wrong answers (status, range or bytes) "
              f"{sum(r['wrong'] for r in fc)}; errors {dict(errors) or 0}")

        print("\n| logger | without load | with load |")
        print("|---|---:|---:|")
        print(f"| CPU s per audio hour (process) | {idle.cpu / hours:.1f} | {load.cpu / hours:.1f} |")
        print(f"| peak RSS sampled each second, MiB | {idle.peak / 1024:.1f} | {load.peak / 1024:.1f} |")
        print(f"| peak RSS so far (VmHWM), MiB | {idle.hwm / 1024:.1f} | {load.hwm / 1024:.1f} |")
        print(f"| wake-ups per second, threads alive throughout | {sum(r for _, r in idle.wakeups):.0f} | "
              f"{sum(r for _, r in load.wakeups):.0f} |")
        print(f"| machine CPU busy (2 cores = 100 %) | {idle.busy * 100:.0f} % | {load.busy * 100:.0f} % |")
        for name, s in (("without load", idle), ("with load", load)):
            print(f"wake-ups per second {name}: " + ", ".join(f"{n} {r:.1f}" for n, r in s.wakeups[:6]))
        print("memory under load, by minute: " + "; ".join(
            f"{m} min: RSS {rss / 1024:.1f} MiB (own {anon / 1024:.1f}), {n} answers served"
            for m, rss, anon, n in load.minutes))
        print("memory without load, by minute: " + "; ".join(
            f"{m} min: RSS {rss / 1024:.1f} MiB (own {anon / 1024:.1f})" for m, rss, anon, _ in idle.minutes))

        print("\n| split | stretch | file created after its minute, ms | first frame played, ms from the minute | "
              "joins the file before sample-exact |")
        print("|---|---|---:|---:|---|")
        for name, stretch, born_ms, offset_ms, joins in splits:
            print(f"| {name} | {stretch} | {born_ms:.0f} | {offset_ms:+.1f} | {'yes' if joins else 'NO'} |")
        # From the logger's start on: the player's first lines come while its stream is still filling.
        values = [v for t, v in state["lines"] if t >= logger_started]
        spread = (max(values) - min(values)) / 1e6 if values else float("nan")
        ref_frames, ref_places = state["reference"] or (0, -1)
        server = {before for before, _, _ in state["breaks"]}

        def at(value):  # the wall-clock time the counter value played, roughly
            return time.strftime("%H:%M:%S", time.localtime(mono_to_wall + (line + (value - 1) * 1e9 / RATE) / 1e9))

        print(f"\nfiles: {len(recorded)}; the counter's play-time line moved {spread:.1f} ms while the logger ran; the "
              f"reference client recorded {ref_frames} frames with {ref_places} breaks"
              + "".join(f"; after {before} ({at(before)}) {n} frames" + (" of silence" if after == 0 else "")
                        for before, after, n in state["breaks"][:5]))
        if not broken:
            print("every file continuous inside: yes")
        for name, places in broken:
            print(f"{name} is not continuous inside: " + ", ".join(
                f"after {before} ({at(before)}) {n} frames " + ("as the reference" if before in server else
                                                                  "NOT in the reference: the logger's")
                for before, _, n in places[:5]))
    finally:
        for w in workers:
            if w.is_alive():
                w.kill()
        if logger and logger.poll() is None:
            logger.kill()
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The demo end to end: `scripts/demo.py` headless records the played tone sequence into MP3 files of
a minute, lists them in the archive index, and leaves no process behind after Ctrl+C (SIGINT).

    python3 scripts/tests/demo_test.py BUILD_BIN_DIR

Exit 0 passed, 1 failed, 77 skipped (a needed program is missing and QV_REQUIRE_SERVICES is not 1).
"""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "demo.py")
RATE = 8000
BLOCK = RATE // 4  # 0.25 s
# One period of the played programme: 2 s each.
SEQUENCE = [440, 660, 880, 0]


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def goertzel(samples, freq):
    k = 2.0 * math.cos(2.0 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def classify(samples):
    """440/660/880 for a clear tone, 0 for silence, None for a block across a change."""
    rms = math.sqrt(sum(x * x for x in samples) / len(samples))
    if rms < 300:
        return 0
    powers = {f: goertzel(samples, f) for f in SEQUENCE[:3]}
    best = max(powers, key=powers.get)
    return best if powers[best] > 0.8 * sum(powers.values()) else None


def check_tones(path):
    """The file decodes to the tone sequence: runs of 2 s in the played order."""
    pcm = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-ac", "1", "-ar", str(RATE),
                          "-f", "s16le", "-"], capture_output=True, check=True).stdout
    samples = [int.from_bytes(pcm[i:i + 2], "little", signed=True) for i in range(0, len(pcm) - 1, 2)]
    classes = [classify(samples[i:i + BLOCK]) for i in range(0, len(samples) - BLOCK + 1, BLOCK)]
    runs = []  # [class, blocks]
    for c in classes:
        if c is None:
            continue
        if runs and runs[-1][0] == c:
            runs[-1][1] += 1
        else:
            runs.append([c, 1])
    if len(runs) < 20:
        fail(f"{path}: {len(runs)} tone runs, expected about 30: {runs}")
    for (a, _), (b, _) in zip(runs, runs[1:]):
        if SEQUENCE[(SEQUENCE.index(a) + 1) % 4] != b:
            fail(f"{path}: {b} Hz follows {a} Hz: {runs}")
    # The first and last runs may be cut by the file's ends; a change may blur one block each side.
    for c, n in runs[1:-1]:
        if not 6 <= n <= 9:
            fail(f"{path}: a run of {c} Hz lasts {n / 4} s, expected 2 s: {runs}")


def demo_processes(marker):
    """{pid: name} of the processes whose environment holds the demo's work folder."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/comm") as f:
                out[int(pid)] = f.read().strip()
        except OSError:
            pass
    return out


def index_items(path):
    try:
        with open(path, encoding="utf-8-sig") as f:
            text = f.read()
    except OSError:
        return []
    return [(int(n), fn) for n, fn in re.findall(r'<Item DateTime = "[^"]*" Len = "(\d+)" FN = "([^"]*)"', text)]


def main():
    bindir = os.path.abspath(sys.argv[1])
    missing = [p for p in ("pulseaudio", "pactl", "ffmpeg", "lame") if not shutil.which(p)]
    if missing:
        if os.environ.get("QV_REQUIRE_SERVICES") == "1":
            fail("missing programs: " + ", ".join(missing))
        print("SKIP: missing programs: " + ", ".join(missing))
        return 77
    work = tempfile.mkdtemp(prefix="qv-demo-test-")
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PULSE_SERVER")}
    out_path = os.path.join(work, "demo.out")
    index = os.path.join(work, "xdg", "Brindlework", "Quorvel_demo", "Log", "QuorvelArchive.xml")
    rec = os.path.join(work, "recordings")
    ok = False
    with open(out_path, "w") as out:
        demo = subprocess.Popen([sys.executable, DEMO, "--bin", bindir, "--work", work], env=env,
                                stdout=out, stderr=subprocess.STDOUT)
    try:
        # The first file ends at the first split; the next one is a whole minute.
        finished = None
        seen = {}
        deadline = time.time() + 200
        while time.time() < deadline and demo.poll() is None and not finished:
            seen.update(demo_processes(work))
            for length, fn in index_items(index):
                path = fn if os.path.isabs(fn) else os.path.join(rec, fn)
                if 55 <= length <= 65 and path.endswith(".mp3") and os.path.isfile(path):
                    finished = path
            time.sleep(1)
        if not finished:
            fail(f"no MP3 of a minute listed in {index}: {index_items(index)}; demo output:\n" + open(out_path).read())
        names = set(seen.values())
        for name in ("pulseaudio", "ffmpeg", "quorvel"):
            if name not in names:
                fail(f"no {name} process seen among the demo's: {seen}")
        check_tones(finished)

        demo.send_signal(signal.SIGINT)
        try:
            code = demo.wait(120)
        except subprocess.TimeoutExpired:
            fail("the demo did not end within 120 s of SIGINT")
        text = open(out_path).read()
        if code != 0:
            fail(f"the demo ended with {code}:\n{text}")
        left = demo_processes(work)
        if left:
            fail(f"processes left after SIGINT: {left}")
        order = [text.find("stopping the logger"), text.find("stopping the player"), text.find("stopping the sound server")]
        if min(order) < 0 or order != sorted(order):
            fail("the demo did not stop the logger, the player and the daemon in that order:\n" + text)
        if "recordings go to " + rec not in text:
            fail("the demo did not say where the recordings go:\n" + text)
        # The event log reaches the terminal, with its time stamps.
        if not re.search(r"\d\d:\d\d:\d\d.*Quorvel started", text):
            fail("no time-stamped event-log line in the demo's output:\n" + text)
        ok = True
        print(f"passed: {finished} decodes to the tone sequence")
        return 0
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
        for pid in demo_processes(work):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work folder kept: " + work)


if __name__ == "__main__":
    sys.exit(main())

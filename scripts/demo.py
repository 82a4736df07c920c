#!/usr/bin/python3
"""The demo: quorvel records a generated programme from a private sound server.

    python3 scripts/demo.py [--bin BUILD_BIN_DIR] [--work DIR]

Starts a PulseAudio daemon of its own with a null sink `rec_sink` (it never touches the user's sound
server), plays a looping tone sequence into it (440, 660 and 880 Hz for 2 s each, then 2 s of
silence) and runs quorvel on a data folder of its own that records the sink's monitor into MP3 with
a split every minute, every hour of the week scheduled. With DISPLAY or WAYLAND_DISPLAY set the
window opens, otherwise quorvel runs headless. Ctrl+C (or SIGTERM) stops the logger first and waits
for it, then the player, then the daemon. The work folder (recordings, index, logs) is kept.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

PERIOD_S = 8
# 440, 660 and 880 Hz, 2 s each, then 2 s of silence; the same expression for both channels.
TONE = ("0.4*sin(2*PI*t*if(lt(mod(t\\,8)\\,2)\\,440\\,if(lt(mod(t\\,8)\\,4)\\,660\\,880)))"
        "*lt(mod(t\\,8)\\,6)")


def say(text):
    print("[demo] " + text, flush=True)


def start_pulse(pa, env):
    os.makedirs(pa + "/run", exist_ok=True)
    os.makedirs(pa + "/state", exist_ok=True)
    with open(pa + "/demo.pa", "w") as f:
        f.write(f"load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket={pa}/native\n"
                "load-module module-null-sink sink_name=rec_sink rate=44100 channels=2\n"
                "set-default-sink rec_sink\nset-default-source rec_sink.monitor\n")
    env.update(PULSE_SERVER=f"unix:{pa}/native", PULSE_RUNTIME_PATH=pa + "/run",
               PULSE_STATE_PATH=pa + "/state", PULSE_COOKIE=pa + "/cookie")
    with open(pa + "/pulse.out", "w") as out:
        daemon = subprocess.Popen(["pulseaudio", "-n", "-F", pa + "/demo.pa", "--daemonize=no",
                                   "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=file:" + pa + "/pulse.log"],
                                  env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    for _ in range(200):
        if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
            return daemon
        if daemon.poll() is not None:
            break
        time.sleep(0.05)
    stop(daemon, signal.SIGTERM)
    raise RuntimeError("the private PulseAudio daemon did not start; see " + pa + "/pulse.out")


def logger_xml(rec):
    # Every hour of the week scheduled; no mail on silence (the programme has gaps), no update check,
    # no first-run question.
    week = " + ".join(["'" + "1" * 56 + "'"] * 3)
    return ("object TLoggerIni\r\n  DevType = 1\r\n  DevID = 'rec_sink.monitor'\r\n"
            "  curencprs = 'lame -r -s %SR -b 64 -a -m m - ::s'\r\n"
            f"  SaveFolder = '{rec}/'\r\n  iSplitMin = 1\r\n  SplitRecords = True\r\n"
            f"  Schedule = {week}\r\n  SchedulerEnabled = True\r\n  UseNotifications = False\r\n"
            "  AutoCheckUpdates = False\r\n  FirstRun = False\r\n  PreventSleep = False\r\n  RecDeleteOld = False\r\nend\r\n")


def stop(proc, sig, timeout=30):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    args = sys.argv[1:]
    bindir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin")
    work = None
    while args:
        a = args.pop(0)
        if a == "--bin" and args:
            bindir = args.pop(0)
        elif a == "--work" and args:
            work = args.pop(0)
        else:
            sys.exit(f"demo: unknown argument {a}\nusage: demo.py [--bin BUILD_BIN_DIR] [--work DIR]")
    quorvel = os.path.abspath(os.path.join(bindir, "quorvel"))
    if not os.access(quorvel, os.X_OK):
        sys.exit(f"demo: {quorvel} not found; build it first (bash scripts/run.sh)")
    work = os.path.abspath(work or tempfile.mkdtemp(prefix="quorvel-demo-"))
    os.makedirs(work, exist_ok=True)

    # Ctrl+C reaches this script only (the children run in their own sessions), so they can be
    # stopped one after the other.
    stopping = []
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))

    env = dict(os.environ)
    daemon = player = logger = None
    try:
        say("starting a private PulseAudio daemon with the null sink rec_sink")
        daemon = start_pulse(os.path.join(work, "pa"), env)
        say(f"playing a looping tone sequence into rec_sink (440, 660, 880 Hz, 2 s each, then 2 s of silence)")
        player = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                   f"aevalsrc={TONE}|{TONE}:s=44100", "-f", "pulse", "-device", "rec_sink",
                                   "quorvel demo"], env=env, start_new_session=True)

        data = os.path.join(work, "xdg", "Brindlework", "Quorvel_demo")
        rec = os.path.join(work, "recordings")
        os.makedirs(os.path.join(data, "Log"), exist_ok=True)
        os.makedirs(rec, exist_ok=True)
        with open(os.path.join(data, "logger.xml"), "w", newline="") as f:
            f.write(logger_xml(rec))
        qenv = dict(env, XDG_DATA_HOME=os.path.join(work, "xdg"), XDG_CONFIG_HOME=os.path.join(work, "config"),
                    QUORVEL_UID="demo")
        command = [quorvel]
        if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
            command.append("--headless")
        say("recordings go to " + rec + "/ (a new MP3 file every minute)")
        say("archive index: " + os.path.join(data, "Log", "QuorvelArchive.xml"))
        say("event log: " + os.path.join(data, "Log"))
        say("running " + " ".join(command) + "; stop with Ctrl+C")
        logger = subprocess.Popen(command, env=qenv, start_new_session=True)
        while not stopping and logger.poll() is None and player.poll() is None and daemon.poll() is None:
            time.sleep(0.2)
        if not stopping:
            say("a demo process ended by itself; stopping the others")
    except RuntimeError as e:
        say(str(e))
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopping the logger")
        stop(logger, signal.SIGTERM, 60)
        say("stopping the player")
        stop(player, signal.SIGTERM)
        say("stopping the sound server")
        stop(daemon, signal.SIGTERM)
        say("the recordings stay in " + os.path.join(work, "recordings"))
    return 0 if logger is not None and logger.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

"""The real logger for the Python web tests: `quorvel --headless` with a data folder of its own,
recording the monitor of a private PulseAudio daemon's null sink into which ffmpeg plays a 440 Hz
tone whose loudness swells and fades every two seconds (so a level meter moves and an export can
be recognised), in MP3 (128 kbit/s, what a station puts on the web), FLAC, Ogg Vorbis or Opus files of one minute, with web.ini serving the pages on a free loopback
port to the users given.

    with LoggerRun(bin_dir, tmp, users={"admin": "secret"}) as run:
        run.url            # "http://127.0.0.1:PORT/"

Unavailable tools raise Unavailable (the caller skips, or fails under QV_REQUIRE_SERVICES=1)."""

import json
import os
import shutil
import subprocess
import time

TONE_HZ = 440
RATE = 44100
# The tone's loudness goes from 0.12 to 0.8 of full scale and back every two seconds.
TONE = f"0.8*(0.15+0.85*abs(sin(PI*0.5*t)))*sin(2*PI*{TONE_HZ}*t)"


class Unavailable(Exception):
    pass


def need(*programs):
    for p in programs:
        if not shutil.which(p):
            raise Unavailable(f"{p} is not installed")


def wait_for(what, condition, timeout=20.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def component_string(text):
    return "'" + text.replace("'", "''") + "'"


class LoggerRun:
    def __init__(self, bin_dir, root, users, web_extra="", language="En", fmt="mp3"):
        need("pulseaudio", "pactl", "ffmpeg", {"mp3": "lame", "flac": "flac", "ogg": "oggenc", "opus": "opusenc"}[fmt])
        self.fmt = fmt
        self.bin_dir = bin_dir
        self.root = root
        self.users = users
        self.web_extra = web_extra
        self.language = language
        self.children = []
        self.logger = None

    # --- the private sound server and the signal -------------------------------------------------
    def _start_pulse(self):
        d = os.path.join(self.root, "pulse")
        for sub in ("run", "state"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(os.path.join(d, "test.pa"), "w") as f:
            f.write(f"load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket={d}/native\n"
                    f"load-module module-null-sink sink_name=rec_sink sink_properties=device.description=RecSink "
                    f"rate={RATE} channels=2\n"
                    "set-default-sink rec_sink\n")
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        with open(os.path.join(self.root, "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        self.env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            self.env.pop(name, None)
        self.env.update({
            "PULSE_SERVER": f"unix:{d}/native", "PULSE_CLIENTCONFIG": os.path.join(self.root, "client.conf"),
            "PULSE_RUNTIME_PATH": f"{d}/run", "PULSE_STATE_PATH": f"{d}/state", "PULSE_COOKIE": f"{d}/cookie",
            "XDG_RUNTIME_DIR": runtime, "XDG_DATA_HOME": os.path.join(self.root, "xdg"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"), "QUORVEL_UID": "webtest"})
        self._spawn(["pulseaudio", "-n", "-F", f"{d}/test.pa", "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", f"--log-target=file:{d}/pulse.log"])
        wait_for("pulseaudio", lambda: subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0,
                 timeout=10, step=0.05)
        self._spawn(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                     "-i", f"aevalsrc=exprs='{TONE}|{TONE}':s={RATE}:c=stereo",
                     "-f", "pulse", "-buffer_duration", "40", "-device", "rec_sink", "test signal"])

    def _spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, **kw)
        self.children.append(p)
        return p

    # --- the logger ------------------------------------------------------------------------------
    @property
    def data_dir(self):
        return os.path.join(self.root, "xdg", "Brindlework", "Quorvel_webtest")

    @property
    def program(self):
        return os.path.join(self.bin_dir, "quorvel")

    def password_line(self, user, password):
        r = subprocess.run([self.program, "--web-password-hash", user], input=password + "\n", env=self.env,
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and r.stdout.startswith(user + "="), r.stderr
        return r.stdout.strip()

    def _write_settings(self):
        os.makedirs(os.path.join(self.data_dir, "Log"), exist_ok=True)
        rec = os.path.join(self.data_dir, "rec") + "/"
        encoder = {
            "mp3": "lame -r -s %SR -b 128 -a -m s - ::s",
            "flac": "flac -s -f --channels=2 --bps=16 --sample-rate=%SRh --force-raw-format "
                    "--sign=signed --endian=little -o ::s -",
            "ogg": "oggenc -Q --raw --raw-rate=%SRh --raw-chan=2 --raw-bits=16 -b 128 - -o ::s",
            "opus": "opusenc --bitrate 64 --raw --raw-bits=16 --raw-rate=%SRh --raw-chan=2 "
                    "--ignorelength --raw-endianness 0 - ::s",
        }[self.fmt]
        props = [("DevType", "1"), ("DevID", component_string(":defloopback")),
                 ("DevName", component_string(":defloopback")), ("SampleRate", str(RATE)),
                 ("curencprs", component_string(encoder)), ("curencext", component_string(self.fmt)),
                 ("SaveFolder", component_string(rec)), ("SplitRecords", "True"), ("iSplitMin", "1"),
                 ("Schedule", component_string("1" * 168)), ("SchedulerEnabled", "True"),
                 ("PreventSleep", "False"), ("RecDeleteOld", "False"), ("LangDir", component_string(self.language))]
        with open(os.path.join(self.data_dir, "logger.xml"), "w") as f:
            f.write("object TLoggerIni\r\n" + "".join(f"  {k} = {v}\r\n" for k, v in props) + "end\r\n")
        users = "".join(self.password_line(u, p) + "\n" for u, p in self.users.items())
        web = os.path.join(self.data_dir, "web.ini")
        with open(web, "w") as f:
            f.write(f"[web]\nenabled=true\nport=0\n{self.web_extra}[users]\n{users}")
        os.chmod(web, 0o600)

    def status(self):
        r = subprocess.run([self.program, "--status", "--json"], env=self.env, capture_output=True, text=True,
                           timeout=20)
        try:
            return json.loads(r.stdout) if r.returncode == 0 else None
        except ValueError:
            return None

    def log(self):
        try:
            with open(os.path.join(self.data_dir, "Log.txt"), "rb") as f:
                return f.read().decode("utf-16", errors="replace")
        except OSError:
            return ""

    def recordings(self):
        rec = os.path.join(self.data_dir, "rec")
        found = [os.path.join(d, f) for d, _, files in os.walk(rec) for f in files if f.endswith("." + self.fmt)]
        return sorted(found, key=os.path.basename)

    def start(self, avoid_late_seconds=False):
        """Starts everything and waits until the logger records and serves. With avoid_late_seconds
        the logger starts at least ten seconds before a minute ends, so its first file is long
        enough to play into the next one."""
        self._start_pulse()
        self._write_settings()
        if avoid_late_seconds:
            second = time.time() % 60
            if second > 50:
                time.sleep(61 - second)
        self.logger = self._spawn([self.program, "--headless"], stdout=subprocess.DEVNULL)
        self.started_at = time.time()

        def serving():
            assert self.logger.poll() is None, "the logger ended:\n" + self.log()
            s = self.status()
            return s if s and s.get("recording") and isinstance(s.get("web_url"), str) else None
        try:
            s = wait_for("the logger to record and serve", serving, timeout=40, step=0.3)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.log()}") from None
        self.url = s["web_url"]
        assert self.url.startswith("http://127.0.0.1:"), self.url
        return self

    def stop(self):
        """Ends the logger orderly (SIGTERM) and returns its exit status; then the rest."""
        rc = None
        if self.logger and self.logger.poll() is None:
            self.logger.terminate()
            try:
                rc = self.logger.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.logger.kill()
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.children = []
        return rc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

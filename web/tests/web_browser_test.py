#!/usr/bin/env python3
"""The pages in headless Chromium (Selenium).

    web_browser_test.py logger <folder of the built programs>
    web_browser_test.py demo <path of qv_web_demo_server>

logger: the real program, `quorvel --headless`, recording a private PulseAudio daemon's tone in
MP3 files of a minute (web/tests/logger_run.py): a wrong password refused and the right one
accepted, the level meter following the tone, the live stream playing, then, once the logger has
split its first file, the day in the calendar and on the timeline, playback from four seconds
before the split on into the next file, seeking in the player, an export of five seconds checked
with ffprobe (its length) and by its content (the tone's frequency and its swell), logout. It
waits up to a minute for the split.

demo: what only made-up recordings show cheaply, against qv_web_demo_server's files: a gap in a
day's timeline and a time in it that has no recording, an error line of the log in red. With
QV_SCREENSHOT_DIR set, it also saves every page in English and German at desktop and phone size
there (docs/screenshots).

Exits 77 (skipped) without Chromium, ChromeDriver, Selenium or what the logger needs, unless
QV_REQUIRE_SERVICES=1."""

import base64
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

REQUIRE = os.environ.get("QV_REQUIRE_SERVICES") == "1"
USER, PASSWORD = "admin", "correct horse"
SIZES = {"desktop": (1280, 800), "phone": (390, 844)}


def unavailable(why):
    print(("FAIL: " if REQUIRE else "SKIP: ") + why)
    sys.exit(1 if REQUIRE else 77)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    unavailable("python3-selenium is not installed")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
if not CHROMIUM or not CHROMEDRIVER:
    unavailable("chromium and chromium-driver are needed")
if not shutil.which("ffprobe"):
    unavailable("ffprobe (ffmpeg) is needed")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from logger_run import RATE, TONE_HZ, LoggerRun, Unavailable, wait_for  # noqa: E402


class DemoServer:
    def __init__(self, program, language):
        self.process = subprocess.Popen(
            [program, "--user", f"{USER}:{PASSWORD}", "--language", language],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the demo server did not start")
        self.info = json.loads(line)
        self.url = self.info["url"]
        self.day = self.info["day"]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


class Browser:
    def __init__(self, downloads, size="desktop", language="en"):
        options = webdriver.ChromeOptions()
        # The browser's language sets how date and time fields show their values (with Debian's
        # chromium-l10n installed; without it they keep the American form).
        locale = "de-DE" if language == "de" else "en-GB"
        options.add_argument("--lang=" + locale)
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--autoplay-policy=no-user-gesture-required", "--window-size=1280,800"):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False,
                                                  "intl.accept_languages": locale})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        self.resize(size)

    def resize(self, size):
        width, height = SIZES[size]
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": size == "phone"})

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def shown(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && !e.hidden && e.getClientRects().length > 0;", element_id)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def set_value(self, element_id, value):
        self.js("document.getElementById(arguments[0]).value = arguments[1];", element_id, value)

    def audio(self, element_id):
        return self.js("const a = document.getElementById(arguments[0]);"
                       "return {src: a.currentSrc, entry: a.dataset.entry, time: a.currentTime, duration: a.duration,"
                       " paused: a.paused, hidden: a.hidden, error: a.error && a.error.code};", element_id)

    def login(self, password):
        self.driver.find_element(By.ID, "login-user").clear()
        self.driver.find_element(By.ID, "login-user").send_keys(USER)
        self.driver.find_element(By.ID, "login-password").send_keys(password)
        self.click("login-submit")

    def screenshot(self, path):
        # The whole page, not only what the window shows.
        height = self.js("return Math.ceil(document.documentElement.scrollHeight);")
        width = self.js("return document.documentElement.clientWidth;")
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def quit(self):
        self.driver.quit()


def advancing(browser, element_id, seconds=1.5):
    """currentTime of the player moves on by at least half the wall time that passes."""
    before = browser.audio(element_id)["time"]
    time.sleep(seconds)
    after = browser.audio(element_id)["time"]
    assert after - before >= seconds / 2, f"{element_id} stands still: {before} -> {after}"
    return after


def open_day(b, day):
    b.click("nav-archive")
    wait_for("the calendar", lambda: b.js("return document.querySelectorAll('#calendar button').length > 0;"))
    # Yesterday may lie in the month before this one.
    if not b.js("return !!document.querySelector(`#calendar button[data-day='${arguments[0]}']`);", day):
        b.click("month-prev")
        wait_for("the month before", lambda: b.js(
            "return !!document.querySelector(`#calendar button[data-day='${arguments[0]}']`);", day))
    b.js("document.querySelector(`#calendar button[data-day='${arguments[0]}']`).click();", day)
    wait_for("the day's timeline", lambda: b.js("return document.querySelectorAll('#timeline .seg').length;"))


def go_to(b, day, clock):
    b.set_value("goto-date", day)
    b.set_value("goto-time", clock)
    b.click("goto-submit")


def check_demo(program, downloads):
    """What only the demo's made-up recordings show: a gap in a day's timeline, a time inside it
    having no recording, and an error line of the log in red."""
    server = DemoServer(program, "en")
    b = Browser(downloads)
    try:
        day = server.day
        b.driver.get(server.url)
        wait_for("the login form", lambda: b.shown("page-login"))
        b.login(PASSWORD)
        wait_for("the Now page", lambda: b.shown("page-now"))
        wait_for("the log", lambda: b.js("return document.querySelectorAll('#now-log li').length;"))
        red = b.js("const e = document.querySelector('#now-log li.error');"
                   "return e ? getComputedStyle(e).color : null;")
        assert red == "rgb(198, 40, 40)", red

        # Archive: the day's files with the gap 10:03-10:05 between them.
        open_day(b, day)
        segs = b.js("return [...document.querySelectorAll('#timeline .hour')[10].querySelectorAll('.seg')]"
                    ".map(s => [s.dataset.entry, parseFloat(s.style.left), parseFloat(s.style.width)]);")
        assert [s[0] for s in segs] == ["2", "3", "4", "5", "6"], segs
        gap = segs[3][1] - (segs[2][1] + segs[2][2])
        assert abs(gap - 2 / 60 * 100) < 0.1, f"the gap is {gap} % of the hour"
        go_to(b, day, "10:05:30")
        wait_for("playback of 10:05:30", lambda: (lambda a: a["entry"] == "5" and not a["paused"] and a["time"] >= 30)(
            b.audio("player-a")))
        go_to(b, day, "10:03:30")
        wait_for("the gap message", lambda: b.shown("goto-error"))
        print("demo: the log's error line is red, the gap 10:03-10:05 shows, 10:03:30 has no recording")
    finally:
        b.quit()
        server.stop()


def local_time(text):
    """A local time of the API ("2026-03-03T14:23:10.123") as a datetime."""
    return datetime.datetime.fromisoformat(text)


def check_logger(bin_dir, downloads, root):
    """The real program: `quorvel --headless` recording a private sound server's tone in files of
    a minute, through one split."""
    run = LoggerRun(bin_dir, root, {USER: PASSWORD})
    b = None
    try:
        run.start(avoid_late_seconds=True)
        b = Browser(downloads)
        b.driver.get(run.url)
        wait_for("the login form", lambda: b.shown("page-login"))
        assert not b.shown("page-now")

        # A wrong password is refused, the right one lets in.
        b.login("wrong")
        wait_for("the refusal", lambda: b.shown("login-error"))
        assert b.shown("page-login") and not b.shown("page-now")
        assert b.js("return fetch('/api/status').then(r => r.status);") == 401
        b.login(PASSWORD)
        wait_for("the Now page", lambda: b.shown("page-now"))
        print("login: wrong password refused, right one accepted")

        # Now: the status and the level meter following the tone's swell.
        wait_for("the status", lambda: b.js("return document.getElementById('now-state').textContent;") == "Recording")
        assert b.js("return document.getElementById('now-format').textContent;").startswith("MP3")
        widths = set()
        for _ in range(20):
            widths.add(b.js("return document.getElementById('meter-left').style.width;"))
            time.sleep(0.1)
        widths.discard("")
        assert len(widths) >= 4, f"the level meter hardly moves: {widths}"
        print(f"now: recording, meter took {len(widths)} widths in 2 s")

        # Listen live: the growing file plays, a few seconds behind.
        b.click("nav-live")
        wait_for("the live page", lambda: b.shown("page-live"))
        b.click("live-play")
        wait_for("live playback", lambda: (lambda a: not a["paused"] and a["time"] > 0.5)(b.audio("live-player")))
        advancing(b, "live-player", 3)
        behind = float(wait_for("the delay", lambda: b.js(
            "return document.getElementById('live-player').dataset.behind;")))
        assert behind <= 10, f"live playback is {behind} s behind"
        b.click("live-play")
        print(f"live: plays, {behind} s behind")

        # The first split, and a few seconds of the file after it.
        def entries():
            now = datetime.datetime.now()
            span = (now - datetime.timedelta(hours=1)).isoformat(timespec="seconds"), \
                (now + datetime.timedelta(hours=1)).isoformat(timespec="seconds")
            return b.js("return fetch(`/api/entries?start=${arguments[0]}&end=${arguments[1]}`)"
                        ".then(r => r.json());", *span)
        waited = time.monotonic()
        listed = wait_for("the first split", lambda: (lambda e: e if len(e) >= 2 and
                          datetime.datetime.now() - local_time(e[1]["start"]) > datetime.timedelta(seconds=8)
                          else None)(entries()), timeout=90, step=0.5)
        first, second = listed[0], listed[1]
        assert first["length_ms"] > 0 and second["length_ms"] == -1, listed
        join = local_time(second["start"])
        print(f"split at {join.time()} after waiting {time.monotonic() - waited:.0f} s")

        # Today in the calendar, its files on the timeline.
        day = join.strftime("%Y-%m-%d")
        b.click("nav-archive")
        open_day(b, day)
        segs = b.js("return [...document.querySelectorAll('#timeline .seg')].map(s => s.dataset.entry);")
        assert str(second["id"]) in segs, segs

        # Four seconds before the split: playback starts there and goes on into the next file.
        at = join - datetime.timedelta(seconds=4)
        offset = (at.replace(microsecond=0) - local_time(first["start"])).total_seconds()
        go_to(b, at.strftime("%Y-%m-%d"), at.strftime("%H:%M:%S"))
        wait_for("playback before the split", lambda: (lambda a: a["entry"] == str(first["id"]) and not a["paused"]
                                                      and a["time"] >= offset - 0.1)(b.audio("player-a")))
        start = b.audio("player-a")["time"]
        assert start < offset + 1.5, f"began at {start} s instead of {offset} s"
        # The first file as long as the browser finds it (the index's length may differ by the
        # sound server's latency at the start).
        first_s = b.audio("player-a")["duration"]
        slips = []
        end = time.monotonic() + 20
        while time.monotonic() < end:
            a, n = b.audio("player-a"), b.audio("player-b")
            if n["entry"] == str(second["id"]) and not n["paused"] and n["time"] > 0:
                slips.append((True, time.monotonic() - first_s - n["time"]))
                if n["time"] > 1.5:
                    break
            elif a["entry"] == str(first["id"]) and not a["paused"]:
                slips.append((False, time.monotonic() - a["time"]))
            time.sleep(0.05)
        before = [s for after, s in slips if not after][-5:]
        after = [s for after, s in slips if after][-5:]
        assert before and after, "playback did not go on into the next file"
        advancing(b, "player-b")
        gap_ms = (sorted(after)[len(after) // 2] - sorted(before)[len(before) // 2]) * 1000
        assert -250 < gap_ms < 250, f"the join lost or repeated {gap_ms:.0f} ms"
        shown = b.js("return document.getElementById('play-at').textContent;")
        assert join.strftime("%H:%M:0") in shown, shown
        print(f"archive: played from {at.time()} into the next file ({gap_ms:.0f} ms at the join), shows {shown!r}; "
              f"the first file lasts {first_s:.3f} s, its index entry {first['length_ms'] / 1000:.3f} s")

        # Seeking in the player: back to the start of the new file, from where it plays on.
        b.js("document.getElementById('player-b').currentTime = 0.2;")
        wait_for("the seek", lambda: (lambda a: not a["paused"] and 0.2 <= a["time"] < 1.2)(b.audio("player-b")))
        advancing(b, "player-b")
        print("archive: seeking back in the file plays on from there")

        # Export five seconds of the file being recorded; the download holds the tone for that long.
        # (Not across the split: a fresh sound server's null sink delivers its first audio more than
        # a second late, so the logger's first file is that much shorter than its time in the index,
        # and the export says so with a gap. WebEndToEnd.AFloodOfRequests… exports across a later split.)
        b.click("nav-export")
        wait_for("the export page", lambda: b.shown("page-export"))
        frm, to = join + datetime.timedelta(seconds=1), join + datetime.timedelta(seconds=6)
        b.set_value("export-from-date", frm.strftime("%Y-%m-%d"))
        b.set_value("export-from-time", frm.strftime("%H:%M:%S"))
        b.set_value("export-to-date", to.strftime("%Y-%m-%d"))
        b.set_value("export-to-time", to.strftime("%H:%M:%S"))
        b.set_value("export-format", "mp3")
        b.click("export-submit")
        path = wait_for("the download", lambda: next(
            (os.path.join(downloads, f) for f in os.listdir(downloads) if f.endswith(".mp3")), None), timeout=60)
        duration = float(subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
            check=True, capture_output=True, text=True).stdout)
        assert abs(duration - 5.0) < 0.15, f"the export lasts {duration} s"
        assert os.path.basename(path) == frm.strftime("quorvel_%Y-%m-%d_%H.%M.%S_") + to.strftime(
            "%Y-%m-%d_%H.%M.%S.mp3"), path
        tone, swell = tone_of(path)
        assert abs(tone - TONE_HZ) < 3, f"the export's tone is {tone:.1f} Hz, not {TONE_HZ} Hz"
        assert swell > 2.5, f"the export's loudness does not swell and fade like the tone's ({swell:.1f})"
        print(f"export: {os.path.basename(path)} of {duration:.3f} s, {tone:.1f} Hz, loudness x{swell:.1f}")

        b.click("logout")
        wait_for("the login form after logout", lambda: b.shown("page-login"))
        assert b.js("return fetch('/api/status').then(r => r.status);") == 401
        print("logout: back to the login form")
    finally:
        if b:
            b.quit()
        rc = run.stop()
    assert rc == 0, f"the logger ended with {rc}:\n{run.log()}"


def tone_of(path):
    """The strongest frequency of an audio file, and how much louder its loudest quarter second is
    than its quietest."""
    import numpy
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    x = numpy.frombuffer(pcm, dtype=numpy.int16).astype(float)
    spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x))))
    tone = numpy.argmax(spectrum) * RATE / len(x)
    quarter = RATE // 4
    rms = [numpy.sqrt(numpy.mean(x[i:i + quarter] ** 2)) for i in range(0, len(x) - quarter, quarter)]
    return tone, max(rms) / max(min(rms), 1.0)


def screenshots(program, folder, downloads):
    for language in ("en", "de"):
        server = DemoServer(program, language)
        try:
            for size in SIZES:
                b = Browser(downloads, size, language)
                try:
                    shot = lambda page: b.screenshot(os.path.join(folder, f"web-{page}-{language}-{size}.png"))
                    b.driver.get(server.url)
                    wait_for("the login form", lambda: b.shown("page-login"))
                    shot("login")
                    b.login(PASSWORD)
                    wait_for("the Now page", lambda: b.shown("page-now"))
                    wait_for("the log", lambda: b.js("return document.querySelectorAll('#now-log li').length;"))
                    time.sleep(0.5)
                    shot("now")
                    open_day(b, server.day)
                    go_to(b, server.day, "10:01:45")
                    wait_for("playback", lambda: b.audio("player-a")["time"] >= 45)
                    time.sleep(0.5)
                    shot("archive")
                    b.click("nav-export")
                    wait_for("the export page", lambda: b.shown("page-export"))
                    shot("export")
                    b.click("nav-live")
                    wait_for("the live page", lambda: b.shown("page-live"))
                    b.click("live-play")
                    wait_for("live playback", lambda: b.js(
                        "return document.getElementById('live-player').dataset.behind;"))
                    shot("live")
                    b.click("live-play")
                finally:
                    b.quit()
        finally:
            server.stop()
    print(f"screenshots saved in {folder}")


def main():
    mode, program = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as downloads, tempfile.TemporaryDirectory() as root:
        if mode == "logger":
            try:
                import numpy  # noqa: F401
            except ImportError:
                unavailable("python3-numpy is not installed")
            try:
                check_logger(program, downloads, root)
            except Unavailable as e:
                unavailable(str(e))
        else:
            check_demo(program, downloads)
            folder = os.environ.get("QV_SCREENSHOT_DIR")
            if folder:
                os.makedirs(folder, exist_ok=True)
                screenshots(program, folder, downloads)
    print("PASS")


if __name__ == "__main__":
    main()

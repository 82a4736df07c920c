#!/usr/bin/env python3
"""The pages in headless Chromium (Selenium) against qv_web_demo_server: login refused and accepted,
the level meter moving, a day's timeline with its gap, playback from a second in the middle of a
file that goes on into the next file, a jump to another time, an export of a range checked with
ffprobe, the live stream playing, logout. With QV_SCREENSHOT_DIR set, saves every page in English
and German at desktop and phone size there.

    web_browser_test.py <path of qv_web_demo_server>

Exits 77 (skipped) without Chromium, ChromeDriver or Selenium, unless QV_REQUIRE_SERVICES=1."""

import base64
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


def wait_for(what, condition, timeout=20.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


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
                       "return {src: a.currentSrc, entry: a.dataset.entry, time: a.currentTime,"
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


def check_functions(program, downloads):
    server = DemoServer(program, "en")
    b = Browser(downloads)
    try:
        day = server.day
        b.driver.get(server.url)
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

        # Now: the status and a moving level meter.
        wait_for("the status", lambda: b.js("return document.getElementById('now-state').textContent;") == "Recording")
        assert b.js("return document.getElementById('now-format').textContent;").startswith("MP3")
        red = b.js("const e = document.querySelector('#now-log li.error');"
                   "return e ? getComputedStyle(e).color : null;")
        assert red == "rgb(198, 40, 40)", red
        widths = set()
        for _ in range(12):
            widths.add(b.js("return document.getElementById('meter-left').style.width;"))
            time.sleep(0.1)
        widths.discard("")
        assert len(widths) >= 4, f"the level meter hardly moves: {widths}"
        print(f"now: status shown, meter took {len(widths)} widths in 1.2 s")

        # Archive: the day's files with the gap 10:03-10:05 between them.
        open_day(b, day)
        segs = b.js("return [...document.querySelectorAll('#timeline .hour')[10].querySelectorAll('.seg')]"
                    ".map(s => [s.dataset.entry, parseFloat(s.style.left), parseFloat(s.style.width)]);")
        assert [s[0] for s in segs] == ["2", "3", "4", "5", "6"], segs
        gap = segs[3][1] - (segs[2][1] + segs[2][2])
        assert abs(gap - 2 / 60 * 100) < 0.1, f"the gap is {gap} % of the hour"

        # A second in the middle of a file: playback starts there and goes on into the next file.
        go_to(b, day, "10:01:45")
        wait_for("playback of 10:01:45", lambda: (lambda a: a["entry"] == "3" and not a["paused"] and a["time"] >= 45)(
            b.audio("player-a")))
        start = b.audio("player-a")["time"]
        assert start < 47.5, f"began at {start} s instead of 45 s"
        advancing(b, "player-a")
        # Across the join, wall time minus the position in the recordings (file 3 at 0 s, file 4 at
        # 60 s) stays what it was when nothing is lost or played twice: its step is the join's gap.
        slips = []
        end = time.monotonic() + 40
        while time.monotonic() < end:
            a, n = b.audio("player-a"), b.audio("player-b")
            if n["entry"] == "4" and not n["paused"] and n["time"] > 0:
                slips.append((True, time.monotonic() - 60 - n["time"]))
                if n["time"] > 1.5:
                    break
            elif a["entry"] == "3" and not a["paused"]:
                slips.append((False, time.monotonic() - a["time"]))
            time.sleep(0.05)
        before = [s for after, s in slips if not after][-5:]
        after = [s for after, s in slips if after][-5:]
        assert before and after, "playback did not go on into the next file"
        assert b.audio("player-a")["paused"] or b.audio("player-a")["hidden"]
        advancing(b, "player-b")
        gap_ms = (sorted(after)[len(after) // 2] - sorted(before)[len(before) // 2]) * 1000
        assert -100 < gap_ms < 250, f"the join lost or repeated {gap_ms:.0f} ms"
        join = f"{b.js('return document.body.dataset.joinMs;')} ms from play() to playing, {gap_ms:.0f} ms gap"
        shown = b.js("return document.getElementById('play-at').textContent;")
        assert f"{day} 10:02:0" in shown, shown
        print(f"archive: played from 10:01:45 into the next file ({join}), shows {shown!r}")

        # Another time, after the gap; and a time inside the gap is said to have no recording.
        go_to(b, day, "10:05:30")
        wait_for("playback of 10:05:30", lambda: (lambda a: a["entry"] == "5" and not a["paused"] and a["time"] >= 30)(
            b.audio("player-a")))
        advancing(b, "player-a")
        go_to(b, day, "10:03:30")
        wait_for("the gap message", lambda: b.shown("goto-error"))
        print("archive: jumped to 10:05:30; 10:03:30 has no recording")

        # Export a minute across the join of two files.
        b.click("nav-export")
        wait_for("the export page", lambda: b.shown("page-export"))
        b.set_value("export-from-date", day)
        b.set_value("export-from-time", "10:00:30")
        b.set_value("export-to-date", day)
        b.set_value("export-to-time", "10:01:30")
        b.set_value("export-format", "mp3")
        b.click("export-submit")
        path = wait_for("the download", lambda: next(
            (os.path.join(downloads, f) for f in os.listdir(downloads) if f.endswith(".mp3")), None), timeout=60)
        duration = float(subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
            check=True, capture_output=True, text=True).stdout)
        assert abs(duration - 60.0) < 0.2, f"the export lasts {duration} s"
        assert os.path.basename(path) == f"{day}_10.00.30.mp3", path
        print(f"export: {os.path.basename(path)} of {duration:.3f} s")

        # Listen live: the growing file plays, a few seconds behind.
        b.click("nav-live")
        wait_for("the live page", lambda: b.shown("page-live"))
        b.click("live-play")
        wait_for("live playback", lambda: (lambda a: not a["paused"] and a["time"] > 0.5)(b.audio("live-player")))
        advancing(b, "live-player", 3)
        behind = float(wait_for("the delay", lambda: b.js(
            "return document.getElementById('live-player').dataset.behind;")))
        assert behind <= 10, f"live playback is {behind} s behind"
        print(f"live: plays, {behind} s behind")

        b.click("live-play")
        b.click("logout")
        wait_for("the login form after logout", lambda: b.shown("page-login"))
        assert b.js("return fetch('/api/status').then(r => r.status);") == 401
        print("logout: back to the login form")
    finally:
        b.quit()
        server.stop()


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
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as downloads:
        check_functions(program, downloads)
        folder = os.environ.get("QV_SCREENSHOT_DIR")
        if folder:
            os.makedirs(folder, exist_ok=True)
            screenshots(program, folder, downloads)
    print("PASS")


if __name__ == "__main__":
    main()

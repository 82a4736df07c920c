#!/usr/bin/env python3
"""The example reverse proxy (docs/web/nginx-quorvel.conf) in front of the real program: a private
nginx (its own prefix, pid file, logs and temporary folders, a free port, a self-signed certificate
made with openssl) runs the example's server block with only the ports, the certificate and the
logger's port put in, before `quorvel --headless` recording a private sound server
(web/tests/logger_run.py) with trusted_proxy=127.0.0.2 in web.ini. Through HTTPS: the page, a
wrong password refused and logged with the browser's address (not the proxy's, and not the one a
forged X-Forwarded-For names), the login's cookie marked Secure, the status, a Range request on
the file being recorded answered 206 with its bytes, level events arriving as they are sent, the
live stream flowing, logout; plain HTTP sends to HTTPS. Directly to the logger, a client that is not
the trusted proxy cannot pose as someone else with X-Forwarded-For.

    web_proxy_test.py <folder of the built programs> <nginx configuration example>

Exits 77 (skipped) without nginx or openssl unless QV_REQUIRE_SERVICES=1."""

import grp
import http.client
import json
import os
import pwd
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from logger_run import LoggerRun, Unavailable, wait_for  # noqa: E402

REQUIRE = os.environ.get("QV_REQUIRE_SERVICES") == "1"
USER, PASSWORD = "anna", "correct horse"
BROWSER = "127.0.0.3"  # the address the test's requests come from, as nginx sees them
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None)


def unavailable(why):
    print(("FAIL: " if REQUIRE else "SKIP: ") + why)
    sys.exit(1 if REQUIRE else 77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """A private nginx running the example's server blocks."""

    def __init__(self, root, example, logger_port):
        self.root = os.path.join(root, "nginx")
        os.makedirs(self.root)
        self.https, self.http = free_port(), free_port()
        cert, key = os.path.join(self.root, "cert.pem"), os.path.join(self.root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                       check=True, capture_output=True)
        self.cert = cert
        with open(example) as f:
            site = f.read()
        # Only what differs on this machine: the ports, the certificate, the logger's port.
        for old, new in ((r"listen \[::\]:\d+[^;]*;\n", ""),
                         (r"listen 443 ssl", f"listen 127.0.0.1:{self.https} ssl"),
                         (r"listen 80;", f"listen 127.0.0.1:{self.http};"),
                         (r"ssl_certificate [^;]+;", f"ssl_certificate {cert};"),
                         (r"ssl_certificate_key [^;]+;", f"ssl_certificate_key {key};"),
                         (r"127\.0\.0\.1:8470", f"127.0.0.1:{logger_port}")):
            site, n = re.subn(old, new, site)
            assert n > 0, f"the example no longer has {old!r}"
        with open(os.path.join(self.root, "site.conf"), "w") as f:
            f.write(site)
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        temps = "".join(f"    {kind}_temp_path {self.root}/{kind};\n"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.root, "nginx.conf"), "w") as f:
            f.write(f"user {user} {group};\nworker_processes 1;\npid {self.root}/nginx.pid;\n"
                    f"error_log {self.root}/error.log info;\ndaemon off;\n"
                    "events { worker_connections 128; }\n"
                    f"http {{\n    access_log {self.root}/access.log;\n{temps}"
                    f"    include {self.root}/site.conf;\n}}\n")
        self.process = subprocess.Popen([NGINX, "-p", self.root + "/", "-c", self.root + "/nginx.conf",
                                         "-e", self.root + "/error.log"], stdin=subprocess.DEVNULL)

        def listening():
            assert self.process.poll() is None, "nginx ended:\n" + self.error_log()
            try:
                socket.create_connection(("127.0.0.1", self.https), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for("nginx", listening, timeout=10, step=0.05)

    def error_log(self):
        try:
            with open(os.path.join(self.root, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def connection(self, timeout=20):
        context = ssl.create_default_context(cafile=self.cert)
        return http.client.HTTPSConnection("localhost", self.https, context=context, timeout=timeout,
                                           source_address=(BROWSER, 0))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def request(conn, method, target, body=None, headers=None):
    conn.request(method, target, body=body, headers=headers or {})
    r = conn.getresponse()
    return r, r.read()


def login_form(password):
    return (f"user={USER}&password={password.replace(' ', '%20')}",
            {"Content-Type": "application/x-www-form-urlencoded"})


def check(run, proxy):
    c = proxy.connection()
    r, body = request(c, "GET", "/")
    assert r.status == 200 and b"<html" in body.lower(), (r.status, body[:200])

    # A wrong password; the browser's own X-Forwarded-For is no one's word but nginx's.
    form, headers = login_form("wrong")
    r, body = request(c, "POST", "/api/login", form, dict(headers, **{"X-Forwarded-For": "198.51.100.7"}))
    assert r.status == 401, (r.status, body)
    wait_for("the failed login in the event log",
             lambda: f'failed login of "{USER}" from {BROWSER}' in run.log(), timeout=5)
    assert "198.51.100.7" not in run.log()

    form, headers = login_form(PASSWORD)
    r, body = request(c, "POST", "/api/login", form, headers)
    assert r.status == 200, (r.status, body)
    cookie = r.getheader("Set-Cookie")
    flags = [f.strip().lower() for f in cookie.split(";")[1:]]
    for flag in ("secure", "httponly", "samesite=strict"):
        assert flag in flags, f"the session cookie lacks {flag}: {cookie}"
    session = {"Cookie": cookie.split(";")[0]}
    print(f"login: refused and logged as from {BROWSER}; accepted, cookie {'; '.join(flags)}")

    r, body = request(c, "GET", "/api/status", headers=session)
    assert r.status == 200 and r.getheader("Content-Type").startswith("application/json"), (r.status, body)
    status = json.loads(body)
    assert status["recording"] is True, status

    # The file being recorded: a range of it is the same bytes as on disk.
    wait_for("a few kilobytes recorded", lambda: os.path.getsize(run.recordings()[-1]) > 4096, timeout=10)
    span = (time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(time.time() - 3600)),
            time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(time.time() + 3600)))
    r, body = request(c, "GET", "/api/entries?start=%s&end=%s" % span, headers=session)
    assert r.status == 200, (r.status, body)
    entries = json.loads(body)
    assert entries, body
    current = entries[-1]
    r, part = request(c, "GET", f"/api/file?id={current['id']}", headers=dict(session, Range="bytes=100-1123"))
    assert r.status == 206, (r.status, part[:200])
    with open(run.recordings()[-1], "rb") as f:
        disk = f.read()
    assert part == disk[100:1124], "the range's bytes differ from the file's"
    assert re.fullmatch(r"bytes 100-1123/\d+", r.getheader("Content-Range") or ""), r.getheader("Content-Range")
    print(f"file: Range 100-1123 of entry {current['id']} answered 206 with the file's bytes")

    # Level events as the logger sends them, ten a second: not held back in nginx's buffers.
    s = proxy.connection()
    t0 = time.monotonic()
    s.request("GET", "/api/level/stream", headers=session)
    r = s.getresponse()
    assert r.status == 200 and r.getheader("Content-Type").startswith("text/event-stream"), r.status
    arrivals = []
    while len(arrivals) < 10:
        line = r.fp.readline()
        assert line, "the event stream ended"
        if line.startswith(b"data:"):
            arrivals.append(time.monotonic() - t0)
            json.loads(line[5:])
    s.close()
    assert arrivals[0] < 1.0 and arrivals[-1] < 2.5, f"level events held back: {arrivals}"
    print(f"level stream: first event after {arrivals[0] * 1000:.0f} ms, ten in {arrivals[-1]:.2f} s")

    # The live stream flows as the file grows.
    s = proxy.connection()
    t0 = time.monotonic()
    s.request("GET", "/api/live", headers=session)
    r = s.getresponse()
    assert r.status == 200, r.status
    got = 0
    while time.monotonic() - t0 < 3:
        got += len(r.read1(65536))
    s.close()
    assert got > 16000, f"the live stream brought {got} bytes in 3 s"
    print(f"live: {got} bytes in 3 s")

    r, body = request(c, "POST", "/api/logout", "", session)
    assert r.status == 200, (r.status, body)
    assert "secure" in r.getheader("Set-Cookie").lower()
    r, body = request(c, "GET", "/api/status", headers=session)
    assert r.status == 401, (r.status, body)
    print("logout: the session no longer opens the API")

    # Plain HTTP: to HTTPS.
    p = http.client.HTTPConnection("127.0.0.1", proxy.http, timeout=10)
    r, _ = request(p, "GET", "/api/status")
    assert r.status == 301 and r.getheader("Location").startswith("https://"), (r.status, r.getheader("Location"))

    # Straight to the logger from an address that is not the trusted proxy: X-Forwarded-For counts for nothing.
    port = int(run.url.rsplit(":", 1)[1].strip("/"))
    d = http.client.HTTPConnection("127.0.0.1", port, timeout=20, source_address=("127.0.0.1", 0))
    form, headers = login_form("wrong")
    r, _ = request(d, "POST", "/api/login", form, dict(headers, **{"X-Forwarded-For": "203.0.113.9"}))
    assert r.status == 401, r.status
    wait_for("the direct failed login in the event log",
             lambda: f'failed login of "{USER}" from 127.0.0.1' in run.log(), timeout=5)
    assert "203.0.113.9" not in run.log()
    print("direct: a forged X-Forwarded-For from 127.0.0.1 is logged as 127.0.0.1")


def main():
    bin_dir, example = sys.argv[1], sys.argv[2]
    if not NGINX:
        unavailable("nginx is not installed")
    if not shutil.which("openssl"):
        unavailable("openssl is not installed")
    with tempfile.TemporaryDirectory() as root:
        try:
            run = LoggerRun(bin_dir, root, {USER: PASSWORD}, web_extra="trusted_proxy=127.0.0.2\n")
        except Unavailable as e:
            unavailable(str(e))
        proxy = None
        try:
            run.start()
            port = int(run.url.rsplit(":", 1)[1].strip("/"))
            proxy = Nginx(root, example, port)
            try:
                check(run, proxy)
            except AssertionError:
                print("nginx's error log:\n" + proxy.error_log())
                raise
        finally:
            if proxy:
                proxy.stop()
            rc = run.stop()
        assert rc == 0, f"the logger ended with {rc}:\n{run.log()}"
    print("PASS")


if __name__ == "__main__":
    main()

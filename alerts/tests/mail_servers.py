"""Loopback servers for the mail tests. Run with /usr/bin/python3 (the interpreter that has aiosmtpd).

  smtp PORT DIR USER PASSWORD [CERT KEY]
      SMTP on 127.0.0.1:PORT. With CERT and KEY it offers STARTTLS, takes AUTH only after it and
      requires a login; without them it speaks plain text, offers AUTH LOGIN there and takes mail
      with or without a login. Each message goes to DIR/msgNNN.eml, X-Test-Auth/TLS/From/To lines
      first; each command line the client sends is appended to DIR/commands.log.
  https PORT DIR CERT KEY
      HTTPS on 127.0.0.1:PORT: appends each request line to DIR/requests.log and answers 403 when
      the query's key is "bad", 200 with a 1 MiB body when it is "big", for "moved" a 302 to
      /moved/<the same path> (answered there with 200), else 200 "OK".
      The User-Agent of each request goes to DIR/agents.log.
  parse FILE
      Prints a saved message as JSON: every header decoded (RFC 2047), the sender's display name and
      address, and the decoded body.

The servers create DIR/ready once they listen and run until SIGTERM.
"""
import json
import logging
import os
import signal
import ssl
import sys
import threading


def serve_until_term(outdir):
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    open(os.path.join(outdir, "ready"), "w").close()
    stop.wait()


def tls_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


def smtp(port, outdir, user, password, cert=None, key=None):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    lock = threading.Lock()
    count = [0]

    class CommandLog(logging.Handler):
        # aiosmtpd logs every command line at INFO as "%r >> %r" (peer, line).
        def emit(self, record):
            if isinstance(record.msg, str) and ">>" in record.msg and len(record.args) == 2:
                with lock, open(os.path.join(outdir, "commands.log"), "ab") as f:
                    f.write(bytes(record.args[1]) + b"\n")

    log = logging.getLogger("mail.log")
    log.setLevel(logging.INFO)
    log.propagate = False
    log.addHandler(CommandLog())

    class Saver:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                count[0] += 1
                n = count[0]
            auth = session.auth_data
            login = auth.login.decode() if isinstance(auth, LoginPassword) else str(auth)
            head = "X-Test-Auth: %s\nX-Test-TLS: %s\nX-Test-From: %s\nX-Test-To: %s\n" % (
                login, session.ssl is not None, envelope.mail_from, ",".join(envelope.rcpt_tos))
            with open(os.path.join(outdir, "msg%03d.eml" % n), "wb") as f:
                f.write(head.encode() + envelope.original_content)
            return "250 OK saved"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        # auth_data must be handed back, or session.auth_data stays None
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    if cert:
        controller = Controller(Saver(), hostname="127.0.0.1", port=port, tls_context=tls_context(cert, key),
                                require_starttls=True, auth_required=True, auth_require_tls=True,
                                authenticator=authenticator)
    else:
        controller = Controller(Saver(), hostname="127.0.0.1", port=port, auth_required=False,
                                auth_require_tls=False, authenticator=authenticator)
    controller.start()
    try:
        serve_until_term(outdir)
    finally:
        controller.stop()


def https(port, outdir, cert, key):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    from urllib.parse import parse_qs, urlsplit

    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with lock:
                with open(os.path.join(outdir, "requests.log"), "a") as f:
                    f.write(self.requestline + "\n")
                with open(os.path.join(outdir, "agents.log"), "a") as f:
                    f.write(self.headers.get("User-Agent", "") + "\n")
            key = parse_qs(urlsplit(self.path).query).get("key", [""])[0]
            status, body = (403, b"Forbidden") if key == "bad" else (200, b"OK")
            if key == "big":
                body = b"x" * (1 << 20)
            moved = key == "moved" and not self.path.startswith("/moved/")
            self.send_response(302 if moved else status)
            if moved:
                self.send_header("Location", "/moved" + self.path)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass  # the client stopped reading

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.socket = tls_context(cert, key).wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    try:
        serve_until_term(outdir)
    finally:
        server.shutdown()


def parse(path):
    import email
    import email.policy

    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    sender = msg["From"].addresses[0] if msg["From"] and msg["From"].addresses else None
    print(json.dumps({
        "headers": [[name, str(value)] for name, value in msg.items()],
        "fromName": sender.display_name if sender else "",
        "fromAddress": sender.addr_spec if sender else "",
        "contentType": msg.get_content_type(),
        "charset": msg.get_content_charset(),
        "body": msg.get_content(),
        "defects": [str(d) for d in msg.defects],
    }))


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "smtp":
        smtp(int(args[0]), *args[1:])
    elif mode == "https":
        https(int(args[0]), *args[1:])
    elif mode == "parse":
        parse(args[0])
    else:
        sys.exit("unknown mode " + mode)

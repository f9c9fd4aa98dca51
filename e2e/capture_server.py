"""A local SMTP server that keeps every message it accepts.

Built on aiosmtpd. It listens on 127.0.0.1, requires AUTH (PLAIN or LOGIN) for
one account, also XOAUTH2 and OAUTHBEARER with one access token when given
one, and speaks one of three modes: plain (AUTH allowed without TLS),
starttls (STARTTLS offered and required before AUTH), or tls (TLS from the
first byte). Each accepted message is stored in the spool folder as
NNNN.eml (the raw message) and NNNN.json (envelope sender, recipients).

Used by the end-to-end tests (as a library) and by the demo (as a command):

    /usr/bin/python3 e2e/capture_server.py --spool DIR --port-file FILE \
        [--mode plain|starttls|tls --cert C --key K] [--user U --password P]
"""

import argparse
import base64
import binascii
import json
import logging
import os
import signal
import socket
import ssl
import sys
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword


# aiosmtpd warns about AUTH without TLS, which the plain mode allows on purpose
# (larkpost only sends credentials unencrypted to localhost).
warnings.filterwarnings("ignore", module="aiosmtpd")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)


class SpoolHandler:
    """Stores messages; refuses the recipients it is told to refuse."""

    def __init__(self, spool, reject_rcpt=()):
        self.spool = spool
        self.reject_rcpt = set(reject_rcpt)
        self.lock = threading.Lock()
        os.makedirs(spool, exist_ok=True)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject_rcpt:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            n = len([f for f in os.listdir(self.spool) if f.endswith(".eml")]) + 1
            base = os.path.join(self.spool, "%04d" % n)
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(base + ".json", "w") as f:
                json.dump({"mail_from": envelope.mail_from,
                           "rcpt_tos": envelope.rcpt_tos,
                           "mail_options": envelope.mail_options,
                           "authenticated": bool(session.authenticated),
                           "mechanism": (session.auth_data or {}).get("mechanism", "PLAIN/LOGIN")
                           if isinstance(session.auth_data, (dict, type(None))) else "PLAIN/LOGIN"},
                          f)
        return "250 2.0.0 Message accepted"


class TokenSpoolHandler(SpoolHandler):
    """A spool that also takes XOAUTH2 and OAUTHBEARER for one account with one
    access token. Another token is refused as hosted servers refuse it: a 334
    with a JSON status, the client's answer, then 535."""

    def __init__(self, spool, user, token, reject_rcpt=()):
        super().__init__(spool, reject_rcpt)
        self.user = user
        self.token = token

    async def _token_auth(self, server, args, mechanism, parse):
        if len(args) == 2:
            try:
                data = base64.b64decode(args[1], validate=True)
            except binascii.Error:
                return AuthResult(success=False, handled=False)
        else:  # the initial response was too long for the AUTH line
            data = await server.challenge_auth("")
            if data is MISSING:
                return AuthResult(success=False, handled=True)
        fields = parse(data.decode("utf-8", "replace"))
        if fields == (self.user, self.token):
            return AuthResult(success=True, auth_data={"mechanism": mechanism})
        answer = await server.challenge_auth(json.dumps({"status": "401", "schemes": "bearer"}))
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        def parse(text):  # user=U ^A auth=Bearer T ^A ^A
            parts = dict(p.split("=", 1) for p in text.split("\x01") if "=" in p)
            return parts.get("user"), parts.get("auth", "").removeprefix("Bearer ")
        return await self._token_auth(server, args, "XOAUTH2", parse)

    async def auth_OAUTHBEARER(self, server, args):
        def parse(text):  # n,a=U, ^A host=H ^A port=P ^A auth=Bearer T ^A ^A
            header, _, rest = text.partition("\x01")
            user = header.split(",")[1].removeprefix("a=").replace("=2C", ",").replace("=3D", "=")
            parts = dict(p.split("=", 1) for p in rest.split("\x01") if "=" in p)
            return user, parts.get("auth", "").removeprefix("Bearer ")
        return await self._token_auth(server, args, "OAUTHBEARER", parse)


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        return AuthResult(success=ok, handled=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class CaptureServer:
    """Starts on a free port of 127.0.0.1; stop() ends it."""

    def __init__(self, spool, mode="plain", cert=None, key=None, user="larkpost",
                 password="secret", reject_rcpt=(), token=None):
        self.spool = spool
        self.mode = mode
        if token is None:
            self.handler = SpoolHandler(spool, reject_rcpt)
        else:
            self.handler = TokenSpoolHandler(spool, user, token, reject_rcpt)
        # aiosmtpd counts only STARTTLS as encryption, so the implicit-TLS
        # mode must not demand it again for AUTH.
        kwargs = dict(authenticator=Authenticator(user, password), auth_required=True,
                      auth_require_tls=(mode == "starttls"))
        if mode == "starttls":
            kwargs.update(tls_context=server_context(cert, key), require_starttls=True)
        elif mode == "tls":
            kwargs.update(ssl_context=server_context(cert, key))
        last = None
        for _ in range(20):
            self.port = free_port()
            self.controller = Controller(self.handler, hostname="127.0.0.1", port=self.port,
                                         **kwargs)
            try:
                self.controller.start()
                return
            except Exception as e:  # the port was taken in between: try another
                last = e
                time.sleep(0.05)
        raise RuntimeError("cannot start the SMTP server: %s" % last)

    def stop(self):
        self.controller.stop()

    def messages(self):
        """[(envelope dict, raw bytes)] in arrival order."""
        out = []
        for name in sorted(os.listdir(self.spool)):
            if name.endswith(".eml"):
                base = os.path.join(self.spool, name[:-4])
                with open(base + ".json") as f, open(base + ".eml", "rb") as g:
                    out.append((json.load(f), g.read()))
        return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--spool", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--mode", default="plain", choices=["plain", "starttls", "tls"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="larkpost")
    p.add_argument("--password", default="secret")
    a = p.parse_args()
    server = CaptureServer(a.spool, a.mode, a.cert, a.key, a.user, a.password)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.port)
    os.replace(tmp, a.port_file)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

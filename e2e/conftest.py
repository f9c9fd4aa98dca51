"""Fixtures for the end-to-end tests: test certificates, a capture server, a
source folder, and a way to run larkpost with a configuration."""

import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from capture_server import CaptureServer  # noqa: E402

USER = "larkpost"
PASSWORD = "s3cret-pass"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """A test CA, a server certificate it signed for localhost/127.0.0.1/::1,
    and a self-signed certificate nobody trusts."""
    d = tmp_path_factory.mktemp("certs")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=larkpost test CA",
             cwd=d)
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "self.key", "-out", "self.pem", "-days", "2", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost", cwd=d)
    return {name: str(d / name) for name in
            ["ca.pem", "server.pem", "server.key", "self.pem", "self.key"]}


@pytest.fixture
def smtp_server(tmp_path, certs):
    """Starts capture servers on demand; stops them after the test."""
    started = []

    def start(mode="plain", cert="server", reject_rcpt=(), token=None):
        s = CaptureServer(str(tmp_path / ("spool%d" % len(started))), mode,
                          certs[cert + ".pem"], certs[cert + ".key"], USER, PASSWORD,
                          reject_rcpt, token)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def binary():
    return os.environ.get("LARKPOST_BINARY", "build/larkpost")


class Larkpost:
    """Writes a configuration into a folder and runs the binary with it."""

    def __init__(self, folder, ca_file):
        self.folder = folder
        self.ca_file = ca_file

    def run(self, config, *flags, tz="UTC0"):
        path = self.folder / "config.json"
        path.write_text(json.dumps(config))
        path.chmod(0o600)  # it holds the password: readable by its owner alone
        # The record of accepted files stays in the test's folder.
        env = dict(os.environ, TZ=tz, SSL_CERT_FILE=self.ca_file,
                   STATE_DIRECTORY=str(self.folder / "state"))
        return subprocess.run([binary(), "-config", str(path), *flags], env=env,
                              capture_output=True, timeout=120)


@pytest.fixture
def larkpost(tmp_path, certs):
    return Larkpost(tmp_path, certs["ca.pem"])

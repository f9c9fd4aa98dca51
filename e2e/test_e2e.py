"""larkpost end to end: the built binary, a real SMTP server, real folders."""

import email
import email.policy
import json
import os
import re
import subprocess
import time

import pytest

from conftest import PASSWORD, USER

BODY = "Guten Tag,\n.a line that starts with a dot\nzwei Dateien anbei \u2713\n"
FILES = {
    "export_a.csv": b"id;name\r\n1;\xc3\xa9t\xc3\xa9\r\n",
    "export_b.png": bytes(range(256)) * 40 + b"\x00tail",
    "export_c": b"",
    "notes.txt": b"not matched\n",
}


def config(server, source, host="localhost", **files):
    mode = server.mode
    rules = {"source": str(source), "source_regex": "^export_"}
    rules.update(files)
    return {
        "smtp": {"host": host, "port": server.port, "ssl": mode == "tls",
                 "tls": mode == "starttls", "username": USER, "password": PASSWORD},
        "mail": {"from": "robot@example.org", "to": ["ops@example.org", "audit@example.org"],
                 "copy": ["lead@example.org"], "blind_copy": ["archive@example.org"],
                 "subject": "Nightly export \u2713", "body": BODY},
        "files": rules,
    }


@pytest.fixture
def outbox(tmp_path):
    source = tmp_path / "outbox"
    source.mkdir()
    for name, data in FILES.items():
        (source / name).write_bytes(data)
    (source / "export_folder").mkdir()  # a folder is never attached
    return source


def listing(folder):
    return sorted(os.listdir(folder))


# Names that need encoding in the message: non-ASCII, a tab, bytes that are
# not UTF-8, and one too long for a header line. Sent only by the delivery
# test, as (name bytes, media type, content).
ODD_FILES = [
    ("export_d caf\u00e9 \u5831\u544a.pdf".encode(), "application/pdf", b"%PDF-1.4\n" * 7),
    (b"export_e\ttab.txt", "text/plain", b"x" * 57),
    (("export_f" + " long name" * 19 + ".xlsx").encode(),
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", b"PK\x03\x04" * 15),
    (b"export_g bad\xff\xfe.csv", "text/csv", b"a;b\n"),
]
MESSAGE_ID = re.compile(r"<[0-9a-f]{32}@example\.org>")


def filename_bytes(compat_part):
    """The attachment's file name exactly as its parameter carries it."""
    value = compat_part.get_param("filename", header="content-disposition")
    if isinstance(value, tuple):  # RFC 2231: (charset, language, bytes as latin-1)
        return value[2].encode("latin-1")
    return value.encode()


@pytest.mark.parametrize("mode", ["plain", "starttls", "tls"])
def test_delivers_the_message_in_every_mode(mode, smtp_server, larkpost, outbox):
    for name, _, data in ODD_FILES:
        with open(os.path.join(os.fsencode(outbox), name), "wb") as f:
            f.write(data)
    server = smtp_server(mode)
    run = larkpost.run(config(server, outbox, delete_source_files=True), "-debug")
    assert run.returncode == 0, run.stdout.decode(errors="replace")
    assert PASSWORD.encode() not in run.stdout

    [(envelope, raw)] = server.messages()
    assert envelope["mail_from"] == "robot@example.org"
    assert envelope["rcpt_tos"] == ["ops@example.org", "audit@example.org", "lead@example.org",
                                    "archive@example.org"]
    assert envelope["authenticated"]

    # Read as a recipient's mail reader reads it.
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    compat = email.message_from_bytes(raw, policy=email.policy.compat32)
    assert msg.defects == []
    for name in ("Date", "Message-ID", "Subject", "From", "To", "Cc"):
        assert msg[name].defects == (), name
    assert [a.addr_spec for a in msg["From"].addresses] == ["robot@example.org"]
    assert [a.addr_spec for a in msg["To"].addresses] == ["ops@example.org", "audit@example.org"]
    assert [a.addr_spec for a in msg["Cc"].addresses] == ["lead@example.org"]
    assert msg["Bcc"] is None and b"archive@example.org" not in raw
    assert msg["Subject"] == "Nightly export \u2713"
    assert MESSAGE_ID.fullmatch(msg["Message-ID"])
    head = raw.split(b"\r\n\r\n", 1)[0]
    assert b"\r\nTo: ops@example.org, audit@example.org\r\n" in head
    assert max(head) < 0x80
    assert max(len(line) for line in raw.split(b"\r\n")) <= 998
    assert msg.get_content_type() == "multipart/mixed"

    parts = list(msg.iter_parts())
    compat_parts = compat.get_payload()
    for part in parts:
        assert part.defects == []
    assert parts[0].get_content_type() == "text/plain"
    assert parts[0].get_content().replace("\r\n", "\n") == BODY
    attachments = [(filename_bytes(c), p.get_content_type(), p.get_payload(decode=True),
                    [v for k, v in c.get_params()[1:] if k == "charset"])
                   for p, c in zip(parts[1:], compat_parts[1:])]
    want = [(b"export_a.csv", "text/csv", FILES["export_a.csv"]),
            (b"export_b.png", "image/png", FILES["export_b.png"]),
            (b"export_c", "application/octet-stream", b"")]
    want = sorted(want + [(n, t, d) for n, t, d in ODD_FILES])  # attached in name order
    assert attachments == [(n, t, d, ["utf-8"] if t.startswith("text/") else [])
                           for n, t, d in want]
    for part, (name, _, _) in zip(parts[1:], want):
        try:
            assert part.get_filename() == name.decode()
        except UnicodeDecodeError:  # readers show replacement characters
            assert part.get_filename() == name.decode(errors="replace")

    # The acceptance, at debug level: the Message-ID, the attachments and the
    # size, which is the length of the message the server received.
    accepted = re.search(rb"\]\[debug\] smtp\.SendMail: Message (<[^>]+>) with 7 attachments "
                         rb"\((\d+) bytes\) accepted: 250 2\.0\.0 Message accepted\n", run.stdout)
    assert accepted, run.stdout.decode(errors="replace")
    assert accepted.group(1).decode() == msg["Message-ID"]
    assert int(accepted.group(2)) == len(raw)
    # Sent files are deleted; the rest stays.
    assert listing(outbox) == ["export_folder", "notes.txt"]


SENT = ["export_a.csv", "export_b.png", "export_c"]


def refill(outbox):
    for f in outbox.iterdir():
        if f.is_file():
            f.unlink()
    for name, data in FILES.items():
        (outbox / name).write_bytes(data)


@pytest.mark.parametrize("rule", ["rename", "move", "move and rename"])
def test_post_processing_rules(rule, smtp_server, larkpost, tmp_path, outbox):
    server = smtp_server("plain")
    sent = tmp_path / "sent"
    rules = {
        "rename": dict(rename_source_files=True, rename="{orig_filename}.sent{orig_fileext}"),
        "move": dict(move_source_files=True, destination=str(sent / "flat")),
        "move and rename": dict(move_source_files=True, rename_source_files=True,
                                destination=str(sent / "{year}" / "{month}"),
                                rename="{orig_filename}_{year}{month}{day}{orig_fileext}"),
    }[rule]
    before = time.gmtime()
    run = larkpost.run(config(server, outbox, **rules))
    after = time.gmtime()
    assert run.returncode == 0, run.stdout.decode()
    if rule == "rename":
        # The new names stay in the outbox, where "^export_" matches them:
        # said once, since every later run would mail them again.
        lines = run.stdout.decode().splitlines()
        assert len(lines) == 1 and "][warning] Handled files stay in the source folder" in lines[0] \
            and '"export_a.csv" becomes "export_a.sent.csv"' in lines[0], run.stdout.decode()
    else:
        assert run.stdout == b""  # a successful run without -debug is silent
    assert len(server.messages()) == 1

    if rule == "rename":
        where, names = outbox, ["export_a.sent.csv", "export_b.sent.png", "export_c.sent"]
    elif rule == "move":
        where, names = sent / "flat", SENT
    else:
        # The date is read once, after the send: it is one of the two readings.
        t = before if (sent / time.strftime("%Y/%m", before)).exists() else after
        where = sent / time.strftime("%Y", t) / time.strftime("%m", t)
        stamp = time.strftime("%Y%m%d", t)
        names = ["export_a_%s.csv" % stamp, "export_b_%s.png" % stamp, "export_c_%s" % stamp]
        assert where.stat().st_mode & 0o777 == 0o750 & ~current_umask()
    for new, old in zip(names, SENT):
        assert (where / new).read_bytes() == FILES[old], new
    assert not any((outbox / old).exists() for old in SENT)
    assert (outbox / "notes.txt").exists()


def current_umask():
    old = os.umask(0)
    os.umask(old)
    return old


@pytest.mark.parametrize("failure", ["wrong password", "refused recipient"])
def test_a_failed_send_leaves_every_file_in_place(failure, smtp_server, larkpost, outbox):
    server = smtp_server("starttls", reject_rcpt=["lead@example.org"]
                         if failure == "refused recipient" else ())
    cfg = config(server, outbox, delete_source_files=True)
    if failure == "wrong password":
        cfg["smtp"]["password"] = "not-the-password"
    run = larkpost.run(cfg)
    assert run.returncode == 1
    assert b"Failed to send mail: SMTP error (during " in run.stdout
    assert b"not-the-password" not in run.stdout
    assert server.messages() == []
    assert listing(outbox) == sorted(list(FILES) + ["export_folder"])
    for name, data in FILES.items():
        assert (outbox / name).read_bytes() == data


def test_certificates_are_verified_unless_told_otherwise(smtp_server, larkpost, outbox):
    server = smtp_server("tls", cert="self")  # self-signed: not trusted
    run = larkpost.run(config(server, outbox, delete_source_files=True))
    assert run.returncode == 1
    assert b"Failed to send mail: TLS dial error: " in run.stdout
    assert server.messages() == []
    assert "export_a.csv" in listing(outbox)

    cfg = config(server, outbox, delete_source_files=True)
    cfg["smtp"]["insecure_skip_verify"] = True
    run = larkpost.run(cfg)
    assert run.returncode == 0, run.stdout.decode()
    assert len(server.messages()) == 1
    assert listing(outbox) == ["export_folder", "notes.txt"]


def test_the_password_comes_from_a_file_of_its_own(smtp_server, larkpost, tmp_path, outbox):
    """As systemd's LoadCredential= provides it: one line, readable by its owner."""
    server = smtp_server("starttls")
    secret = tmp_path / "smtp-password"
    secret.write_bytes(PASSWORD.encode() + b"\r\n")
    secret.chmod(0o400)
    cfg = config(server, outbox, delete_source_files=True)
    del cfg["smtp"]["password"]
    cfg["smtp"]["password_file"] = str(secret)
    run = larkpost.run(cfg, "-debug")
    assert run.returncode == 0, run.stdout.decode()
    assert b"][warning]" not in run.stdout
    assert PASSWORD.encode() not in run.stdout
    [(envelope, _)] = server.messages()
    assert envelope["authenticated"]
    assert listing(outbox) == ["export_folder", "notes.txt"]

    # Given both ways, nothing is sent.
    refill(outbox)
    cfg["smtp"]["password"] = PASSWORD
    run = larkpost.run(cfg)
    assert run.returncode == 1
    assert run.stdout.endswith(b"][error] Could not decode configuration: smtp.password and "
                               b"smtp.password_file are both set\n")
    assert len(server.messages()) == 1


TOKEN = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.e2e-access-token"


@pytest.mark.parametrize("mode", ["plain", "starttls", "tls"])
@pytest.mark.parametrize("mechanism", [None, "XOAUTH2"])
def test_an_access_token_logs_in(mode, mechanism, smtp_server, larkpost, tmp_path, outbox):
    """From a token file; OAUTHBEARER unless XOAUTH2 is set, as the server offers both."""
    server = smtp_server(mode, token=TOKEN)
    token = tmp_path / "token"
    token.write_text(TOKEN + "\n")
    token.chmod(0o600)
    cfg = config(server, outbox, delete_source_files=True)
    del cfg["smtp"]["password"]
    cfg["smtp"]["oauth2"] = {"token_file": str(token)}
    if mechanism:
        cfg["smtp"]["oauth2"]["mechanism"] = mechanism
    run = larkpost.run(cfg, "-debug")
    assert run.returncode == 0, run.stdout.decode()
    [(envelope, _)] = server.messages()
    assert envelope["authenticated"]
    assert envelope["mechanism"] == (mechanism or "OAUTHBEARER")
    assert TOKEN.encode() not in run.stdout
    assert listing(outbox) == ["export_folder", "notes.txt"]


def test_a_refused_token_sends_nothing_and_keeps_the_files(smtp_server, larkpost, tmp_path,
                                                           outbox):
    server = smtp_server("starttls", token=TOKEN)
    token = tmp_path / "token"
    token.write_text("expired-" + TOKEN + "\n")
    token.chmod(0o600)
    cfg = config(server, outbox, delete_source_files=True)
    del cfg["smtp"]["password"]
    cfg["smtp"]["oauth2"] = {"token_file": str(token), "mechanism": "xoauth2"}
    run = larkpost.run(cfg, "-debug")
    assert run.returncode == 1
    assert run.stdout.endswith(b"][error] Failed to send mail: SMTP error (during auth): 535 5.7.8 "
                               b"Authentication credentials invalid (token refused: status 401)\n")
    assert TOKEN.encode() not in run.stdout
    assert server.messages() == []
    assert "export_a.csv" in listing(outbox)


@pytest.fixture
def token_endpoint(tmp_path, certs):
    """Starts the scripted HTTPS token endpoint of the unit tests with the given
    answers; yields (url, record file); kills it after the test."""
    started = []

    def start(*responses):
        folder = tmp_path / ("endpoint%d" % len(started))
        folder.mkdir()
        (folder / "responses.json").write_text(json.dumps(list(responses)))
        script = os.path.join(os.path.dirname(__file__), "..", "src", "testing",
                              "token_endpoint.py")
        proc = subprocess.Popen(["/usr/bin/python3", script, certs["server.pem"],
                                 certs["server.key"], str(folder / "responses.json"),
                                 str(folder / "record.jsonl")],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started.append(proc)
        port = int(proc.stdout.readline())
        return "https://localhost:%d/token" % port, folder / "record.jsonl"

    yield start
    for proc in started:
        proc.kill()
        proc.wait()


def test_the_token_request_logs_in_and_keeps_the_rotated_token_behind_a_link(
        smtp_server, token_endpoint, larkpost, tmp_path, outbox):
    """The token requested from an HTTPS endpoint (libcurl, loaded for it)
    logs in; the rotated refresh token goes to the file a link leads to."""
    server = smtp_server("starttls", token=TOKEN)
    url, record = token_endpoint({"body": json.dumps({
        "access_token": TOKEN, "token_type": "Bearer", "refresh_token": "refresh-2"})})
    store = tmp_path / "store"
    store.mkdir()
    (store / "refresh-token").write_text("refresh-1\n")
    (store / "refresh-token").chmod(0o600)
    link = tmp_path / "refresh-token"
    link.symlink_to(store / "refresh-token")
    cfg = config(server, outbox, delete_source_files=True)
    del cfg["smtp"]["password"]
    cfg["smtp"]["timeout"] = 10
    cfg["smtp"]["oauth2"] = {"token_url": url, "client_id": "e2e-client",
                             "refresh_token_file": str(link)}
    run = larkpost.run(cfg, "-debug")
    assert run.returncode == 0, run.stdout.decode()
    [(envelope, _)] = server.messages()
    assert envelope["mechanism"] == "OAUTHBEARER"
    [request] = [json.loads(line) for line in record.read_text().splitlines()]
    assert request["body"] == ("grant_type=refresh_token&refresh_token=refresh-1"
                               "&client_id=e2e-client")
    assert link.is_symlink()
    assert (store / "refresh-token").read_text() == "refresh-2\n"
    assert (store / "refresh-token").stat().st_mode & 0o777 == 0o600
    assert sorted(os.listdir(store)) == ["refresh-token"]
    for secret in (TOKEN, "refresh-1", "refresh-2"):
        assert secret.encode() not in run.stdout

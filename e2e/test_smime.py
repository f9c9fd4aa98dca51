"""larkpost end to end with mail.smime: the built binary, aiosmtpd, and the
messages read back by `openssl cms` and gpgsm into the original files."""

import email
import email.policy
import os
import subprocess
import sys

import pytest

from test_e2e import FILES, config

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "src", "testing"))
import read_smime  # noqa: E402

SENT = {name: data for name, data in FILES.items() if name.startswith("export_")}


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def smime_certs(tmp_path_factory):
    """A CA, Alice (RSA 2048) and Bob (EC P-256) as recipients, and the
    sender's signing certificate (EC P-256), all made now."""
    d = tmp_path_factory.mktemp("smime")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=larkpost e2e SMIME CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    people = [("alice", "rsa:2048", "keyEncipherment", "ops@example.org"),
              ("bob", "ec", "keyAgreement", "audit@example.org"),
              ("lead", "ec", "keyAgreement", "lead@example.org"),
              ("archive", "ec", "keyAgreement", "archive@example.org"),
              ("robot", "ec", "nonRepudiation", "robot@example.org")]
    for name, key, usage, address in people:
        curve = ["-pkeyopt", "ec_paramgen_curve:P-256"] if key == "ec" else []
        _openssl("req", "-newkey", key, *curve, "-nodes", "-keyout", name + ".key",
                 "-out", name + ".csr", "-subj", "/CN=" + name.capitalize(), cwd=d)
        (d / (name + ".cnf")).write_text(
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,%s\n"
            "extendedKeyUsage=emailProtection\n"
            "subjectAltName=email:%s\n" % (usage, address))
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                 "-extfile", name + ".cnf", cwd=d)
        os.chmod(d / (name + ".key"), 0o600)
    return {name: (str(d / (name + ".pem")), str(d / (name + ".key")))
            for name, *_ in people} | {"ca": (str(d / "ca.pem"), None)}


@pytest.fixture(scope="module")
def gnupghome(tmp_path_factory, smime_certs):
    home = str(tmp_path_factory.mktemp("gnupg") / "home")
    read_smime.setup_gnupghome(home, smime_certs["ca"][0], [smime_certs["alice"]])
    yield home
    read_smime.stop_gnupghome(home)


def smime_config(server, source, certs, cipher="aes-256-cbc", **files):
    c = config(server, source, **files)
    c["mail"]["smime"] = {
        "encrypt_to": [certs[n][0] for n in ("alice", "bob", "lead", "archive")],
        "sign_certificate": certs["robot"][0], "sign_key_file": certs["robot"][1],
        "cipher": cipher}
    return c


@pytest.fixture
def outbox(tmp_path):
    source = tmp_path / "outbox"
    source.mkdir()
    for name, data in FILES.items():
        (source / name).write_bytes(data)
    return source


def read_back(raw, tool, certs, who, gnupghome):
    cert, key = certs[who]
    got = read_smime.read(raw, tool, {"ca": certs["ca"][0], "recip": cert, "key": key,
                                      "gnupghome": gnupghome})
    assert got["error"] is None, got["error"]
    return got


def attachments_of(got):
    return {a["filename"]: bytes.fromhex(a["payload"]) for a in got["inner"]["attachments"]}


@pytest.mark.parametrize("cipher", ["aes-256-cbc", "aes-256-gcm"])
def test_a_signed_and_encrypted_message_reads_back_with_both_tools(
        cipher, smtp_server, larkpost, outbox, smime_certs, gnupghome):
    server = smtp_server("starttls")
    run = larkpost.run(smime_config(server, outbox, smime_certs, cipher,
                                    delete_source_files=True), "-debug")
    assert run.returncode == 0, run.stdout.decode(errors="replace")
    [(envelope, raw)] = server.messages()
    assert "SIZE=%d" % len(raw) in envelope["mail_options"]

    # Outside: the fields that route and describe the message; the subject
    # is not encrypted.
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert msg.defects == []
    assert msg["Subject"] == "Nightly export \u2713"
    assert [a.addr_spec for a in msg["To"].addresses] == ["ops@example.org", "audit@example.org"]
    assert msg["Bcc"] is None and b"archive@example.org" not in raw
    assert msg.get_content_type() == "application/pkcs7-mime"
    assert msg.get_filename() == "smime.p7m"
    assert b"Nightly export" not in raw.split(b"\r\n\r\n", 1)[1]

    # gpgsm reads RSA recipients only, and not AES-GCM (Debian 12's 2.2.40).
    readers = [("openssl", "alice"), ("openssl", "bob"), ("openssl", "archive")]
    if cipher == "aes-256-cbc":
        readers.append(("gpgsm", "alice"))
    for tool, who in readers:
        got = read_back(raw, tool, smime_certs, who, gnupghome)
        assert got["smime_type"] == ("authEnveloped-data" if cipher == "aes-256-gcm"
                                     else "enveloped-data")
        assert got["signed"] and got["verified"], (tool, who)
        assert "Robot" in got["signer"]
        assert got["inner"]["defects"] == []
        assert got["inner"]["body"].replace("\r\n", "\n").startswith("Guten Tag,")
        assert attachments_of(got) == SENT, (tool, who)
    assert sorted(os.listdir(outbox)) == ["notes.txt"]


def test_split_messages_each_decrypt_on_their_own(smtp_server, larkpost, outbox, tmp_path,
                                                  smime_certs):
    big = {"export_x%d.bin" % i: os.urandom(9000) for i in range(3)}
    for name, data in big.items():
        (outbox / name).write_bytes(data)
    server = smtp_server("plain")
    c = smime_config(server, outbox, smime_certs, move_source_files=True,
                     destination=str(tmp_path / "sent"))
    limit = 30000
    c["mail"]["max_message_size"] = limit
    run = larkpost.run(c, "-debug")
    assert run.returncode == 0, run.stdout.decode(errors="replace")
    messages = server.messages()
    assert len(messages) >= 3
    received = {}
    for k, (envelope, raw) in enumerate(messages, 1):
        assert "SIZE=%d" % len(raw) in envelope["mail_options"]
        assert len(raw) <= limit
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        assert msg["Subject"] == "Nightly export \u2713 (%d/%d)" % (k, len(messages))
        got = read_back(raw, "openssl", smime_certs, "bob", None)
        assert got["verified"]
        received.update(attachments_of(got))
    assert received == SENT | big
    assert sorted(os.listdir(outbox)) == ["notes.txt"]


def test_a_recipient_without_a_certificate_stops_before_anything_is_sent(
        smtp_server, larkpost, outbox, smime_certs):
    server = smtp_server("plain")
    c = smime_config(server, outbox, smime_certs, delete_source_files=True)
    c["mail"]["copy"].append("Carol <carol@example.org>")
    run = larkpost.run(c)
    assert run.returncode == 1
    assert b'no certificate names the recipient "carol@example.org" (mail.copy[1])' in run.stdout
    assert server.messages() == []
    assert sorted(os.listdir(outbox)) == sorted(FILES)


def test_dry_run_and_check_tell_how_the_messages_are_protected(smtp_server, larkpost, outbox,
                                                               smime_certs):
    server = smtp_server("plain")
    c = smime_config(server, outbox, smime_certs)
    dry = larkpost.run(c, "-dry-run")
    assert dry.returncode == 0, dry.stdout.decode(errors="replace")
    assert (b'The messages would be encrypted to 4 certificates (aes-256-cbc) and signed as '
            b'"CN=Robot"') in dry.stdout
    check = larkpost.run(c, "-check")
    assert check.returncode == 0, check.stdout.decode(errors="replace")
    for name in ("Alice", "Bob", "Lead", "Archive"):
        assert ('S/MIME recipient certificate "CN=%s"' % name).encode() in check.stdout
    assert b'S/MIME signing certificate "CN=Robot"' in check.stdout
    assert server.messages() == []

"""Reads an S/MIME message back with an implementation other than larkpost's:
OpenSSL's command line (`openssl cms`) or GnuPG's gpgsm, then parses what is
inside with Python's email package (policy=default), as a mail reader would.

As a command, prints one JSON object (see read()):

    /usr/bin/python3 read_smime.py --tool openssl --ca CA.pem \
        [--recip CERT.pem --key KEY.pem] MESSAGE.eml
    /usr/bin/python3 read_smime.py --tool gpgsm --gnupghome DIR MESSAGE.eml
    /usr/bin/python3 read_smime.py --setup-gnupghome DIR --ca CA.pem \
        [--identity CERT.pem KEY.pem]...
    /usr/bin/python3 read_smime.py --stop-gnupghome DIR

Used by src/smime/*_test.cc and by the end-to-end tests (as a module).
"""

import argparse
import email
import email.policy
import json
import os
import subprocess
import sys
import tempfile

# The passphrase of the PKCS#12 files made for gpgsm, and of its keys.
PASSPHRASE = "larkpost-test"


def _run(args, data=None, env=None, check=True):
    done = subprocess.run(args, input=data, capture_output=True, env=env, timeout=60)
    if check and done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (args[0], done.returncode,
                                                   done.stderr.decode(errors="replace")))
    return done


def _gpg_env(home):
    return dict(os.environ, GNUPGHOME=home, LC_ALL="C")


def setup_gnupghome(home, ca, identities=()):
    """A GnuPG home that trusts `ca` and holds the key of each (cert, key)
    identity. Debian 12's gpgsm imports keys only from PKCS#12 files with
    3DES and a SHA-1 MAC (it cannot read OpenSSL 3's default, and crashes
    on EC keys), so RSA identities only."""
    os.makedirs(home, mode=0o700, exist_ok=True)
    with open(os.path.join(home, "gpg-agent.conf"), "w") as f:
        f.write("allow-loopback-pinentry\n")
    with open(os.path.join(home, "gpgsm.conf"), "w") as f:
        f.write("disable-crl-checks\n")
    fpr = _run(["openssl", "x509", "-in", ca, "-noout", "-fingerprint", "-sha1"])
    with open(os.path.join(home, "trustlist.txt"), "w") as f:
        f.write("%s S relax\n" % fpr.stdout.decode().strip().split("=", 1)[1])
    env = _gpg_env(home)
    _run(["gpgsm", "--batch", "--import", ca], env=env)
    for cert, key in identities:
        p12 = os.path.join(home, os.path.basename(cert) + ".p12")
        _run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", p12,
              "-passout", "pass:" + PASSPHRASE, "-certpbe", "PBE-SHA1-3DES",
              "-keypbe", "PBE-SHA1-3DES", "-macalg", "sha1"])
        _run(["gpgsm", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0",
              "--import", p12], data=PASSPHRASE.encode(), env=env)


def stop_gnupghome(home):
    """Ends the agent that gpgsm started for `home`."""
    _run(["gpgconf", "--kill", "gpg-agent"], env=_gpg_env(home), check=False)


def _decrypt(der, tool, args, tmp):
    path = os.path.join(tmp, "p7m.der")
    with open(path, "wb") as f:
        f.write(der)
    if tool == "openssl":
        cmd = ["openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", path,
               "-inkey", args["key"]]
        if args.get("recip"):
            cmd += ["-recip", args["recip"]]
        return _run(cmd).stdout
    return _run(["gpgsm", "--batch", "--pinentry-mode", "loopback", "--passphrase-fd", "0",
                 "--decrypt", path], data=PASSPHRASE.encode(), env=_gpg_env(args["gnupghome"])).stdout


def _signed_parts(raw, boundary):
    """The signed content exactly as it stands between the first two
    delimiters (RFC 1847: the CR LF before a delimiter is the delimiter's),
    and the detached signature part's text."""
    body = raw.split(b"\r\n\r\n", 1)[1]
    delimiter = b"--" + boundary.encode()
    start = body.index(delimiter + b"\r\n") + len(delimiter) + 2
    end = body.index(b"\r\n" + delimiter, start)
    return body[start:end]


def _verify(content, signature, tool, args, tmp):
    content_path = os.path.join(tmp, "content.bin")
    sig_path = os.path.join(tmp, "sig.der")
    with open(content_path, "wb") as f:
        f.write(content)
    with open(sig_path, "wb") as f:
        f.write(signature)
    if tool == "openssl":
        done = _run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig_path,
                     "-content", content_path, "-CAfile", args["ca"], "-out", os.devnull,
                     "-purpose", "smimesign"], check=False)
        signer = _run(["openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER",
                       "-in", sig_path, "-content", content_path, "-signer",
                       os.path.join(tmp, "signer.pem"), "-out", os.devnull], check=False)
        subject = ""
        if signer.returncode == 0:
            subject = _run(["openssl", "x509", "-in", os.path.join(tmp, "signer.pem"), "-noout",
                            "-subject", "-nameopt", "RFC2253"]).stdout.decode().strip()
            subject = subject.split("=", 1)[1] if "=" in subject else subject
        return done.returncode == 0, subject
    done = _run(["gpgsm", "--batch", "--status-fd", "1", "--verify", sig_path, content_path],
                env=_gpg_env(args["gnupghome"]), check=False)
    status = done.stdout.decode(errors="replace")
    good = "[GNUPG:] GOODSIG" in status and "[GNUPG:] TRUST_FULLY" in status
    subject = ""
    for line in status.splitlines():
        if line.startswith("[GNUPG:] GOODSIG"):
            subject = line.split(" ", 3)[3]
    return done.returncode == 0 and good, subject


def _entity(raw):
    """What a reader shows of a MIME entity: its type, text and attachments."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = {"content_type": msg.get_content_type(), "defects": [type(d).__name__ for d in msg.defects],
           "body": None, "attachments": []}
    for part in msg.walk():
        if part.is_multipart():
            continue
        out["defects"] += [type(d).__name__ for d in part.defects]
        if part.get_filename() is None and part.get_content_maintype() == "text":
            out["body"] = part.get_content()
            continue
        out["attachments"].append({"filename": part.get_filename(),
                                   "content_type": part.get_content_type(),
                                   "payload": part.get_payload(decode=True).hex()})
    return out


def read(raw, tool, args):
    """Reads the message `raw` with `tool` ("openssl" or "gpgsm"):
    {"headers": {name: value} of the outer message, "defects": the email
    package's complaints about the outer message, "smime_type": of an
    encrypted one, "encrypted": bool, "signed": bool, "verified": bool,
    "signer": the signer's subject, "epilogue": of the signed entity,
    "inner": _entity() of what is inside, "error": text when the tool failed}."""
    outer = email.message_from_bytes(raw, policy=email.policy.default)
    out = {"headers": {k: str(v) for k, v in outer.items()},
           "defects": [type(d).__name__ for part in outer.walk() for d in part.defects],
           "encrypted": False, "signed": False,
           "verified": False, "signer": "", "smime_type": None, "error": None, "inner": None}
    with tempfile.TemporaryDirectory() as tmp:
        entity = raw
        try:
            if outer.get_content_type() == "application/pkcs7-mime":
                out["encrypted"] = True
                out["smime_type"] = outer.get_param("smime-type")
                entity = _decrypt(outer.get_payload(decode=True), tool, args, tmp)
            msg = email.message_from_bytes(entity, policy=email.policy.default)
            if msg.get_content_type() == "multipart/signed":
                out["signed"] = True
                out["epilogue"] = msg.epilogue
                content = _signed_parts(entity, msg.get_boundary())
                signature = msg.get_payload()[1].get_payload(decode=True)
                out["verified"], out["signer"] = _verify(content, signature, tool, args, tmp)
                entity = content
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            out["error"] = str(e)
            return out
    out["inner"] = _entity(entity)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", choices=["openssl", "gpgsm"])
    p.add_argument("--ca")
    p.add_argument("--recip")
    p.add_argument("--key")
    p.add_argument("--gnupghome")
    p.add_argument("--setup-gnupghome")
    p.add_argument("--stop-gnupghome")
    p.add_argument("--identity", nargs=2, action="append", default=[])
    p.add_argument("message", nargs="?")
    a = p.parse_args()
    if a.setup_gnupghome:
        setup_gnupghome(a.setup_gnupghome, a.ca, a.identity)
        return
    if a.stop_gnupghome:
        stop_gnupghome(a.stop_gnupghome)
        return
    with open(a.message, "rb") as f:
        raw = f.read()
    json.dump(read(raw, a.tool, {"ca": a.ca, "recip": a.recip, "key": a.key,
                                 "gnupghome": a.gnupghome}), sys.stdout)


if __name__ == "__main__":
    main()

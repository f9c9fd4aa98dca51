#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small inputs in each target's input layout (described at the
top of each target's source). Inputs that once made a target fail are kept
beside them under names beginning with "regression-"; this script leaves
those alone. Run it again after changing a layout: it rewrites its own seeds.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --------------------------------------------------------------------------
# config_fuzz: the bytes are the file.

def config_seeds():
    with open(os.path.join(HERE, "..", "examples", "config.json"), "rb") as f:
        write("config_fuzz", "example.json", f.read())
    write("config_fuzz", "mixed-case-duplicates-nulls.json",
          '{"SMTP": {"Host": "a", "HOST": "b", "port": 0, "Port": 65535, "ssl": null},'
          ' "smtp": {"TLS": true, "password": "s\\u00e9cret\\n"},'
          ' "mail": {"to": ["x", null, "y"], "To": null, "copy": [], "unknown": [{"deep": [1]}]},'
          ' "files": null, "send_without_files": true, "extra": {"a": {"b": {"c": {}}}}}')
    write("config_fuzz", "type-errors.json",
          '{"smtp": {"port": 70000, "ssl": "yes", "host": "h", "tls": 1},'
          ' "mail": {"to": "one", "copy": ["a", 5, {"x": 1}, ["y"]], "subject": ["s"]},'
          ' "files": {"source": "/s", "rename": -0, "destination": 1.5e3}}')
    write("config_fuzz", "password-wrong-kind.json",
          '{"smtp": {"username": "u", "password": 1234567890}}')
    write("config_fuzz", "oauth2-request.json",
          '{"smtp": {"username": "u", "OAuth2": {"token_url": "HTTPS://login.example.com/t",'
          ' "client_id": "id", "refresh_token_file": "/r", "scope": "a b", "mechanism": "xoauth2"}}}')
    write("config_fuzz", "oauth2-conflicts.json",
          '{"smtp": {"password": "p", "oauth2": {"token_file": "/t", "token_url": "http://x",'
          ' "mechanism": "PLAIN", "client_secret_file": ["/c"]}}}')
    write("config_fuzz", "smime.json",
          '{"mail": {"to": ["a@example.org"], "SMIME": {"encrypt_to": ["/a.pem", null, "/b.pem"],'
          ' "sign_certificate": "/s.pem", "sign_key_file": "/s.key", "cipher": "AES-256-GCM"}}}')
    write("config_fuzz", "smime-conflicts.json",
          '{"mail": {"smime": {"encrypt_to": [], "sign_key_file": "/k", "cipher": "des",'
          ' "encrypt_to": [["/x"], {"y": 1}, 2]}}}')
    write("config_fuzz", "two-documents.json", '{"smtp": {}}\n{broken')
    write("config_fuzz", "null-then-garbage.json", "null garbage")
    write("config_fuzz", "top-level-array.json", '[{"smtp": {}}]')
    write("config_fuzz", "trailing-comma.json", '{"smtp": {"host": "h",}}')
    write("config_fuzz", "comment.json", '{/* no */ "smtp": {}}')
    write("config_fuzz", "unclosed-string.json", '{"mail": {"subject": "never ends')
    write("config_fuzz", "raw-control-in-string.json", b'{"mail": {"body": "line\nbreak"}}')
    write("config_fuzz", "byte-order-mark.json", b'\xef\xbb\xbf{}')
    write("config_fuzz", "bad-escape-and-surrogate.json",
          '{"mail": {"subject": "\\ud800 half", "body": "\\q"}}')
    write("config_fuzz", "huge-number.json", '{"smtp": {"port": 1e400}}')
    write("config_fuzz", "message-size-bounds.json",
          '{"mail": {"max_message_size": 1099511627776, "Max_Message_Size": 1099511627777,'
          ' "max_message_size": null}}')
    write("config_fuzz", "missing-colon.json", '{"smtp": {"password" "hunter2-secret"}}')
    write("config_fuzz", "invalid-utf8.json", b'{"mail": {"subject": "\xc3\x28"}}')
    write("config_fuzz", "whitespace-only.json", " \t\r\n")
    write("config_fuzz", "line-breaks-and-nul.json",
          '{"smtp": {"username": "u\\u0000"}, "mail": {"to": ["a", "b", "c\\r\\nRCPT TO:<d>"],'
          ' "subject": "s\\nBcc: x"}, "files": {"source": "out\\u0000/../victim"}}')
    write("config_fuzz", "password-both-ways.json",
          '{"smtp": {"password": "p", "Password_File": "/run/credentials/x/pw"}}')
    write("config_fuzz", "helo-names.json",
          '{"smtp": {"helo_name": "mail.example.com", "HELO_NAME": "[IPv6:2001:db8::1]",'
          ' "helo_name": "", "helo_name": "bad name", "helo_name": "[192.0.2.1]"}}')
    write("config_fuzz", "compression.json",
          '{"files": {"compress": "zip", "COMPRESS": "Zip", "compress": "zip_per_message",'
          ' "archive_name": "exports_{year}{month}{day}_{part}of{parts}.ZIP",'
          ' "archive_name": "a/b.zip", "Archive_Name": "x\\u0001.zip", "archive_name": ".zi"}}')


# --------------------------------------------------------------------------
# smtp_fuzz: four option bytes, then the server's chunks separated by 0xFF
# (a chunk of the single byte 0xFE is a failing read, 0xFD a read whose wait
# expires).

PLAIN_LOCAL, STARTTLS, IMPLICIT_TLS, PLAIN_REMOTE = 0, 1, 2, 3
COMPOSE_PIECES, COMPOSE_FAILS, COMPOSE_EMPTY, COMPOSE_LARGE = 0, 1, 2, 3


PASSWORD, TOKEN, TOKEN_XOAUTH2, LONG_TOKEN = 0, 1, 2, 3


def options(mode=PLAIN_LOCAL, fail_starttls=False, password=0, compose=COMPOSE_PIECES,
            bad_sender=False, write_limit=0, to=1, cc=0, bcc=0, dial_fails=False,
            writes_time_out=False, credential=PASSWORD):
    b0 = mode | (4 if fail_starttls else 0) | password << 3 | compose << 5
    b0 |= 0x80 if bad_sender else 0
    b2 = to | cc << 2 | bcc << 4 | (0x40 if dial_fails else 0) | (0x80 if writes_time_out else 0)
    return bytes([b0, write_limit, b2, credential])


def script(*chunks):
    return b"\xff".join(c if isinstance(c, bytes) else c.encode() for c in chunks)


GREETING = "220 mx.example.com ESMTP ready\r\n"
EHLO_PLAIN = "250-mx.example.com greets localhost\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n"
EHLO_LOGIN = "250-mx.example.com\r\n250-SIZE 1000000\r\n250 AUTH LOGIN CRAM-MD5\r\n"
EHLO_STARTTLS = "250-mx.example.com\r\n250 STARTTLS\r\n"
ENVELOPE = ["250 2.1.0 sender ok\r\n", "250 2.1.5 rcpt ok\r\n"]
DATA_END = ["354 go ahead\r\n", "250 2.0.0 queued as 1234\r\n", "221 2.0.0 bye\r\n"]


def smtp_seeds():
    t = "smtp_fuzz"
    write(t, "plain-auth-plain.bin", options() + script(
        GREETING, EHLO_PLAIN, "235 2.7.0 accepted\r\n", *ENVELOPE, *DATA_END))
    write(t, "plain-auth-login.bin", options(password=1, to=2, cc=1, bcc=1) + script(
        GREETING, EHLO_LOGIN, "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n",
        "235 accepted\r\n", "250 ok\r\n", "250 ok\r\n", "251 forwarded\r\n", "250 ok\r\n",
        "250 ok\r\n",
        *DATA_END))
    write(t, "starttls.bin", options(mode=STARTTLS) + script(
        GREETING, EHLO_STARTTLS, "220 2.0.0 start TLS\r\n", EHLO_PLAIN, "235 ok\r\n",
        *ENVELOPE, *DATA_END))
    write(t, "starttls-handshake-fails.bin", options(mode=STARTTLS, fail_starttls=True) + script(
        GREETING, EHLO_STARTTLS, "220 go\r\n", EHLO_PLAIN, "235 ok\r\n"))
    write(t, "implicit-tls-large-message.bin", options(mode=IMPLICIT_TLS, compose=COMPOSE_LARGE)
          + script(GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, *DATA_END))
    # Replies cut anywhere, several in one chunk, multi-line with other codes.
    write(t, "multiline-and-split.bin", options(password=2) + script(
        "220-mx.example.com\r\n220-second line\r\n220 ", "last\r\n",
        "250-mx\r\n250-AUTH PLA", "IN LOGIN\r\n999 stray\r\n250 SIZE\n",
        "235 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
        "250-queued\r\n250 really\r\n221 bye\r\n"))
    write(t, "helo-fallback-no-mechanism.bin", options() + script(
        GREETING, "502 5.5.1 EHLO not implemented\r\n", "250 hello\r\n",
        "504 5.7.4 unrecognized authentication type\r\n", "501 cancelled\r\n", "221 bye\r\n"))
    write(t, "auth-refused-echoes-credentials.bin", options() + script(
        GREETING, EHLO_PLAIN,
        "535 5.7.8 bad credentials AHVzZXJAZXhhbXBsZS5jb20AVHIwdWI0ZG9yJjMtaG9yc2U="
        " Tr0ub4dor&3-horse\r\n", "501 ok\r\n", "221 bye\r\n"))
    # The same PLAIN response split over the lines of one reply, and replies
    # that forge a log line and send a terminal escape.
    write(t, "auth-refused-echoes-split-credentials.bin", options() + script(
        GREETING, EHLO_PLAIN,
        "535-5.7.8 bad credentials AHVzZXJAZXhhbXBsZS5j\r\n535-b20AVHIwdWI0ZG9yJjMt\r\n"
        "535 aG9yc2U=\r\n", "501 ok\r\n", "221 bye\r\n"))
    write(t, "replies-forge-log-lines.bin", options() + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n",
        "550-5.1.0 no\r\n550 [2026-12-16T02:00:02+01:00][info] Mail sent\r[x] \x1b[2J\x9b\r\n",
        "221 bye\r\n"))
    write(t, "login-bad-challenge.bin", options(password=3) + script(
        GREETING, EHLO_LOGIN, "334 not*base64\r\n", "501 cancelled\r\n", "221 bye\r\n"))
    write(t, "plain-to-remote-host.bin", options(mode=PLAIN_REMOTE) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "recipient-refused.bin", options(to=2) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n",
        "221 bye\r\n"))
    write(t, "data-refused.bin", options(compose=COMPOSE_EMPTY) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, "354 go\r\n",
        "554 5.6.0 message refused\r\n", "221 bye\r\n"))
    write(t, "composition-fails.bin", options(compose=COMPOSE_FAILS) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "write-fails-in-data.bin", options(write_limit=25) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "dial-fails.bin", options(mode=IMPLICIT_TLS, dial_fails=True) + script(GREETING))
    write(t, "read-fails.bin", options() + script(GREETING, EHLO_PLAIN, b"\xfe", "235 ok\r\n"))
    write(t, "reply-wait-expires.bin", options() + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", "250 ok\r\n", b"\xfd", "250 ok\r\n"))
    write(t, "verdict-wait-expires.bin", options(mode=IMPLICIT_TLS, compose=COMPOSE_LARGE) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, "354 go\r\n", b"\xfd", "221 bye\r\n"))
    write(t, "data-wait-expires.bin", options(write_limit=130, compose=COMPOSE_LARGE,
                                              writes_time_out=True) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, *DATA_END))
    # A SIZE limit below the declared size: nothing goes out after AUTH but
    # QUIT. A refusal while the client still writes the data, its reply
    # left behind the failed write.
    write(t, "size-over-limit.bin", options() + script(
        GREETING, "250-mx.example.com\r\n250-SIZE 999\r\n250 AUTH PLAIN\r\n", "235 ok\r\n",
        "221 bye\r\n"))
    write(t, "refusal-during-data.bin", options(write_limit=130, compose=COMPOSE_LARGE) + script(
        GREETING, EHLO_LOGIN, "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n",
        *ENVELOPE, "354 go\r\n", "552 5.3.4 Message size exceeds fixed limit\r\n"))
    write(t, "bad-sender.bin", options(bad_sender=True) + script(
        GREETING, EHLO_PLAIN, "235 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "short-and-invalid-replies.bin", options() + script(
        "22\r\n", "abc def\r\n", "099 low\r\n"))
    write(t, "bare-codes.bin", options() + script(
        "220\r\n", "250-mx\r\n250-AUTH PLAIN\r\n250\r\n", "235\r\n", "250\r\n", "250\r\n",
        "354\r\n", "250\r\n", "221\r\n"))
    write(t, "lower-case-keywords.bin", options(password=1) + script(
        GREETING, "250-mx\r\n250-8bitmime\r\n250 auth login plain\r\n", "334 VXNlcm5hbWU6\r\n",
        "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "login-third-challenge.bin", options() + script(
        GREETING, EHLO_LOGIN, "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "334 TW9yZT8=\r\n",
        "501 cancelled\r\n", "221 bye\r\n"))
    # Access tokens: each mechanism accepted, one refused with its JSON
    # status, a token too long for the AUTH line, and a server echoing the
    # token into its refusal.
    ehlo_oauth = "250-mx.example.com\r\n250-AUTH PLAIN XOAUTH2 OAUTHBEARER\r\n250 SIZE\r\n"
    write(t, "oauthbearer.bin", options(mode=IMPLICIT_TLS, credential=TOKEN) + script(
        GREETING, ehlo_oauth, "235 2.7.0 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "xoauth2-configured.bin", options(mode=STARTTLS, credential=TOKEN_XOAUTH2) + script(
        GREETING, EHLO_STARTTLS, "220 go\r\n", ehlo_oauth, "235 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "token-refused.bin", options(credential=TOKEN_XOAUTH2) + script(
        GREETING, ehlo_oauth,
        "334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==\r\n",
        "535 5.7.8 Username and Password not accepted\r\n", "221 bye\r\n"))
    write(t, "long-token-after-334.bin", options(credential=LONG_TOKEN) + script(
        GREETING, ehlo_oauth, "334 \r\n", "235 ok\r\n", *ENVELOPE, *DATA_END))
    write(t, "token-echoed.bin", options(credential=TOKEN) + script(
        GREETING, ehlo_oauth, "535-5.7.8 bad ya29.a0AfB\r\n535 _fuzz-token\r\n", "221 bye\r\n"))
    write(t, "bare-lf-and-nul.bin", options() + script(
        "220 hi\n", "250-x\n250 AUTH PLAIN\n", "235 \x00ok\n", "250 ok\n", "250 ok\n",
        "354 go\n", "250 ok\n", "221 bye\n"))


# --------------------------------------------------------------------------
# flags_fuzz: the argument vector, program name first, split at NUL bytes.

def flags_seeds():
    t = "flags_fuzz"
    argv = lambda *a: b"\x00".join(x.encode() if isinstance(x, str) else x for x in a)
    write(t, "config-and-log.bin", argv("larkpost", "-config", "x.json", "--log=a.log"))
    write(t, "booleans.bin", argv("larkpost", "--debug", "-version=false", "-debug=T"))
    write(t, "help.bin", argv("larkpost", "-h"))
    write(t, "double-dash-ends.bin", argv("larkpost", "--", "-debug"))
    write(t, "missing-value.bin", argv("larkpost", "-config"))
    write(t, "bad-boolean.bin", argv("larkpost", "-debug=maybe"))
    write(t, "unknown-and-bad-syntax.bin", argv("larkpost", "---x", "-=v", "-nosuch"))
    write(t, "value-looks-like-flag.bin", argv("/usr/bin/larkpost\n", "-log", "-debug", "rest"))
    write(t, "odd-bytes.bin", argv(b"prog\xff", b"-config=\xc3\x28=x", b"-log= "))


# --------------------------------------------------------------------------
# qp_fuzz and base64_fuzz: a control byte, piece sizes, then the data (see
# fuzz/pieces.h).

def pieced(data, sizes=(), repeat_class=0, fail_after=None):
    control = len(sizes) | repeat_class << 4 | (0x80 if fail_after is not None else 0)
    out = bytes([control]) + bytes(sizes)
    if fail_after is not None:
        out += fail_after.to_bytes(2, "big")
    return out + (data.encode() if isinstance(data, str) else data)


def encoder_seeds():
    text = ("Dear reader,\r\nthis line ends in a blank \r\nand this one in a tab\t\n"
            "lone CR\rthen = and caf\u00e9 and a very long line that goes on and on and on "
            "well past the seventy-six characters a line may hold\r\n. dot\r\ntrailing ")
    binary = bytes(range(256))
    for t in ("qp_fuzz", "base64_fuzz"):
        write(t, "text-whole.bin", pieced(text))
        write(t, "text-pieces.bin", pieced(text, sizes=(1, 2, 3, 57, 75, 76, 0)))
        write(t, "binary-pieces.bin", pieced(binary, sizes=(56, 1, 58)))
        write(t, "repeated.bin", pieced("ab \r\n=\t", sizes=(0, 13), repeat_class=7))
        write(t, "sink-fails.bin", pieced(binary, sizes=(100,), repeat_class=6, fail_after=300))
        write(t, "empty.bin", b"")


# --------------------------------------------------------------------------
# token_reply_fuzz: two bytes of HTTP status (big-endian), then the body.

def token_reply(status, body):
    return status.to_bytes(2, "big") + (body.encode() if isinstance(body, str) else body)


def token_reply_seeds():
    t = "token_reply_fuzz"
    write(t, "grant.bin", token_reply(200, '{"access_token":"at@1","token_type":"Bearer",'
                                           '"expires_in":3599,"refresh_token":"rt@2"}'))
    write(t, "grant-bearer-lower.bin", token_reply(201, '{"access_token":"a","token_type":"bearer"}'))
    write(t, "token-type-mac.bin", token_reply(200, '{"access_token":"at@1","token_type":"mac"}'))
    write(t, "token-type-echo.bin",
          token_reply(200, '{"access_token":"at@1","token_type":"x at@1 rt@0.AXk-refresh"}'))
    write(t, "no-access-token.bin", token_reply(200, '{"token_type":"Bearer"}'))
    write(t, "control-in-token.bin", token_reply(200, '{"access_token":"a\u0001b"}'))
    write(t, "not-json.bin", token_reply(200, "access_token=x&token_type=bearer"))
    write(t, "array.bin", token_reply(200, '[{"access_token":"x"}]'))
    write(t, "invalid-grant-echo.bin",
          token_reply(400, '{"error":"invalid_grant","error_description":"rt@0.AXk-\nrefresh '
                           'and cl%2Fent%40secret%2B1 and cl/ent@secret+1"}'))
    write(t, "unauthorized.bin", token_reply(401, '{"error":"invalid_client"}'))
    write(t, "too-many.bin", token_reply(429, '{"error":"slow_down"}'))
    write(t, "server-error-html.bin", token_reply(503, "<html>\r\n<b>down</b></html>"))
    write(t, "invalid-utf8.bin", token_reply(400, b'{"error":"\xc3\x28","error_description":"\xff"}'))
    write(t, "redirect.bin", token_reply(302, ""))


# --------------------------------------------------------------------------
# header_fuzz: one byte for the field (0 Subject, 1 a display name in From,
# 2 a file name in Content-Disposition, 3 Content-Type pieces split at NUL),
# then the text.

def header_seeds():
    t = "header_fuzz"
    write(t, "subject-plain.bin", b"\x00Nightly export of the accounting department, folded " * 3)
    write(t, "subject-utf8.bin", "\x00R\u00e9sum\u00e9 du mois \u2713".encode())
    write(t, "subject-long-run.bin", b"\x00" + b"s" * 1200)
    write(t, "name-atoms.bin", b"\x01Exports Robot of the Night")
    write(t, "name-quoted.bin", b'\x01Last, "First" \\o/')
    write(t, "name-2000.bin", b"\x01" + b"x" * 2000)
    write(t, "name-utf8.bin", "\x01J\u00f6rg M\u00fcller".encode())
    write(t, "file-plain.bin", b"\x02report 2026.csv")
    write(t, "file-sections.bin", "\x02".encode() + "\u5831\u544a ".encode() * 40)
    write(t, "type-sheet.bin",
          b"\x03application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    write(t, "type-params.bin", b"\x03text/plain\x00charset=utf-8\x00name=\"" + b"n" * 70 + b'"')
# record_fuzz: the whole record file.

def record_seeds():
    t = "record_fuzz"
    accepted = ("v2 A 0123456789abcdef 65024 12345 100644 42 1706965000.123456789 "
                "1706965001.000000005 1706965509 0123456789abcdef0123456789abcdef a%20b.csv")
    copy = "v2 C fedcba9876543210 /srv/sent%20dir/2024 sub/a.csv"

    def checked(text):
        h = 2166136261
        for c in text.encode():
            h = ((h ^ c) * 16777619) & 0xFFFFFFFF
        return "%s %08x" % (text, h)

    whole = checked(accepted) + "\n" + checked(copy) + "\n"
    write(t, "whole.bin", whole.encode())
    write(t, "cut-last-line.bin", (whole + checked(accepted)[:40]).encode())
    write(t, "cut-glued.bin", (checked(accepted)[:50] + checked(copy) + "\n").encode())
    write(t, "first-format.bin", b"v1 65024 12345 100644 42 1706965000.123456789 "
                                 b"1706965001.000000005 1706965509 - a.csv\n")
    write(t, "zeros.bin", b"\0" * 64 + b"\n" + whole.encode())
    write(t, "empty-lines.bin", b"\n\n\n")


def main():
    config_seeds()
    smtp_seeds()
    flags_seeds()
    encoder_seeds()
    token_reply_seeds()
    header_seeds()
    record_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())

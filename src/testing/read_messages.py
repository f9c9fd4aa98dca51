"""Reads every *.eml file of a folder as a recipient's mail reader would, with
Python's email package and policy=email.policy.default, and prints what it
found as one JSON array, one object per file in name order. Used by
src/mime/message_parse_test.cc.

    /usr/bin/python3 read_messages.py FOLDER
"""

import email
import email.policy
import json
import os
import sys


def defect_names(defects):
    return [type(d).__name__ for d in defects]


def addresses(msg, name):
    """[display name, bare address] for each address of the field; None when
    the message has no such field."""
    header = msg[name]
    if header is None:
        return None
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def filename_bytes(compat_part):
    """The file name's bytes exactly as the parameter carries them."""
    value = compat_part.get_param("filename", header="content-disposition")
    if value is None:
        return None
    if isinstance(value, tuple):  # RFC 2231: (charset, language, bytes as latin-1)
        return value[2].encode("latin-1").hex()
    return value.encode("utf-8", "surrogateescape").hex()


def read_part(part, compat_part):
    header_defects = {}
    for name in ("Content-Type", "Content-Disposition"):
        if part[name] is not None and part[name].defects:
            header_defects[name] = defect_names(part[name].defects)
    payload = part.get_payload(decode=True)
    return {
        "defects": defect_names(part.defects),
        "header_defects": header_defects,
        "content_type": part.get_content_type(),
        "charsets": [v for k, v in (compat_part.get_params() or [])[1:] if k.lower() == "charset"],
        "filename": part.get_filename(),
        "filename_bytes": filename_bytes(compat_part),
        "payload": payload.hex() if payload is not None else None,
    }


def read(raw):
    head = raw.split(b"\r\n\r\n", 1)[0]
    head_is_7bit = all(b < 0x80 for b in head)
    if head_is_7bit:
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        compat = email.message_from_bytes(raw, policy=email.policy.compat32)
    else:
        # A header section in UTF-8 (RFC 6532, sent with SMTPUTF8). Read from
        # bytes, the package would take each non-ASCII byte for an undecodable
        # one; the bodies are 7-bit either way.
        text = raw.decode("utf-8")
        msg = email.message_from_string(text, policy=email.policy.default)
        compat = email.message_from_string(text, policy=email.policy.compat32)
    header_defects = {}
    for name in ("Subject", "From", "To", "Cc", "Message-ID", "Date"):
        if msg[name] is not None and msg[name].defects:
            header_defects[name] = defect_names(msg[name].defects)
    if msg.is_multipart():
        parts = [read_part(p, c) for p, c in zip(msg.iter_parts(), compat.get_payload())]
    else:
        parts = [read_part(msg, compat)]
    return {
        "defects": defect_names(msg.defects),
        "header_defects": header_defects,
        "from": addresses(msg, "From"),
        "to": addresses(msg, "To"),
        "cc": addresses(msg, "Cc"),
        "subject": str(msg["Subject"]),
        "message_id": str(msg["Message-ID"]),
        "content_type": msg.get_content_type(),
        "longest_line": max(len(line) for line in raw.split(b"\r\n")),
        "head_is_7bit": head_is_7bit,
        "parts": parts,
    }


def main():
    folder = sys.argv[1]
    out = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".eml"):
            with open(os.path.join(folder, name), "rb") as f:
                out.append(read(f.read()))
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())

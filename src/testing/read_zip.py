"""Reads a ZIP archive with Python's zipfile, as a recipient's script would,
and prints what it found as JSON, for the tests.

    /usr/bin/python3 read_zip.py ARCHIVE [SOURCE_FOLDER]

Prints {"testzip": null or the first bad name, "entries": [...]}: for each
entry its name's bytes in hex, whether the UTF-8 flag is set, its MS-DOS
date and time, its mode, its size, its compression method and, with a
source folder, whether its extracted bytes equal the file of the same name
there (compared in pieces, so a 5 GiB entry costs no memory).
"""

import json
import os
import sys
import zipfile

CHUNK = 1 << 20


def name_bytes(info):
    # zipfile decodes a name as UTF-8 when the flag is set, else as CP437.
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def same_bytes(archive, info, path):
    with archive.open(info) as entry, open(path, "rb") as source:
        while True:
            a = entry.read(CHUNK)
            b = source.read(len(a) if a else 1)
            if a != b:
                return False
            if not a:
                return True


def main():
    path = sys.argv[1]
    source = os.fsencode(sys.argv[2]) if len(sys.argv) > 2 else None
    with zipfile.ZipFile(path) as archive:
        out = {"testzip": archive.testzip(), "entries": []}
        for info in archive.infolist():
            raw = name_bytes(info)
            entry = {
                "name": raw.hex(),
                "utf8_flag": bool(info.flag_bits & 0x800),
                "date_time": list(info.date_time),
                "mode": info.external_attr >> 16,
                "create_system": info.create_system,
                "size": info.file_size,
                "compressed": info.compress_size,
                "method": info.compress_type,
            }
            if source is not None:
                entry["same"] = same_bytes(archive, info, os.path.join(source, raw))
            out["entries"].append(entry)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

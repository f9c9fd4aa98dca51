"""files.compress end to end: the built binary, aiosmtpd, and the archives of
what it received read back with Python's zipfile, Info-ZIP unzip and bsdtar."""

import email
import email.policy
import io
import os
import random
import re
import subprocess
import time
import zipfile

import pytest

from test_e2e import config

UTF8 = {**os.environ, "LC_ALL": "C.UTF-8"}


def csv_export(rows, seed):
    rnd = random.Random(seed)
    lines = ["order_id,customer,city,sku,quantity,amount,status"]
    for i in range(rows):
        lines.append("%d,%d,%s,SKU-%05d,%d,%.2f,%s" % (
            100000 + i, rnd.randint(1, 50000), rnd.choice(["Berlin", "Z\u00fcrich", "Lyon"]),
            rnd.randint(0, 2000), rnd.randint(1, 9), rnd.randint(100, 99999) / 100,
            rnd.choice(["shipped", "pending", "returned"])))
    return ("\n".join(lines) + "\n").encode()


def attachments(raw):
    """[(file name, content type, bytes)] of one message, as a mail reader sees them."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert msg.defects == []
    return [(p.get_filename(), p.get_content_type(), p.get_payload(decode=True))
            for p in msg.iter_attachments()]


def put(folder, name, data, mode=0o644, mtime=1706965509):
    path = folder / name
    path.write_bytes(data)
    path.chmod(mode)
    os.utime(path, (mtime, mtime))
    return path


def expect_archive(tmp_path, data, source, names):
    """The archive `data` holds exactly the files `names` of `source`, as
    unzip -t, Python's zipfile, bsdtar -tvf and both extractors see them."""
    path = tmp_path / ("archive-%d.zip" % len(list(tmp_path.glob("archive-*.zip"))))
    path.write_bytes(data)
    unzip = subprocess.run(["unzip", "-t", str(path)], capture_output=True, env=UTF8)
    assert unzip.returncode == 0, unzip.stdout
    assert b"No errors detected" in unzip.stdout
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        infos = z.infolist()
        assert [i.filename for i in infos] == names
        for info in infos:
            st = (source / info.filename).stat()
            assert z.read(info) == (source / info.filename).read_bytes()
            assert info.flag_bits & 0x800  # UTF-8 names
            assert info.create_system == 3
            assert info.external_attr >> 16 == 0o100000 | (st.st_mode & 0o777)
            assert info.compress_type in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
            local = time.localtime(st.st_mtime)
            assert info.date_time == local[:5] + (local.tm_sec // 2 * 2,)
    listing = subprocess.run(["bsdtar", "-tvf", str(path)], capture_output=True, env=UTF8)
    assert listing.returncode == 0, listing.stderr
    lines = listing.stdout.decode().splitlines()
    assert [line.endswith(" " + n) for line, n in zip(lines, names)] == [True] * len(names)
    for tool, args in [("unzip", ["unzip", "-q", "-o", str(path), "-d"]),
                       ("bsdtar", ["bsdtar", "-xpf", str(path), "-C"])]:
        out = tmp_path / ("%s-%s" % (path.stem, tool))
        out.mkdir()
        run = subprocess.run(args + [str(out)], capture_output=True, env=UTF8)
        assert run.returncode == 0, (tool, run.stdout, run.stderr)
        for name in names:
            got, want = (out / name).stat(), (source / name).stat()
            assert (out / name).read_bytes() == (source / name).read_bytes(), (tool, name)
            assert int(got.st_mtime) == int(want.st_mtime), (tool, name)
            assert got.st_mode & 0o777 == want.st_mode & 0o777, (tool, name)


# Names with blanks and UTF-8, the empty file, one byte, and 1 MiB that does
# not compress, beside an export that does.
ODD = [
    ("export empty", b"", 0o600),
    ("export one byte.txt", b"x", 0o640),
    ("export r\u00e9sum\u00e9 \u5831\u544a.csv", csv_export(300, 2), 0o644),
    ("export_noise.bin", random.Random(3).randbytes(1 << 20), 0o444),
    ("export_orders.csv", csv_export(20000, 1), 0o640),
]


@pytest.fixture
def odd_outbox(tmp_path):
    source = tmp_path / "outbox"
    source.mkdir()
    for i, (name, data, mode) in enumerate(ODD):
        put(source, name, data, mode, 1706965509 + 3 * i)
    return source


def test_zip_puts_each_file_in_its_archive_unless_it_would_not_shrink(
        smtp_server, larkpost, tmp_path, odd_outbox):
    server = smtp_server("plain")
    run = larkpost.run(config(server, odd_outbox, source_regex="^export", compress="zip"),
                       "-debug")
    assert run.returncode == 0, run.stdout.decode()
    [(_, raw)] = server.messages()
    got = attachments(raw)
    # The empty file, 1 byte and the noise do not shrink by a tenth: they go
    # as they are.
    assert [(n, t) for n, t, _ in got] == [
        ("export empty", "application/octet-stream"),
        ("export one byte.txt", "text/plain"),
        ("export r\u00e9sum\u00e9 \u5831\u544a.csv.zip", "application/zip"),
        ("export_noise.bin", "application/octet-stream"),
        ("export_orders.csv.zip", "application/zip"),
    ]
    assert got[0][2] == b"" and got[1][2] == b"x"
    assert got[3][2] == (odd_outbox / "export_noise.bin").read_bytes()
    expect_archive(tmp_path, got[2][2], odd_outbox, [ODD[2][0]])
    expect_archive(tmp_path, got[4][2], odd_outbox, ["export_orders.csv"])
    assert len(got[4][2]) * 2 < len(ODD[4][1])
    # The log speaks of the source files, with both sizes.
    line = re.search(rb'Attaching source file "export_orders\.csv" \((\d+) bytes\) as '
                     rb'"export_orders\.csv\.zip" \((\d+) bytes\)', run.stdout)
    assert line and int(line.group(1)) == len(ODD[4][1]) and int(line.group(2)) == len(got[4][2])


def test_zip_per_message_splits_under_a_limit_and_runs_again_the_same(
        smtp_server, larkpost, tmp_path, odd_outbox):
    server = smtp_server("plain")
    for i in range(4):
        put(odd_outbox, "export_day%d.csv" % i, csv_export(12000, 10 + i), 0o640,
            1706965600 + i)
    # 4.4 MB of files as they are, 3 MB in archives as base64: under 2 MB a
    # message.
    cfg = config(server, odd_outbox, source_regex="^export", compress="zip_per_message",
                 archive_name="orders_{year}{month}{day}.zip")
    cfg["mail"]["max_message_size"] = 2_000_000
    run = larkpost.run(cfg, "-debug")
    assert run.returncode == 0, run.stdout.decode()
    messages = server.messages()
    n = len(messages)
    assert n >= 2, run.stdout.decode()
    held = []
    for k, (_, raw) in enumerate(messages, 1):
        assert len(raw) <= 2_000_000
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        assert msg["Subject"] == "Nightly export \u2713 (%d/%d)" % (k, n)
        [(name, ctype, data)] = attachments(raw)
        assert re.fullmatch(r"orders_\d{8}_%dof%d\.zip" % (k, n), name), name
        assert ctype == "application/zip"
        names = zipfile.ZipFile(io.BytesIO(data)).namelist()
        expect_archive(tmp_path, data, odd_outbox, names)
        held += names
    assert held == sorted(p.name for p in odd_outbox.iterdir() if p.name.startswith("export"))
    assert b"Adding source file \"export_day3.csv\" (" in run.stdout

    # Nothing was deleted: the same files give the same archives.
    first = [attachments(raw)[0][2] for _, raw in messages]
    again = larkpost.run(cfg)
    assert again.returncode == 0, again.stdout.decode()
    second = [attachments(raw)[0][2] for _, raw in server.messages()[n:]]
    assert second == first


def test_an_export_over_the_limit_goes_only_compressed(smtp_server, larkpost, tmp_path):
    source = tmp_path / "outbox"
    source.mkdir()
    put(source, "export_big.csv", csv_export(60000, 5))
    server = smtp_server("plain")
    cfg = config(server, source, compress="none", delete_source_files=True)
    cfg["mail"]["max_message_size"] = 2_000_000
    refused = larkpost.run(cfg)
    assert refused.returncode == 1
    assert b'Could not send source file "export_big.csv": a message with it alone' in refused.stdout
    assert server.messages() == [] and (source / "export_big.csv").exists()

    kept = (source / "export_big.csv").read_bytes()
    cfg["files"]["compress"] = "zip"
    sent = larkpost.run(cfg)
    assert sent.returncode == 0, sent.stdout.decode()
    [(_, raw)] = server.messages()
    [(name, _, data)] = attachments(raw)
    assert name == "export_big.csv.zip"
    assert zipfile.ZipFile(io.BytesIO(data)).read("export_big.csv") == kept
    assert not (source / "export_big.csv").exists()


@pytest.mark.skipif(os.environ.get("LARKPOST_E2E_SLOW") != "1",
                    reason="deflates 5 GiB twice (about 2 minutes); set LARKPOST_E2E_SLOW=1")
def test_a_5_gib_sparse_file_goes_in_zip64(smtp_server, larkpost, tmp_path):
    source = tmp_path / "outbox"
    source.mkdir()
    with open(source / "export_sparse.bin", "wb") as f:
        f.truncate(5 << 30)
    server = smtp_server("plain")
    run = larkpost.run(config(server, source, compress="zip"), "-debug")
    assert run.returncode == 0, run.stdout.decode()
    [(_, raw)] = server.messages()
    [(name, _, data)] = attachments(raw)
    assert name == "export_sparse.bin.zip"
    path = tmp_path / "sparse.zip"
    path.write_bytes(data)
    unzip = subprocess.run(["unzip", "-t", str(path)], capture_output=True)
    assert unzip.returncode == 0 and b"No errors detected" in unzip.stdout, unzip.stdout
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        [info] = z.infolist()
        assert info.file_size == 5 << 30 and info.compress_type == zipfile.ZIP_DEFLATED
        with z.open(info) as entry:
            zeros = bytes(1 << 20)
            while chunk := entry.read(1 << 20):
                assert chunk == zeros[:len(chunk)]

"""The kill-point sweep: larkpost killed, or stopped, at each system call of a
run, then run again, with the invariants checked over the folders and what
the server received.

For each rule (delete, rename in place, move on the same file system, move
to another file system), three files go in two messages (a, b in the first,
c in the second, by mail.max_message_size) to a capture server (aiosmtpd,
capture_server.py). A clean run is traced first (strace -f). Each kill point
is one system call of the run's main thread from the installation of its
signal handlers on, named by the call's own name and ordinal, as strace
counts them (per call and per thread): poll, recvfrom and futex are left
out, their count varies with timing. At each point the run is started
afresh under strace's fault injection (-e inject=<call>:signal=SIGKILL:
when=<n>), then run once more as usual, and then:

  - no name beginning with .larkpost- is left in the source folder, the
    destination or the state folder;
  - every file is handled by its rule (the second run is a whole run, so
    nothing may still be in the source folder under its own name);
  - every file was delivered;
  - no file was delivered twice, except when the kill fell between the
    end-of-data line and the record of the acceptance (the run's own trace
    tells), and then both deliveries carry the same Message-ID.

With SIGTERM in place of SIGKILL the stopped run must also exit 75 or 0, and
no file may be delivered twice at all.

Usage (a full sweep, every rule and both signals):
    /usr/bin/python3 e2e/kill_sweep.py --binary build/larkpost
Bounded slices: the decisive calls alone (those that change the folders, the
record or the dialogue), or the part of them the test command runs (see
e2e/CMakeLists.txt):
    /usr/bin/python3 e2e/kill_sweep.py --binary B --slice decisive
    /usr/bin/python3 e2e/kill_sweep.py --binary B --slice ci
"""

import argparse
import collections
import email
import email.policy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_server import CaptureServer  # noqa: E402

USER = "larkpost"
PASSWORD = "kill-sweep-secret"
FILES = ["a.csv", "b.csv", "c.csv"]
FILE_SIZE = 3000
# Two files of FILE_SIZE fit a message, three do not.
MAX_MESSAGE_SIZE = 12000
# Calls whose count varies with timing make no stable kill points.
UNSTABLE = {"poll", "ppoll", "recvfrom", "futex", "clock_nanosleep", "nanosleep", "restart_syscall"}
# The calls that change the folders, the record or the dialogue, or decide
# what the run does next; the bounded slices kill at these alone.
DECISIVE = {"openat", "renameat2", "unlinkat", "linkat", "symlinkat", "mkdir", "mkdirat",
            "pwrite64", "fsync", "ftruncate", "sendto", "connect", "getdents64", "flock",
            "copy_file_range", "fchmod", "utimensat"}
RULES = ["delete", "rename", "move", "move-other-fs"]

CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]")


def rule_settings(rule, dest):
    if rule == "delete":
        return {"delete_source_files": True}
    if rule == "rename":
        # The new name is not matched by the filter, so it is not mailed again.
        return {"rename_source_files": True, "rename": "{orig_filename}.sent"}
    return {"move_source_files": True, "destination": dest}


def handled_path(rule, scenario, name):
    if rule == "delete":
        return None
    if rule == "rename":
        return os.path.join(scenario.source, name[:-4] + ".sent")
    return os.path.join(scenario.dest, name)


def main_thread_calls(trace_path):
    """[(call, ordinal, line)] of the traced process's first thread, in
    order, once its SIGTERM handler is installed; and the calls before."""
    calls = []
    counts = collections.Counter()
    main_pid = None
    started = False
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            pid, name = m.group(1), m.group(2)
            if main_pid is None:
                main_pid = pid
            if pid != main_pid or "resumed>" in line:
                continue
            counts[name] += 1
            if name == "rt_sigaction" and "SIGTERM" in line and "sa_handler=SIG_" not in line:
                started = True
            if started:
                calls.append((name, counts[name], line))
    return calls


def in_acceptance_window(trace_path):
    """True when the traced run died after the end of a message's data went
    out (the write after DATA) and before the record of its acceptance was
    written: the one window where the server may hold a message that the run
    could not record."""
    state = "idle"  # "data": DATA said; "sent": the data and its end written
    for name, _, line in main_thread_calls(trace_path):
        if name == "sendto" and '"DATA\\r\\n"' in line:
            state = "data"
        elif name == "sendto" and state == "data":
            state = "sent"
        elif (state == "sent" and name == "pwrite64" and re.search(r'"(\\n)?v2 A ', line)
              and re.search(r"= \d+$", line.strip())):
            # Written (the call returned): the next run reads it.
            state = "idle"
    return state == "sent"


class Scenario:
    """One rule's folders and configuration, made afresh for every run pair."""

    def __init__(self, root, rule, server, binary, other_fs):
        self.root = root
        self.rule = rule
        self.server = server
        self.binary = binary
        self.source = os.path.join(root, "outbox")
        self.state = os.path.join(root, "state")
        if rule == "move-other-fs":
            self.dest_root = os.path.join(other_fs, os.path.basename(root) + "-sent")
        else:
            self.dest_root = os.path.join(root, "sent")
        # A dated destination on one file system, to see the dated folder made
        # (the runs take TZ=UTC0).
        year = str(time.gmtime().tm_year)
        self.dest = self.dest_root if rule == "move-other-fs" else os.path.join(self.dest_root, year)
        self.config = os.path.join(root, "config.json")
        self.contents = {name: os.urandom(FILE_SIZE) for name in FILES}

    def reset(self):
        for d in (self.source, self.state, self.dest_root, self.server.spool):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(self.source)
        os.makedirs(self.server.spool)
        os.makedirs(self.state, mode=0o700)
        for name, data in self.contents.items():
            with open(os.path.join(self.source, name), "wb") as f:
                f.write(data)
        dest = self.dest_root if self.rule == "move-other-fs" else os.path.join(self.dest_root, "{year}")
        config = {
            "smtp": {"host": "127.0.0.1", "port": self.server.port, "username": USER,
                     "password": PASSWORD},
            "mail": {"from": "robot@example.org", "to": ["ops@example.org"],
                     "subject": "Export", "max_message_size": MAX_MESSAGE_SIZE},
            "files": dict({"source": self.source, "source_regex": r"\.csv$",
                           "state_directory": self.state}, **rule_settings(self.rule, dest)),
        }
        with open(self.config, "w") as f:
            json.dump(config, f)
        os.chmod(self.config, 0o600)

    def run(self, prefix=()):
        # LeakSanitizer cannot work under ptrace.
        env = dict(os.environ, TZ="UTC0", ASAN_OPTIONS="detect_leaks=0")
        proc = subprocess.run([*prefix, self.binary, "-config", self.config], env=env,
                              capture_output=True, timeout=120)
        self.server.wait_idle()
        return proc

    def check(self, allow_duplicates):
        """The invariants after the second run; a list of violations."""
        problems = []
        for top in (self.source, self.dest_root, self.state):
            for folder, dirs, names in os.walk(top):
                for name in names + dirs:
                    if name.startswith(".larkpost-"):
                        problems.append("left: %s" % os.path.join(folder, name))
        for name, data in self.contents.items():
            in_source = os.path.join(self.source, name)
            target = handled_path(self.rule, self, name)
            if os.path.lexists(in_source):
                problems.append("%s still in the source folder after a whole run" % name)
            if target is not None:
                if not os.path.exists(target):
                    problems.append("%s not at %s" % (name, target))
                else:
                    with open(target, "rb") as f:
                        if f.read() != data:
                            problems.append("%s: %s holds other bytes" % (name, target))
        delivered = collections.defaultdict(list)  # name -> [Message-ID]
        for _, raw in self.server.messages():
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            for part in msg.iter_attachments():
                name = part.get_filename()
                if part.get_payload(decode=True) != self.contents.get(name):
                    problems.append("%s delivered with other bytes" % name)
                delivered[name].append(msg["Message-ID"])
        for name in FILES:
            ids = delivered.get(name, [])
            if not ids:
                problems.append("%s never delivered" % name)
            elif len(ids) > 1:
                if not allow_duplicates:
                    problems.append("%s delivered %d times" % (name, len(ids)))
                elif len(set(ids)) != 1:
                    problems.append("%s delivered twice under other Message-IDs %s" % (name, ids))
        return problems


class SweepServer(CaptureServer):
    def wait_idle(self, limit=10.0):
        """Waits until no connection to the server is open: what a run sent
        has been stored."""
        port = "%04X" % self.port
        end = time.monotonic() + limit
        while time.monotonic() < end:
            busy = False
            for table in ("/proc/net/tcp", "/proc/net/tcp6"):
                try:
                    with open(table) as f:
                        next(f)
                        for row in f:
                            fields = row.split()
                            # Server side, established or waiting to close.
                            if fields[1].endswith(":" + port) and fields[3] in ("01", "08"):
                                busy = True
                except FileNotFoundError:
                    pass
            if not busy:
                return
            time.sleep(0.01)


def other_file_system(root):
    """A folder on another file system than `root`: a tmpfs mounted for the
    sweep when it runs as root, else /dev/shm. (folder, unmount command)."""
    mount = os.path.join(root, "otherfs")
    os.makedirs(mount)
    if os.geteuid() == 0:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "larkpost-sweep", mount],
                              capture_output=True)
        if done.returncode == 0:
            return mount, ["umount", mount]
    shm = tempfile.mkdtemp(prefix="larkpost-sweep-", dir="/dev/shm")
    return shm, ["rm", "-rf", shm]


def kill_points(calls, slice_name, rule, signal):
    """The (call, ordinal) pairs to sweep."""
    points = [(name, n) for name, n, _ in calls if name not in UNSTABLE]
    if slice_name == "full":
        return points
    decisive = [p for p in points if p[0] in DECISIVE]
    if slice_name == "decisive":
        return decisive
    if slice_name == "ci":
        # Within the test command's time (about 120 points, a minute or two):
        # the delete rule at every decisive call with SIGKILL, the move to
        # another file system at every fourth, the rest at every eighth.
        if rule == "delete" and signal == "SIGKILL":
            return decisive
        if rule == "move-other-fs" and signal == "SIGKILL":
            return decisive[::4]
        return decisive[::8]
    raise ValueError(slice_name)


def sweep(binary, rules, signals, slice_name, verbose):
    root = tempfile.mkdtemp(prefix="larkpost-sweep-")
    other, cleanup = other_file_system(root)
    results = []
    failures = 0
    try:
        for rule in rules:
            for signal in signals:
                spool = os.path.join(root, "spool-%s-%s" % (rule, signal))
                server = SweepServer(spool, "plain", user=USER, password=PASSWORD)
                try:
                    scenario = Scenario(os.path.join(root, "%s-%s" % (rule, signal)), rule, server,
                                        binary, other)
                    os.makedirs(scenario.root)
                    scenario.reset()
                    trace = os.path.join(scenario.root, "clean.trace")
                    clean = scenario.run(["strace", "-f", "-qq", "-s", "64", "-o", trace])
                    problems = scenario.check(False)
                    if clean.returncode != 0 or problems:
                        raise RuntimeError("the clean run of %s failed: %s %s %s" % (
                            rule, clean.returncode, problems, clean.stdout.decode(errors="replace")))
                    points = kill_points(main_thread_calls(trace), slice_name, rule, signal)
                    violations = []
                    started = time.monotonic()
                    for call, n in points:
                        scenario.reset()
                        killed_trace = os.path.join(scenario.root, "killed.trace")
                        killed = scenario.run(["strace", "-f", "-qq", "-s", "64", "-o", killed_trace,
                                               "-e", "inject=%s:signal=%s:when=%d" % (call, signal, n)])
                        window = in_acceptance_window(killed_trace)
                        again = scenario.run()
                        problems = []
                        if signal == "SIGTERM" and killed.returncode not in (0, 75):
                            problems.append("stopped run exited %d" % killed.returncode)
                        if again.returncode != 0:
                            problems.append("second run exited %d: %s" % (
                                again.returncode, again.stdout.decode(errors="replace")[-2000:]))
                        problems += scenario.check(window and signal == "SIGKILL")
                        if problems:
                            violations.append((call, n, problems))
                            if verbose:
                                print("  %s %s %s:%d: %s" % (rule, signal, call, n, "; ".join(problems)),
                                      flush=True)
                    results.append((rule, signal, len(points), len(violations),
                                    time.monotonic() - started))
                    failures += len(violations)
                    for call, n, problems in violations[:20]:
                        print("VIOLATION %s %s at %s #%d: %s" % (rule, signal, call, n,
                                                               "; ".join(problems)), flush=True)
                finally:
                    server.stop()
    finally:
        subprocess.run(cleanup, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    print("| Rule | Signal | Kill points | Violations | Seconds |")
    print("|---|---|---|---|---|")
    for rule, signal, points, violations, seconds in results:
        print("| %s | %s | %d | %d | %.0f |" % (rule, signal, points, violations, seconds))
    return failures


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", default=os.environ.get("LARKPOST_BINARY", "build/larkpost"))
    p.add_argument("--rules", default=",".join(RULES))
    p.add_argument("--signals", default="SIGKILL,SIGTERM")
    p.add_argument("--slice", default="full", choices=["full", "decisive", "ci"])
    p.add_argument("-v", "--verbose", action="store_true")
    a = p.parse_args()
    if shutil.which("strace") is None:
        print("kill_sweep: strace is missing; install the Debian package strace "
              "(scripts/setup.sh does)", file=sys.stderr)
        return 1
    failures = sweep(os.path.abspath(a.binary), a.rules.split(","), a.signals.split(","), a.slice,
                     a.verbose)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

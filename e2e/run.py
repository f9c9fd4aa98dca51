"""Runs the end-to-end suite with the system's pytest, after checking that
every module it needs is installed, so a missing Debian package is named
rather than shown as an import error."""

import importlib.util
import sys

# Module, and the Debian package that provides it (scripts/setup.sh installs both).
NEEDED = [("pytest", "python3-pytest"), ("aiosmtpd", "python3-aiosmtpd")]


def main():
    missing = [pkg for module, pkg in NEEDED if importlib.util.find_spec(module) is None]
    if missing:
        print("e2e: missing Python modules for %s; install the Debian package(s) %s "
              "(scripts/setup.sh does)" % (sys.executable, " ".join(missing)), file=sys.stderr)
        return 1
    import pytest
    return pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())

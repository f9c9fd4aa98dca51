#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks it without
# installing it: its control fields and dependencies, every path with its mode
# and owner, the maintainer scripts, the unpacked binary's -version, the
# shipped documents, the unit files (systemd-analyze verify, where present)
# and lintian (no errors). Run by CTest as the test "package".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

deb=$(scripts/package.sh | tail -n 1)
[[ -f $deb ]] || { echo "FAIL: scripts/package.sh named no package" >&2; exit 1; }
echo "== $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- control fields -----------------------------------------------------------
project_version=$(sed -nE 's/^project\(larkpost VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
field() { dpkg-deb --field "$deb" "$1"; }
version=$(field Version)

[[ $(field Package) == larkpost ]] || fail "Package is \"$(field Package)\""
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is \"$(field Architecture)\", not $arch"
version_re="^${project_version//./\\.}\\+git([0-9]{8})\\.([0-9]{6})\\.([0-9a-f]{7})$"
if [[ $version =~ $version_re ]]; then
  pass "Version $version"
else
  fail "Version \"$version\" is not $project_version+git<YYYYMMDD>.<HHMMSS>.<rev>"
fi
dpkg --validate-version "$version" || fail "dpkg refuses the version \"$version\""
dpkg --compare-versions "$version" gt "$project_version" ||
  fail "$version does not sort after $project_version"
[[ ${deb##*/} == "larkpost_${version}_${arch}.deb" ]] || fail "file name ${deb##*/}"

# The C++ runtime, {fmt} and RE2 are linked in: only the C library, OpenSSL,
# libcurl (loaded by the token request), libidn2 and zlib come from the system,
# and adduser for the maintainer scripts.
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/ .*//' | sort | tr '\n' ' ')
if [[ $names == "adduser libc6 libcurl4 libidn2-0 libssl3 zlib1g " ]]; then
  pass "Depends: $depends"
else
  fail "Depends: $depends (want adduser, libc6, libcurl4, libidn2-0, libssl3 and zlib1g only)"
fi

# --- maintainer scripts -------------------------------------------------------
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $2, $6}' | sort >"$work/control.list"
for script in postinst prerm postrm; do
  if grep -qx -- "-rwxr-xr-x root/root ./$script" "$work/control.list"; then
    pass "$script, mode 0755"
  else
    fail "$script missing or not mode 0755 root/root"
  fi
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script: sh -n"
done
[[ ! -e $work/control/conffiles ]] || fail "conffiles: $(cat "$work/control/conffiles")"

# --- contents: every path, its mode and owner -----------------------------------
dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' | sort >"$work/contents"
sort >"$work/expected" <<'EOF'
drwxr-xr-x root/root ./etc/
drwxr-x--- root/root ./etc/larkpost/
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/larkpost@.service
-rw-r--r-- root/root ./lib/systemd/system/larkpost@.timer
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/larkpost
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/larkpost/
-rw-r--r-- root/root ./usr/share/doc/larkpost/README.md
-rw-r--r-- root/root ./usr/share/doc/larkpost/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/larkpost/copyright
drwxr-xr-x root/root ./usr/share/doc/larkpost/docs/
-rw-r--r-- root/root ./usr/share/doc/larkpost/docs/configuration.md
-rw-r--r-- root/root ./usr/share/doc/larkpost/docs/development.md
-rw-r--r-- root/root ./usr/share/doc/larkpost/docs/message.md
-rw-r--r-- root/root ./usr/share/doc/larkpost/docs/oauth.md
-rw-r--r-- root/root ./usr/share/doc/larkpost/docs/operations.md
drwxr-xr-x root/root ./usr/share/doc/larkpost/examples/
-rw-r--r-- root/root ./usr/share/doc/larkpost/examples/config.json
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/larkpost.1.gz
EOF
if cmp -s "$work/expected" "$work/contents"; then
  pass "contents: $(wc -l <"$work/contents") paths with their modes and owners"
else
  fail "contents differ from the expected list (- expected, + package):"
  diff -u "$work/expected" "$work/contents" | tail -n +3 >&2 || true
fi

# --- unpacked -----------------------------------------------------------------
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
if out=$("$tree/usr/bin/larkpost" -version 2>&1); then
  # "[time][info] larkpost linux/amd64 version <rev>.<YYYYMMDD>.<HHMMSS>"
  text=$(sed -nE 's/.*\] larkpost [a-z0-9]+\/[a-z0-9_]+ version ([0-9a-f]+\.[0-9]+\.[0-9]+)$/\1/p' <<<"$out")
  if [[ $version =~ $version_re && $text == "${BASH_REMATCH[3]}.${BASH_REMATCH[1]}.${BASH_REMATCH[2]}" ]]; then
    pass "unpacked larkpost -version: $text"
  else
    fail "unpacked larkpost -version printed \"$out\", which does not match the package version $version"
  fi
else
  fail "unpacked larkpost -version failed: $out"
fi
# libcurl is loaded by the token request alone: the binary must not link it,
# or every run would map it (the package's Depends names it instead).
if LC_ALL=C readelf -d "$tree/usr/bin/larkpost" | grep -q 'NEEDED.*libcurl'; then
  fail "the binary links libcurl; only the token request may load it"
else
  pass "the binary does not link libcurl"
fi
zcat "$tree/usr/share/man/man1/larkpost.1.gz" | cmp -s - larkpost.1 ||
  fail "the compressed manual page is not larkpost.1"
cmp -s "$tree/usr/share/doc/larkpost/README.md" README.md || fail "README.md differs"
cmp -s "$tree/usr/share/doc/larkpost/examples/config.json" examples/config.json ||
  fail "examples/config.json differs"
zcat "$tree/usr/share/doc/larkpost/changelog.gz" | head -n 1 |
  grep -qF "larkpost ($version) " || fail "the changelog does not name $version"

units=$tree/lib/systemd/system
grep -qx 'ExecStart=/usr/bin/larkpost -config /etc/larkpost/%i.json' "$units/larkpost@.service" ||
  fail "larkpost@.service: ExecStart does not run /usr/bin/larkpost with /etc/larkpost/%i.json"
grep -qx 'User=larkpost' "$units/larkpost@.service" || fail "larkpost@.service: not User=larkpost"
# Started again on exit status 75 alone, a quarter of an hour later, within a
# start limit that gives up after some hours; a stop has time to finish its
# step before SIGKILL.
for line in 'RestartForceExitStatus=75' 'RestartSec=15min' 'StartLimitIntervalSec=6h' \
    'StartLimitBurst=12' 'TimeoutStopSec=5min'; do
  grep -qx "$line" "$units/larkpost@.service" || fail "larkpost@.service: no $line"
done
grep -q '^Restart=' "$units/larkpost@.service" &&
  fail "larkpost@.service: Restart= would restart on other statuses than 75"

# systemd-analyze verify, against a root holding the unpacked package and the
# machine's targets, so that it finds /usr/bin/larkpost there; any message fails.
if command -v systemd-analyze >/dev/null; then
  cp /lib/systemd/system/*.target "$units/"
  if msg=$(systemd-analyze verify --man=no --root="$tree" \
      larkpost@check.service larkpost@check.timer 2>&1) && [[ -z $msg ]]; then
    pass "systemd-analyze verify larkpost@check.service larkpost@check.timer"
  else
    fail "systemd-analyze verify: $msg"
  fi
else
  echo "SKIP: systemd-analyze is not installed; the unit files were not verified"
fi

# --- lintian --------------------------------------------------------------------
# No errors, and no warning but the accepted ones:
#   non-standard-dir-perm  /etc/larkpost is 0750 on purpose: the jobs'
#                          configurations may hold the SMTP password.
accepted_warnings=" non-standard-dir-perm "
if command -v lintian >/dev/null; then
  lintian_status=0
  lintian_out=$(lintian --fail-on error "$deb" 2>&1) || lintian_status=$?
  lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
  [[ -z $lintian_out ]] || printf '%s\n' "$lintian_out"
  unexpected=0
  while read -r kind _ tag _; do
    if [[ $kind == W: && $accepted_warnings != *" $tag "* ]]; then unexpected=1; fi
  done <<<"$lintian_out"
  if [[ $lintian_status -ne 0 ]]; then
    fail "lintian reports errors"
  elif [[ $unexpected -ne 0 ]]; then
    fail "lintian warns of more than$accepted_warnings"
  else
    pass "lintian: no errors, no warnings but$accepted_warnings"
  fi
else
  echo "SKIP: lintian is not installed; the package was not linted"
fi

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"

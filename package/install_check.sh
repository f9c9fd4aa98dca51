#!/usr/bin/env bash
# Installs a built larkpost package on this machine and checks it as an
# operator meets it, installs it a second time, removes it, and installs and
# removes it once more with /etc/larkpost empty:
#
#   package/install_check.sh /path/to/larkpost_<version>_<arch>.deb
#
# Run by scripts/package.sh --install-check, on a disposable machine only: it
# needs root and refuses to run where larkpost is installed already. Removing
# the package leaves the user larkpost and the folder /etc/larkpost, so they
# stay on the machine afterwards.
set -euo pipefail

deb=${1:?usage: package/install_check.sh /path/to/larkpost_VERSION_ARCH.deb}
[[ $deb == /* ]] || deb=$PWD/$deb
[[ -f $deb ]] || { echo "no such package: $deb" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "the install check installs a package: run it as root" >&2; exit 2; }
if dpkg-query -W -f='${Status}' larkpost 2>/dev/null | grep -q ' installed$'; then
  echo "larkpost is installed on this machine already; the install check wants one without it" >&2
  exit 2
fi

config=/etc/larkpost/install-check.json
source_dir=$(mktemp -d /tmp/larkpost-install-check.XXXXXX)
finished=false
cleanup() {
  rm -rf "$source_dir"
  rm -f "$config"
  if ! $finished && dpkg-query -W -f='${Status}' larkpost 2>/dev/null | grep -q ' installed$'; then
    echo "the install check failed with larkpost installed; remove it with: apt-get remove larkpost" >&2
  fi
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
# Owner, group and mode of /etc/larkpost.
folder_state() { stat -c '%a %U:%G' /etc/larkpost; }
check_folder() {
  [[ -d /etc/larkpost ]] || fail "/etc/larkpost is missing"
  [[ $(folder_state) == "750 root:larkpost" ]] ||
    fail "/etc/larkpost is $(folder_state), not 750 root:larkpost"
  ok "/etc/larkpost: $(folder_state)"
}

export DEBIAN_FRONTEND=noninteractive

step "apt-get install $deb"
apt-get install -y -q "$deb"

step "larkpost -version from /usr/bin"
[[ $(command -v larkpost) == /usr/bin/larkpost ]] || fail "larkpost is not /usr/bin/larkpost"
/usr/bin/larkpost -version || fail "larkpost -version failed"
ok "larkpost -version"

step "the user larkpost and /etc/larkpost"
entry=$(getent passwd larkpost) || fail "no user larkpost"
echo "$entry"
IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
[[ $uid -lt 1000 ]] || fail "larkpost is no system user (uid $uid)"
[[ $(getent group larkpost | cut -d: -f3) == "$gid" ]] || fail "the user's group is not larkpost"
[[ $home == /nonexistent && $shell == /usr/sbin/nologin ]] ||
  fail "larkpost has the home $home and the shell $shell"
ok "system user larkpost (uid $uid), group larkpost, no home, no login shell"
check_folder

step "a job's configuration in /etc/larkpost, readable by the user larkpost only"
chown larkpost:larkpost "$source_dir"
cat >"$config" <<EOF
{"smtp": {"host": "localhost", "port": 25, "username": "check", "password": "never-used"},
 "mail": {"from": "check@example.org", "to": ["check@example.org"]},
 "files": {"source": "$source_dir", "source_regex": "^nothing-matches-this$"}}
EOF
chown root:larkpost "$config"
chmod 0640 "$config"
# Nothing matches, so the run ends without connecting anywhere.
runuser -u larkpost -- /usr/bin/larkpost -config "$config" ||
  fail "the user larkpost could not run the job $config"
ok "runuser -u larkpost -- larkpost -config $config"
if runuser -u nobody -- cat "$config" >/dev/null 2>&1; then
  fail "the user nobody can read $config"
fi
ok "the user nobody cannot read $config"
config_sum=$(sha256sum "$config")

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify larkpost@install-check.service larkpost@install-check.timer"
  msg=$(systemd-analyze verify --man=no larkpost@install-check.service \
    larkpost@install-check.timer 2>&1) || fail "systemd-analyze verify: $msg"
  [[ -z $msg ]] || fail "systemd-analyze verify: $msg"
  ok "the installed unit templates verify"
else
  echo "SKIP: systemd-analyze is not installed; the unit files were not verified"
fi

step "a second install (apt-get install --reinstall)"
apt-get install -y -q --reinstall "$deb"
[[ $(getent passwd larkpost) == "$entry" ]] || fail "the user larkpost changed: $(getent passwd larkpost)"
ok "the user larkpost is unchanged"
check_folder
[[ $(sha256sum "$config") == "$config_sum" ]] || fail "$config changed"
ok "$config is unchanged"
/usr/bin/larkpost -version >/dev/null || fail "larkpost -version failed after the second install"
ok "larkpost -version"

step "apt-get remove larkpost"
apt-get remove -y -q larkpost
[[ ! -e /usr/bin/larkpost ]] || fail "/usr/bin/larkpost is still there"
ok "/usr/bin/larkpost is gone"
check_folder
[[ $(sha256sum "$config") == "$config_sum" ]] || fail "$config changed or went"
ok "$config is still there, unchanged"
[[ $(getent passwd larkpost) == "$entry" ]] || fail "the user larkpost changed or went"
ok "the user larkpost stays"

step "install after the removal, then remove with /etc/larkpost empty"
rm -f "$config"
apt-get install -y -q "$deb"
check_folder
apt-get remove -y -q larkpost
check_folder
[[ -z $(ls -A /etc/larkpost) ]] || fail "/etc/larkpost is not empty"
ok "the empty /etc/larkpost stays"

finished=true
step "install check passed"
echo "Left on this machine, as removing the package leaves them: the user and group"
echo "larkpost, the folder /etc/larkpost, dpkg's record of its mode, and the package"
echo "in the state config-files (apt-get purge larkpost forgets the last two)."

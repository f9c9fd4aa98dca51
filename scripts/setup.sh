#!/usr/bin/env bash
# Installs the Debian packages larkpost needs to build, test, package and
# demo, when any is missing. Quick when everything is present. The package's
# test uses systemd-analyze where systemd is installed, and installs no
# systemd for it.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libre2-dev libssl-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libidn2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-aiosmtpd python3-pytest openssl ca-certificates gpgsm unzip libarchive-tools strace
  clang libclang-rt-14-dev
  dpkg-dev file lintian
)
if [[ "${LARKPOST_SETUP_EXTRA:-}" != "" ]]; then
  read -r -a extra <<<"$LARKPOST_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q >&2 || true
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2

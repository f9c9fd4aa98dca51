#!/usr/bin/env bash
# Builds the Debian package build-package/larkpost_<version>_<arch>.deb: a
# Release build with the prefix /usr and Debian's hardening flags in
# build-package/, packed by CPack's DEB generator. Prints the package's path
# on its last line.
#
#   scripts/package.sh                    build the package
#   scripts/package.sh --install-check    then install it on this machine,
#                                         check it, install it again and
#                                         remove it (package/install_check.sh)
#
# --install-check is for a disposable machine: it needs root, refuses to run
# where larkpost is installed already, and leaves the user larkpost and the
# folder /etc/larkpost behind, as removing the package does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

install_check=false
case "${1:-}" in
  "") ;;
  --install-check) install_check=true ;;
  *) echo "usage: scripts/package.sh [--install-check]" >&2; exit 2 ;;
esac

scripts/setup.sh
build=build-package
# The folders of the package take their modes from the staging tree, which
# cpack makes with the umask.
umask 022

# The flags Debian builds its packages with (fortified functions, stack
# protector, read-only relocations, immediate binding), without debug
# information, which would be stripped anyway. CMake reads no CPPFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Every build stamps a new version text, so cpack must not build again before
# it installs (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY): the package holds the binary
# built here, under the version read from it.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLARKPOST_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

rm -f "$build"/larkpost_*.deb
if ! (cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log" >&2
  echo "cpack failed" >&2
  exit 1
fi
debs=("$build"/larkpost_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "cpack made no single larkpost_*.deb in $build (see $build/cpack.log)" >&2
  exit 1
fi
deb=${debs[0]}

if $install_check; then
  package/install_check.sh "$root/$deb"
fi
echo "$deb"

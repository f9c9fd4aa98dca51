#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test, then runs
# each fuzz target briefly on its corpus (scripts/fuzz.sh --brief).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# With ccache: paths relative to the clone, and the build folder left out of
# the hash, so another clone of the same sources hits the same entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${LARKPOST_TEST_BUILD:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DLARKPOST_WERROR=ON -DLARKPOST_SANITIZE=ON \
      -DLARKPOST_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
scripts/fuzz.sh --brief

# shellcheck shell=bash
# Steps the benchmark scripts share. Sourced from the clone's top folder:
#   source bench/lib.sh
# A script that sets keep=1 keeps its work folder.

note() { echo "== $*" >&2; }

# A Release build of larkpost in the folder $1.
build_larkpost() {
  note "building larkpost (Release) in $1"
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Release -DLARKPOST_TESTS=OFF >&2
  cmake --build "$1" --target larkpost -j2 >&2
}

# Sets sink_bin to $1/larkpost-sink, built from bench/sink.cc when it is
# missing or older.
build_sink() {
  mkdir -p "$1"
  sink_bin=$1/larkpost-sink
  if [[ ! -x $sink_bin || bench/sink.cc -nt $sink_bin ]]; then
    note "building the sink: $sink_bin"
    g++ -O2 -std=c++20 -Wall -Wextra bench/sink.cc -o "$sink_bin" -lfmt -lssl -lcrypto
  fi
}

# Sets work to a fresh folder named after $1 under TMPDIR. Its path goes
# into JSON and command lines unquoted, so it must need no quoting. At exit
# the sinks whose process ids are in sink_pids are stopped and the folder
# is removed.
sink_pids=()
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/larkpost-$1.XXXXXX")
  [[ $work =~ ^[A-Za-z0-9/._+-]+$ ]] ||
    { echo "$1: unusual characters in $work" >&2; rm -rf "$work"; exit 1; }
  trap remove_work EXIT
  trap 'exit 130' INT TERM
}
remove_work() {
  for pid in "${sink_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sink_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ ${keep:-0} == 1 ]]; then note "kept $work"; else rm -rf "$work"; fi
}

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for a bounded
# time on a copy of its seed corpus, then prints per target the run time,
# executions per second and coverage as libFuzzer reports them.
#
#   scripts/fuzz.sh [--brief] [seconds] [target...]
#
# seconds   time per target (default 60, or $FUZZ_SECONDS); --brief makes the
#           default 3, for CI: every seed input runs, then a few seconds of
#           fuzzing each.
# target    config_fuzz, smtp_fuzz, flags_fuzz, qp_fuzz, base64_fuzz,
#           token_reply_fuzz, header_fuzz, record_fuzz (default all).
#
# New corpus entries and crash inputs go to build-fuzz/work/<target>/, never
# into the repository; copy an input into fuzz/corpus/<target>/ to keep it.
# Exits 1 when any target crashes, leaks, hits undefined behaviour, fails one
# of its checks, or hangs on an input for more than 10 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

brief=false
if [[ ${1:-} == --brief ]]; then
  brief=true
  shift
fi
seconds=${FUZZ_SECONDS:-}
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
if [[ -z $seconds ]]; then
  if $brief; then seconds=3; else seconds=60; fi
fi
all_targets=(config_fuzz smtp_fuzz flags_fuzz qp_fuzz base64_fuzz token_reply_fuzz header_fuzz record_fuzz)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")

scripts/setup.sh
# With ccache: paths relative to the clone, and the build folder left out of
# the hash, so another clone of the same sources hits the same entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${LARKPOST_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLARKPOST_FUZZ=ON -DLARKPOST_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j2

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One line of figures for a run, from libFuzzer's output in `log`: the last
# status line ("#N ... cov: C ft: F corp: ...") and the final statistics.
summarize() {
  local target=$1 status=$2 elapsed=$3 log=$4
  local last cov ft execs runs
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  printf '%-12s %-6s %6ss %10s %8s %6s %6s\n' "$target" "$status" "$elapsed" "${runs:-?}" \
    "${execs:-?}" "${cov:-?}" "${ft:-?}"
}

failed=()
summary=()
for t in "${targets[@]}"; do
  bin=$root/$build/fuzz/$t
  [[ -x $bin ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
  work=$root/$build/work/$t
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$root/fuzz/corpus/$t"/* "$work/corpus/"
  log=$work/fuzz.log
  echo "== $t: ${seconds}s on $(ls "$work/corpus" | wc -l) seed inputs (log: ${log#"$root"/})"
  start=$(date +%s)
  status=ok
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/corpus" >"$log" 2>&1; then
    status=FAILED
    failed+=("$t")
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$log" | head -n 20 >&2 || true
  fi
  elapsed=$(($(date +%s) - start))
  summary+=("$(summarize "$t" "$status" "$elapsed" "$log")")
done

echo
printf '%-12s %-6s %7s %10s %8s %6s %6s\n' target result time runs exec/s cov ft
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing failed: ${failed[*]} (inputs under $build/work/<target>/)" >&2
  exit 1
fi

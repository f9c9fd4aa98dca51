#!/usr/bin/env bash
# files.compress benchmark: larkpost mailing one generated 256 MiB CSV export
# to the local SMTP sink (bench/sink.cc) over plain SMTP, as it is
# ("none") and in its ZIP archive ("zip"). Prints, for each, the median wall
# time, CPU time and peak resident memory (/usr/bin/time -v), the attachment's
# size and the message the sink received; checks that "zip" stays within
# 2 MiB of "none" in memory (exit 1 otherwise).
#
#   bench/compress.sh [--runs N] [--binary PATH] [--mib N] [--kind orders|erp] [--keep]
#
# --kind picks the export (bench/export_csv.py): "orders" (the default,
# random ids and prices, about 3.5 times smaller zipped) or "erp" (master data
# repeated in every line, about 12 times smaller).
#
# Environment: LARKPOST_BINARY (use this binary instead of building one),
# BENCH_RUNS (runs per mode, default 3), BENCH_BUILD_DIR (default build),
# TMPDIR (where the data goes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${BENCH_RUNS:-3}
binary=${LARKPOST_BINARY:-}
build_dir=${BENCH_BUILD_DIR:-$root/build}
mib=256
kind=orders
keep=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --kind) kind=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "compress.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $mib =~ ^[1-9][0-9]*$ ]] ||
  { echo "compress.sh: --runs and --mib need positive numbers" >&2; exit 2; }
[[ $kind =~ ^(orders|erp)$ ]] || { echo "compress.sh: --kind is orders or erp" >&2; exit 2; }
source bench/lib.sh

LARKPOST_SETUP_EXTRA="time ${LARKPOST_SETUP_EXTRA:-}" scripts/setup.sh
if [[ -z $binary ]]; then
  build_larkpost "$build_dir"
  binary=$build_dir/larkpost
fi
binary=$(realpath "$binary")
build_sink "$build_dir"

make_work compress

note "generating a $mib MiB CSV export ($kind) in $work"
mkdir -p "$work/outbox" "$work/runs"
/usr/bin/python3 bench/export_csv.py --kind "$kind" "$((mib << 20))" "$work/outbox/orders.csv"
csv_bytes=$(stat -c %s "$work/outbox/orders.csv")

"$sink_bin" --port-file "$work/sink.port" --stats "$work/sink.stats" 2>"$work/sink.log" &
sink_pids+=($!)
for _ in $(seq 100); do [[ -s $work/sink.port ]] && break; sleep 0.05; done
[[ -s $work/sink.port ]] || { echo "compress.sh: the sink did not start" >&2; cat "$work/sink.log" >&2; exit 1; }
port=$(cat "$work/sink.port")
: >>"$work/sink.stats"

for mode in none zip; do
  cat >"$work/$mode.json" <<EOF
{
  "smtp": {"host": "127.0.0.1", "port": $port, "username": "bench", "password": "bench-password"},
  "mail": {"from": "bench@example.org", "to": ["sink@example.org"], "subject": "larkpost benchmark",
           "body": "Nightly export, sent by the benchmark.\n"},
  "files": {"source": "$work/outbox", "source_regex": "\\\\.csv\$", "compress": "$mode"}
}
EOF
  chmod 600 "$work/$mode.json"
done

results=$work/results.tsv
: >"$results"
# mode run wall cpu rss_kb message_bytes attachment_bytes
for ((rep = 1; rep <= runs; rep++)); do
  for mode in none zip; do
    out=$work/runs/$mode.$rep
    before=$(wc -l <"$work/sink.stats")
    t0=$EPOCHREALTIME
    /usr/bin/time -v -o "$out.time" "$binary" -config "$work/$mode.json" -debug >"$out.log" 2>&1 ||
      { echo "compress.sh: larkpost failed ($mode, run $rep):" >&2; tail -n 5 "$out.log" >&2; exit 1; }
    t1=$EPOCHREALTIME
    after=$(wc -l <"$work/sink.stats")
    ((after == before + 1)) || { echo "compress.sh: the sink saw $((after - before)) messages" >&2; exit 1; }
    message=$(tail -n 1 "$work/sink.stats" | sed -E 's/.*bytes=([0-9]+).*/\1/')
    attachment=$csv_bytes
    if [[ $mode == zip ]]; then
      attachment=$(sed -nE 's/.* as "orders\.csv\.zip" \(([0-9]+) bytes\)$/\1/p' "$out.log")
      [[ -n $attachment ]] || { echo "compress.sh: no archive in the log of run $rep" >&2; exit 1; }
    fi
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$out.time")
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out.time")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$rep" "$wall" "$cpu" "$rss" "$message" "$attachment" >>"$results"
    printf '   %-4s run %d: %7.2f s wall %6.2f s CPU %6.1f MiB peak, attachment %s bytes, message %s bytes\n' \
      "$mode" "$rep" "$wall" "$cpu" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" \
      "$attachment" "$message" >&2
  done
done

median() {  # mode column
  awk -F'\t' -v m="$1" -v k="$2" '$1 == m { print $k }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo
echo "larkpost, one $(awk -v b="$csv_bytes" 'BEGIN { printf "%.0f", b / 1048576 }') MiB CSV export ($kind, $csv_bytes bytes) to the sink over plain SMTP, median of $runs runs"
echo "($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
echo
echo "| files.compress | Attachment | Ratio | Message | Wall | CPU | Peak memory |"
echo "|---|---|---|---|---|---|---|"
for mode in none zip; do
  attachment=$(median "$mode" 7)
  printf '| "%s" | %s bytes | %s | %s bytes | %.2f s | %.2f s | %.1f MiB |\n' "$mode" "$attachment" \
    "$(awk -v a="$csv_bytes" -v b="$attachment" 'BEGIN { printf "%.2f", a / b }')" \
    "$(median "$mode" 6)" "$(median "$mode" 3)" "$(median "$mode" 4)" \
    "$(awk -v k="$(median "$mode" 5)" 'BEGIN { printf "%.1f", k / 1024 }')"
done
none_rss=$(median none 5)
zip_rss=$(median zip 5)
echo
if awk -v a="$zip_rss" -v b="$none_rss" 'BEGIN { exit !(a - b <= 2048) }'; then
  echo "Memory: \"zip\" peaks $(awk -v a="$zip_rss" -v b="$none_rss" 'BEGIN { printf "%.1f", (a - b) / 1024 }') MiB above \"none\" (at most 2 MiB): ok"
else
  echo "Memory: \"zip\" peaks $(awk -v a="$zip_rss" -v b="$none_rss" 'BEGIN { printf "%.1f", (a - b) / 1024 }') MiB above \"none\", more than 2 MiB: FAILED"
  exit 1
fi

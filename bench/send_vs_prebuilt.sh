#!/usr/bin/env bash
# The plain 256 MiB send against the fastest any client could be here: the
# same bytes (larkpost's own session, recorded once, dot-stuffed, from EHLO
# to QUIT) written into the same sink by socat with a 1 MiB buffer. The two
# take turns run by run in one run of bench/compare.sh; the goal is a median
# wall time within 1.25 times the pre-built session's.
#
#   bench/send_vs_prebuilt.sh [--runs N] [--binary PATH] [--keep]
#
# Default 9 runs each. Exits 1 when larkpost is slower than 1.25 times the
# pre-built session, or when a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=9
args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --binary) args+=(--binary "$2"); shift 2 ;;
    --keep) args+=(--keep); shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "send_vs_prebuilt.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
table=$(mktemp)
trap 'rm -f "$table"' EXIT
bench/compare.sh --runs "$runs" --cases plain --tools larkpost,pre-built "${args[@]}" | tee "$table"
ratio=$(awk -F'|' '/pre-built session/ { gsub(/ /, "", $9); print $9 }' "$table")
echo
if [[ ! $ratio =~ ^[0-9.]+$ ]] || grep -q FAILED "$table"; then
  echo "larkpost / pre-built session: not measured (a run failed)"
  exit 1
fi
if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.25) }'; then
  echo "larkpost / pre-built session: $ratio (goal: at most 1.25) - met"
else
  echo "larkpost / pre-built session: $ratio (goal: at most 1.25) - NOT met"
  exit 1
fi

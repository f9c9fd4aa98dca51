#!/usr/bin/env bash
# Time between logging in and the first MAIL, with many files and a long
# text: the planning a run does while its session sits idle on the server.
# FILES small files (default 20,000 of 33 bytes) and a text of BODY bytes
# (default 1 MiB, lines of quoted-printable-worthy text) go to the local
# SMTP sink (bench/sink.cc), which announces SIZE LIMIT (default 5,000,000:
# a few messages) and logs the time from its 235 reply to the first MAIL.
# Prints, for each build, the median of RUNS runs (default 5) and every run.
#
#   bench/planning.sh [--runs N] [--binary NAME=PATH]... [files] [body] [limit]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=5
names=()
paths=()
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --binary) names+=("${2%%=*}"); paths+=("$(realpath "${2#*=}")"); shift 2 ;;
    *) echo "planning.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
files=${1:-20000}
body=${2:-1048576}
limit=${3:-5000000}
if [[ ${#names[@]} -eq 0 ]]; then
  scripts/build.sh >/dev/null
  names=(larkpost); paths=("$PWD/build/larkpost")
fi
build_sink build
make_work planning
mkdir "$work/outbox"
python3 - "$work/outbox" "$files" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, f"f{i:06d}.csv"), "w") as f:
        f.write(f"id;value\n{i};{'x' * 20}\n"[:33])
PY
# Text with umlauts and long lines, so that its encoded size takes work.
body_text=$(python3 -c "
import json, sys
line = 'Übersicht der Exporte für März, Zeile mit Umlauten äöü und = Zeichen; ' * 3 + '\n'
text = (line * (int(sys.argv[1]) // len(line.encode()) + 1)).encode()[:int(sys.argv[1])]
print(json.dumps(text.decode('utf-8', 'ignore')))" "$body")

: >"$work/stats"
"$sink_bin" --port-file "$work/port" --stats "$work/stats" --size "$limit" --login-timing 2>"$work/sink.log" &
sink_pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
cat >"$work/config.json" <<JSON
{
  "smtp": {"host": "127.0.0.1", "port": $(cat "$work/port"), "username": "bench",
           "password": "bench-password"},
  "mail": {"from": "bench@example.org", "to": ["sink@example.org"],
           "subject": "larkpost planning benchmark", "body": $body_text},
  "files": {"source": "$work/outbox", "source_regex": "\\\\.csv\$"}
}
JSON
chmod 600 "$work/config.json"

declare -A seen
for ((r = 1; r <= runs; r++)); do
  for i in "${!names[@]}"; do
    : >"$work/stats"
    if ! "${paths[$i]}" -config "$work/config.json" >"$work/run.log" 2>&1; then
      echo "planning.sh: ${names[$i]} run $r failed:" >&2; tail -3 "$work/run.log" >&2
      continue
    fi
    sleep 0.1
    took=$(awk -F'=' '/^login-to-mail /{print $2; exit}' "$work/stats")
    messages=$(grep -c '^message ' "$work/stats" || true)
    seen[${names[$i]}]+="$took "
    echo "run $r ${names[$i]}: ${took} s from login to MAIL, $messages messages" >&2
  done
done
printf '%d files, a text of %d bytes, SIZE %d: seconds from the 235 reply to the first MAIL\n' \
  "$files" "$body" "$limit"
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  median=$(printf '%s\n' ${seen[$name]:-} | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}')
  printf '%-12s median %s s (runs: %s)\n' "$name" "$median" "${seen[$name]:-none}"
done

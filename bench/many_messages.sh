#!/usr/bin/env bash
# Many files in many messages: FILES files of SIZE bytes (default 20,000 of
# 10 KiB) sent with mail.max_message_size LIMIT (default 1,000,000) to the
# local SMTP sink (bench/sink.cc), plain SMTP to 127.0.0.1. Prints the wall
# time, the CPU time and the peak memory (resident set) of the run, and the
# messages and bytes the sink received. The files are left in place (no
# delete, rename or move), so the run can be repeated.
#
#   bench/many_messages.sh [files] [size] [limit]
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-20000}
size=${2:-10240}
limit=${3:-1000000}

source bench/lib.sh
scripts/build.sh >/dev/null
command -v /usr/bin/time >/dev/null || apt-get install -y -q time >/dev/null
build_dir=build
build_sink "$build_dir"
make_work many-messages
mkdir "$work/outbox"
head -c "$size" /dev/urandom >"$work/one.bin"
for ((i = 0; i < files; i++)); do cp "$work/one.bin" "$(printf '%s/outbox/f%06d.bin' "$work" "$i")"; done

: >"$work/stats"
"$sink_bin" --port-file "$work/port" --stats "$work/stats" 2>"$work/sink.log" &
sink_pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
cat >"$work/config.json" <<EOF
{
  "smtp": {"host": "127.0.0.1", "port": $(cat "$work/port"), "username": "bench",
           "password": "bench-password"},
  "mail": {"from": "bench@example.org", "to": ["sink@example.org"],
           "subject": "larkpost benchmark", "body": "Many files.\n",
           "max_message_size": $limit},
  "files": {"source": "$work/outbox", "source_regex": "\\\\.bin\$"}
}
EOF
chmod 600 "$work/config.json"
/usr/bin/time -f '%e %U %S %M' -o "$work/time" "$build_dir/larkpost" -config "$work/config.json"
read -r wall user sys rss <"$work/time"
sleep 0.2
messages=$(grep -c '^message ' "$work/stats" || true)
bytes=$(awk -F'[ =]' '/^message /{s += $3} END {print s + 0}' "$work/stats")
printf '%d files of %d bytes, limit %d: %d messages, %d bytes received\n' \
  "$files" "$size" "$limit" "$messages" "$bytes"
awk -v wall="$wall" -v user="$user" -v sys="$sys" -v rss="$rss" 'BEGIN {
  printf "wall %s s, cpu %.2f s (user %s, system %s), peak RSS %.1f MiB\n", wall, user + sys, user, sys, rss / 1024
}'

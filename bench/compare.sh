#!/usr/bin/env bash
# End-to-end comparison: larkpost against curl and s-nail sending the same
# mail to a local SMTP sink (bench/sink.cc), in plain SMTP to 127.0.0.1 and in
# implicit TLS to localhost. Prints the median wall time, CPU time and peak
# memory of every tool and case, and a markdown table for the README.
#
#   bench/compare.sh [--runs N] [--binary PATH] [--cases LIST] [--tools LIST] [--keep]
#
# Environment: LARKPOST_BINARY (use this binary instead of building one),
# BENCH_RUNS (runs per tool and case, default 5), BENCH_CASES (default
# "plain tls small memory"), BENCH_TOOLS (default "larkpost curl s-nail
# pre-built"), BENCH_TIMEOUT (seconds one run may take, default 300),
# BENCH_BUILD_DIR (default build), TMPDIR (where the test data goes).
#
# Cases:
#   plain   one 256 MiB attachment, plain SMTP with AUTH PLAIN to 127.0.0.1
#   tls     the same over implicit TLS to localhost (throwaway certificate)
#   small   1000 attachments of 8 KiB each, plain SMTP
#   memory  larkpost alone with a 1 MiB and a 1 GiB attachment: peak memory
#           must not grow with the attachment
# The plain and tls cases also time a pre-built session fed to the sink by
# socat with a 1 MiB buffer: the very bytes larkpost sent in a first run
# (the whole dialogue, dot-stuffed), which a recording sink kept. It is the
# most any client could reach on this machine.
#
# Every run's delivery is checked: the sink counts the bytes of each message,
# and a run that delivered much less (or more) than the base64 form of its
# files, or whose client failed, is reported as FAILED and left out of the
# medians. Tools take turns run by run, so a change in machine load touches
# them alike.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${BENCH_RUNS:-5}
binary=${LARKPOST_BINARY:-}
cases=${BENCH_CASES:-"plain tls small memory"}
tools=${BENCH_TOOLS:-"larkpost curl s-nail pre-built"}
run_timeout=${BENCH_TIMEOUT:-300}
build_dir=${BENCH_BUILD_DIR:-$root/build}
keep=0

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --cases) cases=${2//,/ }; shift 2 ;;
    --tools) tools=${2//,/ }; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "compare.sh: unknown argument '$1'" >&2; usage; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: --runs needs a positive number" >&2; exit 2; }
for c in $cases; do
  [[ $c =~ ^(plain|tls|small|memory)$ ]] || { echo "compare.sh: unknown case '$c'" >&2; exit 2; }
done
for t in $tools; do
  [[ $t =~ ^(larkpost|curl|s-nail|pre-built)$ ]] || { echo "compare.sh: unknown tool '$t'" >&2; exit 2; }
done
[[ " $tools " == *" larkpost "* ]] || { echo "compare.sh: --tools must include larkpost" >&2; exit 2; }
has_case() { [[ " $cases " == *" $1 "* ]]; }
# The tools of LIST that were asked for, in the order of LIST.
chosen() { local t out=(); for t in "$@"; do [[ " $tools " == *" $t "* ]] && out+=("$t"); done; echo "${out[@]}"; }
source bench/lib.sh

# --- Tools, build ----------------------------------------------------------

LARKPOST_SETUP_EXTRA="s-nail curl time socat ${LARKPOST_SETUP_EXTRA:-}" scripts/setup.sh

if [[ -z $binary ]]; then
  build_larkpost "$build_dir"
  binary=$build_dir/larkpost
fi
[[ -f $binary && -x $binary ]] || { echo "compare.sh: no larkpost binary at $binary" >&2; exit 1; }
binary=$(realpath "$binary")

build_sink "$build_dir"

# --- Work folder, data, certificate, sinks ---------------------------------

make_work bench

note "making test data in $work"
mkdir -p "$work/big" "$work/small" "$work/mib" "$work/gib" "$work/home" "$work/conf" "$work/runs"
if has_case plain || has_case tls; then
  # Written in large blocks, as the pre-built session is: how a file was
  # written decides how its pages sit in the page cache, and a file written
  # in small pieces (head -c) is several times dearer to read back.
  dd if=/dev/urandom of="$work/big/big.bin" bs=1M count=256 iflag=fullblock status=none
fi
if has_case small; then
  head -c $((1000 * 8192)) /dev/urandom |
    (cd "$work/small" && split -b 8192 -a 4 -d --additional-suffix=.bin - file)
fi
if has_case memory; then
  head -c $((1 << 20)) /dev/urandom >"$work/mib/mib.bin"
  truncate -s $((1 << 30)) "$work/gib/gib.bin"   # sparse: no disk, same work to encode
fi
printf 'Nightly export, sent by the benchmark.\n' >"$work/body.txt"

# A certificate for localhost (and 127.0.0.1) that only this run trusts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

start_sink() {  # name [--tls CERT KEY]
  local name=$1; shift
  "$sink_bin" --port-file "$work/$name.port" --stats "$work/$name.stats" "$@" 2>>"$work/$name.log" &
  sink_pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/$name.port ]] && return 0
    sleep 0.05
  done
  echo "compare.sh: the $name sink did not start:" >&2; cat "$work/$name.log" >&2; exit 1
}
: >"$work/plain.stats"; : >"$work/tls.stats"
start_sink plain
start_sink tls --tls "$work/cert.pem" "$work/key.pem"
plain_port=$(cat "$work/plain.port")
tls_port=$(cat "$work/tls.port")

# larkpost's configuration for one case: every file of SOURCE ending in .bin,
# sent as attachments; no delete, rename or move rule, so the files stay for
# the next run.
write_config() {  # file source host port ssl
  cat >"$1" <<EOF
{
  "smtp": {
    "host": "$3", "port": $4, "ssl": $5, "tls": false, "insecure_skip_verify": false,
    "username": "bench", "password": "bench-password"
  },
  "mail": {
    "from": "bench@example.org", "to": ["sink@example.org"], "copy": [], "blind_copy": [],
    "subject": "larkpost benchmark", "body": "Nightly export, sent by the benchmark.\n",
    "body_is_html": false
  },
  "files": {
    "source": "$2", "source_regex": "\\\\.bin\$",
    "delete_source_files": false, "move_source_files": false, "rename_source_files": false,
    "destination": "", "rename": ""
  },
  "send_without_files": false
}
EOF
}
write_config "$work/conf/plain.json" "$work/big" 127.0.0.1 "$plain_port" false
write_config "$work/conf/tls.json" "$work/big" localhost "$tls_port" true
write_config "$work/conf/small.json" "$work/small" 127.0.0.1 "$plain_port" false
write_config "$work/conf/mib.json" "$work/mib" 127.0.0.1 "$plain_port" false
write_config "$work/conf/gib.json" "$work/gib" 127.0.0.1 "$plain_port" false

# The pre-built session: what larkpost itself sends for the 256 MiB mail,
# from EHLO to QUIT, recorded by a sink that serves this one session.
if [[ " $tools " == *" pre-built "* ]] && { has_case plain || has_case tls; }; then
  note "recording larkpost's session with the 256 MiB attachment"
  "$sink_bin" --port-file "$work/record.port" --stats "$work/record.stats" --sessions 1 \
    --record "$work/record.bin" 2>>"$work/record.log" &
  record_pid=$!
  for _ in $(seq 100); do [[ -s $work/record.port ]] && break; sleep 0.05; done
  write_config "$work/conf/record.json" "$work/big" 127.0.0.1 "$(cat "$work/record.port")" false
  "$binary" -config "$work/conf/record.json" >"$work/record.out" 2>&1 ||
    { echo "compare.sh: recording the session failed:" >&2; tail -n 3 "$work/record.out" >&2; exit 1; }
  wait "$record_pid" || true
  dd if="$work/record.bin" of="$work/session.txt" bs=1M status=none
  rm -f "$work/record.bin"
fi

# --- One run ----------------------------------------------------------------

# The command line of TOOL sending the files of FOLDER, plain or over TLS.
tool_command() {  # tool folder mode(plain|tls) config
  local tool=$1 folder=$2 mode=$3 config=$4 f
  cmd=()
  case $tool in
    larkpost)
      if [[ $mode == tls ]]; then cmd=(env SSL_CERT_FILE="$work/cert.pem"); fi
      cmd+=("$binary" -config "$config")
      ;;
    curl)
      if [[ $mode == tls ]]; then
        cmd=(curl -sS "smtps://localhost:$tls_port" --cacert "$work/cert.pem")
      else
        cmd=(curl -sS "smtp://127.0.0.1:$plain_port")
      fi
      cmd+=(--user bench:bench-password --mail-from bench@example.org --mail-rcpt sink@example.org
            -H "Subject: larkpost benchmark" -H "From: bench@example.org" -H "To: sink@example.org"
            -F "=<$work/body.txt;type=text/plain")
      for f in "$folder"/*.bin; do cmd+=(-F "=@$f;encoder=base64"); done
      ;;
    s-nail)
      cmd=(env HOME="$work/home" s-nail -:/ -S v15-compat=yes -S sendwait -S nosave
           -S smtp-auth=plain -S user=bench -S password=bench-password -S from=bench@example.org)
      if [[ $mode == tls ]]; then
        cmd+=(-S "mta=smtps://localhost:$tls_port" -S "tls-ca-file=$work/cert.pem" -S tls-ca-no-defaults)
      else
        cmd+=(-S "mta=smtp://127.0.0.1:$plain_port")
      fi
      cmd+=(-s "larkpost benchmark")
      for f in "$folder"/*.bin; do cmd+=(-a "$f"); done
      cmd+=(-. sink@example.org)
      ;;
    pre-built)
      if [[ $mode == tls ]]; then
        cmd=(socat -b1048576 - "OPENSSL:localhost:$tls_port,cafile=$work/cert.pem")
      else
        cmd=(socat -b1048576 - "TCP:127.0.0.1:$plain_port")
      fi
      ;;
  esac
}

# Bytes the sink must see at least: the base64 form of every file, in lines
# of 76 characters plus CR LF. Headers, the body and the MIME structure add a
# little on top.
encoded_size() {  # folder
  find "$1" -name '*.bin' -printf '%s\n' |
    awk '{ c = int(($1 + 2) / 3) * 4; total += c + 2 * int((c + 75) / 76) } END { printf "%d\n", total }'
}

results=$work/results.tsv
: >"$results"

# Runs TOOL once for CASE and appends one line to the results:
# case tool run status wall cpu rss_kb bytes expected note
run_once() {  # case tool rep folder mode config
  local case=$1 tool=$2 rep=$3 folder=$4 mode=$5 config=$6
  local stats=$work/$mode.stats out=$work/runs/$case.$tool.$rep
  local before after t0 t1 rc=0 status=ok note="" bytes=0 files last
  tool_command "$tool" "$folder" "$mode" "$config"
  before=$(wc -l <"$stats")
  t0=$EPOCHREALTIME
  if [[ $tool == pre-built ]]; then
    timeout -k 10 "$run_timeout" /usr/bin/time -v -o "$out.time" "${cmd[@]}" <"$work/session.txt" >"$out.log" 2>&1 || rc=$?
  elif [[ $tool == s-nail ]]; then
    timeout -k 10 "$run_timeout" /usr/bin/time -v -o "$out.time" "${cmd[@]}" <"$work/body.txt" >"$out.log" 2>&1 || rc=$?
  else
    timeout -k 10 "$run_timeout" /usr/bin/time -v -o "$out.time" "${cmd[@]}" </dev/null >"$out.log" 2>&1 || rc=$?
  fi
  t1=$EPOCHREALTIME
  after=$(wc -l <"$stats")
  if ((after > before)); then
    bytes=$(tail -n +"$((before + 1))" "$stats" | awk '{ sub("bytes=", "", $2); s += $2 } END { print s + 0 }')
  fi
  local expected
  expected=$(encoded_size "$folder")
  files=$(find "$folder" -name '*.bin' | wc -l)
  if ((rc == 124)); then
    status=FAILED note="timed out after ${run_timeout} s"
  elif ((rc != 0)); then
    status=FAILED note="exit $rc: $(grep -v '^$' "$out.log" | tail -n 1 | cut -c1-160)"
  elif ((after - before != 1)); then
    status=FAILED note="the sink saw $((after - before)) messages"
    last=$(grep -v '^$' "$out.log" | tail -n 1 | cut -c1-160)
    [[ -n $last ]] && note+="; last output: $last"
  elif ((bytes < expected * 97 / 100)); then
    status=FAILED note="delivered $bytes bytes, expected about $expected"
  elif ((bytes > expected * 103 / 100 + 512 * files + 8192)); then
    status=FAILED note="delivered $bytes bytes, expected about $expected"
  fi
  local wall cpu rss
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$out.time" 2>/dev/null || echo 0)
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out.time" 2>/dev/null || true)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$case" "$tool" "$rep" "$status" "$wall" "$cpu" \
    "${rss:-0}" "$bytes" "$expected" "$note" >>"$results"
  printf '   %-10s %-9s run %d: %-6s %7.2f s wall %6.2f s CPU %7.1f MiB  %s bytes %s\n' "$case" "$tool" \
    "$rep" "$status" "$wall" "$cpu" "$(awk -v k="${rss:-0}" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$bytes" "$note" >&2
  [[ $status == ok ]]
}

# Runs every tool of a case RUNS times, taking turns; the order rotates from
# run to run. A tool that timed out is not run again in that case.
run_case() {  # case folder mode config tools...
  local case=$1 folder=$2 mode=$3 config=$4; shift 4
  local tools=("$@") n=${#tools[@]} rep i tool
  local -A dead=()
  note "case $case: ${tools[*]}, $runs runs each"
  for ((rep = 1; rep <= runs; rep++)); do
    for ((i = 0; i < n; i++)); do
      tool=${tools[$(((i + rep - 1) % n))]}
      [[ -n ${dead[$tool]:-} ]] && continue
      run_once "$case" "$tool" "$rep" "$folder" "$mode" "$config" || true
      if tail -n 1 "$results" | grep -q 'timed out'; then
        dead[$tool]=1
        note "$tool timed out; its remaining runs in case $case are skipped"
      fi
    done
  done
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
t_start=$SECONDS
has_case plain && run_case plain "$work/big" plain "$work/conf/plain.json" $(chosen larkpost curl s-nail pre-built)
has_case tls && run_case tls "$work/big" tls "$work/conf/tls.json" $(chosen larkpost curl s-nail pre-built)
has_case small && run_case small "$work/small" plain "$work/conf/small.json" $(chosen larkpost curl s-nail)
if has_case memory; then
  run_case memory-1MiB "$work/mib" plain "$work/conf/mib.json" larkpost
  run_case memory-1GiB "$work/gib" plain "$work/conf/gib.json" larkpost
fi
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- Report -----------------------------------------------------------------

# Median of the OK runs of one case and tool, per column (5 wall, 6 cpu, 7 rss).
median() {  # case tool column
  awk -F'\t' -v c="$1" -v t="$2" -v k="$3" '$1 == c && $2 == t && $4 == "ok" { print $k }' "$results" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2];
                                         else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
count_ok() { awk -F'\t' -v c="$1" -v t="$2" '$1 == c && $2 == t && $4 == "ok"' "$results" | wc -l; }
count_all() { awk -F'\t' -v c="$1" -v t="$2" '$1 == c && $2 == t' "$results" | wc -l; }
first_failure() {
  awk -F'\t' -v c="$1" -v t="$2" '$1 == c && $2 == t && $4 != "ok" { print $10; exit }' "$results"
}
data_mib() {  # folder
  find "$1" -name '*.bin' -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s / 1048576 }'
}

case_label() {
  case $1 in
    plain) echo "256 MiB, plain" ;;
    tls) echo "256 MiB, implicit TLS" ;;
    small) echo "1000 × 8 KiB, plain" ;;
    memory-1MiB) echo "1 MiB, plain" ;;
    memory-1GiB) echo "1 GiB, plain" ;;
  esac
}
case_folder() {
  case $1 in
    plain|tls) echo "$work/big" ;;
    small) echo "$work/small" ;;
    memory-1MiB) echo "$work/mib" ;;
    memory-1GiB) echo "$work/gib" ;;
  esac
}

curl_version=$(curl --version | head -n 1 | cut -d' ' -f1-2)
snail_version=$(s-nail -V 2>&1 | head -n 1 | cut -d, -f1)
# The version line, without the log prefix larkpost may put before it.
larkpost_version=$("$binary" -version 2>/dev/null | head -n 1 | sed 's/^\[[^]]*\]\[[^]]*\] //' || true)
tool_label() {
  case $1 in
    larkpost) echo "larkpost" ;;
    curl) echo "$curl_version" ;;
    s-nail) echo "$snail_version" ;;
    pre-built) echo "pre-built session (socat)" ;;
  esac
}

cpu_model=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
mem_gib=$(awk '/MemTotal/ { printf "%.0f", $2 / 1048576 }' /proc/meminfo)
table=$work/table.md
{
  echo "Measured $(date +%Y-%m-%d) on $(nproc) cores ($cpu_model), ${mem_gib} GiB memory;" \
       "load average $load_start at the start, $load_end at the end; $runs run(s) per tool," \
       "median of the delivered runs; $((SECONDS - t_start)) s in all."
  echo "larkpost: ${larkpost_version:-$binary}"
  echo
  echo "| Case | Tool | Delivered | Wall | CPU (user+sys) | Peak memory | Throughput | larkpost / tool |"
  echo "|---|---|---|---|---|---|---|---|"
  for case in plain tls small memory-1MiB memory-1GiB; do
    grep -q "^$case"$'\t' "$results" || continue
    folder=$(case_folder "$case")
    mib=$(data_mib "$folder")
    lark_wall=$(median "$case" larkpost 5)
    for tool in larkpost curl s-nail pre-built; do
      all=$(count_all "$case" "$tool")
      ((all > 0)) || continue
      ok=$(count_ok "$case" "$tool")
      wall=$(median "$case" "$tool" 5)
      label=$(tool_label "$tool")
      if [[ -z $wall ]]; then
        echo "| $(case_label "$case") | $label | FAILED 0/$all: $(first_failure "$case" "$tool" | tr '|' '/') | – | – | – | – | – |"
        continue
      fi
      cpu=$(median "$case" "$tool" 6)
      rss=$(median "$case" "$tool" 7)
      ratio="–"
      if [[ $tool != larkpost && -n $lark_wall ]]; then
        ratio=$(awk -v a="$lark_wall" -v b="$wall" 'BEGIN { printf "%.2f", a / b }')
      elif [[ $tool != larkpost ]]; then
        ratio="n/a (larkpost failed)"
      fi
      [[ $tool == pre-built ]] && rss="" cpu_cell="–" || cpu_cell=$(printf '%.2f s' "$cpu")
      delivered="$ok/$all"
      ((ok < all)) && delivered="$ok/$all ($((all - ok)) FAILED)"
      printf '| %s | %s | %s | %.2f s | %s | %s | %s | %s |\n' "$(case_label "$case")" "$label" "$delivered" \
        "$wall" "$cpu_cell" \
        "$([[ -n $rss ]] && awk -v k="$rss" 'BEGIN { printf "%.1f MiB", k / 1024 }' || echo "–")" \
        "$(awk -v m="$mib" -v w="$wall" 'BEGIN { printf "%.0f MiB/s", m / w }')" "$ratio"
    done
  done
} >"$table"

echo
cat "$table"

# Failures in detail, so that a FAILED row can be traced to its cause.
if awk -F'\t' '$4 != "ok"' "$results" | grep -q .; then
  echo
  echo "Failed runs:"
  awk -F'\t' '$4 != "ok" { printf "  %s, %s, run %s: %s\n", $1, $2, $3, $10 }' "$results"
fi

# The flat-memory check: larkpost's peak memory for 1 MiB and 1 GiB.
if has_case memory; then
  small_rss=$(median memory-1MiB larkpost 7)
  large_rss=$(median memory-1GiB larkpost 7)
  echo
  if [[ -n $small_rss && -n $large_rss ]]; then
    awk -v a="$small_rss" -v b="$large_rss" 'BEGIN {
      printf "Peak memory of larkpost: %.1f MiB with 1 MiB, %.1f MiB with 1 GiB (%+.1f MiB)\n",
             a / 1024, b / 1024, (b - a) / 1024 }'
  else
    echo "Peak memory of larkpost: not measured (its runs failed)"
  fi
fi

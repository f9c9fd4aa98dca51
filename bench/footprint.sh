#!/usr/bin/env bash
# Peak memory and wall time of larkpost in the standard cases, each figure
# the median of several runs, for one or more builds taken in turns:
#
#   bench/footprint.sh [--runs N] [--cases LIST] [--binary NAME=PATH]... [--keep]
#
# Cases (default all, in this order):
#   version     larkpost -version
#   plain       one 256 MiB attachment, plain SMTP with AUTH to 127.0.0.1
#   tls         the same over implicit TLS to localhost; the certificate's CA
#               sits in a hashed folder named by SSL_CERT_DIR, while the
#               bundle file stays the system's, as for a public root
#   files1k     1,000 small files in one message
#   files10k    10,000 small files in one message
#   files20k    20,000 small files in one message, delete rule, open-file
#               limit raised to 30,000 for the run; where the hard limit
#               cannot be raised (no CAP_SYS_RESOURCE, as in many containers)
#               and is below 20,064, as many files as one message can take
#               under it (the table says how many)
#   size20k     20,000 small files to a server announcing SIZE 1000000 (5
#               messages), delete rule, the same open-file limit
# Small files are 33 bytes each, so that SIZE 1000000 holds about 4,100 of
# them (5 messages for 20,000).
#
# --binary NAME=PATH adds a build to measure (default: build/larkpost, built
# Release, named "larkpost"); builds take turns run by run, so a change of
# machine load touches them alike. Every run is checked: exit status 0, and
# the sink received the expected number of messages; a run that fails is
# marked and left out of the medians. The table goes to standard output,
# progress to standard error.
#
# Environment: BENCH_RUNS (default 5), BENCH_TIMEOUT (seconds per run,
# default 300), TMPDIR (where the data goes: about 300 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${BENCH_RUNS:-5}
run_timeout=${BENCH_TIMEOUT:-300}
all_cases="version plain tls files1k files10k files20k size20k"
cases=$all_cases
names=()
paths=()
keep=0

usage() { sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//' >&2; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cases) cases=${2//,/ }; shift 2 ;;
    --binary)
      [[ $2 == *=* ]] || { echo "footprint.sh: --binary needs NAME=PATH" >&2; exit 2; }
      names+=("${2%%=*}"); paths+=("$(realpath "${2#*=}")"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "footprint.sh: unknown argument '$1'" >&2; usage; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "footprint.sh: --runs needs a positive number" >&2; exit 2; }
for c in $cases; do
  [[ " $all_cases " == *" $c "* ]] || { echo "footprint.sh: unknown case '$c'" >&2; exit 2; }
done
has_case() { [[ " $cases " == *" $1 "* ]]; }
source bench/lib.sh

LARKPOST_SETUP_EXTRA="time ${LARKPOST_SETUP_EXTRA:-}" scripts/setup.sh
if [[ ${#names[@]} -eq 0 ]]; then
  build_larkpost build
  names=(larkpost); paths=("$root/build/larkpost")
fi
for p in "${paths[@]}"; do
  [[ -x $p ]] || { echo "footprint.sh: no larkpost binary at $p" >&2; exit 1; }
done
build_sink "$root/build"

# --- Data, certificate, sinks ------------------------------------------------

make_work footprint

note "making test data in $work"
mkdir -p "$work/big" "$work/runs" "$work/certs"
if has_case plain || has_case tls; then
  # Written in large blocks: how a file was written decides how its pages sit
  # in the page cache, and small writes (head -c) make reading it back
  # several times dearer.
  dd if=/dev/urandom of="$work/big/big.bin" bs=1M count=256 iflag=fullblock status=none
fi
make_small() {  # count folder
  mkdir -p "$2"
  head -c $(($1 * 33)) /dev/urandom | (cd "$2" && split -b 33 -a 5 -d --additional-suffix=.bin - f)
}
# The open-file limit the 20,000-file runs get: 30,000 where it can be
# raised, else the hard limit, with room for the process's own descriptors.
nofile=$(bash -c 'ulimit -n 30000 2>/dev/null; ulimit -Hn')
one_count=20000
if [[ $nofile != unlimited ]] && ((nofile < 20000 + 64)); then one_count=$((nofile - 64)); fi
has_case files1k && make_small 1000 "$work/small1k"
has_case files10k && make_small 10000 "$work/small10k"
has_case files20k && make_small "$one_count" "$work/one20k"
has_case size20k && make_small 20000 "$work/small20k"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cp "$work/cert.pem" "$work/certs/bench-ca.pem"
openssl rehash "$work/certs" 2>/dev/null

start_sink() {  # name [sink options]
  local name=$1; shift
  : >"$work/$name.stats"
  "$sink_bin" --port-file "$work/$name.port" --stats "$work/$name.stats" "$@" 2>>"$work/$name.log" &
  sink_pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/$name.port ]] && return 0
    sleep 0.05
  done
  echo "footprint.sh: the $name sink did not start:" >&2; cat "$work/$name.log" >&2; exit 1
}
start_sink plain
start_sink tls --tls "$work/cert.pem" "$work/key.pem"
start_sink size --size 1000000

write_config() {  # file sink host ssl source delete state
  local port
  port=$(cat "$work/$2.port")
  cat >"$1" <<EOF
{
  "smtp": {"host": "$3", "port": $port, "ssl": $4, "username": "bench", "password": "bench-password"},
  "mail": {"from": "bench@example.org", "to": ["sink@example.org"], "subject": "larkpost benchmark",
           "body": "Nightly export, sent by the benchmark.\n"},
  "files": {"source": "$5", "source_regex": "\\\\.bin\$", "delete_source_files": $6,
            "state_directory": "$7"}
}
EOF
  chmod 600 "$1"
}

# --- One run ------------------------------------------------------------------

results=$work/results.tsv
: >"$results"

# Prepares CASE for one run (fresh folders where the run deletes, a fresh
# state folder) and sets: cmd (the command), sink, expected (messages).
prepare() {  # case binary-path
  local case=$1 bin=$2 state=$work/state
  rm -rf "$state" "$work/outbox"
  mkdir -m 700 "$state"
  sink=plain expected=1 limit=""
  case $case in
    version) cmd=("$bin" -version); sink=""; expected=0; return ;;
    plain) write_config "$work/run.json" plain 127.0.0.1 false "$work/big" false "$state" ;;
    tls) write_config "$work/run.json" tls localhost true "$work/big" false "$state"; sink=tls ;;
    files1k) write_config "$work/run.json" plain 127.0.0.1 false "$work/small1k" false "$state" ;;
    files10k) write_config "$work/run.json" plain 127.0.0.1 false "$work/small10k" false "$state" ;;
    files20k|size20k)
      if [[ $case == size20k ]]; then
        cp -r "$work/small20k" "$work/outbox"
        sink=size expected=5
      else
        cp -r "$work/one20k" "$work/outbox"
      fi
      write_config "$work/run.json" "$sink" 127.0.0.1 false "$work/outbox" true "$state"
      limit=$nofile ;;
  esac
  cmd=(env SSL_CERT_DIR="$work/certs" "$bin" -config "$work/run.json")
}

# Runs BINARY once on CASE and appends: case name rep status wall rss_kb messages note
run_once() {  # case name path rep
  local case=$1 name=$2 bin=$3 rep=$4 out=$work/runs/$1.$2.$4 rc=0 before=0 after=0
  local status=ok note="" messages=0
  prepare "$case" "$bin"
  [[ -n $sink ]] && before=$(grep -c "^message " "$work/$sink.stats" || true)
  # The open-file limit is raised in a subshell, for this run alone.
  timeout -k 10 "$run_timeout" bash -c '
    if [[ -n $1 ]]; then ulimit -n "$1" 2>/dev/null || echo "open-file limit stays $(ulimit -n)" >&2; fi
    shift; exec /usr/bin/time -f "%e %M" -o "$0.time" "$@"' "$out" "$limit" "${cmd[@]}" \
    </dev/null >"$out.log" 2>&1 || rc=$?
  if [[ -n $sink ]]; then
    after=$(grep -c "^message " "$work/$sink.stats" || true)
    messages=$((after - before))
  fi
  if ((rc != 0)); then
    status=FAILED note="exit $rc: $(grep -v '^$' "$out.log" | tail -n 1 | cut -c1-160)"
  elif ((messages != expected)); then
    status=FAILED note="the sink saw $messages messages, not $expected"
  fi
  local wall=0 rss=0
  [[ -s $out.time ]] && read -r wall rss < <(tail -n 1 "$out.time")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$case" "$name" "$rep" "$status" "$wall" "$rss" \
    "$messages" "$note" >>"$results"
  printf '   %-9s %-10s run %d: %-6s %6.2f s %7.1f MiB %s\n' "$case" "$name" "$rep" "$status" \
    "$wall" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$note" >&2
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
t_start=$SECONDS
n=${#names[@]}
for ((rep = 1; rep <= runs; rep++)); do
  note "round $rep of $runs"
  for case in $cases; do
    for ((i = 0; i < n; i++)); do
      k=$(((i + rep - 1) % n))
      run_once "$case" "${names[$k]}" "${paths[$k]}" "$rep"
    done
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- Report -------------------------------------------------------------------

median() {  # case name column
  awk -F'\t' -v c="$1" -v b="$2" -v k="$3" '$1 == c && $2 == b && $4 == "ok" { print $k }' "$results" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2];
                                         else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
count_ok() { awk -F'\t' -v c="$1" -v b="$2" '$1 == c && $2 == b && $4 == "ok"' "$results" | wc -l; }
grouped() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }
label() {
  case $1 in
    version) echo '`larkpost -version`' ;;
    plain) echo "256 MiB attachment, plain SMTP to a local sink" ;;
    tls) echo "the same, implicit TLS" ;;
    files1k) echo "1,000 small files, one message" ;;
    files10k) echo "10,000 small files, one message" ;;
    files20k) echo "$(grouped "$one_count") small files in one message, delete rule, open-file limit $(grouped "$nofile")" ;;
    size20k) echo "20,000 small files, SIZE 1,000,000 (5 messages), delete rule" ;;
  esac
}
goal() {
  case $1 in
    plain) echo "≤ 6 MiB" ;;
    tls) echo "≤ 8 MiB" ;;
    files1k) echo "≤ 6 MiB" ;;
    files10k|files20k|size20k) echo "≤ 8 MiB" ;;
    *) echo "" ;;
  esac
}

cpu_model=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
echo "Measured $(date +%Y-%m-%d) on $(nproc) cores ($cpu_model); load average $load_start at" \
     "the start, $load_end at the end; median of $runs runs; $((SECONDS - t_start)) s in all."
echo
header="| Case |"
rule="|---|"
for name in "${names[@]}"; do
  header+=" $name peak RSS | $name wall |"
  rule+="---|---|"
done
echo "$header Goal |"
echo "$rule---|"
for case in $cases; do
  row="| $(label "$case") |"
  for name in "${names[@]}"; do
    rss=$(median "$case" "$name" 6)
    wall=$(median "$case" "$name" 5)
    ok=$(count_ok "$case" "$name")
    if [[ -z $rss ]]; then
      row+=" FAILED | – |"
      continue
    fi
    flag=""
    ((ok < runs)) && flag=" ($ok/$runs ok)"
    row+=" $(awk -v k="$rss" 'BEGIN { printf "%.1f MiB", k / 1024 }')$flag | $(printf '%.2f s' "$wall") |"
  done
  echo "$row $(goal "$case") |"
done

if awk -F'\t' '$4 != "ok"' "$results" | grep -q .; then
  echo
  echo "Failed runs:"
  awk -F'\t' '$4 != "ok" { printf "  %s, %s, run %s: %s\n", $1, $2, $3, $8 }' "$results"
fi

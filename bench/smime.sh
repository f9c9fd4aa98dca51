#!/usr/bin/env bash
# S/MIME benchmark: larkpost sending one 256 MiB attachment to the local SMTP
# sink (bench/sink.cc), unprotected, encrypted, signed and encrypted, and
# signed and encrypted with AES-GCM, over plain SMTP to 127.0.0.1 and over
# implicit TLS to localhost; and signed and encrypted with a 1 MiB attachment.
# Prints the median wall time, CPU time and peak resident memory of each
# case, and checks that the sink received exactly the size larkpost
# declared; that a protected send takes no more than 2 MiB of memory over the
# unprotected send once OpenSSL runs in both (over TLS); and that its memory
# does not grow with the attachment (1 MiB against 256 MiB, within 0.5 MiB).
# Over plain SMTP the unprotected send never starts OpenSSL, whose start
# (libcrypto's code pages, shared with every other process, and its tables)
# the protected one pays, as a TLS connection does.
#
#   bench/smime.sh [--runs N] [--binary PATH] [--keep]
#
# Environment: LARKPOST_BINARY (use this binary instead of building one),
# BENCH_RUNS (runs per case, default 3), BENCH_BUILD_DIR (default build),
# TMPDIR (where the test data goes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${BENCH_RUNS:-3}
binary=${LARKPOST_BINARY:-}
build_dir=${BENCH_BUILD_DIR:-$root/build}
keep=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "smime.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "smime.sh: --runs needs a positive number" >&2; exit 2; }
source bench/lib.sh

LARKPOST_SETUP_EXTRA="time ${LARKPOST_SETUP_EXTRA:-}" scripts/setup.sh
if [[ -z $binary ]]; then
  build_larkpost "$build_dir"
  binary=$build_dir/larkpost
fi
binary=$(realpath "$binary")
build_sink "$build_dir"

make_work smime-bench

note "making test data and certificates in $work"
mkdir -p "$work/big" "$work/mib" "$work/runs"
head -c $((256 << 20)) /dev/urandom >"$work/big/big.bin"
head -c $((1 << 20)) /dev/urandom >"$work/mib/mib.bin"
ossl() { openssl "$@" 2>/dev/null; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -keyout "$work/ca.key" -out "$work/ca.pem"
person() {  # name key-type usage address
  local curve=()
  [[ $2 == ec ]] && curve=(-pkeyopt ec_paramgen_curve:P-256)
  ossl req -newkey "$2" "${curve[@]}" -nodes -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$1"
  printf 'keyUsage=critical,digitalSignature,%s\nextendedKeyUsage=emailProtection\nsubjectAltName=email:%s\n' \
    "$3" "$4" >"$work/$1.cnf"
  ossl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/$1.cnf" -out "$work/$1.pem"
  chmod 600 "$work/$1.key"
}
person rsa rsa:2048 keyEncipherment sink@example.org
person ec ec keyAgreement sink@example.org
person signer ec nonRepudiation bench@example.org
# The sink's certificate for localhost, which only these runs trust.
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.pem"

start_sink() {  # name [--tls CERT KEY]
  local name=$1; shift
  : >"$work/$name.stats"
  "$sink_bin" --port-file "$work/$name.port" --stats "$work/$name.stats" "$@" 2>>"$work/$name.log" &
  sink_pids+=($!)
  for _ in $(seq 100); do [[ -s $work/$name.port ]] && return 0; sleep 0.05; done
  echo "smime.sh: the $name sink did not start:" >&2; cat "$work/$name.log" >&2; exit 1
}
start_sink plain
start_sink tls --tls "$work/tls.pem" "$work/tls.key"

write_config() {  # name mode folder smime-json
  local host=127.0.0.1 ssl=false
  [[ $2 == tls ]] && host=localhost ssl=true
  cat >"$work/$1.json" <<EOF
{
  "smtp": {"host": "$host", "port": $(cat "$work/$2.port"), "ssl": $ssl,
           "username": "bench", "password": "bench-password"},
  "mail": {"from": "bench@example.org", "to": ["sink@example.org"],
           "subject": "larkpost benchmark", "body": "Nightly export, sent by the benchmark.\n"$4},
  "files": {"source": "$work/$3", "source_regex": "\\\\.bin\$"}
}
EOF
  chmod 600 "$work/$1.json"
}
smime() {  # cipher sign
  local s=", \"smime\": {\"encrypt_to\": [\"$work/rsa.pem\", \"$work/ec.pem\"], \"cipher\": \"$1\""
  [[ $2 == yes ]] && s+=", \"sign_certificate\": \"$work/signer.pem\", \"sign_key_file\": \"$work/signer.key\""
  echo "$s}"
}
write_config plain plain big ""
write_config encrypted plain big "$(smime aes-256-cbc no)"
write_config signed-encrypted plain big "$(smime aes-256-cbc yes)"
write_config signed-encrypted-gcm plain big "$(smime aes-256-gcm yes)"
write_config tls tls big ""
write_config tls-signed-encrypted tls big "$(smime aes-256-cbc yes)"
write_config 1mib-signed-encrypted plain mib "$(smime aes-256-cbc yes)"
cases=(plain encrypted signed-encrypted signed-encrypted-gcm tls tls-signed-encrypted
       1mib-signed-encrypted)
mode_of() { if [[ $1 == tls* ]]; then echo tls; else echo plain; fi; }

results=$work/results.tsv
: >"$results"
for ((rep = 1; rep <= runs; rep++)); do
  for c in "${cases[@]}"; do
    out=$work/runs/$c.$rep
    stats=$work/$(mode_of "$c").stats
    before=$(wc -l <"$stats")
    t0=$EPOCHREALTIME
    rc=0
    STATE_DIRECTORY=$work/state SSL_CERT_FILE=$work/tls.pem /usr/bin/time -v -o "$out.time" \
      "$binary" -config "$work/$c.json" -debug >"$out.log" 2>&1 || rc=$?
    t1=$EPOCHREALTIME
    bytes=$(tail -n +"$((before + 1))" "$stats" | awk '{ sub("bytes=", "", $2); s += $2 } END { print s + 0 }')
    declared=$(sed -n 's/.* (\([0-9]*\) bytes) accepted.*/\1/p' "$out.log" | tail -n 1)
    status=ok
    if ((rc != 0)); then status="FAILED (exit $rc)"; elif [[ $bytes != "$declared" ]]; then
      status="FAILED (declared ${declared:-?}, received $bytes)"
    fi
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$out.time")
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out.time")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$c" "$status" "$wall" "$cpu" "$rss" "$bytes" >>"$results"
    printf '   %-22s run %d: %-6s %6.2f s wall %6.2f s CPU %6.1f MiB %s bytes\n' "$c" "$rep" \
      "$status" "$wall" "$cpu" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$bytes" >&2
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_of() { awk -F'\t' -v c="$1" '$1 == c && $2 == "ok" { print $5 }' "$results" | median; }
# The case each protected one is measured against.
base_of() {
  case $1 in
    tls-*) echo tls ;;
    1mib-*) echo signed-encrypted ;;
    *) echo plain ;;
  esac
}
echo
echo "| Case | Wall | CPU | Peak memory | Bytes sent | Memory against |"
echo "|---|---|---|---|---|---|"
verdict=0
for c in "${cases[@]}"; do
  ok=$(awk -F'\t' -v c="$c" '$1 == c && $2 == "ok"' "$results")
  if [[ -z $ok ]]; then echo "| $c | FAILED | | | | |"; verdict=1; continue; fi
  wall=$(cut -f3 <<<"$ok" | median); cpu=$(cut -f4 <<<"$ok" | median)
  rss=$(cut -f5 <<<"$ok" | median); bytes=$(cut -f6 <<<"$ok" | head -n 1)
  against=""
  if [[ $c != plain && $c != tls ]]; then
    base=$(base_of "$c"); base_rss=$(rss_of "$base")
    against=$(awk -v a="$rss" -v b="$base_rss" -v n="$base" 'BEGIN { printf "%+.1f MiB (%s)", (a - b) / 1024, n }')
    if [[ $base == tls ]] && ((rss - base_rss > 2048)); then against+=" over 2 MiB"; verdict=1; fi
    if [[ $c == 1mib-* ]] && ((base_rss - rss > 512 || rss - base_rss > 512)); then
      against+=" not flat"; verdict=1
    fi
  fi
  printf '| %s | %.2f s | %.2f s | %.1f MiB | %s | %s |\n' "$c" "$wall" "$cpu" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$bytes" "$against"
done
grep -q FAILED "$results" && verdict=1
exit $verdict

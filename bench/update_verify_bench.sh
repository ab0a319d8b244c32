#!/usr/bin/env bash
# Whole-process comparisons for installing and verifying a game, side by side in
# one run against a loopback nginx:
#
#  update: a fresh install of the sample game scaled to about 1 GiB in about
#    3,000 files, by
#      kelpatch update from the object store (8 parallel object downloads),
#      kelpatch update from the full ZIP read in place (ranged spans),
#      aria2c -j8 fetching the same objects, then gzip -d of all of them
#        (xargs -P$(nproc)),
#      curl copying the same number of bytes once (one file, one stream);
#    then the same again through bench/wan_proxy in front of nginx (WAN_RTT_MS
#    round trip, default 30, and WAN_RATE_MIB per connection, default 8; WAN=0
#    skips it), against the ideal time bytes / (8 connections x the cap); the
#    WAN-like mirror speaks HTTPS with HTTP/2 like real mirrors (WAN_TLS=0:
#    plain HTTP/1.1);
#  verify: kelpatch verify of a 2 GiB installation from the page cache vs
#      find | xargs -P$(nproc) openssl dgst -sha256 (and sha256sum for scale).
#
# Prints wall seconds (median of RUNS), CPU seconds and peak resident memory.
# BASELINE=path/to/another/kelpatch adds its installs to the same interleaved
# runs ("-base"), to compare two builds on a busy machine; VERIFY=0 skips verify.
#
#   bench/update_verify_bench.sh [BUILD_DIR]   (default build/bench-release; RUNS=3,
#                                               UPDATE_SCALE=0.75, VERIFY_SCALE=1.5)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

use_kelpatch "${1:-build/bench-release}"
runs=${RUNS:-3}
update_scale=${UPDATE_SCALE:-0.75}
verify_scale=${VERIFY_SCALE:-1.5}
files=${FILES:-3300}
baseline=${BASELINE:+$(realpath "$BASELINE")}
[[ -z $baseline || -x $baseline ]] || { echo "BASELINE $BASELINE is not an executable" >&2; exit 1; }
require_tools "$nginx" aria2c curl openssl /usr/bin/time

make_workdir update
stop_on_exit proxy_pid
start_nginx "$work" 4
base="http://127.0.0.1:$port"
make_keys

# A tree with the full package, and a copy whose latest.json does not name it,
# so the same objects are fetched one by one.
make_tree() {  # name scale
  local name=$1 scale=$2
  echo "preparing $name: sample --files $files --scale $scale" >&2
  publish_sample "$work/$name-game" "$work/www/$name" "$files" "$scale"
}
make_tree update "$update_scale"
cp -al "$work/www/update" "$work/www/update-objects"
rm "$work/www/update-objects/latest.json"
"$kelpatch" open --type latest --public-key "$pub" "$work/www/update/latest.json" |
  python3 -c 'import json,sys; d=json.load(sys.stdin); d.pop("full",None); d.pop("full_cliver",None); sys.stdout.write(json.dumps(d))' \
  > "$work/latest-objects.json"
"$kelpatch" sign --key "$key" "$work/latest-objects.json" --out "$work/www/update-objects/latest.json"

# The object list for aria2c, and one file with as many bytes as the game.
"$kelpatch" open --type manifest --public-key "$pub" "$work/www/update/manifests/1.json" |
  python3 -c '
import json, sys
files = json.load(sys.stdin)["files"]
for sha in sorted({e["sha256"] for e in files.values()}):
    print("'"$base"'/update-objects/objects/%s/%s\n  out=%s.gz" % (sha[:2], sha, sha))' > "$work/aria2c.txt"
find "$work/update-game" -type f -print0 | sort -z | xargs -0 cat > "$work/www/same-bytes.bin"
game_bytes=$(stat -c %s "$work/www/same-bytes.bin")
game_files=$(find "$work/update-game" -type f | wc -l)
warm_page_cache "$work/www"  # the server reads from the page cache

aria2c_then_gzip() {
  sed "s|^$base/|$from/|" "$work/aria2c.txt" > "$work/aria2c-from.txt"
  aria2c -q -j8 -x1 --file-allocation=none --allow-overwrite=true --ca-certificate="$work/tls.pem" \
    -d "$work/out" -i "$work/aria2c-from.txt" &&
    find "$work/out" -name '*.gz' -print0 | xargs -0 -P"$(nproc)" -n 64 gzip -d
}
export -f aria2c_then_gzip
export work base

# Every download goes to $from: nginx itself, or the WAN-like proxy in front of it.
from=$base
export from

run_update_tool() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  case $1 in
    kelpatch-objects) measure "$kelpatch" update --game-dir "$work/out" --base-url "$from/update-objects/" --public-key "$pub" ;;
    kelpatch-spans) measure "$kelpatch" update --game-dir "$work/out" --base-url "$from/update/" --public-key "$pub" ;;
    kelpatch-objects-base) measure "$baseline" update --game-dir "$work/out" --base-url "$from/update-objects/" --public-key "$pub" ;;
    kelpatch-spans-base) measure "$baseline" update --game-dir "$work/out" --base-url "$from/update/" --public-key "$pub" ;;
    aria2c+gzip) measure bash -c aria2c_then_gzip ;;
    curl) measure curl -sS --cacert "$work/tls.pem" -o "$work/out/same-bytes.bin" "$from/same-bytes.bin" ;;
  esac
}

declare -A wall cpu rss
report() {  # title reference tools...
  local title=$1 ref=$2
  shift 2
  local ref_wall
  ref_wall=$(echo "${wall[$ref]}" | median)
  printf "\n%s\n%-22s %9s %9s %10s %10s\n" "$title" tool "wall s" "CPU s" "peak MiB" "wall/$ref"
  for tool in "$@"; do
    local w
    w=$(echo "${wall[$tool]}" | median)
    printf "%-22s %9.2f %9.2f %10.1f %10.2f\n" "$tool" "$w" "$(echo "${cpu[$tool]}" | median)" \
      "$(echo "${rss[$tool]}" | median)" "$(awk -v a="$w" -v b="$ref_wall" 'BEGIN { print a / b }')"
  done
}

update_tools=(kelpatch-objects kelpatch-spans aria2c+gzip curl)
[[ -n $baseline ]] && update_tools=(kelpatch-objects kelpatch-objects-base kelpatch-spans kelpatch-spans-base "${update_tools[@]:2}")
measure_updates() {  # label
  local tool
  wall=() cpu=() rss=()
  for ((r = 1; r <= runs; r++)); do
    for tool in "${update_tools[@]}"; do  # interleaved, so drifts hit every tool alike
      read -r w c m < <(run_update_tool "$tool")
      wall[$tool]+="$w " cpu[$tool]+="$c " rss[$tool]+="$m "
      if [[ $tool == kelpatch-* && $r == 1 ]]; then
        diff -r -q -x version.ini "$work/update-game" "$work/out" > /dev/null || { echo "$tool: installation differs" >&2; exit 1; }
      fi
    done
  done
  report "$1: $game_files files, $(awk -v b="$game_bytes" 'BEGIN { printf "%.2f GiB", b / 2^30 }'), $runs runs, median" \
    curl "${update_tools[@]}"
}
measure_updates "fresh install"

if [[ ${WAN:-1} != 0 ]]; then
  rtt=${WAN_RTT_MS:-30} cap=${WAN_RATE_MIB:-8}
  upstream=$tls_port scheme=https
  [[ ${WAN_TLS:-1} == 0 ]] && upstream=$port scheme=http
  "$build/bench/wan_proxy" --listen 0 --upstream "$upstream" --rtt-ms "$rtt" --rate-mib "$cap" > "$work/proxy.out" &
  proxy_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/proxy.out" 2>/dev/null && break; sleep 0.05; done
  from="$scheme://127.0.0.1:$(awk '{ print $3 }' "$work/proxy.out")"
  export SSL_CERT_FILE=$work/tls.pem  # kelpatch trusts the bench's certificate
  measure_updates "through a WAN-like mirror ($scheme, $rtt ms round trip, $cap MiB/s per connection)"
  awk -v b="$game_bytes" -v c="$cap" 'BEGIN { printf "ideal (8 connections at the cap): %.2f s\n", b / (8 * c * 2^20) }'
  kill "$proxy_pid"
  proxy_pid= from=$base
  unset SSL_CERT_FILE
fi

[[ ${VERIFY:-1} == 0 ]] && exit 0
# Verify: a 2 GiB installation, hashed from the page cache.
rm -rf "$work/out" "$work/www/same-bytes.bin" "$work/update-game"
make_tree verify "$verify_scale"
"$kelpatch" verify --game-dir "$work/verify-game" --base-url "$base/verify/" --public-key "$pub" > /dev/null 2>&1
verify_bytes=$(du -sb "$work/verify-game" | cut -f1)
verify_files=$(find "$work/verify-game" -type f | wc -l)
warm_page_cache "$work/verify-game"
run_verify_tool() {
  case $1 in
    kelpatch-verify) measure "$kelpatch" verify --game-dir "$work/verify-game" --base-url "$base/verify/" --public-key "$pub" ;;
    openssl) measure bash -c 'find "$0" -type f -print0 | xargs -0 -P"$(nproc)" -n 32 openssl dgst -sha256' "$work/verify-game" ;;
    sha256sum) measure bash -c 'find "$0" -type f -print0 | xargs -0 -P"$(nproc)" -n 32 sha256sum' "$work/verify-game" ;;
  esac
}
verify_tools=(kelpatch-verify openssl sha256sum)
for ((r = 1; r <= runs; r++)); do
  for tool in "${verify_tools[@]}"; do
    read -r w c m < <(run_verify_tool "$tool")
    wall[$tool]+="$w " cpu[$tool]+="$c " rss[$tool]+="$m "
  done
done
report "verify from the page cache: $verify_files files, $(awk -v b="$verify_bytes" 'BEGIN { printf "%.2f GiB", b / 2^30 }'), $(nproc) CPUs, median" \
  openssl "${verify_tools[@]}"

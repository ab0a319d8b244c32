#!/usr/bin/env bash
# Side by side, in one run: an update whose next release changes little of a
# large game, and a fresh install of that game.
#
# The game (bench/lib/delta_game.py): four archives of 192 MiB x DELTA_SCALE,
# about half compressible, and 400 x DELTA_SCALE small files. Release 2
# rewrites 24 scattered 64 KiB regions in two archives, inserts 1 MiB in the
# middle of a third and changes 20 small files: about 7.6 MB of new content at
# every scale. Both releases are published with kelpatch publish (each with its
# full package) and served by nginx over HTTP/1.1 and over HTTPS + HTTP/2.
#
#  update 1 -> 2, by
#    kelpatch update (HTTP/1.1, and "-h2": HTTPS + HTTP/2),
#    rsync from an rsync daemon (delta transfer) over a copy of release 1,
#    the same rsync with --fsync, as durable as kelpatch (each file flushed),
#    casync extract --seed=<release 1> with the chunk store on nginx (made
#      once with casync make);
#  fresh install of release 2, by
#    kelpatch update into an empty folder (HTTP/1.1), against
#    curl of the same number of bytes from the same nginx (one stream), and
#    the same curl followed by a flush of the file it wrote.
#
# Bytes downloaded are counted by the server: nginx's access log ($bytes_sent:
# headers and bodies of every request, the documents included) and rsync's
# --stats ("Total bytes received"). Wall and CPU seconds are medians of RUNS,
# the tools interleaved. Everything runs on loopback, then through
# bench/wan_proxy (WAN_RTT_MS round trip, default 30; WAN_RATE_MIB per
# connection, default 8; WAN=0 skips it), where the ideal is the bytes at the
# rate of one connection. Also printed: publish throughput, with and without
# chunks when kelpatch publish has a "--no-chunks" option (NO_CHUNKS_FLAG names
# another), and the CPU cost of cutting local files into chunks per GiB
# (bench/chunk_cut_bench's figures, when it is built).
#
# rsync and casync are Debian packages; run as root, the script installs them
# when missing.
#
#   bench/delta_bench.sh [BUILD_DIR]   (default build/bench-release; DELTA_SCALE=0.25
#                                       for four 48 MiB archives, 1 for the full size;
#                                       RUNS=3; KEEP=1 keeps the work folder)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

use_kelpatch "${1:-build/bench-release}"
scale=${DELTA_SCALE:-0.25}
runs=${RUNS:-3}
rtt=${WAN_RTT_MS:-30}
cap=${WAN_RATE_MIB:-8}
here=$(cd "$(dirname "$0")" && pwd)

install_missing() {
  local missing=() tool
  for tool in rsync casync; do command -v "$tool" > /dev/null || missing+=("$tool"); done
  ((${#missing[@]} == 0)) && return
  [[ $(id -u) == 0 ]] || { echo "missing ${missing[*]}: apt-get install ${missing[*]}" >&2; exit 1; }
  echo "installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null
}
install_missing
require_tools "$nginx" rsync casync curl python3 /usr/bin/time

make_workdir delta
stop_on_exit rsync_pid proxy_http_pid proxy_tls_pid proxy_rsync_pid
log=$work/access.log
NGINX_ACCESS_LOG=1 start_nginx "$work" 4
make_keys

# --- the game, its releases, and every tool's server side
echo "preparing the game (scale $scale)" >&2
new_bytes=$(python3 "$here/lib/delta_game.py" "$work/g1" "$work/g2" --scale "$scale" | awk '/^new_bytes/ { print $2 }')
game_bytes=$(du -sb "$work/g2" | cut -f1)
game_files=$(find "$work/g2" -type f | wc -l)

no_chunks=${NO_CHUNKS_FLAG:-}
if [[ -z $no_chunks ]] && "$kelpatch" publish --help 2>&1 | grep -q -- '--no-chunks'; then no_chunks=--no-chunks; fi

# publish_timed NAME TREE VERSION CLIVER GAME [FLAG...]: publishes with --full
# and notes its wall and CPU seconds in pub_wall[NAME] and pub_cpu[NAME].
declare -A pub_wall pub_cpu
publish_timed() {
  local name=$1 tree=$2 version=$3 cliver=$4 game=$5
  shift 5
  sync
  read -r w c _ < <(measure "$kelpatch" publish --key "$key" --tree "$tree" --version "$version" --cliver "$cliver" \
    --full "$@" "$game")
  pub_wall[$name]=$w pub_cpu[$name]=$c
}
publish_timed release-1 "$work/www/kel" 1.0.1 1 "$work/g1"
# The installation every update starts from: release 1, installed before
# release 2 exists.
"$kelpatch" update --game-dir "$work/installed-1" --base-url "http://127.0.0.1:$port/kel/" --public-key "$pub" \
  > /dev/null 2>&1
publish_timed release-2 "$work/www/kel" 1.0.2 2 "$work/g2"
if [[ -n $no_chunks ]]; then
  publish_timed release-1-plain "$work/plain" 1.0.1 1 "$work/g1" "$no_chunks"
  publish_timed release-2-plain "$work/plain" 1.0.2 2 "$work/g2" "$no_chunks"
  rm -rf "$work/plain"
fi
full_bytes=$(stat -c %s "$(ls "$work"/www/kel/full/*.zip | tail -1)")

mkdir -p "$work/www/casync"
casync make --store="$work/www/casync/default.castr" "$work/www/casync/game.caidx" "$work/g2" > /dev/null

rsync_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/rsyncd.conf" <<CONF
use chroot = no
pid file = $work/rsyncd.pid
log file = $work/rsyncd.log
uid = $(id -u)
gid = $(id -g)
[game]
  path = $work/g2
  read only = yes
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$rsync_port" &
rsync_pid=$!
for _ in $(seq 100); do rsync "rsync://127.0.0.1:$rsync_port/" > /dev/null 2>&1 && break; sleep 0.05; done

warm_page_cache "$work/www" "$work/g1" "$work/g2"

# --- one run of a tool
http_base=http://127.0.0.1:$port tls_base=https://127.0.0.1:$tls_port rsync_base=rsync://127.0.0.1:$rsync_port
export SSL_CERT_FILE=$work/tls.pem  # kelpatch trusts the bench's certificate

# timed COMMAND...: runs it with its output in $work/out.txt; prints "wall cpu".
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > "$work/out.txt" 2> "$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}

# What a tool starts from, made before its clock starts.
prepare() {
  rm -rf "$work/run"
  mkdir -p "$work/run"
  case $1 in
    kelpatch*-update) cp -a "$work/installed-1" "$work/run/game" ;;
    rsync | rsync-fsync) cp -a "$work/g1" "$work/run/game" ;;
  esac
  sync
}

# run_tool TOOL: prints "wall cpu bytes" (bytes the server sent).
run_tool() {
  local tool=$1 mark w c bytes
  prepare "$tool"
  mark=$(log_lines "$log")
  case $tool in
    kelpatch-update | kelpatch-fresh)
      read -r w c < <(timed "$kelpatch" update --game-dir "$work/run/game" --base-url "$http_from/kel/" --public-key "$pub") ;;
    kelpatch-h2-update)
      read -r w c < <(timed "$kelpatch" update --game-dir "$work/run/game" --base-url "$tls_from/kel/" --public-key "$pub") ;;
    rsync)
      read -r w c < <(timed rsync -a --no-whole-file --stats "$rsync_from/game/" "$work/run/game/") ;;
    rsync-fsync)  # rsync made as durable as kelpatch: every file it writes is flushed
      read -r w c < <(timed rsync -a --no-whole-file --fsync --stats "$rsync_from/game/" "$work/run/game/") ;;
    casync)
      read -r w c < <(timed casync extract --store="$http_from/casync/default.castr" --seed="$work/g1" \
        "$http_from/casync/game.caidx" "$work/run/game") ;;
    curl)
      read -r w c < <(timed curl -sS -o "$work/run/same-bytes.bin" "$http_from/same-bytes.bin") ;;
    curl-fsync)  # the same download flushed to disk, as kelpatch flushes what it installs
      read -r w c < <(timed sh -c 'curl -sS -o "$1" "$2" && sync -d "$1"' sh "$work/run/same-bytes.bin" \
        "$http_from/same-bytes.bin") ;;
  esac
  if [[ $tool == rsync* ]]; then
    bytes=$(awk -F': ' '/^Total bytes received/ { gsub(/,/, "", $2); print $2 }' "$work/out.txt")
  else
    bytes=$(served_bytes "$log" "$mark" | awk '{ print $2 }')
  fi
  echo "$w $c $bytes"
}

# The result of a tool's first run must be release 2, file for file.
check_result() {
  [[ $1 == curl* ]] && return
  diff -r -q -x version.ini -x launcher_cache "$work/g2" "$work/run/game" > /dev/null ||
    { echo "$1: the result differs from release 2" >&2; exit 1; }
}

# kelpatch plan's download figure for the update, as the player would see it.
planned_bytes() {
  prepare kelpatch-update
  "$kelpatch" plan --json --game-dir "$work/run/game" --base-url "$http_from/kel/" --public-key "$pub" 2> /dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["download_bytes"])'
}

declare -A wall cpu bytes planned
tools=(kelpatch-update kelpatch-h2-update rsync rsync-fsync casync kelpatch-fresh curl curl-fsync)
measure_all() {  # where
  local where=$1 tool r w c b
  planned[$where]=$(planned_bytes)
  for ((r = 1; r <= runs; r++)); do
    for tool in "${tools[@]}"; do  # interleaved, so drifts hit every tool alike
      if [[ $tool == curl* && ! -f $work/www/same-bytes.bin ]]; then
        # As many bytes as the fresh install downloaded, in one file.
        head -c "${fresh_bytes:?}" /dev/urandom > "$work/www/same-bytes.bin"
        cat "$work/www/same-bytes.bin" > /dev/null
      fi
      read -r w c b < <(run_tool "$tool")
      ((r == 1)) && check_result "$tool"
      [[ $tool == kelpatch-fresh ]] && fresh_bytes=$b
      wall[$where,$tool]+="$w " cpu[$where,$tool]+="$c " bytes[$where,$tool]+="$b "
    done
  done
}

http_from=$http_base tls_from=$tls_base rsync_from=$rsync_base
measure_all loopback
wheres=(loopback)
if [[ ${WAN:-1} != 0 ]]; then
  start_proxy() {  # VAR UPSTREAM: starts a proxy in front of UPSTREAM, its pid in VAR_pid, its port in VAR_port
    "$build/bench/wan_proxy" --listen 0 --upstream "$2" --rtt-ms "$rtt" --rate-mib "$cap" > "$work/$1.out" &
    printf -v "$1_pid" '%s' "$!"
    for _ in $(seq 100); do grep -q listening "$work/$1.out" 2> /dev/null && break; sleep 0.05; done
    printf -v "$1_port" '%s' "$(awk '{ print $3 }' "$work/$1.out")"
  }
  start_proxy proxy_http "$port"
  start_proxy proxy_tls "$tls_port"
  start_proxy proxy_rsync "$rsync_port"
  http_from=http://127.0.0.1:$proxy_http_port tls_from=https://127.0.0.1:$proxy_tls_port
  rsync_from=rsync://127.0.0.1:$proxy_rsync_port
  measure_all wan
  wheres+=(wan)
fi

# --- the table
med() { echo "$1" | median; }
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 2^20 }'; }
printf "\nupdate 1 -> 2 of %d files, %.0f MiB (new content %s bytes); fresh install of release 2 (full package %s bytes)\n" \
  "$game_files" "$(mib "$game_bytes")" "$new_bytes" "$full_bytes"
printf "%d runs, median; wan: %s ms round trip, %s MiB/s per connection; ideal = bytes at %s MiB/s\n\n" \
  "$runs" "$rtt" "$cap" "$cap"
printf "%-9s %-20s %14s %10s %9s %9s %9s\n" where tool "bytes down" "x rsync" "wall s" "CPU s" "x ideal"
for where in "${wheres[@]}"; do
  rsync_b=$(med "${bytes[$where,rsync]}")
  for tool in "${tools[@]}"; do
    b=$(med "${bytes[$where,$tool]}") w=$(med "${wall[$where,$tool]}") c=$(med "${cpu[$where,$tool]}")
    awk -v where="$where" -v t="$tool" -v b="$b" -v r="$rsync_b" -v w="$w" -v c="$c" -v cap="$cap" 'BEGIN {
      ideal = where == "wan" ? sprintf("%9.2f", w / (b / (cap * 2^20))) : sprintf("%9s", "-")
      printf "%-9s %-20s %14d %10.2f %9.2f %9.2f %s\n", where, t, b, b / r, w, c, ideal
    }'
  done
  echo "$where: kelpatch plan announced ${planned[$where]} bytes for the update"
done

# --- the goals
goal() {  # text value limit: "value <= limit"
  awk -v t="$1" -v v="$2" -v l="$3" 'BEGIN { printf "  %-58s %10.3f  (goal <= %.3f) %s\n", t, v, l, v <= l ? "met" : "MISSED" }'
}
echo
echo "goals"
k=$(med "${bytes[loopback,kelpatch-update]}") r=$(med "${bytes[loopback,rsync]}") cs=$(med "${bytes[loopback,casync]}")
goal "update bytes / rsync's" "$(awk -v a="$k" -v b="$r" 'BEGIN { print a / b }')" 1.25
goal "update bytes / casync's" "$(awk -v a="$k" -v b="$cs" 'BEGIN { print a / b }')" 0.999
if [[ ${WAN:-1} != 0 ]]; then
  for tool in kelpatch-update kelpatch-h2-update; do
    w=$(med "${wall[wan,$tool]}") b=$(med "${bytes[wan,$tool]}")
    goal "wan $tool wall / ideal" "$(awk -v w="$w" -v b="$b" -v cap="$cap" 'BEGIN { print w / (b / (cap * 2^20)) }')" 1.2
    for other in rsync casync; do
      goal "wan $tool wall / $other's" "$(awk -v a="$w" -v o="$(med "${wall[wan,$other]}")" 'BEGIN { print a / o }')" 0.999
    done
  done
fi
fw=$(med "${wall[loopback,kelpatch-fresh]}") fc=$(med "${cpu[loopback,kelpatch-fresh]}")
goal "fresh install wall / curl's (HTTP/1.1, loopback)" "$(awk -v a="$fw" -v b="$(med "${wall[loopback,curl]}")" 'BEGIN { print a / b }')" 1.25
goal "fresh install CPU s per GiB installed" "$(awk -v c="$fc" -v g="$game_bytes" 'BEGIN { print c / (g / 2^30) }')" 6
# Not goals: how the update and the install compare with an rsync and a curl
# that flush what they write, as kelpatch does before a file enters the game.
for where in "${wheres[@]}"; do
  awk -v t="$where kelpatch-update wall / rsync --fsync's" -v a="$(med "${wall[$where,kelpatch-update]}")" \
    -v b="$(med "${wall[$where,rsync-fsync]}")" 'BEGIN { printf "  %-58s %10.3f\n", t, a / b }'
done
awk -v t="loopback fresh install wall / curl+fsync's" -v a="$fw" -v b="$(med "${wall[loopback,curl-fsync]}")" \
  'BEGIN { printf "  %-58s %10.3f\n", t, a / b }'
awk -v b="$(med "${bytes[loopback,kelpatch-fresh]}")" -v f="$full_bytes" \
  'BEGIN { printf "  fresh install bytes / full package: %.3f\n", b / f }'

echo
echo "publish (with --full), wall and CPU seconds, MiB/s of game data"
for name in release-1 release-2 release-1-plain release-2-plain; do
  [[ -n ${pub_wall[$name]:-} ]] || continue
  awk -v n="$name" -v w="${pub_wall[$name]}" -v c="${pub_cpu[$name]}" -v g="$game_bytes" \
    'BEGIN { printf "  %-16s %8.2f s %8.2f CPU s %8.1f MiB/s\n", n, w, c, g / 2^20 / w }'
done
if [[ -n $no_chunks ]]; then
  goal "publish wall with chunks / without (release 2)" \
    "$(awk -v a="${pub_wall[release-2]}" -v b="${pub_wall[release-2-plain]}" 'BEGIN { print a / b }')" 1.3
else
  echo "  (this kelpatch publish has no option to leave chunks out: no comparison)"
fi
if [[ -x $build/bench/chunk_cut_bench ]]; then
  "$build/bench/chunk_cut_bench" --benchmark_format=json 2> /dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    print("cutting local files into chunks (%s): %.2f CPU s per GiB, %.0f MiB/s"
          % (b["name"], b["cpu_s_per_GiB"], b["bytes_per_second"] / 2**20))'
else
  echo "  (no $build/bench/chunk_cut_bench: no figure for cutting local files)"
fi
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"

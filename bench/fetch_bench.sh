#!/usr/bin/env bash
# Downloads one 1 GiB file from a loopback nginx to disk with
#   kelpatch fetch --size (8 parallel ranged parts, as the launcher does),
#   curl -o (one stream) and aria2c -x8 -s8,
# side by side in one run, and prints wall time and CPU seconds per GiB with the
# ratios to curl. Then checks the rate limit: 8 parts at 1,024 KiB/s over 20 s.
#
#   bench/fetch_bench.sh [BUILD_DIR]    (default build/remote-release; RUNS=3)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

use_kelpatch "${1:-build/remote-release}"
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
require_tools "$nginx"

make_workdir fetch
mkdir -p "$work/out"

start_nginx "$work" 1

echo "preparing a ${size_mib} MiB file in $work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
size=$(stat -c %s "$work/www/big.bin")
cat "$work/www/big.bin" > /dev/null  # warm the page cache for every tool alike
url="http://127.0.0.1:$port/big.bin"

# Runs one download; prints "wall cpu" in seconds (not the shared measure: no peak).
measure() {
  rm -f "$work/out/"*
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > /dev/null 2> "$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  cmp -s "$work/out/big.bin" "$work/www/big.bin" || { echo "corrupt download: $*" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}

declare -A wall cpu
tools=(kelpatch curl aria2c)
run_tool() {
  case $1 in
    kelpatch) measure "$kelpatch" fetch --base-url "http://127.0.0.1:$port/" big.bin --out "$work/out/big.bin" --size "$size" ;;
    curl) measure curl -sS -o "$work/out/big.bin" "$url" ;;
    aria2c) measure aria2c -q -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true -d "$work/out" -o big.bin "$url" ;;
  esac
}
for ((r = 1; r <= runs; r++)); do
  for tool in "${tools[@]}"; do  # interleaved, so drifts hit all tools alike
    read -r w c < <(run_tool "$tool")
    wall[$tool]+="$w "
    cpu[$tool]+="$c "
  done
done

gib=$(awk -v s="$size" 'BEGIN { print s / 1073741824 }')
printf "\n%-10s %12s %14s %14s %12s\n" tool "wall s" "CPU s/GiB" "wall/curl" "runs"
curl_wall=$(echo "${wall[curl]}" | median)
for tool in "${tools[@]}"; do
  w=$(echo "${wall[$tool]}" | median)
  c=$(echo "${cpu[$tool]}" | median)
  awk -v t="$tool" -v w="$w" -v c="$c" -v g="$gib" -v cw="$curl_wall" -v all="${wall[$tool]}" \
    'BEGIN { printf "%-10s %12.3f %14.3f %14.3f   %s\n", t, w, c / g, w / cw, all }'
done

echo
echo "rate limit: 20 MiB in 8 parts at 1024 KiB/s"
head -c $((20 * 1024 * 1024)) /dev/urandom > "$work/www/limited.bin"
start=$(date +%s.%N)
"$kelpatch" fetch --base-url "http://127.0.0.1:$port/" limited.bin --out "$work/out/limited.bin" \
  --size $((20 * 1024 * 1024)) --limit-kbps 1024 > /dev/null
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { t = e - s; r = 20480 / t; printf "  %.2f s, %.1f KiB/s (%+.2f %% of 1024)\n", t, r, (r / 1024 - 1) * 100 }'

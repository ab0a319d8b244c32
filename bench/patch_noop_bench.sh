#!/usr/bin/env bash
# Whole-process comparisons for the updates that are not fresh installs, against
# a loopback nginx:
#
#  patch: an installation of release 1 brought to release 2, whose patch package
#    holds about PATCH_MIB (default 200) MiB of changed files, by kelpatch update
#    (the patch chain) vs curl downloading that package once plus unzip -o;
#  up to date: an installation of NOOP_FILES (default 30,000; about 27,000 files in all) small files, by
#    kelpatch update when nothing changed (the bytes it fetched, request by
#    request, and its wall time; the first start after the install, then the
#    starts after it) and kelpatch verify (hashes every file), vs the pure
#    hashing time of the same bytes at the machine's multi-core `openssl speed`
#    rate.
#
#   bench/patch_noop_bench.sh [BUILD_DIR]   (default build/bench-release; RUNS=3,
#   NOOP_RUNS=7; PARTS="patch noop" runs both parts, name one to run it alone)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

use_kelpatch "${1:-build/bench-release}"
runs=${RUNS:-3}
patch_mib=${PATCH_MIB:-200}
noop_runs=${NOOP_RUNS:-7}
noop_files=${NOOP_FILES:-30000}
parts=" ${PARTS:-patch noop} "
require_tools "$nginx" curl unzip openssl /usr/bin/time

make_workdir patch
NGINX_ACCESS_LOG=1 start_nginx "$work" 4
base="http://127.0.0.1:$port"
make_keys

declare -A wall cpu rss

# --- patch: release 2 rewrites the largest files of release 1 up to PATCH_MIB.
if [[ $parts == *" patch "* ]]; then
echo "preparing the patch data set" >&2
"$kelpatch" sample --seed 2 --out "$work/g1" --files 1000 --scale 0.5 > /dev/null
cp -a "$work/g1" "$work/g2"
changed=0
while read -r size file; do
  (( changed >= patch_mib * 1024 * 1024 )) && break
  head -c "$size" /dev/urandom > "$file"
  changed=$((changed + size))
done < <(find "$work/g2" -type f -printf '%s %p\n' | sort -rn)
"$kelpatch" publish --key "$key" --tree "$work/www/p" --version 1.0.1 --cliver 1 --full "$work/g1" > /dev/null 2>&1
# The starting point of every run: an installation of release 1, made before
# release 2 exists.
"$kelpatch" update --game-dir "$work/installed-1" --base-url "$base/p/" --public-key "$pub" > /dev/null 2>&1
"$kelpatch" publish --key "$key" --tree "$work/www/p" --version 1.0.2 --cliver 2 "$work/g2" > /dev/null 2>&1
package=$(cd "$work/www/p" && ls zips/patch-2-*.zip)
package_bytes=$(stat -c %s "$work/www/p/$package")
warm_page_cache "$work/www"  # the server reads from the page cache

download_and_unzip() {
  curl -sS -o "$work/b.zip" "$base/p/$package" && unzip -q -o "$work/b.zip" -d "$work/b"
}
export -f download_and_unzip
export work base package

for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/a" "$work/b" "$work/b.zip"
  cp -a "$work/installed-1" "$work/a"
  cp -a "$work/installed-1" "$work/b"
  sync
  read -r w c m < <(measure "$kelpatch" update --game-dir "$work/a" --base-url "$base/p/" --public-key "$pub")
  wall[patch]+="$w " cpu[patch]+="$c " rss[patch]+="$m "
  read -r w c m < <(measure bash -c download_and_unzip)
  wall[curl+unzip]+="$w " cpu[curl+unzip]+="$c " rss[curl+unzip]+="$m "
done
diff -r -q -x version.ini -x launcher_cache "$work/g2" "$work/a" > /dev/null || { echo "patch: installation differs" >&2; exit 1; }
printf "\npatch update: package %.0f MiB, %d runs, median\n%-18s %9s %9s %10s %12s\n" \
  "$(awk -v b="$package_bytes" 'BEGIN { print b / 2^20 }')" "$runs" tool "wall s" "CPU s" "peak MiB" "wall/curl+unzip"
ref=$(echo "${wall[curl+unzip]}" | median)
for tool in patch curl+unzip; do
  w=$(echo "${wall[$tool]}" | median)
  printf "%-18s %9.2f %9.2f %10.1f %12.2f\n" "kelpatch-$tool" "$w" "$(echo "${cpu[$tool]}" | median)" \
    "$(echo "${rss[$tool]}" | median)" "$(awk -v a="$w" -v b="$ref" 'BEGIN { print a / b }')"
done | sed 's/^kelpatch-curl+unzip/curl+unzip       /'
rm -rf "$work/a" "$work/b" "$work/b.zip" "$work/g1" "$work/g2" "$work/installed-1"
fi
[[ $parts == *" noop "* ]] || exit 0

# --- up to date: many small files, nothing to do.
echo "preparing $noop_files files" >&2
"$kelpatch" sample --seed 3 --out "$work/n" --files "$noop_files" --scale 0.01 > /dev/null
"$kelpatch" publish --key "$key" --tree "$work/www/n" --version 1.0.1 --cliver 1 "$work/n" > /dev/null 2>&1
"$kelpatch" update --game-dir "$work/ni" --base-url "$base/n/" --public-key "$pub" > /dev/null 2>&1
noop_bytes=$(du -sb --exclude=launcher_cache "$work/ni" | cut -f1)
noop_count=$(find "$work/ni" -type f | wc -l)
warm_page_cache "$work/ni"
manifest_bytes=$(stat -c %s "$work/www/n/manifests/1.json")
# sent_since_mark: bytes nginx sent since the log was emptied, then one
# "uri bytes" pair per request.
sent_since_mark() {
  awk '{ sum += $4; reqs = reqs " " $2 "=" $4 } END { print sum + 0 reqs }' "$work/access.log"
}
# The first start after the install, as the launcher's next start meets it.
: > "$work/access.log"
read -r w c m < <(measure "$kelpatch" update --game-dir "$work/ni" --base-url "$base/n/" --public-key "$pub")
first_sent=$(sent_since_mark)
first_wall=$w
for ((r = 1; r <= noop_runs; r++)); do
  : > "$work/access.log"
  read -r w c m < <(measure "$kelpatch" update --game-dir "$work/ni" --base-url "$base/n/" --public-key "$pub")
  wall[noop]+="$w " cpu[noop]+="$c " rss[noop]+="$m "
  noop_sent=$(sent_since_mark)
done
for ((r = 1; r <= runs; r++)); do
  read -r w c m < <(measure "$kelpatch" verify --game-dir "$work/ni" --base-url "$base/n/" --public-key "$pub")
  wall[verify]+="$w " cpu[verify]+="$c "
done
# The machine's multi-core SHA-256 rate on 16 KiB blocks, bytes per second.
rate=$(openssl speed -multi "$(nproc)" -seconds 2 -bytes 16384 -evp sha256 2>/dev/null |
  awk '/^sha256/ || /^evp/ { v = $NF; sub(/k$/, "", v); r = v * 1000 } END { print r }')
printf "\nup to date: %d files, %.1f MiB, manifest %d bytes\n" "$noop_count" "$(awk -v b="$noop_bytes" 'BEGIN { print b / 2^20 }')" "$manifest_bytes"
printf "first start after the install: %.3f s wall; sent %s\n" "$first_wall" "$first_sent"
printf "update with nothing to do (median of %d): %.3f s wall, %.3f CPU s, %.1f MiB peak; sent %s\n" "$noop_runs" \
  "$(echo "${wall[noop]}" | median)" "$(echo "${cpu[noop]}" | median)" "$(echo "${rss[noop]}" | median)" "$noop_sent"
printf "verify (median of %d):         %.3f s wall, %.2f CPU s\n" "$runs" "$(echo "${wall[verify]}" | median)" "$(echo "${cpu[verify]}" | median)"
awk -v b="$noop_bytes" -v r="$rate" -v n="$noop_count" -v v="$(echo "${wall[verify]}" | median)" 'BEGIN {
  h = b / r
  printf "pure hashing at openssl speed (%.0f MB/s): %.3f s; verify beyond it: %.1f us per file\n", r / 1e6, h, (v - h) / n * 1e6
}'

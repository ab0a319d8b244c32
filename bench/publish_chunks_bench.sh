#!/usr/bin/env bash
# What the chunk layer costs a publish, and what the compressibility probe does
# with a half-compressible archive:
#   - releases 1 (with the full package) and 2 of the sample game, published
#     with chunks (the default) and with --no-chunks into fresh trees, in
#     alternating order ROUNDS times: median wall time and CPU of each, their
#     ratio, and the chunk layer's size on disk beside the objects;
#   - a HALF_MIB MiB file of alternating 1 MiB random and text regions, random
#     first: its object against its size, and the method of its full-package entry.
#
#   bench/publish_chunks_bench.sh [BUILD_DIR]   (default build/release;
#                                                SCALE=12 (about 2.3 GiB) SEED=1 ROUNDS=3 HALF_MIB=256)
# Needs free space in BENCH_DIR (default /var/tmp) of about five times the
# game (SCALE=12: some 12 GB).
# BASE=OTHER_BUILD_DIR adds the kelpatch of another build (say, of an earlier
# commit) as a third mode, "base", run with its defaults, and its result on the
# half-compressible file.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

use_kelpatch "${1:-build/release}"
scale=${SCALE:-12}
seed=${SEED:-1}
rounds=${ROUNDS:-3}
half_mib=${HALF_MIB:-256}
require_tools python3 unzip
make_workdir publish-chunks
cd "$work"

"$kelpatch" keygen --out keys >/dev/null
key=keys/patch-signing.key
"$kelpatch" sample --seed "$seed" --scale "$scale" --out g1
"$kelpatch" sample --seed "$seed" --scale "$scale" --release 2 --out g2
bytes=$(du -sb g1 | cut -f1)
echo "sample game: $(du -sh g1 | cut -f1), $(find g1 -type f | wc -l) files, $(find g1 -type f -size +1023k | wc -l) of them 1 MiB or more"

base_kelpatch=
[[ -n ${BASE:-} ]] && base_kelpatch=$(realpath "$BASE")/tools/kelpatch

# publish_pair MODE TREE [OPTION...]: releases 1 and 2 into TREE, appending
# "MODE release wall user+sys" lines to times.txt.
publish_pair() {
  local mode=$1 tree=$2
  shift 2
  local program=$kelpatch
  [[ $mode == base ]] && program=$base_kelpatch
  rm -rf "$tree"
  sync
  local cliver
  for cliver in 1 2; do
    local full=()
    [[ $cliver == 1 ]] && full=(--full)
    local t0 t1
    t0=$(date +%s.%N)
    /usr/bin/time -f '%U %S' -o cpu.txt "$program" publish --key "$key" --tree "$tree" --version "1.0.$cliver" \
      --cliver "$cliver" --date 2026-01-01T00:00:00Z "${full[@]}" "$@" "g$cliver" >"publish-$mode-$cliver.out"
    t1=$(date +%s.%N)
    echo "$mode $cliver $(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') $(awk '{print $1 + $2}' cpu.txt)" >>times.txt
  done
  # Trees are a few times the game's size: keep only the chunked tree's figures.
  if [[ $mode == chunks ]]; then
    {
      grep -h 'chunks:' "publish-$mode-1.out" "publish-$mode-2.out" | sed 's/^ */  release: /'
      echo "on disk: objects $(du -sh "$tree/objects" | cut -f1), chunks $(du -sh "$tree/chunks" | cut -f1)" \
           "($(find "$tree/chunks" -type f | wc -l) files; indexes $(find "$tree/chunks" -name '*.idx' -printf '%s\n' | awk '{s += $1} END {printf "%.1f KiB", s / 1024}'))," \
           "full $(du -sh "$tree/full" | cut -f1), zips $(du -sh "$tree/zips" | cut -f1)"
    } >layer.txt
  fi
  rm -rf "$tree"
}

: >times.txt
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    publish_pair chunks srv-chunks
    publish_pair plain srv-plain --no-chunks
    [[ -n $base_kelpatch ]] && publish_pair base srv-base
  else
    [[ -n $base_kelpatch ]] && publish_pair base srv-base
    publish_pair plain srv-plain --no-chunks
    publish_pair chunks srv-chunks
  fi
done

python3 - "$bytes" times.txt <<'PY'
import statistics, sys
size = float(sys.argv[1])
runs = {}
for line in open(sys.argv[2]):
    mode, release, wall, cpu = line.split()
    runs.setdefault((mode, release), []).append((float(wall), float(cpu)))
def median(mode, release, i):
    return statistics.median(r[i] for r in runs[(mode, release)])
def least(mode, release, i):
    return min(r[i] for r in runs[(mode, release)])
modes = [m for m in ("base", "plain", "chunks") if (m, "1") in runs]
print("medians of %d rounds (fastest in brackets)" % len(runs[("chunks", "1")]))
for release, what in (("1", "release 1 + full package"), ("2", "release 2 (patch)       ")):
    for mode in modes:
        wall = median(mode, release, 0)
        print("publish %s, %-6s: %6.2f s [%6.2f], %5.0f MiB/s, %6.1f CPU s [%6.1f]" % (
            what, mode, wall, least(mode, release, 0), size / wall / 2**20, median(mode, release, 1), least(mode, release, 1)))
    for mode in modes[:-1]:
        print("  chunks / %-5s: %.2fx wall [%.2fx], %.2fx CPU [%.2fx]" % (
            mode, median("chunks", release, 0) / median(mode, release, 0), least("chunks", release, 0) / least(mode, release, 0),
            median("chunks", release, 1) / median(mode, release, 1), least("chunks", release, 1) / least(mode, release, 1)))
PY
cat layer.txt
rm -rf g1 g2

# The half-compressible archive.
mkdir -p half
python3 - "$half_mib" half/archive.pak <<'PY'
import os, random, sys
words = ["quest", "npc", "espada", "missao", "cidade", "porto", "dragao", "item"]
rng = random.Random(7)
with open(sys.argv[2], "wb") as out:
    for i in range(int(sys.argv[1])):
        if i % 2 == 0:
            out.write(os.urandom(1 << 20))
        else:
            text = []
            size = 0
            while size < (1 << 20):
                line = "%s %d %s %d\n" % (rng.choice(words), rng.randrange(10000), rng.choice(words), i)
                text.append(line)
                size += len(line)
            out.write("".join(text).encode()[: 1 << 20])
PY
half_bytes=$(stat -c %s half/archive.pak)
sha=$(sha256sum half/archive.pak | cut -d' ' -f1)
# probe NAME PROGRAM [OPTION...]: publishes the file alone and prints what became of it.
probe() {
  local name=$1 program=$2
  shift 2
  local t0 t1
  sync
  t0=$(date +%s.%N)
  "$program" publish --key "$key" --tree "srv-half-$name" --version 1.0.0 --cliver 1 --full "$@" half >/dev/null
  t1=$(date +%s.%N)
  local object_bytes method
  object_bytes=$(stat -c %s "srv-half-$name/objects/${sha:0:2}/$sha")
  method=$(unzip -v "srv-half-$name"/full/*.zip | awk '/archive.pak/ {print $2}')
  rm -rf "srv-half-$name"
  python3 -c "import sys; h, o = int(sys.argv[1]), int(sys.argv[2]); print('half-compressible %d MiB file, %-6s: object %.1f MiB (%.1f%% of the file), full-package entry %s, publish %.2f s' % (h >> 20, sys.argv[6], o / 2**20, 100 * o / h, sys.argv[3], float(sys.argv[5]) - float(sys.argv[4])))" \
    "$half_bytes" "$object_bytes" "$method" "$t0" "$t1" "$name"
}
[[ -n $base_kelpatch ]] && probe base "$base_kelpatch"
probe plain "$kelpatch" --no-chunks

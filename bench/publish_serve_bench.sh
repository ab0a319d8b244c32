#!/usr/bin/env bash
# Publishing and serving throughput on the sample data set:
#   kelpatch publish of release 1 (with the full package) and release 2 (patch),
#   then kelpatch serve answering one stream of the full package, 8 parallel
#   ranges of it (as the launcher fetches large files), and every object over
#   8 kept-alive connections.
#
#   bench/publish_serve_bench.sh [BUILD_DIR]    (default build/release; SCALE=1 SEED=1)
set -euo pipefail

build=$(realpath "${1:-build/release}")
kelpatch=$build/tools/kelpatch
[[ -x $kelpatch ]] || { echo "no kelpatch in $build (build the kelpatch target)" >&2; exit 1; }
scale=${SCALE:-1}
seed=${SEED:-1}

work=$(mktemp -d -p "${BENCH_DIR:-/var/tmp}" kel-publish-bench.XXXXXX)
serve_pid=
cleanup() {
  [[ -n $serve_pid ]] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

now() { date +%s.%N; }
# cpu FILE: "U+S CPU s" of a run timed by /usr/bin/time -f '%U %S' -o FILE
cpu() { awk '{printf "%.2f CPU s", $1 + $2}' "$1"; }
# rate BYTES START END
rate() { python3 -c "import sys; b, t = float(sys.argv[1]), float(sys.argv[3]) - float(sys.argv[2]); print('%.2f s, %.0f MiB/s' % (t, b / t / 2**20))" "$@"; }

"$kelpatch" keygen --out keys >/dev/null
"$kelpatch" sample --seed "$seed" --scale "$scale" --out g1
"$kelpatch" sample --seed "$seed" --scale "$scale" --release 2 --out g2
bytes=$(du -sb g1 | cut -f1)
sync

t0=$(now)
/usr/bin/time -f '%U %S' -o cpu1 "$kelpatch" publish --key keys/patch-signing.key --tree srv --version 1.0.0 --cliver 1 --full g1 >/dev/null
t1=$(now)
echo "publish release 1 + full package: $(rate "$bytes" "$t0" "$t1") of game data, $(cpu cpu1)"
t0=$(now)
/usr/bin/time -f '%U %S' -o cpu2 "$kelpatch" publish --key keys/patch-signing.key --tree srv --version 1.0.1 --cliver 2 g2 >/dev/null
t1=$(now)
echo "publish release 2 (patch):        $(rate "$bytes" "$t0" "$t1") of game data, $(cpu cpu2)"

"$kelpatch" serve --root srv --port 0 >serve.out &
serve_pid=$!
for _ in $(seq 50); do grep -q http serve.out 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/.* em //p' serve.out)
full=$(ls srv/full)
size=$(stat -c %s "srv/full/$full")

t0=$(now)
curl -sf -o /dev/null "${url}full/$full"
t1=$(now)
echo "serve, one stream:                $(rate "$size" "$t0" "$t1")"

part=$((size / 8 + 1))
pids=()
t0=$(now)
for i in 0 1 2 3 4 5 6 7; do
  curl -sf -o "part$i" -r "$((i * part))-$(((i + 1) * part - 1))" "${url}full/$full" &
  pids+=($!)
done
wait "${pids[@]}"
t1=$(now)
cat part0 part1 part2 part3 part4 part5 part6 part7 | cmp -s - "srv/full/$full" || { echo "ranges differ" >&2; exit 1; }
echo "serve, 8 ranges:                  $(rate "$size" "$t0" "$t1")"

find srv/objects -type f | sed 's|^srv||' >paths.txt
python3 - "$url" paths.txt <<'PY'
import http.client, sys, threading, time, urllib.parse
url = urllib.parse.urlparse(sys.argv[1])
paths = [line.strip() for line in open(sys.argv[2])]
total = [0] * 8
def work(k):
    conn = http.client.HTTPConnection(url.hostname, url.port)
    for p in paths[k::8]:
        conn.request('GET', p)
        r = conn.getresponse()
        total[k] += len(r.read())
        assert r.status == 200, r.status
start = time.time()
threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
dt = time.time() - start
print('serve, %d objects, 8 connections: %.2f s, %.0f req/s, %.0f MiB/s' % (len(paths), dt, len(paths) / dt, sum(total) / dt / 2**20))
PY

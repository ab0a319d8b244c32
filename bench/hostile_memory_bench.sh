#!/usr/bin/env bash
# Peak resident memory of the real launcher while a hostile mirror sends
# documents far larger than any real one, before any signature is checked:
#   - the manifest and latest.json with a 60 MB number array in a member the
#     envelope reader ignores (the envelope's signature itself is valid),
#   - ten 30 MB release documents at once to the patch-notes job,
#   - a 60 MB news index,
# next to a run against the same tree unchanged. Each run starts the launcher
# with a fresh profile on a private Xvfb against a loopback nginx, waits until
# the update, the notes job and the news refresh have all ended, then stops it;
# GNU time gives the peak (the launcher process; the web engine's processes are
# reaped by it, so the largest of them counts too).
#
#   bench/hostile_memory_bench.sh [BUILD_DIR]   (default build/release; a build
#   with its own development key, as every build without KEL_PATCH_SIGNING_PUB)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

use_kelpatch "${1:-build/release}"
launcher=$build/launcher/KelLauncher
key=$build/dev-keys/patch-signing.key
[[ -x $launcher ]] || { echo "no KelLauncher in $build" >&2; exit 1; }
[[ -f $key ]] || { echo "$build trusts a release key; the bench signs with the build's development key" >&2; exit 1; }
require_tools "$nginx" Xvfb python3
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1

make_workdir hostile-memory
stop_on_exit xvfb_pid launcher_pid
start_nginx "$work" 2

# Ten small releases, so the notes job asks for ten release documents.
tree=$work/clean
"$kelpatch" sample --seed 1 --out "$work/game" --files 20 --scale 0.01 > /dev/null
"$kelpatch" sample --news "$work/posts" > /dev/null
for i in $(seq 1 10); do
  echo "release $i" > "$work/game/release.txt"
  echo "Notas do release $i." > "$work/notes.md"
  full=(); [[ $i == 10 ]] && full=(--full)
  "$kelpatch" publish --key "$key" --tree "$tree" --version "1.0.$i" --cliver "$i" --notes "$work/notes.md" \
    "${full[@]}" "$work/game" > /dev/null 2>&1
done
"$kelpatch" publish-news --key "$key" --tree "$tree" "$work/posts" > /dev/null

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$work/display" 2> /dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

# pad FILE MB: adds a member of MB megabytes of numbers to the envelope in FILE,
# which keeps its signature valid (the envelope's own form is not signed).
pad() {
  python3 - "$1" "$2" << 'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
text = open(path).read().rstrip()
assert text.endswith("}")
numbers = "[" + "1," * (mb * 1000 * 1000 // 2 - 1) + "1]"
open(path, "w").write(text[:-1] + ',"pad":' + numbers + "}")
PY
}

# run_case NAME INPUT: the launcher against the tree in www/ until the update,
# the notes and the news have ended; prints what the mirror sends beyond a
# real tree, the peak RSS in MiB and the outcome.
run_case() {
  local name=$1 input=$2 profile=$work/profile-$1 client=$work/client-$1
  mkdir -p "$profile" "$client"
  local log=$profile/launcher.log
  KEL_MAC_PROFILE=$profile /usr/bin/time -f %M -o "$work/peak-$name" \
    "$launcher" --skip-launcher-update --client-dir "$client" --base-url "http://127.0.0.1:$port/" \
    > "$work/out-$name" 2>&1 &
  local time_pid=$!
  local ended=0
  for _ in $(seq 1200); do
    if grep -q "^.*notas: " "$log" 2> /dev/null && grep -q "noticias: " "$log" 2> /dev/null &&
      grep -qE "fase (ready|error|offline)" "$log" 2> /dev/null; then
      ended=1
      break
    fi
    kill -0 "$time_pid" 2> /dev/null || break
    sleep 0.1
  done
  launcher_pid=$(pgrep -P "$time_pid" || true)
  [[ -n $launcher_pid ]] && kill "$launcher_pid" 2> /dev/null
  wait "$time_pid" 2> /dev/null || true
  launcher_pid=
  local peak
  peak=$(awk '/^[0-9]+$/ { printf "%.0f", $1 / 1024 }' "$work/peak-$name")
  local outcome
  outcome=$(grep -oE "fase (ready|error|offline)[^$]*" "$log" | tail -n1 || true)
  local notes news
  notes=$(grep -oE "notas: .*" "$log" | tail -n1 || true)
  news=$(grep -oE "noticias: .*" "$log" | tail -n1 || true)
  [[ $ended == 1 ]] || outcome="did not end: $outcome"
  printf "%-30s %-22s %9s   %s | %s | %s\n" "$name" "$input" "$peak" "$outcome" "${notes:0:60}" "${news:0:70}"
}

# use_tree: www/ becomes a fresh copy of the clean tree.
use_tree() {
  rm -rf "$work/www"
  cp -a "$tree" "$work/www"
}

# size_mb FILE...: their sizes together, in MB (10^6 bytes).
size_mb() { du -cb "$@" | awk 'END { printf "%.1f MB", $1 / 1e6 }'; }

printf "%-30s %-22s %9s   %s\n" case "input" "peak MiB" "outcome | notes | news"
use_tree
run_case unchanged "real tree"
use_tree
pad "$work/www/manifests/10.json" 60
run_case manifest-ignored-array "$(size_mb "$work/www/manifests/10.json") manifest"
use_tree
pad "$work/www/latest.json" 60
run_case latest-ignored-array "$(size_mb "$work/www/latest.json") latest.json"
use_tree
for i in $(seq 1 10); do pad "$work/www/releases/$i.json" 30; done
run_case ten-release-documents "10 x $(size_mb "$work/www/releases/1.json")"
use_tree
pad "$work/www/news/index.json" 60
run_case news-index "$(size_mb "$work/www/news/index.json") index"

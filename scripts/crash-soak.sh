#!/usr/bin/env bash
# Crash soak of the updater: publishes four releases of a generated game (the
# first and last with the full package), serves them with `kelpatch serve`, and
# for N rounds starts `kelpatch update` from one of three states (a patch chain
# from release 1, a full update of release 1's files without a record, a fresh
# install), kills it with SIGKILL at a random moment, and checks:
#   - after the kill: every file under a final name is some release's content
#     for that path (nothing unverified, nothing half-written);
#   - after the next, uninterrupted run: the installation equals the latest
#     release exactly, "version.ini" names it and the cache is gone.
# A kill that comes after the process ended halves the kill window, so most
# kills land mid-run on a fast or a loaded machine alike.
#
# usage: scripts/crash-soak.sh [-b BUILDDIR] [-n ROUNDS] [-s SEED] [-x SCALE]
#   BUILDDIR  build tree holding tools/kelpatch (default: build/debug-asan)
#   ROUNDS    rounds to run (default 200); SEED the random seed (default 1)
#   SCALE     sample file-size factor (default 0.02: a few MiB per release)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/debug-asan"
rounds=200
seed=1
scale=0.02
while getopts "b:n:s:x:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) rounds=$OPTARG ;;
    s) seed=$OPTARG ;;
    x) scale=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
kelpatch=$(realpath "$build/tools/kelpatch")
[ -x "$kelpatch" ] || { echo "no kelpatch in $build (build the kelpatch target)" >&2; exit 1; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
RANDOM=$seed

work=$(mktemp -d -p "${TMPDIR:-/tmp}" kel-crash-soak.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "crash soak: round $round ($mode): $*" >&2
  exit 1
}

# Releases 1..4, and every (path, digest) any of them holds.
"$kelpatch" keygen --out "$work/keys" > /dev/null
for release in 1 2 3 4; do
  "$kelpatch" sample --seed 7 --release "$release" --files 60 --scale "$scale" --out "$work/game-$release" > /dev/null
  full=()
  { [ "$release" -eq 1 ] || [ "$release" -eq 4 ]; } && full=(--full)
  "$kelpatch" publish --key "$work/keys/patch-signing.key" --tree "$work/tree" --version "1.0.$release" \
    --cliver "$release" --date "2026-01-0${release}T12:00:00Z" "${full[@]}" "$work/game-$release" > /dev/null 2>&1
  (cd "$work/game-$release" && find . -type f -printf '%P\0' | xargs -0 -r sha256sum) >> "$work/known.unsorted"
done
sort -u "$work/known.unsorted" > "$work/known"

coproc SERVER { exec "$kelpatch" serve --root "$work/tree" --port 0; }
server_pid=$SERVER_PID
read -r -t 60 line <&"${SERVER[0]}" || { echo "kelpatch serve did not start" >&2; exit 1; }
base_url=${line##* em }
update=("$kelpatch" update --game-dir "$work/game" --base-url "$base_url" --public-key "$work/keys/patch-signing.pub")

# The three starting states.
prepare() {
  rm -rf "$work/game"
  mkdir -p "$work/game"
  case $mode in
    chain)
      cp -a "$work/game-1/." "$work/game/"
      printf '[client]\r\nversion=1.0.1\r\ncliver=1\r\n' > "$work/game/version.ini" ;;
    full)
      # Without a record the engine cannot know what an old release had, so it
      # deletes nothing: start from release 1's files that release 4 still has.
      cp -a "$work/game-1/." "$work/game/"
      (cd "$work/game" && find . -type f -printf '%P\n' | while read -r f; do
         [ -e "$work/game-4/$f" ] || rm -f "$f"; done) ;;
    fresh) ;;
  esac
}

# Nothing under a final name that is not some release's file for that path.
check_only_release_files() {
  local listed
  listed=$(cd "$work/game" && find . -type f ! -name version.ini ! -name version.ini.tmp \
             ! -path './launcher_cache/*' -printf '%P\0' | xargs -0 -r sha256sum | sort)
  [ -z "$listed" ] && return 0
  local unknown
  unknown=$(comm -23 <(printf '%s\n' "$listed") "$work/known")
  [ -z "$unknown" ] || fail "files that no release has: $unknown"
}

check_latest() {
  diff -r -q -x version.ini "$work/game-4" "$work/game" > /dev/null || fail "installation differs from release 4"
  grep -q "^cliver=4" "$work/game/version.ini" || fail "version.ini does not name release 4"
  [ ! -e "$work/game/launcher_cache" ] || fail "launcher_cache left behind"
}

# The kill window: one uninterrupted run's duration, in microseconds.
mode=fresh
round=0
prepare
started=$(date +%s%N)
"${update[@]}" > /dev/null 2>&1 || fail "the timing run failed"
window_us=$(( ($(date +%s%N) - started) / 1000 ))
check_latest

killed=0
for ((round = 1; round <= rounds; round++)); do
  modes=(chain full fresh)
  mode=${modes[$((round % 3))]}
  prepare
  "${update[@]}" > /dev/null 2>&1 &
  pid=$!
  delay_us=$(( (RANDOM * 32768 + RANDOM) % (window_us + 1) ))
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  { wait "$pid"; } 2>/dev/null || status=$?
  if [ "$status" -eq 137 ]; then
    killed=$((killed + 1))
  else
    window_us=$(( window_us > 1 ? window_us / 2 : 1 ))
  fi
  check_only_release_files
  "${update[@]}" > "$work/final.log" 2>&1 || fail "the run after the kill failed: $(cat "$work/final.log")"
  check_latest
  [ $((round % 20)) -ne 0 ] || echo "crash soak: $round rounds ($killed killed mid-run)" >&2
done
echo "crash soak: $rounds rounds passed ($killed killed mid-run)"

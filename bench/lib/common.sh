# Sourced by the benchmark scripts: the set-up they share (a work folder cleaned
# up on exit, a loopback nginx, signing keys, the published sample game) and the
# helpers that time a process.
. "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"

# use_kelpatch BUILD_DIR: sets $build and $kelpatch; stops unless kelpatch is built there.
use_kelpatch() {
  build=$(realpath "$1")
  kelpatch=$build/tools/kelpatch
  [[ -x $kelpatch ]] || { echo "no kelpatch in $build (build the kelpatch target)" >&2; exit 1; }
}

# require_tools TOOL...: stops unless every tool is installed. Sets $nginx first,
# so callers can name "$nginx" among them.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "$tool is not installed" >&2; exit 1; }
  done
}

# make_workdir NAME: makes $work (kel-NAME-bench.* under BENCH_DIR, default
# /var/tmp) with an empty www/ for nginx. On exit the processes whose pid
# variables were named with stop_on_exit are stopped, then nginx, and $work is
# removed unless KEEP=1.
stop_on_exit_vars=()
make_workdir() {
  work=$(mktemp -d -p "${BENCH_DIR:-/var/tmp}" "kel-$1-bench.XXXXXX")
  nginx_pid=
  trap bench_cleanup EXIT
  mkdir -p "$work/www"
}
# stop_on_exit VAR...: the variables hold pids (or nothing) when the script ends.
stop_on_exit() {
  local var
  for var in "$@"; do
    printf -v "$var" '%s' ""
    stop_on_exit_vars+=("$var")
  done
}
# stop_process PID: stops the child PID (nothing when empty) and waits for it.
stop_process() {
  [[ -n $1 ]] || return 0
  kill "$1" 2> /dev/null || return 0
  wait "$1" 2> /dev/null || true
}
bench_cleanup() {
  local var
  for var in "${stop_on_exit_vars[@]}"; do
    stop_process "${!var}"
  done
  stop_process "$nginx_pid"
  if [[ ${KEEP:-0} == 1 ]]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}

# make_keys: a fresh signing key pair in $work/keys; sets $key and $pub.
make_keys() {
  "$kelpatch" keygen --out "$work/keys" > /dev/null
  key=$work/keys/patch-signing.key pub=$work/keys/patch-signing.pub
}

# publish_sample GAME TREE FILES SCALE: the sample game (seed 1) made in GAME and
# published to TREE as release 1.0.1 with its full package, signed with $key.
publish_sample() {
  local game=$1 tree=$2 files=$3 scale=$4
  "$kelpatch" sample --seed 1 --out "$game" --files "$files" --scale "$scale" > /dev/null
  "$kelpatch" publish --key "$key" --tree "$tree" --version 1.0.1 --cliver 1 --full "$game" > /dev/null 2>&1
}

# warm_page_cache DIR...: reads every file once, so what follows reads them from memory.
warm_page_cache() {
  find "$@" -type f -print0 | xargs -0 cat > /dev/null
}

# measure COMMAND...: runs it; prints "wall cpu maxrss_mib". Stops the script,
# with the command's errors, if it fails.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null 2> "$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.3f %.3f %.1f\n", $1, $2 + $3, $4 / 1024 }' "$work/time"
}

# median: of the space-separated numbers on standard input.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

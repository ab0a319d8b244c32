#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh run    install what is missing, build a release build, open the launcher
#   ./dev.sh test   install what is missing, build with sanitizers, run every test
#   ./dev.sh fuzz [SECONDS] [TARGET...]
#                   build the fuzz targets with AFL++ and the sanitizers, fuzz each
#                   for SECONDS (default 300), at most FUZZ_JOBS (default 3) at once
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local missing=()
  while read -r pkg; do
    [ -z "$pkg" ] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
  done < scripts/apt-packages.txt
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if [ -f tests/page/package.json ] && [ ! -d tests/page/node_modules ]; then
    echo "== installing page test packages"
    (cd tests/page && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
  fi
}

# What WebKitGTK wants on Xvfb, also as root: no accessibility bus, and the
# compositing path off (faster page loads, same rendering on a virtual display).
export_headless_env() {
  export NO_AT_BRIDGE=1
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
}

configure_and_build() { # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

cmd_test() {
  install_packages
  local dir=build/debug-asan
  configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON
  export_headless_env
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$ROOT/scripts/ubsan.supp}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0}
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
  if [ -x scripts/test-extra.sh ]; then scripts/test-extra.sh; fi
}

cmd_run() {
  install_packages
  local dir=build/release
  configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_TESTS=OFF
  export_headless_env
  if [ -x scripts/run-launcher.sh ]; then
    exec scripts/run-launcher.sh "$dir" "$@"
  fi
  echo "Built: $dir/tools/kelpatch/kelpatch"
  [ -x "$dir/launcher/KelLauncher" ] && echo "Built: $dir/launcher/KelLauncher" || echo "Not there yet: the launcher window (KelLauncher)"
}

# AFL++'s GCC plugin checks the compiler's configure line byte for byte; when
# only Debian's revision in it differs, load the plugin through a small shim
# (scripts/afl-gcc-compat.c) that hands it the line it was built with.
afl_path_for() { # build dir -> prints the AFL_PATH to use
  local dir=$1 stock=/usr/lib/afl probe
  probe=$(mktemp -d)
  echo 'int main() { return 0; }' >"$probe/p.c"
  if AFL_QUIET=1 afl-gcc-fast "$probe/p.c" -o "$probe/p" >/dev/null 2>&1; then
    rm -rf "$probe"; echo "$stock"; return
  fi
  rm -rf "$probe"
  local compat=$ROOT/$dir/afl-compat line
  mkdir -p "$compat"
  line=$(strings -n 40 "$stock/afl-gcc-pass.so" | grep -m1 '^\.\./src/configure' | sed 's/\\/\\\\/g; s/"/\\"/g')
  gcc -shared -fPIC -O2 -DAFL_GCC_PASS="\"$stock/afl-gcc-pass.so\"" -DAFL_PLUGIN_CONFIGURE_LINE="\"$line\"" \
    scripts/afl-gcc-compat.c -o "$compat/afl-gcc-pass.so" -ldl
  for f in "$stock"/*; do [ -e "$compat/$(basename "$f")" ] || ln -sf "$f" "$compat/"; done
  echo "$compat"
}

# One line per target from AFL++'s fuzzer_stats.
fuzz_summary() { # out dir, target
  local stats=$1/$2/default/fuzzer_stats
  [ -f "$stats" ] || { echo "$2: no statistics"; return; }
  awk -v t="$2" -F' *: ' '{v[$1]=$2} END {printf "%-26s %6ss %12s execs %6s paths %3s crashes %3s hangs %7s map\n", t, v["run_time"], v["execs_done"], v["corpus_count"], v["saved_crashes"], v["saved_hangs"], v["bitmap_cvg"]}' "$stats"
}

cmd_fuzz() {
  local seconds=${1:-300}; [ $# -gt 0 ] && shift
  install_packages
  command -v afl-fuzz >/dev/null 2>&1 || { echo "== installing: afl++"; as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends afl++; }
  local dir=build/fuzz-afl out=build/fuzz-afl/findings
  export AFL_PATH; AFL_PATH=$(afl_path_for "$dir")
  # -O1 -g1: quick to build on a busy machine, still line numbers in reports.
  CC=afl-gcc-fast CXX=afl-g++-fast AFL_QUIET=1 cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DKEL_SANITIZE=ON -DKEL_AFL=ON -DKEL_BUILD_TESTS=OFF >/dev/null
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
  local built=()
  for t in "${targets[@]}"; do
    if ninja -C "$dir" -t query "$t" >/dev/null 2>&1; then built+=("$t"); else echo "== $t: not in this build (skipped)"; fi
  done
  AFL_QUIET=1 cmake --build "$dir" -j "$JOBS" --target "${built[@]}"
  export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1:allocator_may_return_null=1
  # afl-fuzz wants findings as aborts and no symbolizer in the loop.
  export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0
  export LSAN_OPTIONS=suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0:symbolize=0
  export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
  mkdir -p "$out"
  local running=0
  for t in "${built[@]}"; do
    mkdir -p "fuzz/corpus/$t"
    [ -n "$(ls -A "fuzz/corpus/$t")" ] || printf 'x' >"fuzz/corpus/$t/empty"
    rm -rf "${out:?}/$t"
    echo "== fuzzing $t for ${seconds}s"
    nice -n 10 afl-fuzz -i "fuzz/corpus/$t" -o "$out/$t" -V "$seconds" -t 2000 -m none -- "$dir/fuzz/$t" \
      >"$out/$t.log" 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "${FUZZ_JOBS:-3}" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait || true
  echo "== results (findings in $out/<target>/default/{crashes,hangs}; new inputs in .../queue)"
  local found=0
  for t in "${built[@]}"; do
    fuzz_summary "$out" "$t"
    for kind in crashes hangs; do
      [ -n "$(ls "$out/$t/default/$kind" 2>/dev/null | grep -v README)" ] && found=1
    done
  done
  return $found
}

case "${1:-}" in
  test) shift; cmd_test "$@" ;;
  run) shift; cmd_run "$@" ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  *) echo "usage: $0 run|test|fuzz [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh run    install what is missing, build a release build, open the launcher
#   ./dev.sh test   install what is missing, build with sanitizers, run every test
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

case "${1:-}" in
  test) shift; cmd_test "$@" ;;
  run) shift; cmd_run "$@" ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

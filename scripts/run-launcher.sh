#!/usr/bin/env bash
# Opens the launcher window of a build: scripts/run-launcher.sh <builddir> [launcher options]
# With $DISPLAY set it runs on that display until the window is closed. Without
# one it runs in demo mode on a private Xvfb for a few seconds, saves a
# screenshot and prints where it is.
set -euo pipefail
builddir=${1:?usage: $0 <builddir> [launcher options]}
shift
exe="$builddir/launcher/KelLauncher"
[ -x "$exe" ] || { echo "not built: $exe" >&2; exit 1; }

# What WebKitGTK wants on a plain X server or Xvfb, also as root: no
# accessibility bus, compositing off.
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1

if [ -n "${DISPLAY:-}" ]; then
  [ $# -gt 0 ] || set -- --skip-launcher-update --demo
  exec "$exe" "$@"
fi

seconds=${KEL_RUN_SECONDS:-6}
work=$(mktemp -d)
xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Xvfb picks a free display number and writes it to fd 3 once it is ready.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

profile=${KEL_MAC_PROFILE:-$work/profile}
[ $# -gt 0 ] || set -- --skip-launcher-update --demo
KEL_MAC_PROFILE="$profile" "$exe" "$@" --demo-exit-after $((seconds + 30)) &
launcher_pid=$!
sleep "$seconds"
shot_dir="$builddir/screenshots"
mkdir -p "$shot_dir"
shot="$shot_dir/launcher-$(date +%Y%m%d-%H%M%S).png"
import -window root "$shot"
kill "$launcher_pid" 2>/dev/null || true
wait "$launcher_pid" 2>/dev/null || true
echo "Launcher ran headless on $DISPLAY for ${seconds}s; screenshot: $shot"

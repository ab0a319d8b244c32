#!/usr/bin/env bash
# Opens the launcher window of a build against a real local patch server:
#   scripts/run-launcher.sh <builddir> [--demo] [launcher options]
#
# Makes three sample releases signed with the build's own development key,
# serves them with `kelpatch serve` on 127.0.0.1 (with a server status file),
# puts the stand-in game "VYN.app" in a client folder and opens the launcher
# with a fresh profile against that server: it downloads the game, applies it
# and offers "JOGAR", which starts the stand-in.
# With --demo it opens the scripted demo instead (no server, no game).
#
# With $DISPLAY set the window stays until it is closed. Without one, everything
# runs on a private Xvfb: screenshots of the download, of the download paused
# with "Pausar" (then continued), of "Pronto para jogar" and of the started
# stand-in go to <builddir>/screenshots, then it all stops.
#
# Environment: KEL_SAMPLE_SCALE (sample size factor, default 0.3),
# KEL_RUN_KBPS (download limit in KB/s; default none with a display, 4096
# headless so the download can be seen), KEL_RUN_KEEP=1 keeps the work folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
builddir=$(cd "${1:?usage: $0 <builddir> [--demo] [launcher options]}" && pwd)
shift
exe="$builddir/launcher/KelLauncher"
kelpatch="$builddir/tools/kelpatch"
standin="$builddir/standin/VYN.app"
[ -x "$exe" ] || { echo "not built: $exe" >&2; exit 1; }

demo=0
args=()
for arg in "$@"; do
  if [ "$arg" = --demo ]; then demo=1; else args+=("$arg"); fi
done

# What WebKitGTK wants on a plain X server or Xvfb, also as root: no
# accessibility bus, compositing off.
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1

work=$(mktemp -d "${TMPDIR:-/tmp}/kel-run.XXXXXX")
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEL_RUN_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  # Xvfb picks a free display number and writes it to fd 3 once it is ready.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" &
  children+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
fi

profile="$work/profile"
client="$work/client"
mkdir -p "$profile" "$client"
launcher_args=(--skip-launcher-update)

if [ "$demo" = 1 ]; then
  launcher_args+=(--demo)
else
  [ -x "$kelpatch" ] || { echo "not built: $kelpatch" >&2; exit 1; }
  [ -x "$standin/Contents/MacOS/VYN" ] || { echo "not built: $standin" >&2; exit 1; }
  key="$builddir/dev-keys/patch-signing.key"
  echo "== sample releases (signed with $key)"
  # Dated today, so that the sample event is still to come in the window.
  "$here/scripts/make-sample-tree.sh" -b "$builddir" -x "${KEL_SAMPLE_SCALE:-0.3}" -d "$(date -u +%F)" "$work/sample" >/dev/null
  server="$work/sample/server"

  "$kelpatch" serve --root "$server" --port 0 >"$work/serve.out" 2>"$work/serve.err" &
  children+=($!)
  base=
  for _ in $(seq 200); do
    base=$(sed -n 's|^servindo .* em \(http://[^ ]*/\)$|\1|p' "$work/serve.out")
    [ -n "$base" ] && break
    sleep 0.05
  done
  [ -n "$base" ] || { echo "kelpatch serve did not start: $(cat "$work/serve.err")" >&2; exit 1; }
  echo "== patch server at $base"

  # The server status the launcher polls, from the same local server, named
  # in the launcher's signed configuration.
  mkdir -p "$server/api"
  printf '{"online":true,"players":128}\n' >"$server/api/status"
  printf '{"base_urls":["%s"],"status_url":"%sapi/status"}' "$base" "$base" >"$work/launcher-config.json"
  "$kelpatch" sign --key "$key" "$work/launcher-config.json" --out "$profile/launcher.json" >/dev/null

  cp -R "$standin" "$client/VYN.app"
  kbps=${KEL_RUN_KBPS:-}
  [ -z "$kbps" ] && [ "$headless" = 1 ] && kbps=4096
  [ -n "$kbps" ] && printf 'on_play=minimize\nmax_kbps=%s\n' "$kbps" >"$profile/launcher_settings.ini"
  launcher_args+=(--client-dir "$client" --base-url "$base")
fi

if [ "$headless" = 0 ]; then
  KEL_MAC_PROFILE="$profile" "$exe" "${launcher_args[@]}" "${args[@]}"
  exit $?
fi

log="$profile/launcher.log"
shot_dir="$builddir/screenshots"
mkdir -p "$shot_dir"
stamp=$(date +%Y%m%d-%H%M%S)
KEL_MAC_PROFILE="$profile" "$exe" "${launcher_args[@]}" "${args[@]}" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
children+=("$launcher_pid")

# Waits up to $2 seconds for a log line containing $1.
wait_for_log() {
  for _ in $(seq $(($2 * 10))); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    kill -0 "$launcher_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
shoot() {
  sleep 1 # let the page paint the state it was just sent
  import -window root "$shot_dir/launcher-$stamp-$1.png"
  echo "screenshot: $shot_dir/launcher-$stamp-$1.png"
}

if [ "$demo" = 1 ]; then
  sleep "${KEL_RUN_SECONDS:-6}"
  shoot demo
  exit 0
fi
wait_for_log "pagina: carregada" 120 || { echo "the launcher did not load its page; log: $log" >&2; cat "$work/launcher.err" >&2; exit 1; }
if ! wait_for_log "atualizacao: inicio" 60; then
  echo "the launcher started no update; its log:" >&2
  cat "$log" >&2
  exit 1
fi
window=$(xdotool search --name '^Kel Launcher$' | head -n1)
if wait_for_log "fase downloading" 120; then
  shoot downloading
  # "Pausar", then "Continuar", left of the verify button in the footer.
  xdotool mousemove --window "$window" 625 598 click 1
  if wait_for_log "fase paused" 30; then
    shoot paused
    xdotool mousemove --window "$window" 625 598 click 1
    wait_for_log "atualizacao: continua" 30 || echo "the launcher did not continue after the pause" >&2
  else
    echo "no paused state to show: the download ended before the pause" >&2
  fi
fi
if ! wait_for_log "fase ready" 600; then
  echo "the launcher did not get ready; its log:" >&2
  cat "$log" >&2
  exit 1
fi
shoot ready
# "JOGAR" sits at the right end of the footer of the 1100 x 660 window.
xdotool mousemove --window "$window" 956 598 click 1
if wait_for_log "jogo iniciado" 30; then shoot game; fi
echo "Launcher ran headless on $DISPLAY against $base; log lines:"
sed 's/^/  /' "$log"

#!/usr/bin/env bash
# A fresh install of about 1 GiB in the launcher window against the same install
# by kelpatch update, side by side in one run (interleaved, RUNS times), from a
# loopback nginx, the launcher on a private Xvfb with a fresh profile and
# --exit-when-ready. For each run of the launcher:
#
#  - the longest main-loop stall while the update runs, from its 10 ms probe
#    timer (KEL_STALL_TRACE): the longest gap between two ticks;
#  - the state events the page got per second (KEL_EVENT_TRACE read through a
#    FIFO and time-stamped as the lines arrive): the most in any one second and
#    the average over the update;
#  - the launcher process's own peak resident memory (VmHWM of that process,
#    polled, so the WebKit processes are left out) vs kelpatch update's;
#  - the update's wall time ("atualizacao: inicio" to "atualizacao: cliente" in
#    launcher.log) and the whole process's, vs kelpatch update's wall time.
#
#   bench/launcher_update_bench.sh [BUILD_DIR]   (default build/release; RUNS=3,
#                                                 SCALE=0.75, FILES=3300; KEEP=1
#                                                 keeps the work folder)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"

use_kelpatch "${1:-build/release}"
launcher=$build/launcher/KelLauncher
key=$build/dev-keys/patch-signing.key
pub=$build/dev-keys/patch-signing.pub
runs=${RUNS:-3}
scale=${SCALE:-0.75}
files=${FILES:-3300}
[[ -x $launcher ]] || { echo "not built: $launcher" >&2; exit 1; }
[[ -f $key ]] || { echo "no development key in $build/dev-keys" >&2; exit 1; }
require_tools "$nginx" Xvfb python3

make_workdir launcher
stop_on_exit xvfb_pid
start_nginx "$work" 4
base="http://127.0.0.1:$port/game/"

echo "preparing: sample --files $files --scale $scale" >&2
publish_sample "$work/game" "$work/www/game" "$files" "$scale"
game_bytes=$(du -sb "$work/game" | cut -f1)
game_files=$(find "$work/game" -type f | wc -l)
warm_page_cache "$work/www"  # the server reads from the page cache

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3> "$work/display" 2> /dev/null &
xvfb_pid=$!
for _ in $(seq 200); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n1 "$work/display")"

# One run of one tool; prints a JSON line with its figures.
run_one() {  # tool run
  local tool=$1 run=$2 dir=$work/run-$1-$2
  if [[ $tool == launcher-idle ]]; then
    dir=$work/run-launcher-$2  # the installation the launcher just made
  else
    [[ ${KEEP:-0} == 1 ]] || rm -rf "$work"/run-*
  fi
  mkdir -p "$dir/profile" "$dir/client" "$dir/xdg"
  chmod 700 "$dir/xdg"
  sync
  python3 - "$tool" "$dir" "$display" "$kelpatch" "$launcher" "$base" "$pub" <<'PY' || return 1
import json, os, re, subprocess, sys, threading, time
from datetime import datetime, timezone
tool, d, display, kelpatch, launcher, base, pub = sys.argv[1:]

PARTS = ("RssAnon", "RssFile", "RssShmem")

def proc_figures(pid):
    """(VmHWM in KiB, own user+system CPU seconds, {part: KiB now}) of one
    process; the parts split what is resident into private memory (RssAnon),
    mapped files such as the shared libraries (RssFile) and shared memory."""
    hwm, parts = 0, {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key == "VmHWM":
                hwm = int(line.split()[1])
            elif key in PARTS:
                parts[key] = int(line.split()[1])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return hwm, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), parts

def part_figures(peaks):
    """The JSON fields of each part's peak, in MiB."""
    return {f"{part.removeprefix('Rss').lower()}_mib": peaks.get(part, 0) / 1024 for part in PARTS}

def text(path):
    """The file's text, or "" when the process never wrote it."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""

def stall_lines(path):
    """The probe's lines; a launcher built without the probe writes none."""
    if not os.path.exists(path):
        sys.exit(f"no stall trace {path}: the launcher did not start or has no KEL_STALL_TRACE probe; "
                 f"its errors:\n{text(d + '/stderr')}")
    return text(path).splitlines()

def run(args, env):
    start = time.time()
    p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=open(f"{d}/stderr", "w"))
    hwm, cpu, peaks = 0, 0.0, {}
    while p.poll() is None:
        try:
            # Both only grow, so the last reading is the peak; a zombie shows no
            # memory lines, hence max(). The parts are sampled, each its own peak.
            h, c, parts = proc_figures(p.pid)
            hwm, cpu = max(hwm, h), max(cpu, c)
            for part, kib in parts.items():
                peaks[part] = max(peaks.get(part, 0), kib)
        except (OSError, ValueError, IndexError):
            pass  # exiting
        time.sleep(0.02)
    return p.returncode, time.time() - start, hwm, cpu, part_figures(peaks)

if tool == "kelpatch":
    env = dict(os.environ)
    code, wall, hwm, cpu, parts = run([kelpatch, "update", "--game-dir", f"{d}/out", "--base-url", base,
                                "--public-key", pub], env)
    if code != 0:
        sys.exit(f"kelpatch update exited with {code}: " + text(f"{d}/stderr"))
    print(json.dumps({"wall": wall, "update": wall, "hwm_mib": hwm / 1024, "cpu": cpu, **parts}))
    sys.exit(0)

# The launcher runs as a player's would: WebKit's own rendering mode. Forcing
# WEBKIT_DISABLE_COMPOSITING_MODE=1 (as the tests do, for faster page loads)
# makes the view's first paint block the main loop for up to 500 ms while it
# waits for the web process; export it to measure that mode.
env = dict(os.environ, DISPLAY=display, KEL_MAC_PROFILE=f"{d}/profile", XDG_RUNTIME_DIR=f"{d}/xdg",
           NO_AT_BRIDGE="1")
args = [launcher, "--skip-launcher-update", "--client-dir", f"{d}/client", "--base-url", base]

def logged_at(log, text):
    for line in log.splitlines():
        if text in line:
            stamp = line.split(" ", 1)[0].rstrip("Z")
            secs, _, frac = stamp.partition(".")
            t = datetime.strptime(secs, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
            return t.timestamp() + (float("0." + frac) if frac else 0.0)
    return None

if tool == "launcher-idle":
    # The window's own footprint: the same profile, now up to date, with the page
    # loaded and the check done; then a look at its peak and a stop.
    log_path = f"{d}/profile/launcher.log"
    skip = os.path.getsize(log_path)  # the update run's lines
    env["KEL_STALL_TRACE"] = f"{d}/idle-stalls.txt"
    p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=open(f"{d}/stderr", "w"))
    deadline = time.time() + 120
    while time.time() < deadline and p.poll() is None:
        log = text(log_path)[skip:]
        if logged_at(log, "pagina: carregada") and logged_at(log, "fase ready"):
            break
        time.sleep(0.1)
    else:
        p.kill()
        sys.exit("the idle launcher did not load its page and get ready:\n" + text(log_path) + text(f"{d}/stderr"))
    time.sleep(1.0)
    hwm, cpu, parts = proc_figures(p.pid)
    p.terminate()
    p.wait()
    # The same start-up stalls without an update: the page load's own.
    stalls = [float(line.split()[1]) for line in stall_lines(f"{d}/idle-stalls.txt")]
    print(json.dumps({"hwm_mib": hwm / 1024, "stall_ms": max(stalls, default=0.0), **part_figures(parts)}))
    sys.exit(0)

fifo = f"{d}/events.fifo"
os.mkfifo(fifo)
arrivals = []  # (unix seconds, event type)
def read_events():
    with open(fifo) as f:
        for line in f:
            m = re.search(r'"type":"([a-z_]+)"', line)
            arrivals.append((time.time(), m.group(1) if m else "?"))
reader = threading.Thread(target=read_events, daemon=True)
reader.start()
env.update(KEL_EVENT_TRACE=fifo, KEL_STALL_TRACE=f"{d}/stalls.txt")
code, wall, hwm, cpu, parts = run(args + ["--exit-when-ready"], env)
reader.join(timeout=10)
log = text(f"{d}/profile/launcher.log")
if code != 0:
    last = (log.strip().splitlines() or ["(no launcher.log)"])[-1]
    sys.exit(f"the launcher exited with {code}, its log ending in: {last}\n"
             f"the whole log:\n{log}\nits errors:\n{text(d + '/stderr')}")
start, end = logged_at(log, "atualizacao: inicio"), logged_at(log, "atualizacao: cliente")
loaded = logged_at(log, "pagina: carregada")
if start is None or end is None:
    sys.exit(f"no update in launcher.log:\n{log}")

# The probe writes, every 200 ms, "<unix ms> <longest gap ms> <ticks>" for the
# window that just ended: take the windows that overlap the update, and those
# that start after the page has loaded (loading it is WebKit's work on the
# main loop, once per start).
# Newer probes add how much of the longest gap the main thread spent on a CPU
# and waiting for one; the rest of it, it was blocked.
stall = stall_loaded = 0.0
stall_split = loaded_split = [0.0, 0.0]
for line in stall_lines(f"{d}/stalls.txt"):
    at_ms, gap, _, *split = line.split()
    at = int(at_ms) / 1000
    if at >= start and at - 0.2 <= end:
        if float(gap) > stall:
            stall, stall_split = float(gap), [float(x) for x in split[:2]] or [0.0, 0.0]
        if loaded is not None and at - 0.2 >= loaded and float(gap) > stall_loaded:
            stall_loaded, loaded_split = float(gap), [float(x) for x in split[:2]] or [0.0, 0.0]
states = [t for t, kind in arrivals if kind == "state" and start <= t <= end + 0.5]
busiest = max((sum(1 for u in states if t <= u < t + 1.0) for t in states), default=0)
print(json.dumps({"wall": wall, "update": end - start, "hwm_mib": hwm / 1024, "cpu": cpu, **parts, "stall_ms": stall,
                  "stall_cpu_ms": stall_split[0], "stall_wait_ms": stall_split[1],
                  "stall_loaded_cpu_ms": loaded_split[0], "stall_loaded_wait_ms": loaded_split[1],
                  "stall_loaded_ms": stall_loaded, "states": len(states), "states_per_s_max": busiest,
                  "states_per_s_avg": len(states) / max(end - (loaded or start), 1e-9),
                  "page_loaded_after_s": (loaded - start) if loaded else -1}))
PY
  if [[ $tool == kelpatch && $run == 1 ]]; then
    diff -r -q -x version.ini -x launcher_cache "$work/game" "$dir/out" > /dev/null || { echo "kelpatch: installation differs" >&2; return 1; }
  fi
}

: > "$work/results"
for ((r = 1; r <= runs; r++)); do
  for tool in kelpatch launcher launcher-idle; do  # interleaved, so drifts hit both alike
    if [[ $tool == launcher-idle ]] && grep -q "^launcher $r failed" "$work/results"; then
      # Its profile is not up to date: it would measure an update, not the window.
      echo "launcher-idle $r skipped: the launcher run before it failed" >> "$work/results"
      continue
    fi
    echo "run $r: $tool" >&2
    # A failed run is named, with its reason, and the others are still summarised.
    if figures=$(run_one "$tool" "$r" 2> "$work/failure-$tool-$r"); then
      echo "$tool $r ok $figures" >> "$work/results"
    else
      echo "run $r: $tool FAILED:" >&2
      tail -n 30 "$work/failure-$tool-$r" >&2
      # The first line of our own message, or the last of a Python traceback.
      reason=$(grep -m1 . "$work/failure-$tool-$r" || echo "no message")
      [[ $reason == Traceback* ]] && reason=$(grep . "$work/failure-$tool-$r" | tail -n1)
      echo "$tool $r failed: $reason" >> "$work/results"
    fi
  done
done

python3 - "$work/results" "$game_files" "$game_bytes" "$runs" <<'PY'
import json, statistics, sys
path, files, size, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rows = {"kelpatch": [], "launcher": [], "launcher-idle": []}
failed = []
for line in open(path):
    tool, run, rest = line.rstrip("\n").split(" ", 2)
    if rest.startswith("ok "):
        try:
            rows[tool].append(json.loads(rest[3:]))
            continue
        except ValueError:
            rest = "failed: unreadable figures: " + rest[3:]
    failed.append(f"run {run} {tool} {rest}")

nan = float("nan")
def med(tool, key):
    return statistics.median(r[key] for r in rows[tool]) if rows[tool] else nan
def worst(tool, key):
    return max((r[key] for r in rows[tool]), default=nan)
ok = lambda tool: len(rows[tool])
print(f"\nfresh install in the launcher window vs kelpatch update: {files} files, {size / 2**30:.2f} GiB, "
      f"{runs} runs ({ok('kelpatch')} kelpatch, {ok('launcher')} launcher, {ok('launcher-idle')} window alone "
      f"succeeded), median (worst)")
for f in failed:
    print("  not counted: " + f)
print(f"{'':28}{'kelpatch':>12}{'launcher':>12}{'ratio':>9}   goal")
k, l = med("kelpatch", "update"), med("launcher", "update")
print(f"{'update wall s':28}{k:12.2f}{l:12.2f}{l / k:9.2f}   <= 1.10")
lw = med("launcher", "wall")
print(f"{'process wall s':28}{med('kelpatch', 'wall'):12.2f}{lw:12.2f}{lw / k:9.2f}   (window start-up included)")
print(f"{'process CPU s (own)':28}{med('kelpatch', 'cpu'):12.2f}{med('launcher', 'cpu'):12.2f}")
kh, lh = med("kelpatch", "hwm_mib"), med("launcher", "hwm_mib")
print(f"{'peak resident MiB':28}{kh:12.1f}{lh:12.1f}{lh - kh:+9.1f}   <= +20 MiB")
ih = med("launcher-idle", "hwm_mib")
print(f"{'  window alone (up to date)':28}{'':12}{ih:12.1f}")
print(f"{'  update beyond the window':28}{kh:12.1f}{lh - ih:12.1f}{lh - ih - kh:+9.1f}")
for part, label in (("anon", "private (RssAnon)"), ("file", "mapped files (RssFile)"), ("shmem", "shared (RssShmem)")):
    k, l, i = med("kelpatch", part + "_mib"), med("launcher", part + "_mib"), med("launcher-idle", part + "_mib")
    print(f"{'  peak ' + label:28}{k:12.1f}{l:12.1f}{l - k:+9.1f}   window alone {i:.1f}, update adds {l - i:+.1f}")
print(f"{'longest main-loop stall ms':28}{'':12}{med('launcher', 'stall_ms'):12.1f} "
      f"({worst('launcher', 'stall_ms'):.1f})   <= 50")
def print_split(key):
    """Where the main thread's time went in the worst of these stalls."""
    run = max(rows["launcher"], key=lambda r: r[key + "_ms"], default=None)
    if run:
        cpu, wait = run.get(key + "_cpu_ms", 0.0), run.get(key + "_wait_ms", 0.0)
        print(f"{'    the worst, split':28}{'':12}  on a CPU {cpu:.1f} ms, waiting for a CPU {wait:.1f} ms, "
              f"blocked {run[key + '_ms'] - cpu - wait:.1f} ms")
print_split("stall")
print(f"{'  after the page loaded':28}{'':12}{med('launcher', 'stall_loaded_ms'):12.1f} "
      f"({worst('launcher', 'stall_loaded_ms'):.1f})")
print_split("stall_loaded")
print(f"{'  start-up, no update':28}{'':12}{med('launcher-idle', 'stall_ms'):12.1f} "
      f"({worst('launcher-idle', 'stall_ms'):.1f})")
print(f"{'page loaded after start s':28}{'':12}{med('launcher', 'page_loaded_after_s'):12.2f}")
print(f"{'state events, busiest 1 s':28}{'':12}{med('launcher', 'states_per_s_max'):12.0f} "
      f"({worst('launcher', 'states_per_s_max'):.0f})   <= ~10")
print(f"{'state events per s, mean':28}{'':12}{med('launcher', 'states_per_s_avg'):12.1f}")
sys.exit(1 if failed else 0)
PY

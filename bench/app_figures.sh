#!/usr/bin/env bash
# Figures of the desktop application on a private Xvfb against the local meeting point: time from start
# to its registration (the page shows the ID as soon as host_start returns it), and the memory of the
# whole program (PSS of the program and its web processes) once idle; then, through app_session.mjs, the
# same memory idle and during a session with the browser test viewer as the supporter.
# Usage: scripts/isolated bench/app_figures.sh [build folder, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

"$build/tools/meeting-point/dovra-meeting-point" --port 0 >"$work/mp" 2>"$work/mp.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/mp" && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/mp")

start=$(date +%s%N)
DOVRA_REMOTE_SERVER="$address" XDG_DATA_HOME="$work/data" "$build/app/dovra-remote" 2>"$work/app.err" &
app=$!
pids+=($app)
until grep -q 'register 200' "$work/mp.err"; do sleep 0.01; done
echo "start to registered ID: $(( ($(date +%s%N) - start) / 1000000 )) ms (goal: under 1500 ms)"

sleep 5
pss=0
for pid in $app $(pgrep -P "$app"); do
  kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
  pss=$((pss + kb))
done
echo "PSS idle, program and web processes: $((pss / 1024)) MB (goal: under 180 MB)"

kill "$app"
npm run --prefix tools/web-viewer --silent build >/dev/null
node bench/app_session.mjs "$build" tools/web-viewer/dist 2>"$work/session.err" || { cat "$work/session.err" >&2; exit 1; }

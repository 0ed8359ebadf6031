#!/usr/bin/env bash
# Figures of the desktop application on a private Xvfb against the local meeting point: time from start
# to the first painted frame of the page that shows the ID (the program's own marks, written when GLib's
# debug output is asked for it), over a few starts, with where the time went; the memory of the whole
# program (PSS of the program and its web processes) once idle; then, through app_session.mjs, the same
# memory idle and during a session with the browser test viewer as the supporter.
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

starts=${DOVRA_BENCH_STARTS:-3}
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Milliseconds from the start to each mark of one run, in the order written.
steps() {
  awk -v start="$1" '/ mark / { n = split($0, f, " "); at = f[n]; sub(/.* mark /, ""); sub(/ [0-9]+$/, "");
    printf "%s %d ms; ", $0, (at - start) / 1000 }' "$2"
}
shown=()
for run in $(seq "$starts"); do
  start=$(( $(date +%s%N) / 1000 ))
  G_MESSAGES_DEBUG=dovra-remote DOVRA_REMOTE_SERVER="$address" XDG_DATA_HOME="$work/data$run" \
    "$build/app/dovra-remote" >"$work/app.out" 2>"$work/app.err" &
  app=$!
  pids+=($app)
  for _ in $(seq 6000); do grep -q ' mark ID shown ' "$work/app.out" && break; sleep 0.01; done
  at=$(sed -n 's/.* mark ID shown \([0-9]*\)$/\1/p' "$work/app.out")
  [ -n "$at" ] || { echo "run $run: the page did not show the ID within a minute" >&2; cat "$work/app.err" >&2; exit 1; }
  shown+=($(( (at - start) / 1000 )))
  echo "run $run: $(steps "$start" "$work/app.out")"
  if [ "$run" -lt "$starts" ]; then kill "$app"; wait "$app" 2>/dev/null || true; fi
done
median=$(printf '%s\n' "${shown[@]}" | sort -n | sed -n "$(( (starts + 1) / 2 ))p")
echo "start to the page showing the ID, $starts runs: ${shown[*]} ms, median $median ms (goal: under 1500 ms)"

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

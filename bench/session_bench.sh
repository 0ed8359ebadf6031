#!/usr/bin/env bash
# Runs one benchmark script of a real session on loopback (the e2e stage: headless host, local meeting
# point, the browser test viewer) inside the isolated network namespace like the tests, with the test
# viewer page built fresh into a temporary folder.
# Usage: bench/session_bench.sh SCRIPT [build folder, default build/release; it needs dovra-remote-headless
# and dovra-meeting-point, and takes the tests' dovra-e2e-xprobe from build/debug when it has none].
# The script's standard error goes to DOVRA_BENCH_LOG (default: nowhere).
set -euo pipefail
cd "$(dirname "$0")/.."
script=$1
build=$(realpath "${2:-build/release}")
page=$(mktemp -d)
trap 'rm -rf "$page"' EXIT
(cd tools/web-viewer && npm run --silent --no-update-notifier build -- --outDir "$page" --emptyOutDir >/dev/null)
export DOVRA_MEETING_POINT="$build/tools/meeting-point/dovra-meeting-point"
export DOVRA_HEADLESS="$build/tools/headless/dovra-remote-headless"
# The tests' X probe (which a release build leaves out) from whichever build has it.
probe="$build/tests/e2e-session/dovra-e2e-xprobe"
[ -x "$probe" ] || probe="$(realpath build/debug)/tests/e2e-session/dovra-e2e-xprobe"
export DOVRA_XPROBE="$probe"
export DOVRA_WEB_VIEWER="$page"
scripts/isolated node "$script" 2>"${DOVRA_BENCH_LOG:-/dev/null}"

#!/usr/bin/env bash
# File transfer figures through a real session on loopback (see transfer.mjs), run inside the isolated
# network namespace like the tests.
# Usage: bench/transfer.sh [build folder, default build/release; it needs dovra-remote-headless and
# dovra-meeting-point, and takes the tests' dovra-e2e-xprobe from build/debug when it has none]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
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
scripts/isolated node bench/transfer.mjs 2>"${DOVRA_TRANSFER_LOG:-/dev/null}"

#!/usr/bin/env bash
# The host's memory under a viewer that floods it with chat lines: the headless host on a private Xvfb, the
# viewer page in headless Chromium sending the lines as fast as its channel takes them. Needs a build with
# the tests (the page and the X probe come from them); runs in the tests' network namespace.
# Usage: bench/chat_flood.sh [build folder, default build/debug] [lines, default 100000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/debug}")
export DOVRA_MEETING_POINT="$build/tools/meeting-point/dovra-meeting-point"
export DOVRA_HEADLESS="$build/tools/headless/dovra-remote-headless"
export DOVRA_WEB_VIEWER="$build/tests/web-viewer/page"
export DOVRA_XPROBE="$build/tests/e2e-session/dovra-e2e-xprobe"
export DOVRA_FLOOD_LINES="${2:-100000}"
exec scripts/isolated node bench/chat_flood.mjs

#!/usr/bin/env bash
# File transfer figures through a real session on loopback (see transfer.mjs), run inside the isolated
# network namespace like the tests, then the browser's own ceiling in the same run (browser_pair.mjs):
# Chromium to Chromium, each way.
# Usage: bench/transfer.sh [build folder, default build/release; see session_bench.sh]
set -euo pipefail
cd "$(dirname "$0")/.."
DOVRA_BENCH_LOG="${DOVRA_TRANSFER_LOG:-/dev/null}" bench/session_bench.sh bench/transfer.mjs "$@"
scripts/isolated node bench/browser_pair.mjs 2>>"${DOVRA_TRANSFER_LOG:-/dev/null}"

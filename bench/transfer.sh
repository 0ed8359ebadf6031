#!/usr/bin/env bash
# File transfer figures, every row in one run under one load: the host against the browser test viewer
# through a real session on loopback (see transfer.mjs), the browser's own ceiling (browser_pair.mjs:
# Chromium to Chromium) and the host's own capability against a native GStreamer peer, before and after
# its pacing and receive buffer (native_transfer.cpp), each way, all inside the isolated network namespace
# like the tests. The machine's load is printed before and after: compare rows of one run only.
# Usage: bench/transfer.sh [build folder, default build/release; see session_bench.sh]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors ($build)"
DOVRA_BENCH_LOG="${DOVRA_TRANSFER_LOG:-/dev/null}" bench/session_bench.sh bench/transfer.mjs "$build"
scripts/isolated node bench/browser_pair.mjs 2>>"${DOVRA_TRANSFER_LOG:-/dev/null}"
scripts/isolated "$build/bench/dovra-transfer-native" 2>>"${DOVRA_TRANSFER_LOG:-/dev/null}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

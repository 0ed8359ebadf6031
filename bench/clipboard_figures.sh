#!/usr/bin/env bash
# Clipboard figures through a real session on loopback (see clipboard_picture.mjs), run inside the
# isolated network namespace like the tests.
# Usage: bench/clipboard_figures.sh [build folder, default build/release; see session_bench.sh]
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/session_bench.sh bench/clipboard_picture.mjs "$@"

#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test through CTest, building and
# testing with $JOBS parallel jobs (default: one per processor).
# Exits non-zero when anything fails, also when no test was found.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/jobs.sh"
"$root/scripts/setup.sh"
JOBS="$jobs" "$root/scripts/build.sh"
build_dir="${BUILD_DIR:-$root/build}"
cd "$build_dir"
# Window tests need a display: one private Xvfb server for the whole run.
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300

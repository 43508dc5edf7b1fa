#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR), with $JOBS parallel
# jobs (default: one per processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
source "$root/scripts/jobs.sh"
cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"

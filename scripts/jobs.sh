# Sourced by the build, test and run scripts: sets `jobs`, the number of parallel build
# and test jobs, from $JOBS (default: one per processor).
jobs="${JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a whole number above 0, not '$jobs'" >&2
  exit 2
fi

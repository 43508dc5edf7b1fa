#!/usr/bin/env bash
# Sets the machine up, builds the program and starts it with the sample web application.
#
#   scripts/run.sh                       opens the program's window on this display
#   scripts/run.sh --headless [seconds]  runs it under Xvfb for that long (default 20),
#                                        then quits it in order and prints where its log is
#
# The program keeps its work files (log, browser cache) in
# ${XDG_CACHE_HOME:-$HOME/.cache}/LumoraAiDev/Temp/orvane_tmp. $JOBS limits the build's
# parallel jobs (default: one per processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
source "$root/scripts/jobs.sh"

headless=0
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --headless)
      headless=1
      if [ $# -gt 1 ] && [[ "$2" =~ ^[0-9]+$ ]]; then
        seconds="$2"
        shift
      fi
      ;;
    -h|--help)
      sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "unknown argument: $1 (see scripts/run.sh --help)" >&2
      exit 2
      ;;
  esac
  shift
done

if [ "$headless" -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the program needs one to show its window." >&2
  echo "Run 'scripts/run.sh --headless' to start it under Xvfb instead." >&2
  exit 1
fi

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$jobs" --target LumoraAiDev ui_pack
program="$build_dir/bin/LumoraAiDev"
logs="${XDG_CACHE_HOME:-$HOME/.cache}/LumoraAiDev/Temp/orvane_tmp/logs/main"

if [ "$headless" -eq 0 ]; then
  exec "$program"
fi

pid_file="$(mktemp)"
trap 'rm -f "$pid_file"' EXIT
echo "Running LumoraAiDev under Xvfb for ${seconds} seconds..."
status=0
NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1600x1000x24" \
  bash -c '"$1" & pid=$!; echo "$pid" > "$2"; sleep "$3"; kill -TERM "$pid"; wait "$pid"' \
  run "$program" "$pid_file" "$seconds" || status=$?
pid="$(cat "$pid_file")"
echo "LumoraAiDev (process $pid) ended with exit code $status."
echo "Its log: $logs/main_$pid.txt"
exit "$status"

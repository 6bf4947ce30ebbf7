#!/usr/bin/env bash
# Start-up figures of the desktop program next to the floor, a minimal
# WebKitGTK window of the same size loading one static page:
#   - time from process start to the window's first paint, median of 5 runs
#     (after one warm-up run of each that is not counted);
#   - resident memory 3 s after that paint: the process itself, and the
#     process with its helper processes (resident and proportional set size).
# Every run gets fresh HOME and XDG folders. Without a display the script runs
# itself under xvfb-run.
#   tests/e2e/bench-startup.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${1:-build}" && pwd)

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$BUILD"
fi

cmake --build "$BUILD" --target ferrowyn ferrowyn-floor-window ferrowyn-paint-probe >/dev/null
PROBE="$BUILD/tests/ferrowyn-paint-probe"
FLOOR="$BUILD/tests/ferrowyn-floor-window"
APP="$BUILD/ferrowyn"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/page.html" <<'HTML'
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Floor</title></head>
<body><h1>Floor</h1><p>One static page.</p></body></html>
HTML

run() {  # run <title> <program> [args]
  local home
  home=$(mktemp -d "$work/run-XXXXXX")
  mkdir -p "$home/home" "$home/config" "$home/data" "$home/cache"
  HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    "$PROBE" "$1" 3 "${@:2}" 2>/dev/null
}

run Ferrowyn "$APP" >/dev/null
run Floor "$FLOOR" "$work/page.html" >/dev/null
: > "$work/app.jsonl"
: > "$work/floor.jsonl"
for _ in 1 2 3 4 5; do
  run Ferrowyn "$APP" >> "$work/app.jsonl"
  run Floor "$FLOOR" "$work/page.html" >> "$work/floor.jsonl"
done

median() {  # median <file> <field>
  grep -o "\"$2\":[0-9.]*" "$1" | cut -d: -f2 | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}

mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
printf '%-10s %16s %10s %18s %18s\n' "" "first paint (ms)" "RSS (MiB)" "+helpers RSS (MiB)" "+helpers PSS (MiB)"
for who in app floor; do
  name=$([ "$who" = app ] && echo Ferrowyn || echo floor)
  printf '%-10s %16s %10s %18s %18s\n' "$name" "$(median "$work/$who.jsonl" paint_ms)" \
    "$(mib "$(median "$work/$who.jsonl" rss_kb)")" "$(mib "$(median "$work/$who.jsonl" tree_rss_kb)")" \
    "$(mib "$(median "$work/$who.jsonl" tree_pss_kb)")"
done
awk -v a="$(median "$work/app.jsonl" paint_ms)" -v f="$(median "$work/floor.jsonl" paint_ms)" \
  'BEGIN { printf "start-up ratio (Ferrowyn / floor): %.2f\n", a / f }'
echo "runs (first paint, ms):"
echo "  Ferrowyn: $(grep -o '"paint_ms":[0-9.]*' "$work/app.jsonl" | cut -d: -f2 | tr '\n' ' ')"
echo "  floor:    $(grep -o '"paint_ms":[0-9.]*' "$work/floor.jsonl" | cut -d: -f2 | tr '\n' ' ')"

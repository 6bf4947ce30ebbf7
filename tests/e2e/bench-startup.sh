#!/usr/bin/env bash
# Start-up figures of the desktop program next to the floor, a minimal
# WebKitGTK window of the same size loading one static page (with WebKit's
# defaults):
#   - time from process start to the window's first paint, median of 5 runs
#     (after one warm-up run of each that is not counted), each in fresh HOME
#     and XDG folders (a first start);
#   - the same for a second start in the folders the first one left behind
#     (warm caches);
#   - memory 3 s after the first start's paint: the process itself, and the
#     process with its helper processes (resident and proportional set size).
# The programs take turns run by run, so that a change in the machine's load
# reaches all of them alike. Without a display the script runs itself under
# xvfb-run.
#   tests/e2e/bench-startup.sh [build folder, default build]
# FERROWYN_BEFORE=<another build's ferrowyn> adds that program as a third row
# (for a before/after comparison in one run).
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
BEFORE=${FERROWYN_BEFORE:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/page.html" <<'HTML'
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Floor</title></head>
<body><h1>Floor</h1><p>One static page.</p></body></html>
HTML

run() {  # run <home> <title> <program> [args]
  mkdir -p "$1/home" "$1/config" "$1/data" "$1/cache"
  HOME="$1/home" XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data" XDG_CACHE_HOME="$1/cache" \
    "$PROBE" "$2" 3 "${@:3}" 2>/dev/null
}

# first and second start of one program: <name> <title> <program> [args]
both() {
  local home
  home=$(mktemp -d "$work/run-XXXXXX")
  run "$home" "${@:2}" >> "$work/$1.jsonl"
  run "$home" "${@:2}" >> "$work/$1.warm.jsonl"
}

who=(app floor)
[ -n "$BEFORE" ] && who=(app before floor)
start() {  # start <name> <output file suffix>
  case "$1" in
    app) both "app$2" Ferrowyn "$APP" ;;
    before) both "before$2" Ferrowyn "$BEFORE" ;;
    floor) both "floor$2" Floor "$FLOOR" "$work/page.html" ;;
  esac
}
for w in "${who[@]}"; do start "$w" .warmup; done
for w in "${who[@]}"; do : > "$work/$w.jsonl"; : > "$work/$w.warm.jsonl"; done
for _ in 1 2 3 4 5; do
  for w in "${who[@]}"; do start "$w" ""; done
done

median() {  # median <file> <field>
  grep -o "\"$2\":[0-9.]*" "$1" | cut -d: -f2 | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
name() { case "$1" in app) echo Ferrowyn ;; before) echo before ;; floor) echo floor ;; esac; }

mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$BEFORE" ] && echo "before: $BEFORE"
printf '%-10s %16s %16s %10s %18s %18s\n' "" "first paint (ms)" "second start" "RSS (MiB)" "+helpers RSS (MiB)" \
  "+helpers PSS (MiB)"
for w in "${who[@]}"; do
  printf '%-10s %16s %16s %10s %18s %18s\n' "$(name "$w")" "$(median "$work/$w.jsonl" paint_ms)" \
    "$(median "$work/$w.warm.jsonl" paint_ms)" \
    "$(mib "$(median "$work/$w.jsonl" rss_kb)")" "$(mib "$(median "$work/$w.jsonl" tree_rss_kb)")" \
    "$(mib "$(median "$work/$w.jsonl" tree_pss_kb)")"
done
for w in "${who[@]}"; do
  [ "$w" = floor ] && continue
  awk -v n="$(name "$w")" -v a="$(median "$work/$w.jsonl" paint_ms)" -v b="$(median "$work/$w.warm.jsonl" paint_ms)" \
    -v f="$(median "$work/floor.jsonl" paint_ms)" -v g="$(median "$work/floor.warm.jsonl" paint_ms)" \
    'BEGIN { printf "start-up ratio (%s / floor): %.2f first start, %.2f second start\n", n, a / f, b / g }'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs (first paint, ms; first start | second start):"
for w in "${who[@]}"; do
  printf '  %-9s %s| %s\n' "$(name "$w"):" "$(grep -o '"paint_ms":[0-9.]*' "$work/$w.jsonl" | cut -d: -f2 | tr '\n' ' ')" \
    "$(grep -o '"paint_ms":[0-9.]*' "$work/$w.warm.jsonl" | cut -d: -f2 | tr '\n' ' ')"
done

#!/usr/bin/env bash
# Start-up figures of the desktop program next to the floor, a minimal
# WebKitGTK window of the same size loading one static page, in two forms:
# with WebKit's defaults, and painting the way the program paints on this
# machine (without GL compositing where the program switches it off, see
# src/webview/rendering.h), which is the like-for-like comparison; and the
# same window, painting like the program, loading the program's own main page
# (its markup, style sheet and icon font, from the build's pages) without its
# scripts, which shows what the page's script work adds beyond the engine's
# cost for the same markup, sheet and font:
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
#   bench/bench-startup.sh [build folder, default build]
# FERROWYN_BEFORE=<another build's ferrowyn> adds that program as a row of its
# own (for a before/after comparison in one run).
# FERROWYN_STARTUP_MARKS=1 adds the program's build that records its start-up
# marks (ferrowyn-startup-marks) and prints where the time to the first paint
# goes, step by step, beside the same steps of the like-for-like floor.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$BUILD"
fi

MARKS=${FERROWYN_STARTUP_MARKS:-}
targets=(ferrowyn ferrowyn-floor-window ferrowyn-paint-probe)
[ -n "$MARKS" ] && targets+=(ferrowyn-startup-marks)
cmake --build "$BUILD" --target "${targets[@]}" >/dev/null
PROBE="$BUILD/bench/startup/ferrowyn-paint-probe"
FLOOR="$BUILD/bench/startup/ferrowyn-floor-window"
MARKED="$BUILD/bench/startup/ferrowyn-startup-marks"
APP="$BUILD/ferrowyn"
BEFORE=${FERROWYN_BEFORE:-}
PAINT_MODE=$("$FLOOR" --print-paint-mode)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The main page without its scripts: every script and module preload taken
# out, the root-relative paths made relative to the copy.
mkdir -p "$work/shell"
ln -s "$BUILD/pages/dist/assets" "$work/shell/assets"
python3 - "$BUILD/pages/dist/index.html" "$work/shell/index.html" <<'PY'
import re, sys
html = open(sys.argv[1], encoding="utf-8").read()
html = re.sub(r"<script\b[^>]*>.*?</script>\s*", "", html, flags=re.S)
html = re.sub(r"<link\b[^>]*rel=\"modulepreload\"[^>]*>\s*", "", html)
html = html.replace('"/assets/', '"assets/')
if "<script" in html or 'href="assets/style.css"' not in html:
    sys.exit("bench-startup: cannot make the page without scripts from " + sys.argv[1])
open(sys.argv[2], "w", encoding="utf-8").write(html)
PY
cat > "$work/page.html" <<'HTML'
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Floor</title></head>
<body><h1>Floor</h1><p>One static page.</p></body></html>
HTML

# One start: <home> <marks file> <title> <program> [args]. An argument
# "{marks}" stands for the marks file. Prints the probe's line, then the
# marks line when the program wrote one.
run() {
  local home=$1 marks=$2 a args=()
  for a in "${@:4}"; do args+=("${a//\{marks\}/$marks}"); done
  mkdir -p "$home/home" "$home/config" "$home/data" "$home/cache"
  rm -f "$marks"
  HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    "$PROBE" "$3" 3 "${args[@]}" 2>/dev/null
  if [ -s "$marks" ]; then cat "$marks"; fi
}

# first and second start of one program: <name> <title> <program> [args]
both() {
  local home
  home=$(mktemp -d "$work/run-XXXXXX")
  run "$home" "$home/marks-1.json" "${@:2}" >> "$work/$1.jsonl"
  run "$home" "$home/marks-2.json" "${@:2}" >> "$work/$1.warm.jsonl"
}

who=(app)
[ -n "$BEFORE" ] && who+=(before)
[ -n "$MARKS" ] && who+=(marked)
who+=(floor like shell)
start() {  # start <name> <output file suffix>
  case "$1" in
    app) both "app$2" Ferrowyn "$APP" ;;
    before) both "before$2" Ferrowyn "$BEFORE" ;;
    marked) both "marked$2" Ferrowyn "$MARKED" "{marks}" ;;
    floor) both "floor$2" Floor /usr/bin/env -u WEBKIT_DISABLE_COMPOSITING_MODE "$FLOOR" "$work/page.html" ;;
    like) both "like$2" Floor "$FLOOR" --paint-like-program --marks "{marks}" "$work/page.html" ;;
    shell) both "shell$2" Floor "$FLOOR" --paint-like-program --marks "{marks}" "$work/shell/index.html" ;;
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
name() {
  case "$1" in
    app) echo Ferrowyn ;; before) echo before ;; marked) echo "Ferrowyn, recording marks" ;;
    floor) echo "floor, WebKit's defaults" ;; like) echo "floor, painting like Ferrowyn" ;;
    shell) echo "main page without scripts" ;;
  esac
}

mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$BEFORE" ] && echo "before: $BEFORE"
echo "Ferrowyn paints here with: $PAINT_MODE (WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE-unset})"
printf '%-30s %16s %16s %10s %18s %18s\n' "" "first paint (ms)" "second start" "RSS (MiB)" "+helpers RSS (MiB)" \
  "+helpers PSS (MiB)"
for w in "${who[@]}"; do
  printf '%-30s %16s %16s %10s %18s %18s\n' "$(name "$w")" "$(median "$work/$w.jsonl" paint_ms)" \
    "$(median "$work/$w.warm.jsonl" paint_ms)" \
    "$(mib "$(median "$work/$w.jsonl" rss_kb)")" "$(mib "$(median "$work/$w.jsonl" tree_rss_kb)")" \
    "$(mib "$(median "$work/$w.jsonl" tree_pss_kb)")"
done
ratio() {  # ratio <program> <floor> <label>
  awk -v n="$(name "$1")" -v l="$3" -v a="$(median "$work/$1.jsonl" paint_ms)" \
    -v b="$(median "$work/$1.warm.jsonl" paint_ms)" -v f="$(median "$work/$2.jsonl" paint_ms)" \
    -v g="$(median "$work/$2.warm.jsonl" paint_ms)" \
    'BEGIN { printf "start-up ratio (%s / floor, %s): %.2f first start, %.2f second start\n", n, l, a / f, b / g }'
}
# The same ratio taken round by round (each run against the floor's run of the
# same round, which met nearly the same load), median over the rounds.
paired() {  # paired <program> <floor> <suffix: "" or .warm>
  paste <(grep -o '"paint_ms":[0-9.]*' "$work/$1$3.jsonl" | cut -d: -f2) \
    <(grep -o '"paint_ms":[0-9.]*' "$work/$2$3.jsonl" | cut -d: -f2) |
    awk '{ print $1 / $2 }' | sort -n | awk '{v[NR]=$1} END {printf "%.2f", v[int((NR+1)/2)]}'
}
for w in "${who[@]}"; do
  case "$w" in floor|like|shell) continue ;; esac
  ratio "$w" like "painting like Ferrowyn"
  echo "  round by round: $(paired "$w" like "") first start, $(paired "$w" like .warm) second start"
  ratio "$w" floor "WebKit's defaults"
  ratio "$w" shell "the main page without scripts"
  echo "  round by round: $(paired "$w" shell "") first start, $(paired "$w" shell .warm) second start"
done
ratio shell like "painting like Ferrowyn"
echo "  round by round: $(paired shell like "") first start, $(paired shell like .warm) second start"
if [ -n "$BEFORE" ]; then
  echo "Ferrowyn / before, round by round: $(paired app before "") first start, $(paired app before .warm) second start"
fi
echo "CPU time used until the first paint (ms, median; the load average changes it less than the times above):"
printf '%-30s %27s %27s\n' "" "first start: program/web/net" "second start: program/web/net"
cpu() {  # cpu <file>
  local k out=""
  for k in ui web network; do out+="$(median "$1" "$k")/"; done
  echo "${out%/}"
}
for w in "${who[@]}"; do
  printf '%-30s %27s %27s\n' "$(name "$w")" "$(cpu "$work/$w.jsonl")" "$(cpu "$work/$w.warm.jsonl")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs (first paint, ms; first start | second start):"
for w in "${who[@]}"; do
  printf '  %-31s %s| %s\n' "$(name "$w"):" "$(grep -o '"paint_ms":[0-9.]*' "$work/$w.jsonl" | cut -d: -f2 | tr '\n' ' ')" \
    "$(grep -o '"paint_ms":[0-9.]*' "$work/$w.warm.jsonl" | cut -d: -f2 | tr '\n' ' ')"
done

[ -z "$MARKS" ] && exit 0
# Each mark in ms since the process started (the probe's spawn), median over
# the runs; "on screen" is the probe seeing the first paint. Steps the floor
# shares with the program carry the same names.
python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]

def runs(name):
    out = []
    probe = None
    for line in open(f"{work}/{name}"):
        d = json.loads(line)
        if "paint_ms" in d:
            probe = d
            out.append({"on screen (first paint)": d["paint_ms"]})
        elif "marks" in d and probe:
            for m in d["marks"]:
                out[-1].setdefault(m["what"], (m["ns"] - probe["start_ns"]) / 1e6)
    return out

def medians(name):
    rs = runs(name)
    keys = {}
    for r in rs:
        for k in r:
            keys.setdefault(k, []).append(r[k])
    return {k: statistics.median(v) for k, v in keys.items()}

cols = [("marked.jsonl", "Ferrowyn 1st"), ("marked.warm.jsonl", "Ferrowyn 2nd"),
        ("shell.jsonl", "no script 1st"), ("shell.warm.jsonl", "no script 2nd"),
        ("like.jsonl", "floor 1st"), ("like.warm.jsonl", "floor 2nd")]
table = [medians(f) for f, _ in cols]
order = sorted(set().union(*[t.keys() for t in table]), key=lambda k: next(t[k] for t in table if k in t))
print()
print("where the time to the first paint goes (ms since the process started, median of the runs):")
print("%-44s" % "mark" + "".join("%14s" % c for _, c in cols))
for k in order:
    print("%-44s" % k[:44] + "".join("%14s" % ("%.1f" % t[k] if k in t else "-") for t in table))
PY

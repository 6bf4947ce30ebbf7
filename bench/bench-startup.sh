#!/usr/bin/env bash
# Start-up figures of the desktop program next to the floor, a minimal
# WebKitGTK window of the same size loading one static page, in two forms:
# with WebKit's defaults, and painting the way the program paints on this
# machine (without GL compositing where the program switches it off, see
# src/webview/rendering.h), which is the like-for-like comparison; and the
# same window, painting like the program, loading the program's own main page
# (its markup, style sheet and icon font, from the build's pages) without its
# scripts, which shows what the page's script work adds beyond the engine's
# cost for the same markup, sheet and font.
#
# The program starts on a collection of each size (FERROWYN_STARTUP_SIZES,
# default "1000 10000" fragments, the sample collection of the page
# benchmark) in the user's language (LANG=en_US.UTF-8, so that the finished
# page differs from the markup's own texts), for
#   - a first start: fresh HOME and XDG folders, the data folder copied in;
#   - a second start in the folders the first one left behind (warm caches);
# and the probe (startup/paint_probe.cpp) gives for each
#   - the window's first paint (its first picture of more than one colour);
#   - the finished first view on the screen: the first frame the X server
#     drew into the window after the page marked its first view complete (the
#     mark "first-view": texts in the user's language, icons, counts and the
#     first cards drawn), or the first paint when the page was complete by
#     then; for a build whose page sets no such mark, the moment from which
#     the window showed only its final picture ("settled", printed for every
#     row beside it);
#   - memory 3 s after the first start's paint: the process itself, and the
#     process with its helper processes (resident and proportional set size),
#     beside the floor holding as many pages as the program (its main page and
#     its hidden quick-capture page: two bare windows' pages).
# Each figure is the median of 5 runs (after one warm-up run of each that is
# not counted). The programs take turns run by run, so that a change in the
# machine's load reaches all of them alike, and the ratios are printed also
# round by round (each run against the floor's run of the same round, median).
# Without a display the script runs itself under xvfb-run.
#   bench/bench-startup.sh [build folder, default build]
# FERROWYN_BEFORE=<another build's ferrowyn> adds that program as a row of its
# own (for a before/after comparison in one run; its build's
# ferrowyn-startup-marks is used when it is there).
# FERROWYN_STARTUP_MARKS=1 prints where the time to the first paint goes,
# step by step, beside the same steps of the like-for-like floor.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$BUILD"
fi

MARKS=${FERROWYN_STARTUP_MARKS:-}
SIZES=${FERROWYN_STARTUP_SIZES:-1000 10000}
cmake --build "$BUILD" --target ferrowyn-startup-marks ferrowyn-floor-window ferrowyn-paint-probe fill_store >/dev/null
PROBE="$BUILD/bench/startup/ferrowyn-paint-probe"
FLOOR="$BUILD/bench/startup/ferrowyn-floor-window"
# The program with the service that writes its start-up marks and its page's
# own marks when it ends (the program itself never writes them).
APP="$BUILD/bench/startup/ferrowyn-startup-marks"
BEFORE=${FERROWYN_BEFORE:-}
BEFORE_APP=$BEFORE
BEFORE_MARKS=""
if [ -n "$BEFORE" ]; then
  [ -x "$BEFORE" ] || { echo "bench-startup: no program at $BEFORE" >&2; exit 1; }
  candidate="$(dirname "$BEFORE")/bench/startup/ferrowyn-startup-marks"
  if [ -x "$candidate" ]; then BEFORE_APP=$candidate; BEFORE_MARKS="{marks}"; fi
fi
PAINT_MODE=$("$FLOOR" --print-paint-mode)
export LANG=en_US.UTF-8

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
for n in $SIZES; do
  "$BUILD/bench/fill_store" "$work/store-$n/Ferrowyn" "$n"
done

# One start: <home> <marks file> <store or ""> <title> <program> [args]. An
# argument "{marks}" stands for the marks file. Prints the probe's line, then
# the marks line when the program wrote one.
run() {
  local home=$1 marks=$2 store=$3 a args=()
  for a in "${@:5}"; do args+=("${a//\{marks\}/$marks}"); done
  mkdir -p "$home/home" "$home/config" "$home/data" "$home/cache"
  if [ -n "$store" ] && [ ! -e "$home/home/Ferrowyn" ]; then cp -a "$store" "$home/home/Ferrowyn"; fi
  rm -f "$marks"
  HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    "$PROBE" "$4" 3 "${args[@]}" 2>/dev/null
  if [ -s "$marks" ]; then cat "$marks"; else echo '{"marks":[]}'; fi
}

# first and second start of one program: <name> <store or ""> <title> <program> [args]
both() {
  local home
  home=$(mktemp -d "$work/run-XXXXXX")
  run "$home" "$home/marks-1.json" "$2" "${@:3}" >> "$work/$1.jsonl"
  run "$home" "$home/marks-2.json" "$2" "${@:3}" >> "$work/$1.warm.jsonl"
}

who=()
for n in $SIZES; do
  who+=("app-$n")
  [ -n "$BEFORE" ] && who+=("before-$n")
done
who+=(floor like like2 shell)
start() {  # start <name> <output file suffix>
  case "$1" in
    app-*) both "$1$2" "$work/store-${1#app-}/Ferrowyn" Ferrowyn "$APP" "{marks}" ;;
    before-*) both "$1$2" "$work/store-${1#before-}/Ferrowyn" Ferrowyn "$BEFORE_APP" $BEFORE_MARKS ;;
    floor) both "floor$2" "" Floor /usr/bin/env -u WEBKIT_DISABLE_COMPOSITING_MODE "$FLOOR" "$work/page.html" ;;
    like) both "like$2" "" Floor "$FLOOR" --paint-like-program --marks "{marks}" "$work/page.html" ;;
    like2) both "like2$2" "" Floor "$FLOOR" --paint-like-program --pages 2 "$work/page.html" ;;
    shell) both "shell$2" "" Floor "$FLOOR" --paint-like-program --marks "{marks}" "$work/shell/index.html" ;;
  esac
}
for w in "${who[@]}"; do start "$w" .warmup; done
for w in "${who[@]}"; do : > "$work/$w.jsonl"; : > "$work/$w.warm.jsonl"; done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in 1 2 3 4 5; do
  for w in "${who[@]}"; do start "$w" ""; done
done

echo "load average: $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
[ -n "$BEFORE" ] && echo "before: $BEFORE_APP"
echo "Ferrowyn paints here with: $PAINT_MODE (WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE-unset})"
python3 - "$work" "$MARKS" "${who[@]}" <<'PY'
import json, statistics, sys
work, marks_wanted, who = sys.argv[1], sys.argv[2], sys.argv[3:]

def runs(name):
    """The runs of one file: the probe's line with the marks line after it."""
    out = []
    lines = [json.loads(l) for l in open(f"{work}/{name}") if l.strip()]
    for probe, marks in zip(lines[0::2], lines[1::2]):
        r = dict(probe)
        r["marks"] = {}
        for m in marks.get("marks", []):
            r["marks"].setdefault(m["what"], (m["ns"] - probe["start_ns"]) / 1e6)
        # The finished first view on the screen: the first drawing into the
        # window after the page's mark (the first paint when it came before).
        view = None
        if "page: first view" in r["marks"]:
            mark_ns = probe["start_ns"] + r["marks"]["page: first view"] * 1e6
            after = [t for t in probe.get("damage_ns", []) if t >= mark_ns]
            view = (after[0] - probe["start_ns"]) / 1e6 if after else probe["paint_ms"]
            view = max(view, probe["paint_ms"])
        r["view_ms"] = view
        out.append(r)
    return out

data = {w: (runs(f"{w}.jsonl"), runs(f"{w}.warm.jsonl")) for w in who}

def label(w):
    if w.startswith("app-"): return "Ferrowyn, %s fragments" % format(int(w[4:]), ",")
    if w.startswith("before-"): return "before, %s fragments" % format(int(w[7:]), ",")
    return {"floor": "floor, WebKit's defaults", "like": "floor, painting like Ferrowyn",
            "like2": "floor, two pages", "shell": "main page without scripts"}[w]

def med(rs, key):
    xs = [r[key] for r in rs if r.get(key) is not None]
    return statistics.median(xs) if xs else None

def view_of(r):
    return r["view_ms"] if r["view_ms"] is not None else r["settled_ms"]

def fmt(v, f="%.0f"):
    return f % v if v is not None else "-"

print("%-34s %12s %12s %12s %12s %12s %12s %9s %10s %10s" % (
    "", "first paint", "first view", "settled", "2nd: paint", "2nd: view", "2nd: settled",
    "RSS MiB", "+helpers", "+helpers"))
print("%-34s %12s %12s %12s %12s %12s %12s %9s %10s %10s" % ("", "(ms)", "(ms)", "(ms)", "", "", "", "", "RSS", "PSS"))
for w in who:
    cold, warm = data[w]
    cv = statistics.median([view_of(r) for r in cold])
    wv = statistics.median([view_of(r) for r in warm])
    marked = all(r["view_ms"] is not None for r in cold + warm)
    print("%-34s %12s %12s %12s %12s %12s %12s %9.1f %10.1f %10.1f" % (
        label(w), fmt(med(cold, "paint_ms")), fmt(cv) + ("" if marked else "*"), fmt(med(cold, "settled_ms")),
        fmt(med(warm, "paint_ms")), fmt(wv) + ("" if marked else "*"), fmt(med(warm, "settled_ms")),
        med(cold, "rss_kb") / 1024, med(cold, "tree_rss_kb") / 1024, med(cold, "tree_pss_kb") / 1024))
print("(* no first-view mark from the page: the settled picture stands for it)")

def paired(a, b, fa, fb):
    return statistics.median([fa(x) / fb(y) for x, y in zip(a, b)])

paint = lambda r: r["paint_ms"]
print()
print("the finished first view / the bare window's first paint (painting like Ferrowyn), round by round:")
for w in who:
    if not (w.startswith("app-") or w.startswith("before-")): continue
    (cold, warm), (fc, fw) = data[w], data["like"]
    print("  %-32s %.2f first start, %.2f second start (first paint alone: %.2f, %.2f)" % (
        label(w) + ":", paired(cold, fc, view_of, paint), paired(warm, fw, view_of, paint),
        paired(cold, fc, paint, paint), paired(warm, fw, paint, paint)))
print("  %-32s %.2f first start, %.2f second start" % (
    label("shell") + ":", paired(data["shell"][0], data["like"][0], paint, paint),
    paired(data["shell"][1], data["like"][1], paint, paint)))
print()
print("memory after start, program + web helpers (PSS) / the floor holding as many pages (two):")
for w in who:
    if not (w.startswith("app-") or w.startswith("before-")): continue
    print("  %-32s %.2f (RSS %.2f); against one bare page %.2f" % (
        label(w) + ":", med(data[w][0], "tree_pss_kb") / med(data["like2"][0], "tree_pss_kb"),
        med(data[w][0], "tree_rss_kb") / med(data["like2"][0], "tree_rss_kb"),
        med(data[w][0], "tree_pss_kb") / med(data["like"][0], "tree_pss_kb")))
print("  processes: " + ", ".join("%s %d" % (label(w), med(data[w][0], "processes")) for w in who))
print()
print("CPU time used until the first paint (ms, median; program/web/network):")
for w in who:
    def cpu(rs):
        return "/".join("%.0f" % statistics.median([r["cpu_ms"][k] for r in rs if r.get("cpu_ms")]) for k in ("ui", "web", "network"))
    print("  %-32s first start %s, second start %s" % (label(w) + ":", cpu(data[w][0]), cpu(data[w][1])))
print("runs (first paint / first view, ms; first start | second start):")
for w in who:
    cold, warm = data[w]
    print("  %-32s %s | %s" % (label(w) + ":", " ".join("%.0f/%.0f" % (r["paint_ms"], view_of(r)) for r in cold),
                               " ".join("%.0f/%.0f" % (r["paint_ms"], view_of(r)) for r in warm)))

if marks_wanted:
    # Each mark in ms since the process started (the probe's spawn), median over
    # the runs. Steps the floor shares with the program carry the same names.
    cols = [(w, i, label(w) + (" 1st" if i == 0 else " 2nd")) for w in who if w.startswith("app-") for i in (0, 1)]
    cols += [("shell", 0, "no script 1st"), ("shell", 1, "no script 2nd"), ("like", 0, "floor 1st"), ("like", 1, "floor 2nd")]
    tables = []
    for w, i, _ in cols:
        keys = {}
        for r in data[w][i]:
            m = dict(r["marks"])
            m["on screen (first paint)"] = r["paint_ms"]
            if r["view_ms"] is not None: m["on screen (first view)"] = r["view_ms"]
            for k, v in m.items(): keys.setdefault(k, []).append(v)
        tables.append({k: statistics.median(v) for k, v in keys.items()})
    order = sorted(set().union(*[t.keys() for t in tables]), key=lambda k: next(t[k] for t in tables if k in t))
    print()
    print("where the time goes (ms since the process started, median of the runs):")
    print("%-44s" % "mark" + "".join("%16s" % c[2][-16:] for c in cols))
    for k in order:
        print("%-44s" % k[:44] + "".join("%16s" % ("%.1f" % t[k] if k in t else "-") for t in tables))
PY

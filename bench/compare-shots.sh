#!/usr/bin/env bash
# Compares two folders of screenshots of the real program
# (scripts/webkit-screenshots.sh) pixel by pixel: for every picture in both,
# the number of pixels that differ, and where (the bounding box of the
# difference). The app bar's data-folder text names each run's own temporary
# folder, so the top 34 rows are counted apart ("bar").
#   bench/compare-shots.sh <before folder> <after folder>
set -euo pipefail
before=$1 after=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
same=0 differ=0 missing=0
for a in "$after"/*.png; do
  name=$(basename "$a")
  b="$before/$name"
  if [ ! -f "$b" ]; then
    echo "$name: not in $before"
    missing=$((missing + 1))
    continue
  fi
  w=$(identify -format %w "$a")
  h=$(identify -format %h "$a")
  if [ "$(identify -format %wx%h "$b")" != "${w}x$h" ]; then
    echo "$name: sizes differ"
    differ=$((differ + 1))
    continue
  fi
  convert "$a" -crop "${w}x$((h - 34))+0+34" +repage "$tmp/a.png"
  convert "$b" -crop "${w}x$((h - 34))+0+34" +repage "$tmp/b.png"
  below=$(compare -metric AE "$tmp/a.png" "$tmp/b.png" null: 2>&1 || true)
  box=""
  if [ "$below" != 0 ]; then
    compare "$tmp/a.png" "$tmp/b.png" -compose src "$tmp/d.png" 2>/dev/null || true
    box=$(convert "$tmp/d.png" -trim -format '%wx%h%X%Y' info: 2>/dev/null || true)
  fi
  convert "$a" -crop "${w}x34+0+0" +repage "$tmp/a.png"
  convert "$b" -crop "${w}x34+0+0" +repage "$tmp/b.png"
  bar=$(compare -metric AE "$tmp/a.png" "$tmp/b.png" null: 2>&1 || true)
  if [ "$below" = 0 ]; then
    same=$((same + 1))
    echo "$name: same below the app bar (bar: $bar pixels)"
  else
    differ=$((differ + 1))
    echo "$name: $below pixels differ below the app bar (at ${box:-?}; bar: $bar)"
  fi
done
echo "compared $((same + differ)): $same the same below the app bar, $differ differing, $missing missing"

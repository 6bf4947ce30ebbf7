#!/usr/bin/env bash
# Draws the application icon with ImageMagick and writes every size the
# manifest names: icon.png (256 x 256, the window icon), 32x32.png,
# 128x128.png, 128x128@2x.png and icon.ico. Run it from anywhere; the PNG
# files are kept in the repository, so only a change of the picture needs it.
set -euo pipefail
cd "$(dirname "$0")"
CONVERT=${CONVERT:-convert}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A rounded tile with a diagonal gradient, and a light bulb with three rays.
"$CONVERT" -size 1024x1024 xc:none \
  \( -size 1024x1024 -define gradient:direction=SouthEast gradient:'#5b5bd6-#12a594' \) \
  \( -size 1024x1024 xc:none -fill white -draw 'roundrectangle 40,40 984,984 210,210' \) \
  -delete 0 -alpha set -compose DstIn -composite "$tmp/tile.png"

"$CONVERT" "$tmp/tile.png" \
  -fill white -stroke none \
  -draw 'circle 512,450 512,250' \
  -draw 'polygon 400,560 624,560 590,690 434,690' \
  -draw 'roundrectangle 430,710 594,760 20,20' \
  -draw 'roundrectangle 455,780 569,825 20,20' \
  -stroke white -strokewidth 44 -draw 'line 512,110 512,170' \
  -draw 'line 250,220 292,262' -draw 'line 774,220 732,262' \
  -stroke '#5b5bd6' -strokewidth 34 -fill none \
  -draw 'arc 432,370 592,530 180,270' \
  "$tmp/big.png"

for size in 256 32 128; do
  "$CONVERT" "$tmp/big.png" -filter Lanczos -resize ${size}x${size} -depth 8 -define png:color-type=6 "$tmp/$size.png"
done
cp "$tmp/256.png" icon.png
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
"$CONVERT" "$tmp/big.png" -filter Lanczos -resize 256x256 -depth 8 -define png:color-type=6 128x128@2x.png
"$CONVERT" "$tmp/big.png" -filter Lanczos -define icon:auto-resize=256,128,64,48,32,16 icon.ico

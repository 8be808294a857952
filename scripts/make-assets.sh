#!/usr/bin/env bash
# Draws the program's own pictures: the hand pointer, the program icon at its sizes and
# the pictures of "Move Up" and "Move Down". Run by hand; the results are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
convert=/usr/bin/convert-im6.q16

python3 scripts/make-hand-cursor.py data/HAND-M.CUR

# The icon: three stacked, offset layers of a document, the top one with a quill stroke.
$convert -size 256x256 xc:none \
  -fill '#2f6db5' -stroke '#17375e' -strokewidth 6 -draw 'roundrectangle 24,96 168,224 14,14' \
  -fill '#f2a33a' -stroke '#8a5510' -draw 'roundrectangle 56,64 200,192 14,14' \
  -fill '#ffffff' -stroke '#333333' -draw 'roundrectangle 88,32 232,160 14,14' \
  -fill none -stroke '#c0392b' -strokewidth 10 -draw 'bezier 110,140 150,110 180,80 215,48' \
  PNG32:packaging/icons/layerquill-256.png
for s in 32 48 128; do
  $convert packaging/icons/layerquill-256.png -resize ${s}x${s} PNG32:packaging/icons/layerquill-$s.png
done

arrow() { # file, polygon
  $convert -size 32x32 xc:none -fill '#2f6db5' -stroke '#17375e' -strokewidth 2 \
    -draw "polygon $2" PNG32:"$1"
}
arrow app/resources/move-up.png '16,3 29,17 21,17 21,29 11,29 11,17 3,17'
arrow app/resources/move-down.png '16,29 29,15 21,15 21,3 11,3 11,15 3,15'

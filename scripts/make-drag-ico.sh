#!/usr/bin/env bash
# Draws data/drag.ico, the list's pointer while rows are dragged: an up-and-down arrow
# across a row bar, 32 x 32, transparent around it. Run again only to change the picture;
# the committed file is what the build copies.
set -euo pipefail
# ImageMagick itself, not whatever else is called convert on the PATH.
convert() { /usr/bin/convert-im6.q16 "$@"; }
out="${1:-$(dirname "$0")/../data/drag.ico}"
convert -size 32x32 xc:none \
  -fill '#3a6ea5' -stroke black -strokewidth 1 \
  -draw "rectangle 3,12 28,19" \
  -fill white \
  -draw "polygon 16,1 24,9 19,9 19,22 24,22 16,30 8,22 13,22 13,9 8,9" \
  -strip -define icon:auto-resize=32 "$out"

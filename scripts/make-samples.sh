#!/usr/bin/env bash
# Makes the example pictures in data/Samples/ with ImageMagick: photo-like plasma, gradient
# and noise pictures as JPEG, drawn graphics as PNG (one with transparency). Seeded, so a
# rerun gives the same pictures. Sizes vary so that an insertion run grows its canvas.
# Usage: scripts/make-samples.sh [output folder]
set -euo pipefail
# ImageMagick itself, not whatever else is called convert on the PATH.
convert() { /usr/bin/convert-im6.q16 "$@"; }
out=${1:-"$(dirname "$0")/../data/Samples"}
mkdir -p "$out"
cd "$out"
font=DejaVu-Sans-Bold
jpeg=(-strip -interlace none -quality 78)

convert -seed 11 -size 1000x500 plasma:forestgreen-lightskyblue -blur 0x2 "${jpeg[@]}" meadow.jpg
convert -size 800x900 gradient:midnightblue-darkorange \
  \( -seed 12 -size 800x900 xc: +noise Gaussian -colorspace Gray -blur 0x1 \) \
  -compose softlight -composite "${jpeg[@]}" tower.jpg
convert -seed 13 -size 1200x400 plasma:fractal -blur 0x3 -modulate 100,80 "${jpeg[@]}" clouds.jpg
convert -seed 14 -size 600x600 xc:gray50 +noise Random -blur 0x6 -normalize \
  -colorspace sRGB -fill sienna -colorize 35% -type TrueColor "${jpeg[@]}" pebbles.jpg
convert -size 500x750 radial-gradient:lightyellow-firebrick \
  \( -seed 15 -size 500x750 plasma:gray40-gray60 \) -compose overlay -composite \
  "${jpeg[@]}" portrait.jpg
convert -size 400x400 xc:none -fill 'rgba(30,144,255,0.85)' -draw 'circle 200,200 200,20' \
  -fill white -font "$font" -pointsize 64 -gravity center -annotate +0+0 'LQ' \
  -strip badge.png
convert -size 640x480 xc:white -stroke black -strokewidth 3 \
  -fill khaki -draw 'rectangle 40,40 300,220' \
  -fill lightgreen -draw 'roundrectangle 340,60 600,240 20,20' \
  -fill salmon -draw 'polygon 120,440 320,260 520,440' \
  -stroke none -fill black -font "$font" -pointsize 28 -draw "text 60,140 'Layers'" \
  -strip -colors 16 diagram.png
convert -size 300x120 xc:steelblue -fill white -font "$font" -pointsize 40 \
  -gravity center -annotate +0+0 'Sample' -strip -colors 16 label.png
convert -size 1400x300 gradient:teal-gold -rotate 0 \
  -fill 'rgba(255,255,255,0.5)' -draw 'rectangle 0,130 1400,170' -strip -colors 64 stripe.png
convert -size 1100x1000 gradient:navy-lightsteelblue -fill none -stroke orange -strokewidth 4 \
  -draw 'circle 550,500 550,100' -draw 'line 0,0 1100,1000' -draw 'line 1100,0 0,1000' \
  -strip -colors 8 target.png

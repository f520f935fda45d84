#!/usr/bin/env bash
# Paints the launcher's pictures: the background (135), the Start (136), Config (138)
# and Close (139) button faces and the window icon (143), each at its own size and
# again at twice that size ("name@2x.png") for screens with a scale factor of 2,
# drawn anew there rather than stretched. The PNGs are committed; run this only to
# change them. Needs ImageMagick 6 and the URW (fonts-urw-base35) and DejaVu fonts.
# Everything is drawn from fixed seeds, so a rerun gives the same pictures.
set -euo pipefail
cd "$(dirname "$0")"
OUT=${1:-.}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

TITLE_FONT=C059-Bold        # fonts-urw-base35
LABEL_FONT=DejaVu-Serif-Bold
GOLD_HI='#fff1b8'
GOLD='#d9a93f'
GOLD_LO='#6b4a14'

# paint SCALE SUFFIX: every picture, with every length multiplied by SCALE.
paint() {
local S=$1 X=$2
# Lengths that are not whole numbers.
m() { echo "$1 * $S" | bc; }
# A drawing in the 1x coordinates below, scaled.
d() { echo "scale $S,$S $1"; }

# --- background, 624 x 516 ----------------------------------------------------------
local W=$((624 * S)) H=$((516 * S))
# Night sky: indigo to a dusky violet horizon, with soft clouds.
convert -size ${W}x${H} gradient:'#060a1c'-'#3b2545' "$T/bg.png"
convert -seed 7 -size ${W}x${H} plasma:fractal -colorspace Gray -blur 0x$((14 * S)) \
    -auto-level -level 45%,100% "$T/clouds.png"
convert "$T/bg.png" \( "$T/clouds.png" +level-colors '#000000','#3c4a80' \) \
    -compose Screen -composite "$T/bg.png"
# Stars: a fixed scatter of points, a few of them brighter.
python3 - 624 "$S" > "$T/stars.mvg" <<'PY'
import random, sys
random.seed(5)
w, s = int(sys.argv[1]), int(sys.argv[2])
for i in range(260):
    x, y = random.randrange(w), random.randrange(0, 330)
    b = random.choice([90, 120, 160, 200, 255]) if i % 9 else 255
    r = 0.9 if i % 9 == 0 else 0.5
    if s == 1:
        print(f"fill rgba(255,250,235,{b / 255:.2f}) circle {x},{y} {x + r},{y}")
    else:
        cx, cy = (x + 0.5) * s - 0.5, (y + 0.5) * s - 0.5
        print(f"fill rgba(255,250,235,{b / 255:.2f}) circle {cx},{cy} {cx + r * s},{cy}")
PY
convert "$T/bg.png" -draw "$(cat "$T/stars.mvg")" "$T/bg.png"
# Moon with a halo.
convert "$T/bg.png" \
    \( -size ${W}x${H} xc:none -fill '#fff6d0c0' -draw "$(d 'circle 470,120 470,190')" -blur 0x$((28 * S)) \) \
    -compose Screen -composite \
    -fill '#fff8e0' -draw "$(d 'circle 470,120 470,152')" \
    -fill '#e6dcbc' -draw "$(d 'circle 458,112 458,120')" -draw "$(d 'circle 482,132 482,137')" \
    "$T/bg.png"
# Far mountains, near mountains, and a castle on the crest.
convert "$T/bg.png" \
    -fill '#3b2f5a' -draw "$(d 'polygon 0,330 60,280 120,300 190,240 260,290 330,250 400,300 470,230 540,280 624,250 624,516 0,516')" \
    -fill '#271e42' -draw "$(d 'polygon 0,360 80,320 150,345 230,300 300,330 360,310 430,350 520,300 624,330 624,516 0,516')" \
    -fill '#0e0b1c' -draw "$(d 'polygon 170,320 180,250 188,250 188,230 196,222 204,230 204,250 214,250 214,268 236,268 236,238 244,230 252,238 252,268 276,268 276,255 284,248 292,255 292,300 300,320')" \
    -fill '#ffcf70' -draw "$(d 'rectangle 198,238 201,244')" -draw "$(d 'rectangle 246,246 249,252')" -draw "$(d 'rectangle 226,280 229,286')" \
    -fill '#0a0815' -draw "$(d 'polygon 0,400 90,370 200,385 320,360 430,380 540,365 624,380 624,516 0,516')" \
    "$T/bg.png"
# A soft vignette.
convert "$T/bg.png" \( -size ${W}x${H} radial-gradient:'#ffffff'-'#000000' +level 45%,100% \) \
    -compose Multiply -composite "$T/bg.png"
# Title (seen when no notice page covers the upper window).
convert -size $((500 * S))x$((90 * S)) xc:none -font "$TITLE_FONT" -pointsize $((56 * S)) -gravity center \
    -fill '#000000a0' -annotate +$((3 * S))+$((4 * S)) 'ORVANDEL' -blur 0x$((3 * S)) \
    -fill "$GOLD_LO" -stroke "$GOLD_LO" -strokewidth $((4 * S)) -annotate +0+0 'ORVANDEL' \
    -stroke none -tile gradient:"$GOLD_HI"-"$GOLD" -annotate +0+0 'ORVANDEL' "$T/title.png"
convert "$T/bg.png" "$T/title.png" -geometry +$((57 * S))+-$((4 * S)) -compose Over -composite "$T/bg.png"
# Stone panel behind the controls, from y 388 down, with a gold rule on top.
convert -seed 3 -size ${W}x$((128 * S)) plasma:fractal -colorspace Gray -blur 0x$(m 1.2) -auto-level \
    +level-colors '#15110d','#3a3128' \
    \( -size ${W}x$((128 * S)) gradient:'#00000000'-'#000000a0' \) -compose Over -composite "$T/stone.png"
convert "$T/bg.png" "$T/stone.png" -geometry +0+$((388 * S)) -compose Over -composite "$T/bg.png"
convert "$T/bg.png" -fill "$GOLD_LO" -draw "$(d 'rectangle 0,387 613,390')" \
    -fill "$GOLD" -draw "$(d 'line 0,388 613,388')" -fill "$GOLD_HI" -draw "$(d 'line 0,389 613,389')" "$T/bg.png"
# No grooves for the progress bars or the status line: the controls sit in one place
# with a notice page and in another without, and an empty groove looks broken.
# The frame around the notice page and the outer border.
convert "$T/bg.png" -fill none -stroke "$GOLD_LO" -strokewidth 3 -draw "$(d 'rectangle 4,13 609,389')" \
    -stroke "$GOLD" -strokewidth 1 -draw "$(d 'rectangle 4,13 609,389')" \
    -stroke "$GOLD_LO" -strokewidth 2 -draw "$(d 'rectangle 1,1 612,465')" \
    -stroke "$GOLD" -strokewidth 1 -draw "$(d 'rectangle 0,0 613,466')" -draw "$(d 'rectangle 0,0 613,515')" \
    "$T/bg.png"
# Small caption and the close mark in the top strip (the hot-spot is x >= 599, y < 16).
convert "$T/bg.png" -fill '#0b0a12' -draw "$(d 'rectangle 2,2 611,12')" \
    -font "$LABEL_FONT" -pointsize $((9 * S)) -fill "$GOLD" -gravity north -annotate -$((5 * S))+$((1 * S)) 'O R V A N D E L' \
    -gravity northwest -stroke "$GOLD_HI" -strokewidth 1.6 \
    -draw "$(d 'line 601,3 608,10')" -draw "$(d 'line 608,3 601,10')" "$T/bg.png"
convert "$T/bg.png" -colors 256 -type Palette PNG8:"$OUT/background135$X.png"

# --- buttons -------------------------------------------------------------------------
button() {  # out, width, height, label, pointsize, gem colours "a-b" (1x lengths)
    local out=$1 w=$(($2 * S)) h=$(($3 * S)) label=$4 pt=$(($5 * S)) body=$6
    local iw=$((w - 1)) ih=$((h - 1)) r=$(( h / 4 )) e2=$((2 * S)) e4=$((4 * S)) e8=$((8 * S))
    convert -size ${w}x${h} xc:none \
        -fill "$GOLD_LO" -draw "roundrectangle 0,0 $iw,$ih $r,$r" \
        \( -size $((w - e4))x$((h - e4)) gradient:"$GOLD_HI"-"$GOLD_LO" \) -geometry +$e2+$e2 -compose Over -composite \
        \( -size $((w - e8))x$((h - e8)) gradient:"$body" \) -geometry +$e4+$e4 -compose Over -composite \
        \( -size $((w - e8))x$(( (h - e8) / 2 )) gradient:'#ffffff50'-'#ffffff00' \) -geometry +$e4+$e4 -compose Over -composite \
        -font "$LABEL_FONT" -pointsize "$pt" -gravity center \
        -fill '#00000090' -annotate +$((1 * S))+$((2 * S)) "$label" \
        -fill "$GOLD_HI" -stroke "$GOLD_LO" -strokewidth "$(m 0.6)" -annotate +0+0 "$label" \
        "$T/btn.png"
    # Round the corners of the picture itself.
    convert "$T/btn.png" \( -size ${w}x${h} xc:black -fill white -draw "roundrectangle 0,0 $iw,$ih $r,$r" \) \
        -alpha off -compose CopyOpacity -composite -background '#0a0815' -alpha remove \
        -colors 256 -type Palette PNG8:"$out"
}
button "$OUT/start136$X.png" 98 56 'START' 19 '#a3281c-#3d0a08'
button "$OUT/config138$X.png" 71 26 'CONFIG' 10 '#2c3f5c-#0d1526'
button "$OUT/close139$X.png" 71 26 'CLOSE' 10 '#3b3430-#14100e'

# --- icon, 64 x 64 (scaled down by the window system as needed) ----------------------
convert -size $((64 * S))x$((64 * S)) xc:none \
    -fill "$GOLD_LO" -draw "$(d 'polygon 32,2 60,12 56,42 32,62 8,42 4,12')" \
    -fill "$GOLD" -draw "$(d 'polygon 32,6 56,14 52,40 32,57 12,40 8,14')" \
    -fill '#5a1410' -draw "$(d 'polygon 32,11 51,17 48,38 32,52 16,38 13,17')" \
    -font "$TITLE_FONT" -pointsize $((34 * S)) -gravity center -fill "$GOLD_HI" -annotate +0+$((1 * S)) 'O' \
    "$OUT/icon143$X.png"
}

paint 1 ""
paint 2 "@2x"
echo "artwork written to $OUT"

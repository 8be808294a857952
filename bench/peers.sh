#!/usr/bin/env bash
# The editors people use today, on the same 40 photos: ImageMagick building a correct
# layered PSD, and GIMP 2.10 headless loading them as layers of one image and saving a PSD.
# Prints "name: median s  [n=R, min A, max B]" lines. Slow (minutes): BENCH_QUICK=1 skips it.
#
# Usage: bench/peers.sh CORPUS_ROOT WORK_FOLDER   (BENCH_PEER_RUNS repeats, default 3)
set -euo pipefail
corpus=$(realpath "$1")
work=$(realpath -m "$2")
runs=${BENCH_PEER_RUNS:-3}
mkdir -p "$work"
mapfile -t photos < <(ls "$corpus"/photos/*.jpg | sort)
[ ${#photos[@]} -gt 0 ] || { echo "peers.sh: no photos in $corpus" >&2; exit 1; }

now() { date +%s.%N; }
# median, min and max of the numbers on stdin, as "name: ..." for a figure in seconds
summary() {
  sort -g | awk -v name="$1" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: %.3f s  [n=%d, min %.3f, max %.3f]\n", name, m, NR, v[1], v[NR] }'
}
# Fails the benchmark when a peer's output is missing or not a PSD.
check_psd() {
  [ -s "$1" ] && [ "$(head -c 4 "$1")" = "8BPS" ] || { echo "peers.sh: $2 wrote no PSD" >&2; exit 1; }
}

# Debian's policy stops a build this size part-way: raise the limits for this command only.
policy="$work/imagemagick"
mkdir -p "$policy"
cat >"$policy/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="32GiB"/>
  <policy domain="resource" name="area" value="16GB"/>
  <policy domain="resource" name="disk" value="64GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
</policymap>
XML

if command -v convert-im6.q16 >/dev/null; then
  out="$work/imagemagick.psd"
  for _ in $(seq "$runs"); do
    rm -f "$out"
    start=$(now)
    MAGICK_CONFIGURE_PATH="$policy" MAGICK_TMPDIR="$work" convert-im6.q16 "${photos[@]}" \
      \( -clone 0--1 -background none -layers merge \) -insert 0 "$out"
    end=$(now)
    check_psd "$out" ImageMagick
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
  done | summary peer_imagemagick_psd
  rm -f "$out"
fi

if command -v gimp-console-2.10 >/dev/null; then
  out="$work/gimp.psd"
  script="$work/gimp-layers.scm"
  escape() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
  {
    cat <<'SCM'
(define (lq-bench-layers files out)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE (car files) (car files)))))
    (gimp-image-undo-disable image)
    (for-each (lambda (f)
                (gimp-image-insert-layer image (car (gimp-file-load-layer RUN-NONINTERACTIVE image f)) 0 -1))
              (cdr files))
    (gimp-image-resize-to-layers image)
    (file-psd-save RUN-NONINTERACTIVE image (car (gimp-image-get-active-drawable image)) out out 1 0)
    (gimp-image-delete image)))
SCM
    printf '(lq-bench-layers (list'
    for p in "${photos[@]}"; do printf ' %s' "$(escape "$p")"; done
    printf ') %s)\n' "$(escape "$out")"
  } >"$script"
  for _ in $(seq "$runs"); do
    rm -f "$out"
    start=$(now)
    gimp-console-2.10 -i -d -f -b "(load $(escape "$script"))" -b '(gimp-quit 0)' >"$work/gimp.log" 2>&1
    end=$(now)
    check_psd "$out" GIMP
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
  done | summary peer_gimp_psd
  rm -f "$out"
fi

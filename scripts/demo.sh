#!/usr/bin/env bash
# Runs the brake study on the bundled example settings, then a short tour of tessara-map.
# Usage: demo.sh path/to/tessara [output-folder]
# The study's console lines go to study.log in its folder; the terminal gets one line per run.
set -euo pipefail

binary=$(realpath "$1")
map=$(dirname "$binary")/tessara-map
here=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$here/out/brake-study}

# Only the study's own files are replaced: the folder may be one the user named.
mkdir -p "$out"
rm -f "$out"/brake_*.jpg "$out/lastrun.txt" "$out/study.log"
cp "$here/examples/brakeparams.txt" "$out/"
echo "Brake study on examples/brakeparams.txt (console lines in $out/study.log):"
status=0
(cd "$out" && "$binary" > study.log 2>&1) || status=$?
# One line per run: the swept value, the groups left after merging, the image.
awk '/^Setting /            { value = $2 " = " $4 }
     /^Merging adjacent PGs/ { groups = $NF }
     /^Generating JPG: /     { printf "  %s: %s periodic groups -> %s\n", value, groups, $3 }' "$out/study.log" |
    tr -d "'"
echo "$(tail -n 1 "$out/study.log")"
echo "Brake study output (images and lastrun.txt) is in: $out"
[ $status -eq 0 ] || exit $status

# The explorer, when it was built: one run and one short sweep with continuation.
[ -x "$map" ] || exit 0
tour=$(dirname "$out")
echo
echo "tessara-map: the Henon map's basins, then a sweep of the forced Duffing oscillator's forcing"
"$map" run --model henon --cells 400,400 --out "$tour/henon" --force --quiet
"$map" sweep --model duffing --cells 120,120 --vary f=0.1:0.3:0.05 --out "$tour/duffing-sweep" --force --quiet
echo "Figures:"
echo "  $tour/henon/basins.svg            basins and attractors of the Henon map"
echo "  $tour/duffing-sweep/sweep.svg     basin fractions of the Duffing attractors against f"

#!/usr/bin/env bash
# Runs the brake study on the bundled example settings in a fresh folder.
# Usage: demo.sh path/to/tessara [output-folder]
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$here/out/brake-study}

# Only the study's own files are replaced: the folder may be one the user named.
mkdir -p "$out"
rm -f "$out"/brake_*.jpg "$out/lastrun.txt"
cp "$here/examples/brakeparams.txt" "$out/"
cd "$out"
status=0
"$binary" || status=$?
echo
echo "Brake study output (images and lastrun.txt) is in: $out"
exit $status

#!/usr/bin/env bash
# Runs the brake study on the bundled example settings in a fresh folder.
# Usage: demo.sh path/to/tessara [output-folder]
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$here/out/brake-study}

rm -rf "$out"
mkdir -p "$out"
cp "$here/examples/brakeparams.txt" "$out/"
cd "$out"
status=0
"$binary" || status=$?
echo
echo "Brake study output (images and lastrun.txt) is in: $out"
exit $status

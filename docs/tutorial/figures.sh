#!/usr/bin/env bash
# Makes the tutorial's figures from the tutorial's own run: docs/tutorial/figures.sh BUILD OUT
# (the tests run it into a scratch folder; `docs/tutorial/figures.sh build docs/images` renews them).
set -euo pipefail
build=$(realpath "$1")
out=$(realpath "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# From the top, so that the figure's title names the model file as the tutorial does.
cd "$here"
"$build/tessara-map" run --model examples/models/duffing.toml --center 0,0 --width 4.4,4.4 \
    --cells 200,200 --quiet --out "$work/duffing-200"
rsvg-convert --width 900 "$work/duffing-200/basins.svg" -o "$out/tutorial-duffing.png"

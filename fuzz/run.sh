#!/usr/bin/env bash
# Runs the settings fuzzer for a given number of seconds on a copy of the seed corpus.
# Usage: run.sh path/to/fuzz_settings [seconds]
set -euo pipefail

binary=$(realpath "$1")
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/corpus" "$work/artifacts"
cp "$here"/corpus/* "$work/corpus/"
cd "$work"
status=0
OMP_NUM_THREADS=2 "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    -dict="$here/settings.dict" "$work/corpus" >"$work/log" 2>&1 || status=$?
tail -n 25 "$work/log"
if ls "$work"/artifacts/* >/dev/null 2>&1; then
    mkdir -p "$here/../out/fuzz-artifacts"
    cp "$work"/artifacts/* "$here/../out/fuzz-artifacts/"
    echo "Crash inputs copied to out/fuzz-artifacts"
fi
exit "$status"

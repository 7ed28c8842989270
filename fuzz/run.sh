#!/usr/bin/env bash
# Runs a fuzz target for a given number of seconds, starting from its seed corpus and
# dictionary (corpus-map and map_options.dict for fuzz_map_options, corpus-models and
# corpus-readers without one for fuzz_model_files and fuzz_readers, corpus and
# settings.dict for the others); inputs that run fast are picked more often (some brake
# settings take seconds per run). The closing statistics include stat::number_of_executed_units.
# Usage: run.sh path/to/fuzz_target [seconds] [corpus-dir-to-keep]
# Without a third argument the grown corpus is discarded; with one it is kept there and
# reused by the next run. Crash inputs are copied to out/fuzz-artifacts.
set -euo pipefail

binary=$(realpath "$1")
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

corpus=${3:-$work/corpus}
mkdir -p "$corpus" "$work/artifacts"
corpus=$(realpath "$corpus")
seeds=$here/corpus
dict=(-dict="$here/settings.dict")
case "$(basename "$binary")" in
    fuzz_map_options) seeds=$here/corpus-map dict=(-dict="$here/map_options.dict") ;;
    fuzz_model_files) seeds=$here/corpus-models dict=() ;;
    fuzz_readers) seeds=$here/corpus-readers dict=() ;;
esac
cp "$seeds"/* "$corpus/"
cd "$work"
status=0
OMP_NUM_THREADS=2 "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -max_len=4096 -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "${dict[@]}" "$corpus" >"$work/log" 2>&1 || status=$?
grep -E '^(==|SUMMARY|ERROR|exit code|Done|stat::)' "$work/log" | head -n 40 || true
echo "Corpus: $(ls "$corpus" | wc -l) inputs"
if ls "$work"/artifacts/* >/dev/null 2>&1; then
    mkdir -p "$here/../out/fuzz-artifacts"
    cp "$work"/artifacts/* "$here/../out/fuzz-artifacts/"
    echo "Crash inputs copied to out/fuzz-artifacts"
fi
exit "$status"

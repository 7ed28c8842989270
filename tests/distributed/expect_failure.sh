#!/usr/bin/env bash
# Runs a command that must fail: with the given exit code (or any non-zero one),
# printing a line that matches the pattern exactly once.
# Usage: expect_failure.sh CODE|any PATTERN COMMAND...
set -u
code=$1
pattern=$2
shift 2
output=$("$@" 2>&1)
status=$?
if [ "$status" -eq 0 ] || { [ "$code" != any ] && [ "$status" -ne "$code" ]; }; then
    printf 'exit code %s, expected %s\n%s\n' "$status" "$code" "$output"
    exit 1
fi
matches=$(printf '%s\n' "$output" | grep -c -E -- "$pattern")
if [ "$matches" -ne 1 ]; then
    printf '%s lines match "%s", expected 1\n%s\n' "$matches" "$pattern" "$output"
    exit 1
fi

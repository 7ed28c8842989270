#!/usr/bin/env bash
# A sweep run as the tasks of a Slurm job array would run it: separate
# processes at once, each with SLURM_ARRAY_TASK_ID and SLURM_CPUS_PER_TASK set
# as Slurm sets them, then merged; the result must be the single-process
# sweep's, byte for byte. Also: merge names missing runs, a run given again
# touches no other, malformed Slurm variables are refused.
# Usage: array_sweep.sh TESSARA_MAP
set -u
map=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
status=0
fail() {
    echo "$*" >&2
    status=1
}

sweep=(sweep --model henon --vary a=1.0:1.4:0.1 --cells 41,21 --quiet)
runs=5

# The variables of task $1 of array job 77 over 0..runs-1.
as_task() {
    local task=$1
    shift
    env SLURM_JOB_ID=$((78 + task)) SLURM_ARRAY_JOB_ID=77 SLURM_ARRAY_TASK_ID="$task" \
        SLURM_ARRAY_TASK_COUNT=$runs SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=$((runs - 1)) \
        SLURM_CPUS_PER_TASK=1 "$@"
}

"$map" "${sweep[@]}" --threads 2 --out single || fail "the single-process sweep failed"

# Every task but 3, all at once: they share the plan and the directory, where
# another node's task is still writing the plan under its temporary name.
mkdir array
: > array/.sweep-plan.json.tmp.othernode.4242.0
pids=()
for task in 0 1 2 4; do
    as_task "$task" "$map" "${sweep[@]}" --out array &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || fail "an array task failed"
done
rm array/.sweep-plan.json.tmp.othernode.4242.0

"$map" merge array > merge.out 2> merge.err
code=$?
[ "$code" -eq 1 ] || fail "merge with a run missing exited with $code"
grep -q "run_0003" merge.err || fail "merge did not name the missing run: $(cat merge.err)"
[ ! -e array/sweep.csv ] || fail "merge with a run missing wrote sweep.csv"

as_task 3 "$map" "${sweep[@]}" --out array || fail "task 3 failed"
"$map" merge array --quiet || fail "merge of the complete sweep failed"
diff -r single array > diff.txt || { fail "the merged array sweep differs from the single-process sweep:"; cat diff.txt >&2; }

# A run given again, with other threads, rewrites its own files and no others.
others() {
    find array -path array/run_0001 -prune -o -type f -printf '%p %i %T@\n' | sort
}
others > before.txt
sleep 0.01
SLURM_ARRAY_TASK_ID=1 "$map" "${sweep[@]}" --threads 3 --out array || fail "task 1 given again failed"
others > after.txt
diff before.txt after.txt > /dev/null || fail "task 1 given again touched other files: $(diff before.txt after.txt)"
diff -r single array > diff.txt || { fail "task 1 given again changed its run:"; cat diff.txt >&2; }

# Chunks of runs per task, the explicit option winning over the task's index.
as_task 0 "$map" "${sweep[@]}" --runs 0:2 --out chunks || fail "chunk 0:2 failed"
as_task 1 "$map" "${sweep[@]}" --runs 3:4 --out chunks || fail "chunk 3:4 failed"
"$map" merge chunks --quiet || fail "merge of the chunks failed"
diff -r single chunks > diff.txt || { fail "the merged chunks differ from the single-process sweep:"; cat diff.txt >&2; }

# Malformed variables stop the program before it writes anything; name=value|message.
refused=(
    "SLURM_ARRAY_TASK_ID=|SLURM_ARRAY_TASK_ID: '' is not a whole number"
    "SLURM_ARRAY_TASK_ID=two|SLURM_ARRAY_TASK_ID: 'two' is not a whole number"
    "SLURM_ARRAY_TASK_ID=-1|SLURM_ARRAY_TASK_ID: '-1' is not a whole number"
    "SLURM_ARRAY_TASK_ID=5|SLURM_ARRAY_TASK_ID 5 is outside the sweep's 5 runs (0 to 4)"
    "SLURM_CPUS_PER_TASK=0|SLURM_CPUS_PER_TASK must be from 1 to 4096, got '0'"
    "SLURM_CPUS_PER_TASK=4x|SLURM_CPUS_PER_TASK: '4x' is not a whole number"
)
for entry in "${refused[@]}"; do
    setting=${entry%%|*}
    message=${entry#*|}
    env "$setting" "$map" "${sweep[@]}" --out refused > refused.out 2> refused.err
    code=$?
    [ "$code" -eq 2 ] || fail "$setting: exit code $code, expected 2"
    grep -qF -- "$message" refused.err || fail "$setting: expected '$message', got: $(cat refused.err)"
    [ ! -e refused ] || fail "$setting: the refused sweep wrote its directory"
done
exit $status

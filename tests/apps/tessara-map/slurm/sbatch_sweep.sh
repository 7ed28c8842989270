#!/usr/bin/env bash
# A sweep submitted to a real single-node Slurm cluster: an sbatch job array
# and a merge job that waits for it with --dependency=afterok. The merged
# files must be those of a single-process sweep. Exits 77 (skipped) where
# Slurm's daemons cannot run.
# Usage: sbatch_sweep.sh TESSARA_MAP
set -u
TESSARA_MAP=$1
export TESSARA_MAP
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=cluster.sh
. "$here/cluster.sh"

work=$(mktemp -d)
cleanup() {
    slurm_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
slurm_start || exit $?
cd "$work" || exit 1
status=0
fail() {
    echo "$*" >&2
    status=1
}

"$TESSARA_MAP" sweep --model henon --vary a=1.0:1.4:0.1 --cells 41,21 --quiet --out single ||
    fail "the single-process sweep failed"

cat > sweep.sbatch << 'EOF'
#!/bin/bash
#SBATCH --array=0-4
#SBATCH --cpus-per-task=1
#SBATCH --output=logs/sweep_%A_%a.out
"$TESSARA_MAP" sweep --model henon --vary a=1.0:1.4:0.1 --cells 41,21 --quiet --out array
EOF
cat > merge.sbatch << 'EOF'
#!/bin/bash
#SBATCH --cpus-per-task=1
#SBATCH --output=logs/merge_%j.out
"$TESSARA_MAP" merge array
EOF
mkdir logs
array=$(sbatch --parsable sweep.sbatch) || fail "sbatch of the array failed"
sbatch --parsable --dependency="afterok:$array" merge.sbatch > /dev/null || fail "sbatch of the merge failed"
slurm_wait_idle 90 || fail "the jobs did not finish"

grep -qx "Written to array" logs/merge_*.out 2> /dev/null || fail "the merge job did not run: $(cat logs/* 2> /dev/null)"
diff -r single array > diff.txt || { fail "the sweep run by Slurm differs from the single-process sweep:"; cat diff.txt >&2; }
exit $status

#!/usr/bin/env bash
# tessara-map started by the MPI launcher as a user starts it.
#
# Usage: map_mpi.sh TESSARA_MAP LAUNCHER NUMPROC_FLAG same RANKS THREADS
#   Every analysis gives the plain program's files, console output, messages
#   and exit code, byte for byte, with RANKS ranks of THREADS threads each.
# Usage: map_mpi.sh TESSARA_MAP LAUNCHER NUMPROC_FLAG bad-input
#   So does every bad input on three ranks: its message printed once.
# Usage: map_mpi.sh TESSARA_MAP LAUNCHER NUMPROC_FLAG killed|interrupted
#   A rank killed mid-run ends the job with a non-zero exit code, the
#   launcher's message, and no output that looks complete; rank 0 sent
#   SIGTERM ends it as an interrupted plain run, with nothing complete either.
set -u
map=$1
launcher=$2
numproc=$3
check=$4
shift 4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "$*" >&2
    status=1
}

# The launcher frames its own reports in lines of dashes; what is left is the program's.
program_messages() {
    awk '/^--------------------/ { inside = !inside; next } !inside' "$1"
}

# name|arguments
analyses=(
    "brake-scm|run --model brake --cells 40,30"
    "brake-gcm|run --model brake --method gcm --samples 3 --cells 16,12"
    "henon-scm|run --model henon --cells 61,31"
    "henon-gcm|run --model henon --method gcm --samples 3 --cells 23,19"
    "brake-sweep|sweep --model brake --vary Res=0.5,1.5 --cells 20,20"
    "henon-one-cell|run --model henon --cells 1,1"
)
bad_inputs=(
    "unknown-model|run --model nosuch"
    "bad-cells|run --model henon --cells 0,10"
    "bad-sweep|sweep --model henon --vary a=1:0:0.1"
)

# Usage: same RANKS THREADS ok|fail CASE...: the plain run must succeed or fail as said.
same() {
    local ranks=$1 threads=$2 expected=$3 entry name args code
    shift 3
    for entry in "$@"; do
        name=${entry%%|*}
        args=${entry#*|}
        mkdir -p "$work/plain/$name" "$work/mpi/$name"
        # shellcheck disable=SC2086 # the arguments are words of the table above
        (cd "$work/plain/$name" && "$map" $args --threads 1 --out out > stdout 2> stderr
            echo $? > code)
        # shellcheck disable=SC2086
        (cd "$work/mpi/$name" && "$launcher" "$numproc" "$ranks" "$map" $args --threads "$threads" --out out \
            > stdout 2> stderr.launcher
            echo $? > code)
        code=$(cat "$work/plain/$name/code")
        if { [ "$expected" = ok ] && [ "$code" -ne 0 ]; } || { [ "$expected" = fail ] && [ "$code" -eq 0 ]; }; then
            fail "$name: the plain run exited with $code: $(cat "$work/plain/$name/stderr")"
        fi
        program_messages "$work/mpi/$name/stderr.launcher" > "$work/mpi/$name/stderr"
        rm "$work/mpi/$name/stderr.launcher"
        if ! diff -r "$work/plain/$name" "$work/mpi/$name" > "$work/diff"; then
            fail "$name with $ranks ranks of $threads threads differs from the plain run:"
            cat "$work/diff" >&2
        fi
    done
}

# Usage: signal_rank RANK SIGNAL SIDE. Starts the brake on SIDE x SIDE cells on
# three ranks of one thread, sends SIGNAL to rank RANK a second into the
# mapping, waits for the job; its exit code is in $code, its messages in
# $work/signalled/stderr.
signal_rank() {
    local rank=$1 signal=$2 side=$3 out=$work/signalled launcher_pid pid target= i
    mkdir -p "$out"
    "$launcher" "$numproc" 3 "$map" run --model brake --cells "$side,$side" --threads 1 --quiet --out "$out/grid" \
        > "$out/stdout" 2> "$out/stderr" &
    launcher_pid=$!
    for i in $(seq 300); do
        for pid in $(pgrep -P "$launcher_pid"); do
            if tr '\0' '\n' < "/proc/$pid/environ" 2> /dev/null | grep -qx "OMPI_COMM_WORLD_RANK=$rank"; then
                target=$pid
            fi
        done
        [ -n "$target" ] && break
        sleep 0.1
    done
    if [ -z "$target" ]; then
        kill "$launcher_pid" 2> /dev/null
        fail "the launcher did not start rank $rank"
    else
        sleep 1
        kill "-$signal" "$target"
    fi
    wait "$launcher_pid"
    code=$?
    for name in complete summary.json cells.h5 basins.png basins.svg; do
        [ ! -e "$out/grid/$name" ] || fail "the stopped job left $name"
    done
}

# Minutes of mapping: the kill ends the job long before.
killed() {
    signal_rank 1 KILL 2000
    [ "$code" -ne 0 ] || fail "a killed rank left the exit code 0"
    grep -q "signal 9" "$work/signalled/stderr" ||
        fail "the launcher did not name the killed rank: $(cat "$work/signalled/stderr")"
}

# Rank 0 told to stop (as Slurm tells a job at its time limit) ends the job as a plain run ends.
# The other ranks finish their blocks before the job ends: seconds of mapping each.
interrupted() {
    signal_rank 0 TERM 1200
    [ "$code" -eq 130 ] || fail "an interrupted job exited with $code, not 130"
    local messages
    messages=$(program_messages "$work/signalled/stderr")
    [ "$messages" = "tessara-map: Interrupted" ] || fail "an interrupted job said: $messages"
}

case $check in
    same) same "$1" "$2" ok "${analyses[@]}" ;;
    bad-input) same 3 1 fail "${bad_inputs[@]}" ;;
    killed) killed ;;
    interrupted) interrupted ;;
    *) fail "unknown check $check" ;;
esac
exit $status

#!/usr/bin/env bash
# tessara-map started by the MPI launcher as a user starts it.
#
# Usage: map_mpi.sh TESSARA_MAP LAUNCHER NUMPROC_FLAG same RANKS THREADS
#   Every analysis gives the plain program's files, console output, messages
#   and exit code, byte for byte, with RANKS ranks of THREADS threads each.
# Usage: map_mpi.sh TESSARA_MAP LAUNCHER NUMPROC_FLAG bad-input
#   So does every bad input on three ranks: its message printed once.
# Usage: map_mpi.sh TESSARA_MAP LAUNCHER NUMPROC_FLAG killed
#   A rank killed mid-run ends the job with a non-zero exit code, the
#   launcher's message, and no output that looks complete.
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

# Usage: same RANKS THREADS CASE...
same() {
    local ranks=$1 threads=$2 entry name args
    shift 2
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
        program_messages "$work/mpi/$name/stderr.launcher" > "$work/mpi/$name/stderr"
        rm "$work/mpi/$name/stderr.launcher"
        if ! diff -r "$work/plain/$name" "$work/mpi/$name" > "$work/diff"; then
            fail "$name with $ranks ranks of $threads threads differs from the plain run:"
            cat "$work/diff" >&2
        fi
    done
}

killed() {
    local out=$work/killed launcher_pid ranks=() i
    mkdir -p "$out"
    # Minutes of mapping on three ranks of one thread: the kill comes long before the end.
    "$launcher" "$numproc" 3 "$map" run --model brake --cells 2000,2000 --threads 1 --quiet --out "$out/grid" \
        > "$out/stdout" 2> "$out/stderr" &
    launcher_pid=$!
    for i in $(seq 300); do
        mapfile -t ranks < <(pgrep -P "$launcher_pid")
        [ "${#ranks[@]}" -ge 3 ] && break
        sleep 0.1
    done
    if [ "${#ranks[@]}" -lt 3 ]; then
        kill "$launcher_pid" 2> /dev/null
        wait "$launcher_pid"
        fail "the launcher did not start three ranks"
        cat "$out/stderr" >&2
        return
    fi
    sleep 1
    kill -KILL "${ranks[1]}"
    wait "$launcher_pid"
    local code=$?
    [ "$code" -ne 0 ] || fail "a killed rank left the exit code 0"
    grep -q "signal 9" "$out/stderr" || fail "the launcher did not name the killed rank:$(cat "$out/stderr")"
    for name in complete attractors.json basins.png basins.svg; do
        [ ! -e "$out/grid/$name" ] || fail "the killed job left $name"
    done
}

case $check in
    same) same "$1" "$2" "${analyses[@]}" ;;
    bad-input) same 3 1 "${bad_inputs[@]}" ;;
    killed) killed ;;
    *) fail "unknown check $check" ;;
esac
exit $status

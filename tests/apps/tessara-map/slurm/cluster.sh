# A private single-node Slurm cluster for tests: munged, slurmctld and slurmd
# started by hand in one temporary directory, on ports of their own, and
# stopped again. Source it, then call slurm_start and (in a trap) slurm_stop.
#
# slurm_start returns 77 when this machine cannot run one (not root, daemons
# missing, or they do not come up), so a test can report itself skipped.

slurm_dir=
slurm_log() { echo "slurm: $*" >&2; }

slurm_start() {
    local bin
    for bin in munged slurmctld slurmd sbatch squeue scontrol; do
        if ! command -v "$bin" > /dev/null && [ ! -x "/usr/sbin/$bin" ]; then
            slurm_log "$bin is not installed"
            return 77
        fi
    done
    if [ "$(id -u)" -ne 0 ]; then
        slurm_log "the daemons need root"
        return 77
    fi
    export PATH="$PATH:/usr/sbin"
    # A short path: the munge socket's name must fit a socket address.
    slurm_dir=$(mktemp -d -t tessara-slurm.XXXXXX)
    chmod 700 "$slurm_dir"
    mkdir -m 700 "$slurm_dir/munge" "$slurm_dir/state" "$slurm_dir/spool" "$slurm_dir/log"
    head -c 1024 /dev/urandom > "$slurm_dir/munge/munge.key"
    chmod 400 "$slurm_dir/munge/munge.key"
    munged --force --key-file="$slurm_dir/munge/munge.key" --socket="$slurm_dir/munge/socket" \
        --pid-file="$slurm_dir/munge/munged.pid" --log-file="$slurm_dir/log/munged.log" \
        --seed-file="$slurm_dir/munge/seed" || { slurm_log "munged did not start"; return 77; }

    # Ports of our own, so the test never meets another cluster on this machine.
    local port=$((20000 + (RANDOM * 7 + $$) % 30000))
    cat > "$slurm_dir/slurm.conf" <<CONF
ClusterName=tessaratest
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$slurm_dir/munge/socket
SlurmctldPort=$port
SlurmdPort=$((port + 1))
StateSaveLocation=$slurm_dir/state
SlurmdSpoolDir=$slurm_dir/spool
SlurmctldPidFile=$slurm_dir/slurmctld.pid
SlurmdPidFile=$slurm_dir/slurmd.pid
SlurmctldLogFile=$slurm_dir/log/slurmctld.log
SlurmdLogFile=$slurm_dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF="$slurm_dir/slurm.conf"
    slurmctld -f "$SLURM_CONF" -i || { slurm_log "slurmctld did not start"; return 77; }
    slurmd -f "$SLURM_CONF" -N localhost || { slurm_log "slurmd did not start"; return 77; }
    local i
    for i in $(seq 100); do
        if sinfo -h -o '%T' 2> /dev/null | grep -qx idle; then
            return 0
        fi
        sleep 0.2
    done
    slurm_log "the node did not come up; logs:"
    tail -n 20 "$slurm_dir"/log/*.log >&2
    return 77
}

# Waits until no job is left in the queue, at most $1 seconds.
slurm_wait_idle() {
    local i
    for i in $(seq $(($1 * 5))); do
        [ -z "$(squeue -h 2> /dev/null)" ] && return 0
        sleep 0.2
    done
    slurm_log "jobs still queued after $1 s:"
    squeue >&2
    return 1
}

# Stops the daemons this file started, by their recorded process ids.
slurm_stop() {
    [ -n "$slurm_dir" ] && [ -d "$slurm_dir" ] || return 0
    # Read the ids first: the daemons remove their files as they go.
    local f pid pids=() i
    for f in slurmd.pid slurmctld.pid munge/munged.pid; do
        [ -f "$slurm_dir/$f" ] && pids+=("$(cat "$slurm_dir/$f")")
    done
    scontrol shutdown > /dev/null 2>&1
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null
        for i in $(seq 50); do
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2> /dev/null
    done
    rm -rf "$slurm_dir"
    slurm_dir=
}

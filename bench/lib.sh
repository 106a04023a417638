# shellcheck shell=bash
# What bench/run, bench/fairness and bench/plot share, sourced after
# tools/common.sh: network namespaces of their own, each held by a
# sleeping process, and the runs of instances side by side.

# netns HOLDER COMMAND...: COMMAND in that process's network namespace.
netns() {
    local holder=$1
    shift
    nsenter -t "$holder" -n "$@"
}
# Process PID is in a network namespace other than this one.
apart() { [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }
# A network namespace of its own, loopback up, held by a sleeping process:
# its pid goes in the variable NAME and in the caller's array started, of
# what ends with the caller.
#   new_netns NAME
new_netns() {
    unshare -n sleep infinity &
    local holder=$!
    started+=("$holder")
    printf -v "$1" %s "$holder"
    wait_for "a namespace of its own" apart "$holder"
    netns "$holder" ip link set lo up
}
# COUNT sockets listen on PORT in the network namespace of HOLDER.
#   listening_on HOLDER PORT COUNT
listening_on() { [ "$(netns "$1" ss -Hltn "sport = :$2" | wc -l)" -eq "$3" ]; }

# The JSON lines of RUNS, as bench/run writes them, of COUNT instances side
# by side; false where there are none.
#   instance_runs RUNS COUNT
instance_runs() { grep -E "^\{\"server\":\"instances\",.*\"instances\":$2," "$1"; }

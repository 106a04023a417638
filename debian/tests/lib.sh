# shellcheck shell=bash
# What the service's as-installed tests share. Each sources it from the
# source tree, autopkgtest's working directory, on a testbed with systemd
# as PID 1, as root: their messages (say, fail, die from tools/common.sh,
# each line begun with the test's name), the service's port and labels
# from the tree, waits for background clients, the bench across restarts,
# and the peers built from the tree. A test fails its checks with fail,
# going on to the next, and ends with `finish`.
#
# The peers (orolog-bench, orolog-resets, orolog-crowd, orolog-soak) are taken from
# OROLOG_PEERS where it names a folder holding them (the driver,
# packaging/check-autopkgtest, builds them once on its host); elsewhere
# they are built from the tree, which the tests' Depends allow.

[ "${BASH_SOURCE[0]}" != "$0" ] || { echo "lib.sh: for the tests in debian/tests to source" >&2; exit 2; }
set -uo pipefail
tree=$PWD
# shellcheck source=SCRIPTDIR/../../tools/common.sh
. "$tree/tools/common.sh"
failed=0
work=${AUTOPKGTEST_TMP:?AUTOPKGTEST_TMP is not set}
[ -d /run/systemd/system ] || die "systemd is not PID 1 here"
# The service's port, as the programs have it, and as /proc/net/tcp shows it.
port=$(service_port "$tree") || die "no SERVICE_PORT in $tree/common/protocol.h"
port_hex=$(port_hex "$port")

# The test's verdict, its last line.
finish() {
    [ "$failed" -eq 0 ] && say "passed"
    exit "$failed"
}

# --- The peers ----------------------------------------------------------------

# The path of peer NAME (orolog-bench, orolog-resets, orolog-crowd): in
# OROLOG_PEERS, or built from the tree into the test's folder the first time.
#   peer NAME
peer() {
    local build=$work/peers
    if [ -n "${OROLOG_PEERS:-}" ]; then
        [ -x "$OROLOG_PEERS/$1" ] || die "no $1 in OROLOG_PEERS ($OROLOG_PEERS)"
        echo "$OROLOG_PEERS/$1"
        return
    fi
    if [ ! -f "$build/built" ]; then
        if ! { cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOROLOG_TESTS=OFF &&
            cmake --build "$build" --target orolog-bench orolog-resets orolog-crowd orolog-soak --parallel "$(job_count)"; } \
            >"$build.log" 2>&1; then
            tail -n 20 "$build.log" >&2
            die "cannot build the peers from the tree (log: $build.log)"
        fi
        touch "$build/built"
    fi
    find "$build" -path "$build/CMakeFiles" -prune -o -type f -name "$1" -perm -u+x -print -quit | grep . ||
        die "the build of the peers has no $1"
}

# --- The service as systemd has it --------------------------------------------

main_pid() { systemctl show -p MainPID --value orologd.service; }
# The main pid of a server that runs: where none does, a client's
# connection first makes the socket start one. Fails where there is none.
running_server() {
    local pid
    pid=$(main_pid)
    if [ "${pid:-0}" -eq 0 ]; then
        timeout 5 orologq >/dev/null 2>&1
        pid=$(main_pid)
    fi
    [ "${pid:-0}" -gt 0 ] && echo "$pid"
}
# What systemd says of a unit: one property's value.
property() { systemctl show -p "$1" --value "$2"; }
unit_state() {
    local enabled
    enabled=$(systemctl is-enabled "$1" 2>/dev/null)
    echo "${enabled:-absent}/$(systemctl is-active "$1" 2>/dev/null)"
}
# A drop-in of debian/tests (root.conf, ipv6.conf, watchdog.conf) for UNIT
# as NAME.conf, and its removal; systemd reloaded after each.
#   add_dropin UNIT FILE NAME    remove_dropin UNIT NAME
add_dropin() {
    mkdir -p "/etc/systemd/system/$1.d"
    cp "$tree/debian/tests/$2" "/etc/systemd/system/$1.d/$3.conf"
    systemctl daemon-reload
}
remove_dropin() {
    rm "/etc/systemd/system/$1.d/$2.conf"
    rmdir "/etc/systemd/system/$1.d" 2>/dev/null
    systemctl daemon-reload
}
# The service's listening socket: its backlog and its inode.
listener() {
    ss -Hltne "sport = :$port" | awk '{ for (i = 6; i <= NF; i++) if ($i ~ /^ino:/) print $3, substr($i, 5) }'
}
# The connections to the port that wait with their request (4 bytes)
# unread: accepted by the kernel, not yet read by the server.
queued() {
    awk -v port="$port_hex" 'NR > 1 && $2 ~ (":" port "$") && $4 == "01" && $5 ~ /:00000004$/ { n++ }
        END { print n + 0 }' /proc/net/tcp
}
# Freezes a process with SIGSTOP.
stop_server() { kill -STOP "$1"; }
# Restarts the service and prints how long systemctl restart took, in µs.
restart_took() { timed timeout 20 systemctl restart orologd.service; }

# Waits for orologd.service to be active again under a main process other
# than PID, polling every 0.02 s for 15 s at most (false past that), and
# prints how long it waited in µs, the new main PID, and the most requests
# seen queued on the port while PID was still the main process. The time
# is that of the poll that saw the new server, so it is taken here rather
# than by timed, which would add that poll's own time.
#   replaced PID
replaced() {
    local pid=$1 start=$EPOCHREALTIME most=0 now new n deadline
    deadline=$((${EPOCHREALTIME/./} + 15000000))
    while :; do
        now=$EPOCHREALTIME
        [ "${now/./}" -lt $deadline ] || return 1
        new=$(main_pid)
        [ "$new" != 0 ] && [ "$new" != "$pid" ] && [ "$(systemctl is-active orologd.service)" = active ] && break
        if [ "$new" = "$pid" ]; then
            n=$(queued)
            [ "$n" -gt "$most" ] && most=$n
        fi
        sleep 0.02
    done
    echo $((${now/./} - ${start/./})) "$new" "$most"
}

# --- The status line ------------------------------------------------------------

# The status line with the counts given, in the line's order, and its
# labels as server/status.h names them.
#   status_with COUNT...
status_with() {
    local label line="" sep=""
    while read -r label; do
        line="$line$sep$label: $1" sep=", "
        shift
    done < <(status_label "$tree")
    echo "$line"
}
# Reads the Status: line of systemctl status orologd.service every 0.05 s
# until it is "EXPECTED", for 3 s at most, and prints the last one read.
#   status_shown EXPECTED
status_shown() {
    local line deadline=$((${EPOCHREALTIME/./} + 3000000))
    while :; do
        line=$(systemctl status --no-pager orologd.service | sed -n 's/^ *Status: //p')
        [ "$line" = "\"$1\"" ] && break
        [ "${EPOCHREALTIME/./}" -lt $deadline ] || break
        sleep 0.05
    done
    echo "$line"
}

# UNIT's status line once it has held still for 2 s (it comes about a
# second after a change), 15 s at most: printed, and false where it never
# held still.
#   settled_status UNIT
settled_status() {
    local unit=$1 status last deadline=$((SECONDS + 15)) still=0
    last=$(property StatusText "$unit")
    while [ $still -lt 8 ] && [ $SECONDS -lt $deadline ]; do
        sleep 0.25
        status=$(property StatusText "$unit")
        if [ "$status" = "$last" ]; then still=$((still + 1)); else still=0 last=$status; fi
    done
    echo "$last"
    [ $still -ge 8 ]
}

# --- Timing and background clients ------------------------------------------

# Runs COMMAND and prints, on one line, how long it took in µs and then
# what it printed, its lines joined by spaces. Where COMMAND fails, it
# prints nothing and fails with COMMAND's status.
#   timed COMMAND...
timed() {
    local start=$EPOCHREALTIME end out
    out=$("$@") || return
    end=$EPOCHREALTIME
    echo "$((${end/./} - ${start/./}))${out:+ ${out//$'\n'/ }}"
}
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }

# One client: COUNT requests in a row, appending one line each to OUT, the
# answer or FAIL; errors go to OUT.err. With STOP, it ends early once the
# file STOP exists.
#   client COUNT OUT [STOP]
client() {
    local count=$1 out=$2 stop=${3:-} i
    for ((i = 0; i < count; i++)); do
        [ -n "$stop" ] && [ -e "$stop" ] && break
        timeout 5 orologq >>"$out" 2>>"$out.err" || echo FAIL >>"$out"
    done
}
# Total lines the clients writing NAME.1 to NAME.4 in the test's folder
# wrote so far.
#   progress NAME
progress() { cat "$work/$1".[1-4] 2>/dev/null | wc -l; }
# Waits for the clients writing NAME.1 to NAME.4 to reach COUNT requests,
# 60 s at most; fails past that.
#   wait_progress COUNT NAME
wait_progress() {
    local deadline=$((SECONDS + 60))
    while [ "$(progress "$2")" -lt "$1" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    [ "$(progress "$2")" -ge "$1" ] || fail "the clients did not reach $1 requests within 60 s (at $(progress "$2"))"
}
# What the clients writing NAME.1 to NAME.4 were told when a request
# failed, the three commonest: each of orologq's messages takes two lines.
#   lost NAME
lost() {
    cat "$work/$1".[1-4].err 2>/dev/null | paste -d ' ' - - | sort | uniq -c | head -n 3 |
        sed 's/^ *\([0-9]*\) \(.*\)$/\1 x "\2"/' | paste -sd ','
}

# Background jobs: waits for the PIDs given after DEADLINE (in SECONDS),
# false, with them killed, when any is still running then.
#   wait_jobs DEADLINE PID...
wait_jobs() {
    local deadline=$1 job running
    shift
    while :; do
        running=0
        for job; do kill -0 "$job" 2>/dev/null && running=1; done
        [ $running -eq 0 ] && break
        if [ $SECONDS -ge "$deadline" ]; then
            kill "$@" 2>/dev/null
            wait "$@" 2>/dev/null
            return 1
        fi
        sleep 0.05
    done
    wait "$@" 2>/dev/null
    return 0
}

# --- orolog-bench ---------------------------------------------------------------

# orolog-bench's JSON line, in words.
summary() {
    echo "$(json_field requests "$1") requests, $(json_field ok "$1") ok, $(json_field bad "$1") bad," \
        "$(json_field errors "$1") errors$(sed -n 's/.*"error_kinds":{\([^}][^}]*\)}.*/ (\1)/p' <<<"$1")," \
        "$(json_field over_1s "$1") over 1 s, max $(seconds "$(json_field max "$1")") s"
}
# The requests of orolog-bench's JSON line that failed or were closed
# without a reply.
#   bench_lost JSON
bench_lost() { echo $(($(json_field errors "$1") + $(json_field unanswered "$1"))); }
# A run of orolog-bench that every request of went well, none over a
# second. Where CLOSES listening sockets of the port were closed under it,
# each may cost one connection, its handshake met by the close (reset by
# the kernel, or dropped and made again by the client's kernel a second
# later), or its request too late for the server's stop (orologd(8)):
#   bench_passed WHAT JSON [CLOSES]
bench_passed() {
    local cost
    say "$1: $(summary "$2")"
    if ! [ "$(json_field ok "$2")" -gt 0 ] 2>/dev/null ||
        [ "$(json_field bad "$2")" != "$(json_field unanswered "$2")" ]; then
        fail "$1: not every reply was well formed"
        return 1
    fi
    cost=$(($(bench_lost "$2") + $(json_field over_1s "$2")))
    if [ "$cost" -gt "${3:-0}" ]; then
        fail "$1: $cost requests failed or took a second, where ${3:-0} sockets closed"
        return 1
    fi
}
# orolog-bench for 5 s while the service is restarted twice, which must cost
# no request, with its JSON line kept in the test's folder as bench-NAME.json:
#   bench_across_restarts WHAT NAME ARGS...
bench_across_restarts() {
    local what=$1 name=$2 bench took1 took2
    shift 2
    timeout 60 "$(peer orolog-bench)" "$@" -d 5 --json >"$work/bench-$name.json" &
    bench=$!
    sleep 1.5
    took1=$(restart_took) || fail "systemctl restart orologd failed"
    sleep 2
    took2=$(restart_took) || fail "systemctl restart orologd failed"
    wait_jobs $((SECONDS + 30)) "$bench" || fail "orolog-bench did not end within 30 s of its 5"
    bench_passed "$what across 2 restarts (systemctl restart took $(seconds "${took1:-0}") s and \
$(seconds "${took2:-0}") s)" "$(cat "$work/bench-$name.json")"
}
# What orolog-bench made of one request to ADDRESS: "answered", or the
# errors it met (ECONNREFUSED when nothing listens there).
#   ask_once ADDRESS
ask_once() {
    local json
    json=$(timeout 20 "$(peer orolog-bench)" -h "$1" -n 1 --timeout 5 --json 2>/dev/null)
    if [ "$(json_field ok "$json")" = 1 ]; then
        echo answered
    else
        sed -n 's/.*"error_kinds":{\([^}]*\)}.*/\1/p' <<<"$json" | tr -d '"'
    fi
}
